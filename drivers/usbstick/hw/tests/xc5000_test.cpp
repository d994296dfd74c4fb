// The XC5000 core and the stick's tuner object against a recording bridge: sequence entries
// and their chunking, register words for frequencies and standards, firmware reloads on a
// standard change, both I2C paths, out-of-range frequencies and busy time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "usbstick/xc5000.h"

using namespace usbstick;

namespace {

// A bridge that records what reaches the tuner: "W <bytes>" per write, "reset", "gate 1/0",
// "on", "off"; demodulator writes as "D <reg>=<value>" and blocks as "B <reg> <bytes>".
struct Host : CTunerHost {
  // Keeps the order across both paths, power, reset and gate; `writes` has only the direct tuner
  // writes, as raw bytes, for counting and decoding.
  std::vector<std::string> log;
  std::vector<std::vector<uint8_t>> writes;  // tuner writes on path 1
  uint16_t busy = 0;                         // what register 9 answers
  bool failWrites = false;
  // Register chosen by the last two-byte write: 00 09 makes it 9. ReadTuner answers for it with
  // `busy`, the product id or 0, high byte first.
  uint16_t lastRead = 0;

  static std::string hex(const uint8_t* b, ULONG n) {
    std::string s;
    char t[4];
    for (ULONG i = 0; i < n; ++i) {
      std::snprintf(t, sizeof t, "%02X", b[i]);
      s += (i ? " " : "") + std::string(t);
    }
    return s;
  }
  NTSTATUS TunerPowerOn() override { return log.push_back("on"), STATUS_SUCCESS; }
  NTSTATUS TunerPowerOff() override { return log.push_back("off"), STATUS_SUCCESS; }
  NTSTATUS ResetTuner() override { return log.push_back("reset"), STATUS_SUCCESS; }
  NTSTATUS SetTunerGate(bool open) override { return log.push_back(open ? "gate 1" : "gate 0"), STATUS_SUCCESS; }
  NTSTATUS WriteTuner(const uint8_t* b, ULONG n) override {
    // Fails before recording, so a refused write leaves no entry in either list.
    if (failWrites) return STATUS_UNSUCCESSFUL;
    writes.emplace_back(b, b + n);
    if (n == 2) lastRead = uint16_t(b[0] << 8 | b[1]);
    log.push_back("W " + hex(b, n));
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadTuner(uint8_t* b, ULONG n) override {
    const uint16_t v = lastRead == kXcBusy ? busy : lastRead == kXcProduct ? kXc5000ProductId : 0;
    if (n >= 2) b[0] = uint8_t(v >> 8), b[1] = uint8_t(v);
    return STATUS_SUCCESS;
  }
  NTSTATUS DemodWrite(uint16_t reg, uint8_t v) override {
    char t[24];
    std::snprintf(t, sizeof t, "D %03X=%02X", reg, v);
    log.push_back(t);
    return STATUS_SUCCESS;
  }
  NTSTATUS DemodWriteBlock(uint16_t reg, const uint8_t* b, ULONG n) override {
    char t[16];
    std::snprintf(t, sizeof t, "B %03X ", reg);
    log.push_back(t + hex(b, n));
    return STATUS_SUCCESS;
  }
  NTSTATUS DemodRead(uint16_t, uint8_t* v) override {
    *v = 0;
    return STATUS_SUCCESS;
  }
  // Register writes (four-byte tuner writes) in order, as "rrrr=vvvv".
  std::vector<std::string> registers() const {
    // Picks out writes of exactly four bytes: 00 03 0D D0 becomes \"0003=0DD0\". Register writes
    // that travel through the demodulator are not in `writes` and so don't show here.
    std::vector<std::string> out;
    char t[16];
    for (const auto& w : writes)
      if (w.size() == 4) {
        std::snprintf(t, sizeof t, "%04X=%04X", w[0] << 8 | w[1], w[2] << 8 | w[3]);
        out.push_back(t);
      }
    return out;
  }
  bool wrote(const char* reg) const {
    for (const auto& r : registers())
      if (r == reg) return true;
    return false;
  }
  // Drops only the records; `busy`, `failWrites` and the selected register stay as they were.
  void clear() { log.clear(), writes.clear(); }
};

// A link that records the interpreter's actions.
struct Recorder : Xc5000Link {
  std::vector<std::string> log;
  int Write(const uint8_t* b, ULONG n) override {
    // Logs the length and the two leading bytes, enough to see the chunking and the repeated
    // prefix. It reads two bytes whatever n is, so a write must have at least two.
    log.push_back("W" + std::to_string(n) + " " + Host::hex(b, 2));
    return kXcOk;
  }
  // Zeros mean \"not busy\", so a register write ends at its first look at the busy word.
  int Read(uint8_t* b, ULONG n) override {
    for (ULONG i = 0; i < n; ++i) b[i] = 0;
    return kXcOk;
  }
  int Reset() override { return log.push_back("reset"), kXcOk; }
  // Waits are noted, not slept, so time-out tests take no real time.
  void Wait(ULONG ms) override { log.push_back("wait " + std::to_string(ms)); }
};

// The length word comes high byte first and counts the two prefix bytes but not itself, so an
// entry takes 2 + length bytes. The data after the prefix is filled with 0x55.
std::vector<uint8_t> entry(uint16_t length, uint8_t p0, uint8_t p1) {
  std::vector<uint8_t> e = {uint8_t(length >> 8), uint8_t(length), p0, p1};
  e.resize(2 + length, 0x55);
  return e;
}

TEST(Xc5000Core, SequenceEntriesAndTheirChunks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> seq;
    int rc;
    std::vector<std::string> log;
  };
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // A write holds at most 64 bytes, prefix included. Length 130 leaves 128 data bytes, split 62 +
  // 62 + 4, hence writes of 64, 64 and 6. A word with the top bit set is a wait (0x800A: 10 ms),
  // zero is a reset, and 0xFFFF ends the run, so the 0x8001 behind it is not carried out. In the
  // refused entry 16 bytes are announced and three follow: nothing is sent, not even a part.
  const Case cases[] = {
      {"130 bytes: three writes behind the same prefix", join({entry(130, 0x00, 0x28), {0xFF, 0xFF}}), kXcOk,
       {"W64 00 28", "W64 00 28", "W6 00 28"}},
      {"wait, reset, end", {0x80, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x80, 0x01}, kXcOk, {"wait 10", "reset"}},
      {"two bytes or less send nothing", {0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x07, 0xFF, 0xFF}, kXcOk, {}},
      {"an entry past the end is refused whole", {0x00, 0x10, 0x00, 0x28, 0x01}, kXcWriteFailed, {}},
      {"a lone first byte of an entry word ends the run", {0x80, 0x05, 0x00}, kXcOk, {"wait 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    EXPECT_EQ(Xc5000RunSequence(r, Xc5000Options{}, c.seq.data(), c.seq.size()), c.rc);
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(Xc5000Core, StandInSequencesHaveTheImageSizesAndFraming) {
  EXPECT_EQ(Xc5000Preamble().size, 21u);
  EXPECT_EQ(Xc5000Body().size, 12296u);
  EXPECT_EQ(Xc5000Tail().size, 88u);
  // Four less than the sum of the parts, 12,405: the two-byte end words of the preamble and the
  // body are left out, because the run would stop at the first one it met.
  EXPECT_EQ(Xc5000WholeImage().size, 12401u);
  Recorder r;
  const auto whole = Xc5000WholeImage();
  ASSERT_EQ(Xc5000RunSequence(r, Xc5000Options{}, whole.data, whole.size), kXcOk);
  // Reset, prefix 0x3D, 10 ms, two of 0x02; 12,290 body bytes in 199 writes; nine tail writes and 5 ms.
  ASSERT_EQ(r.log.size(), 1u + 1 + 1 + 2 + 199 + 9 + 1);
  EXPECT_EQ(r.log[0], "reset");
  EXPECT_EQ(r.log[1], "W3 00 3D");
  EXPECT_EQ(r.log[2], "wait 10");
  // The preamble fills log entries 0 to 4, so the body's 199 writes are entries 5 to 203 and the
  // tail starts at 204.
  EXPECT_EQ(r.log[5], "W64 00 28");
  EXPECT_EQ(r.log[203], "W16 00 28");  // 12,290 = 198 x 62 + 14
  EXPECT_EQ(r.log[204], "W8 00 06");
  EXPECT_EQ(r.log.back(), "wait 5");
}

TEST(Xc5000Core, WordsForFrequencyAndIf) {
  // 55,250,000 / 15,625 = 3,536, without remainder. The IF word is kHz x 1024 / 1000 rounded down:
  // 5,380 gives 5,509.12 and so 5,509.
  EXPECT_EQ(Xc5000FrequencyWord(55250000), 3536);
  EXPECT_EQ(Xc5000FrequencyWord(473000000), 30272);
  EXPECT_EQ(Xc5000IfWord(6000000), 6144);
  EXPECT_EQ(Xc5000IfWord(5380000), 5509);
}

TEST(Xc5000Tuner, DigitalFrequencyWritesAcquisitionThenTheWord) {
  Host h;
  CBoardConfig cfg;
  CTsSettings ts;
  CXc5000Tuner t(&h, &cfg);
  t.BindTsSettings(&ts);
  ASSERT_EQ(t.SetMode(CXc5000Tuner::kModeDigital), kXcOk);
  // The digital initialisation: shutdown word, reset, the whole image, start, DTV6, IF and amplifier.
  EXPECT_TRUE(h.wrote("000A=0000"));
  EXPECT_TRUE(h.wrote("0001=8002"));
  EXPECT_TRUE(h.wrote("0002=00C0"));
  // 0x1800 is 6,144, the IF word for 6 MHz.
  EXPECT_TRUE(h.wrote("0005=1800"));
  EXPECT_TRUE(h.wrote("000B=008F"));
  // The setting reaches the register inverted: acquisition 1 writes 0, acquisition 0 writes 1.
  const struct {
    ULONG acquisition;
    const char* acq;
  } cases[] = {{1, "000D=0000"}, {0, "000D=0001"}};
  for (const auto& c : cases) {
    h.clear();
    ts.acquisition = c.acquisition;
    EXPECT_EQ(t.SetFrequency(55250000), kXcOk);
    // The whole list is compared, so this also shows that a frequency change within the mode does
    // not start the firmware again. 0x0DD0 is 3,536.
    EXPECT_EQ(h.registers(), (std::vector<std::string>{c.acq, "0003=0DD0"}));
  }
  h.clear();
  // One hertz above 1,023 MHz and one below 1 MHz are turned down before anything is written, and
  // Frequency() keeps the last value accepted.
  EXPECT_EQ(t.SetFrequency(1023000001), kXcOutOfRange);
  EXPECT_EQ(t.SetFrequency(999999), kXcOutOfRange);
  EXPECT_TRUE(h.writes.empty());
  EXPECT_EQ(t.Frequency(), 55250000u);
}

TEST(Xc5000Tuner, TvStandardsPickTheirRowsAndAChangeReloads) {
  // Country matters within one standard: 1 and 82 share the video word but differ in the audio
  // word. The radio flag outweighs standard and country and gives the same two words as the
  // digital mode.
  const struct {
    ULONG standard, country, radio;
    const char* video;
    const char* audio;
  } cases[] = {
      {0, 1, 0, "0001=8020", "0002=0400"}, {0, 82, 0, "0001=8020", "0002=0600"}, {1, 49, 0, "0001=8049", "0002=0C04"},
      {2, 7, 0, "0001=8009", "0002=0E80"}, {3, 44, 0, "0001=8009", "0002=1080"}, {0, 1, 1, "0001=8002", "0002=00C0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.standard) + "/" + std::to_string(c.country));
    // A new host and tuner for each row, so that each case sees a first load and not a change from
    // the row before.
    Host h;
    CBoardConfig cfg;
    CVideoState v;
    v.tvStandard = c.standard, v.countryCode = c.country, v.radio = c.radio;
    CXc5000Tuner t(&h, &cfg);
    t.BindVideoState(&v);
    ASSERT_EQ(t.SetMode(CXc5000Tuner::kModeTv), kXcOk);
    EXPECT_TRUE(h.wrote(c.video));
    EXPECT_TRUE(h.wrote(c.audio));
    if (c.radio) {
      // 0x1000 is 4,096, the IF word for 4 MHz. The frequency below is 189.3 MHz; divided by
      // 15,625 that is 12,115.2, cut to 12,115 = 0x2F53.
      EXPECT_TRUE(h.wrote("0005=1000"));
      EXPECT_TRUE(h.wrote("0003=2F53"));  // 193.25 MHz less 3.95 MHz
    }
  }
  Host h;
  CBoardConfig cfg;
  CVideoState v;
  CXc5000Tuner t(&h, &cfg);
  t.BindVideoState(&v);
  ASSERT_EQ(t.SetMode(CXc5000Tuner::kModeTv), kXcOk);
  h.clear();
  EXPECT_EQ(t.SetFrequency(55250000), kXcOk);
  EXPECT_EQ(h.registers(), (std::vector<std::string>{"0003=0DD0"}));  // same standard: no reload
  h.clear();
  // Changed through the bound state alone, with no call to the tuner: the next SetFrequency has to
  // notice it.
  v.tvStandard = 1;
  EXPECT_EQ(t.SetFrequency(55250000), kXcOk);
  EXPECT_NE(std::find(h.log.begin(), h.log.end(), "reset"), h.log.end());
  // Order of a reload: shutdown word, reset and image, start, video and audio words, and the
  // frequency last, so that it is set on the freshly started firmware.
  EXPECT_EQ(h.registers(), (std::vector<std::string>{"000A=0000", "0000=0000", "0001=8049", "0002=0C04", "0003=0DD0"}));
}

TEST(Xc5000Tuner, SecondPathLoadsThePreambleThroughTheDemodulatorAndTheRestThroughTheGate) {
  Host h;
  CBoardConfig cfg;
  cfg.isNeedI2C2 = 1;
  CTsSettings ts;
  CXc5000Tuner t(&h, &cfg);
  t.BindTsSettings(&ts);
  ASSERT_EQ(t.SetMode(CXc5000Tuner::kModeDigital), kXcOk);
  // The shutdown word goes through the second master: 0x80 0x00 0xC2 and the four bytes, then 0x84.
  ASSERT_GE(h.log.size(), 3u);
  EXPECT_EQ(h.log[1], "B 091 80 00 C2 00 0A 00 00");
  // The command is 0x80 plus the number of tuner bytes: 0x84 for the four of a register write,
  // 0x83 for the three of a preamble entry.
  EXPECT_EQ(h.log[2], "D 090=84");
  // The gate indexes keep the last match, firstDirect the first one. Zero stands for \"not
  // found\".
  size_t gateOpen = 0, gateClose = 0, firstDirect = 0;
  for (size_t i = 0; i < h.log.size(); ++i) {
    if (h.log[i] == "gate 1") gateOpen = i;
    if (h.log[i] == "gate 0") gateClose = i;
    if (!firstDirect && h.log[i].rfind("W ", 0) == 0) firstDirect = i;
  }
  EXPECT_GT(gateOpen, 0u);
  EXPECT_GT(firstDirect, gateOpen);
  EXPECT_GT(gateClose, firstDirect);
  // Offset 18 is the last byte of the preamble's final entry: reset (2), first entry (5), wait (2)
  // and second entry (5) take 14 bytes, then come the length word, the prefix and this byte. So
  // the last preamble write goes out just before the gate opens.
  EXPECT_EQ(h.log[gateOpen - 2], "B 091 80 00 C2 00 02 " + Host::hex(Xc5000Preamble().data + 18, 1));
  EXPECT_EQ(h.log[gateOpen - 1], "D 090=83");
  EXPECT_EQ(h.writes.size(), 199u + 9);  // body and tail, nothing else on the direct path
}

// A link whose tuner keeps its busy word up.
struct BusyLink : Recorder {
  int Read(uint8_t* b, ULONG n) override {
    for (ULONG i = 0; i < n; ++i) b[i] = 0x01;
    return kXcOk;
  }
};

TEST(Xc5000Tuner, BusyWordThatNeverClearsIsReportedAndFailuresToo) {
  BusyLink busy;
  EXPECT_EQ(Xc5000WriteRegister(busy, Xc5000Options{}, kXcFrequency, 3536), kXcBusyTimeout);
  // Five waits of 100 ms, half a second in all, before the write gives up with kXcBusyTimeout.
  EXPECT_EQ(std::count(busy.log.begin(), busy.log.end(), "wait 100"), 5);
  Recorder idle;
  EXPECT_EQ(Xc5000WriteRegister(idle, Xc5000Options{}, kXcFrequency, 3536), kXcOk);
  // The value goes out first, then register 9 is selected to ask for the busy word. It reads zero
  // at once, so no wait is logged.
  EXPECT_EQ(idle.log, (std::vector<std::string>{"W4 00 03", "W2 00 09"}));

  Host h;
  CBoardConfig cfg;
  CTsSettings ts;
  CXc5000Tuner t(&h, &cfg);
  t.BindTsSettings(&ts);
  t.SetMode(CXc5000Tuner::kModeDigital);
  EXPECT_FALSE(t.BusyTimedOut());
  h.failWrites = true;
  // The mode was set while writes still worked, so the failure comes from the frequency write
  // itself and is passed on as a write error, not as a time-out.
  EXPECT_EQ(t.SetFrequency(473000000), kXcWriteFailed);
  // Without a host the calls do nothing and report success, so kXcOk alone doesn't prove that a
  // tuner answered.
  CXc5000Tuner none(nullptr, &cfg);
  EXPECT_EQ(none.SetMode(CXc5000Tuner::kModeDigital), kXcOk);
  EXPECT_EQ(none.ReadLockStatus(), 0u);
}

}  // namespace
