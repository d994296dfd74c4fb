// The TV sound objects on a register space that records what the driver writes: each
// system's programming, the mode decisions, the output mute and the tracking of pilot,
// identification tones and NICAM status, with sleeps counted instead of waited.
#include "cx88/tv_audio.h"

#include "cx88/gpio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <map>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using namespace cx88;

// Stands in for the chip: driver writes land in a register map and, in order, in a log, so a test
// can check both the final value of a register and how often it was written. Each test builds a
// Space, then an Owner on it, then the sound object, and plants chip status with set(), which
// stays out of the log. The mutex is there because one test drives the same object from two
// threads.
struct Space : RegisterSpace {
  std::mutex m;
  std::map<uint32_t, uint32_t> regs;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  uint32_t read32(uint32_t off) override {
    std::lock_guard g(m);
    auto it = regs.find(off);
    // A register nobody wrote reads 0, so a test that plants nothing has no picture, no pilot and
    // silence in the ring.
    return it == regs.end() ? 0 : it->second;
  }
  std::function<void(uint32_t, uint32_t)> onWrite;  // the chip's answer to a write
  void write32(uint32_t off, uint32_t v) override {
    {
      std::lock_guard g(m);
      regs[off] = v;
      writes.emplace_back(off, v);
    }
    // Called after the lock is released: a hook may call ring(), which takes the same
    // non-recursive mutex through set() and would deadlock inside the block above.
    if (onWrite) onWrite(off, v);
  }
  void stall_us(uint32_t) override {}
  // The clock stands still, so a loop waiting for this time to advance would never end; progress
  // in these tests is measured in sleeps.
  int64_t now_100ns() override { return 0; }
  // Bypasses the log and onWrite, so count() sees driver writes alone and a hook can change
  // registers without calling itself.
  void set(uint32_t off, uint32_t v) {
    std::lock_guard g(m);
    regs[off] = v;
  }
  // Without v, counts every write to the offset since the last clear(); with v, just those of
  // exactly that value.
  size_t count(uint32_t off, std::optional<uint32_t> v = {}) {
    std::lock_guard g(m);
    size_t n = 0;
    for (auto& [o, x] : writes) n += o == off && (!v || x == *v);
    return n;
  }
  // Drops the log but keeps the register values, so the object goes on with the state its
  // constructor programmed.
  void clear() {
    std::lock_guard g(m);
    writes.clear();
  }
  // Tones at normalised frequencies into the sample ring, oldest first up to the write pointer.
  void ring(std::initializer_list<std::pair<double, double>> tones) {
    set(ToneDetector::kWritePointer, ToneDetector::kRing[0]);
    // 1536 samples fill three buffers of 512. Frequencies are in cycles per sample, so 0.3125
    // repeats every 16 samples; an empty tone list writes silence over what was there.
    for (uint32_t k = 0; k < 1536; ++k) {
      double v = 0;
      for (auto [f, a] : tones) v += a * std::cos(2 * std::numbers::pi * f * k);
      // Samples 0-511 go to buffer 1, 512-1023 to buffer 2 and 1024-1535 to buffer 0, so the wave
      // runs on unbroken in that order. The 16-bit casts below keep a negative sample out of the
      // upper half: -1 is stored as 0x0000FFFF.
      const uint32_t buf = (1 + k / 512) % 3;
      set(ToneDetector::kRing[buf] + 4 * (k % 512), uint16_t(int16_t(std::lround(v))));
    }
  }
};

// Sleeps are counted; after `budget` of them the hook runs (usually: stop the object).
struct Owner : AudioOwner {
  explicit Owner(Space* s, uint32_t rev = 5) : AudioOwner(s, rev) {}
  std::vector<uint32_t> sleeps;
  uint32_t partner = 0;
  size_t budget = 1000000;
  std::function<void()> onBudget;
  std::map<std::string, uint32_t> dwords;
  void Sleep(uint32_t ms) override {
    sleeps.push_back(ms);
    // Equality makes the hook run once, inside the driver's own Sleep call. Sleeps already
    // recorded count too, so a budget set later must exceed their number or it never fires.
    if (sleeps.size() == budget && onBudget) onBudget();
  }
  void PartnerSet(uint32_t b) override { partner |= b; }
  void PartnerClear(uint32_t b) override { partner &= ~b; }
  // An absent name returns false and leaves *v untouched.
  bool ReadDword(const char* n, uint32_t* v) override {
    auto it = dwords.find(n);
    if (it == dwords.end()) return false;
    *v = it->second;
    return true;
  }
  size_t slept(uint32_t ms) const { return size_t(std::count(sleeps.begin(), sleeps.end(), ms)); }
};

// Bit 6 of 0x310100. Without it the reported modes fall back to mono, so tests that expect stereo
// or a second language from tracking plant it first.
constexpr uint32_t kPictureOn = 0x40;

TEST(TvAudio, EachStandardProgramsItsSystemAndReleasesTheDecoder) {
  // Codes repeat across systems (4 for FM mono and the A2 family, 1 for BTSC and baseband), so the
  // register value has to tell them apart: 0x3205BC appears three times with three different
  // values.
  struct Case {
    uint32_t standard, code, reg, value;
  };
  // The decoder code, and one register that only that system's programming writes.
  const Case cases[] = {
      {astd::Btsc, 1, 0x3205BC, 0xC33EF7},     {astd::NicamI, 0x10, 0x320538, 0x9000},
      {astd::NicamBgdkl, 0x10, 0x320538, 0x6680}, {astd::FmMonoI, 4, 0x320300, 0x511},
      {astd::A2BG, 4, 0x3205BC, 0x2A4F1D},     {astd::A2DK, 4, 0x32028C, 0xD2E0},
      {astd::A2M, 4, 0x320270, 0xA7540},       {astd::Eiaj, 2, 0x320600, 2},
      {astd::Baseband, 1, 0x3205BC, 0xC33EAC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    // A fresh Space for each case, so values left by one system cannot satisfy the check of the
    // next.
    Space s;
    Owner o(&s);
    auto a = MakeTVAudio(&o, c.standard, 2);
    ASSERT_TRUE(a);
    EXPECT_EQ(s.regs[0x320100], c.code);
    EXPECT_EQ(s.regs[c.reg], c.value);
    EXPECT_EQ(s.regs[0x320108], 0u) << "the hold ends the programming";
    // An untouched register would also read 0, so the log has to show that the hold was really
    // set, and just once.
    EXPECT_EQ(s.count(0x320108, 1), 1u);
    EXPECT_EQ(s.regs[0x32C040], 7u - (c.standard == astd::Baseband ? 4u : 0u)) << "sample streams without capture";
  }
  Space s;
  Owner o(&s);
  for (uint32_t none : {0u, 10u, 12u, 0xFFFFFFFFu}) EXPECT_FALSE(MakeTVAudio(&o, none, 2)) << none;
  // One log spans all four unknown standards: refusing one must not touch the chip at all.
  EXPECT_TRUE(s.writes.empty());
}

TEST(TvAudio, SystemMGainAndRevisionDependentRows) {
  for (uint32_t rev : {3u, 5u}) {
    Space s;
    Owner o(&s, rev);
    o.systemMGain = 0x777;
    o.equalize = 0;
    A2Audio a(&o, astd::A2M, 2);
    EXPECT_EQ(s.regs[0x320448], 0x777u);
    // Revision 3 takes the owner's gain here as well as in 0x320448, while revision 5 gets the
    // fixed 0x600.
    EXPECT_EQ(s.regs[0x320464], rev < 4 ? 0x777u : 0x600u);
    EXPECT_EQ(s.count(0x320300, 0x501), rev > 4 ? 1u : 0u) << "revision table";
    // Demodulator bytes of the B/G-D/K-M carrier: 0x320D2A = 52, 0x320D2B = 76.
    EXPECT_EQ(s.regs[0x320D28], (76u << 24) | (52u << 16));
    // Same byte layout: 0x320D01 = 6, 0x320D02 = 130, 0x320D03 = 18, which makes the word
    // 0x12820600.
    EXPECT_EQ(s.regs[0x320D00], (18u << 24) | (130u << 16) | (6u << 8));
    EXPECT_EQ(s.regs[0x320D04], 5u);
  }
}

TEST(TvAudio, ModesReadMonoWithoutPicture) {
  Space s;
  Owner o(&s);
  BTSCAudio b(&o);
  // Mode masks combine 1 mono, 2 stereo, 0x10, 0x20 and 0x40 for languages A, B and C, so 0x33 is
  // mono, stereo, A and B. The missing picture narrows just what the Get calls report; the stored
  // decision stays and shows again once the bit is set.
  EXPECT_EQ(b.available(), 0x33u);
  EXPECT_EQ(b.GetAvailableModes(), 0x11u);
  EXPECT_EQ(b.GetCurrentMode(), 0x11u);
  s.set(0x310100, kPictureOn);
  EXPECT_EQ(b.GetAvailableModes(), 0x33u);
  EXPECT_EQ(b.GetCurrentMode(), 0x12u);
}

TEST(TvAudio, OutputControlMutesByReasonWithDacsOrBits) {
  struct Case {
    uint32_t muteDacs, volume, reasons, expect;
  };
  // Volume is capped at 63, so 200 gives 0x3F. With muteDacs set, muting keeps the volume and adds
  // 0x100: 10 becomes 0x10A and 200 becomes 0x13F. With it clear, a mute replaces the whole value
  // by 0x1C0.
  const Case cases[] = {{0, 10, 0, 10}, {0, 10, mutereason::Disabled, 0x1C0}, {1, 10, mutereason::InputMuted, 0x10A},
                        {1, 200, mutereason::ChannelChange, 0x13F}, {0, 200, 0, 63}};
  for (const Case& c : cases) {
    Space s;
    Owner o(&s);
    o.muteDacs = c.muteDacs;
    o.volume = c.volume;
    o.zType = 0;
    o.enableAF = 1;
    auto a = MakeTVAudio(&o, astd::Baseband, 2);
    // Clears whatever construction left set, so the case's own reason alone decides the outcome.
    a->ClearReason(0xFF);
    if (c.reasons) a->SetReason(c.reasons);
    EXPECT_EQ(s.regs[TVAudio::kVolume], c.expect);
    EXPECT_EQ(s.regs[0x350010], c.reasons ? 0x080808u : 0x080800u);
  }
  Space s;
  Owner o(&s);
  {
    auto a = MakeTVAudio(&o, astd::Btsc, 2);
    a->ClearReason(0xFF);
    a->Enable(false);
    EXPECT_EQ(a->Reasons(), mutereason::Disabled);
    a->Enable(true);
    // This Owner is given no volume, so 0 is the unmuted value here, distinct from the 0x1C0 of a
    // mute.
    EXPECT_EQ(s.regs[TVAudio::kVolume], 0u);
  }
  EXPECT_EQ(s.regs[TVAudio::kVolume], 0x1C0u) << "destruction mutes";
}

TEST(TvAudio, BtscReprogramsOnlyWhenStereoAndMonoBothChange) {
  Space s;
  Owner o(&s);
  BTSCAudio b(&o);
  EXPECT_EQ(s.regs[TVAudio::kControl] & 0xFFF, 0x203u);
  struct Step {
    uint32_t pref;
    bool reprogram;
    uint32_t code, current;
  };
  // One object runs through all steps, so their order matters. From 0x12, asking for 0x13 changes
  // the mono bit alone and leaves the decoder as it is; 0x11 flips both bits and reprograms it.
  // Asking for 0x21 a second time changes nothing.
  const Step steps[] = {
      {0x13, false, 1, 0x12}, {0x11, true, 1, 0x11}, {0x12, true, 1, 0x12},
      {0x21, true, 8, 0x21},  {0x21, false, 8, 0x21}, {0x12, true, 1, 0x12},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.pref);
    // Empties the log so that a write to 0x320100 can only come from this step.
    s.clear();
    o.preferredMode = st.pref;
    b.SetMode(st.pref);
    EXPECT_EQ(s.count(0x320100) != 0, st.reprogram);
    EXPECT_EQ(s.regs[0x320100], st.code);
    EXPECT_EQ(b.current(), st.current);
    EXPECT_EQ(b.SapActive(), st.code == 8);
  }
}

TEST(TvAudio, A2ModeProgrammingByTypePreferenceAndNicam) {
  struct Case {
    uint32_t rev, pref, type;
    bool force, nicamBeside;
    uint32_t current, available;
    int routing;  // 0x32045C, or -1 when left alone
  };
  // Type 3 is stereo and type 1 dual language. A mono preference wins over stereo unless force is
  // set, and revision 3 routes 0x11 for mono and 0x13 otherwise. In the last case the NICAM beside
  // the carrier adds language C: 0x31 | 0x40 together with stereo gives 0x71.
  const Case cases[] = {
      {3, 0x12, 3, false, false, 0x12, 0x13, 0x13}, {3, 0x11, 3, false, false, 0x11, 0x13, 0x11},
      {3, 0x11, 3, true, false, 0x12, 0x13, 0x13},  {3, 0x21, 1, false, false, 0x21, 0x31, 0x13},
      {3, 0x41, 1, false, false, 0x41, 0x31, 0x13}, {3, 0x11, 1, false, false, 0x11, 0x31, 0x11},
      {5, 0x12, 3, false, false, 0x12, 0x13, -1},   {5, 0x12, 3, false, true, 0x41, 0x71, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rev << " " << c.pref << " " << c.type);
    Space s;
    Owner o(&s, c.rev);
    o.preferredMode = c.pref;
    A2Audio a(&o, astd::A2BG, 2);
    // The constructor's writes must not count, since the -1 cases expect no write to 0x32045C from
    // ProgramType.
    s.clear();
    if (c.nicamBeside) {
      o.nicamAllowed = false;
      s.set(TVAudio::kNicamStatus, 2 << 1);
    }
    a.ProgramType(c.type, c.force);
    EXPECT_EQ(a.current(), c.current);
    EXPECT_EQ(a.available(), c.available);
    EXPECT_EQ(a.type(), c.type);
    if (c.routing < 0)
      EXPECT_EQ(s.count(0x32045C), 0u);
    else
      EXPECT_EQ(s.regs[0x32045C], uint32_t(c.routing));
    EXPECT_EQ(a.Reasons() & mutereason::Reprogramming, 0u);
  }
}

TEST(TvAudio, EiajModeProgramming) {
  struct Case {
    uint32_t pref, type;
    bool force;
    uint32_t current, available, control, right;
  };
  // The last column is 0x32045C, which is 0x11 whenever mono results and 0x25 otherwise. Type 0
  // offers nothing but mono, and dual language offers 0x71 here against 0x31 for A2 without NICAM.
  const Case cases[] = {
      {0x12, 3, false, 0x12, 0x13, 0x212, 0x25}, {0x11, 3, false, 0x11, 0x13, 0x210, 0x11},
      {0x11, 3, true, 0x12, 0x13, 0x212, 0x25},  {0x21, 1, false, 0x21, 0x71, 0x211, 0x25},
      {0x41, 1, false, 0x41, 0x71, 0xB12, 0x25}, {0x11, 0, false, 0x11, 0x11, 0x210, 0x11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pref << " " << c.type);
    Space s;
    Owner o(&s);
    o.preferredMode = c.pref;
    EIAJAudio e(&o, 2);
    e.ProgramType(c.type, c.force);
    EXPECT_EQ(e.current(), c.current);
    EXPECT_EQ(e.available(), c.available);
    EXPECT_EQ(s.regs[TVAudio::kControl] & 0xFFF, c.control);
    EXPECT_EQ(s.regs[0x32045C], c.right);
  }
}

TEST(TvAudio, NicamTypeFromStatus) {
  struct Case {
    uint32_t status, type;
  };
  // Bit 0 has no influence: 0x00 and 0x01 both give 3. A value of 2 in bits 1-3 gives type 2
  // (0x04), or type 1 when bit 4 is set too (0x14); the values 1 and 7 there (0x02, 0x0E) give 0.
  const Case cases[] = {{0x00, 3}, {0x04, 2}, {0x14, 1}, {0x02, 0}, {0x0E, 0}, {0x01, 3}};
  for (const Case& c : cases) {
    Space s;
    Owner o(&s);
    s.set(TVAudio::kNicamStatus, c.status);
    EXPECT_EQ(NICAMAudio::NicamType(&o, false), c.type) << c.status;
  }
}

// A programme's identification tone in the ring: the tracking finds stereo or dual after it
// held for the required checks, and a stereo decision is forced past a mono preference.
TEST(TvAudioTracking, A2AndEiajFollowTheIdentificationTone) {
  struct Case {
    uint32_t standard;
    std::initializer_list<std::pair<double, double>> tones;
    uint32_t type, current;
  };
  const Case cases[] = {
      {astd::A2BG, {{0.3361906, 500}, {0.3798843, 150}}, 3, 0x12},
      {astd::A2BG, {{0.3361906, 500}, {0.4381179, 150}}, 1, 0x11},
      {astd::A2BG, {{0.3361906, 500}}, 0, 0x11},
      {astd::Eiaj, {{0.3125, 300}, {0.4139704, 100}}, 3, 0x12},
      {astd::Eiaj, {{0.3125, 300}, {0.4077738, 100}}, 1, 0x11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.standard << " " << c.type);
    Space s;
    Owner o(&s);
    // With mono preferred, dual sound stays at 0x11, so a result of 0x12 can only come from the
    // forced stereo decision.
    o.preferredMode = 0x11;
    o.runningStreams = 1;
    s.set(0x310100, kPictureOn);
    s.ring(c.tones);
    auto a = MakeTVAudio(&o, c.standard, 2);
    o.budget = 40;
    // TrackingThread runs on the test's own thread and loops, so the stop has to come from inside
    // one of its sleeps. Forty sleeps leave room for the repeated checks.
    o.onBudget = [&] { a->Stop(); };
    a->TrackingThread();
    // The cast is unchecked and has to match the standard that MakeTVAudio was given.
    const uint32_t type = c.standard == astd::Eiaj ? static_cast<EIAJAudio*>(a.get())->type()
                                                    : static_cast<A2Audio*>(a.get())->type();
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(a->current(), c.current);
    EXPECT_EQ(a->Reasons(), 0u) << "picture and a running stream unmute";
    EXPECT_EQ(o.partner & 0x20, 0u);
  }
}

TEST(TvAudioTracking, BtscStereoPilotMustHoldAndSapIsOffered) {
  Space s;
  Owner o(&s);
  o.preferredMode = 0x11;
  s.set(0x310100, kPictureOn);
  s.set(TVAudio::kStatus, 0x2 | 0x4);  // mono decoded, pilot seen
  s.ring({{0.3125, 3000}});
  BTSCAudio b(&o);
  // The SAP measurement runs on every third poll.
  for (int i = 0; i < 3; ++i) b.StatusUpdate();
  EXPECT_GE(o.slept(10), 20u) << "pilot and SAP confirmed over ten reads each";
  EXPECT_EQ(b.available(), 0x33u);
  EXPECT_TRUE(b.SapAvailable());
  // Drops the pilot bit and keeps mono. Three more polls are needed so that the SAP measurement
  // comes round again and sees the silent ring.
  s.set(TVAudio::kStatus, 0x2);
  s.ring({});
  for (int i = 0; i < 3; ++i) b.StatusUpdate();
  EXPECT_EQ(b.available(), 0x11u);
  EXPECT_FALSE(b.SapAvailable());
}

TEST(TvAudioTracking, BtscTrackingSwitchesToSapWhenItAppears) {
  Space s;
  Owner o(&s);
  o.preferredMode = 0x21;
  s.set(0x310100, kPictureOn);
  s.set(0x310104, 1u << 14);  // input not the tuner: no carrier check
  s.ring({});
  BTSCAudio b(&o);
  b.InitializeBTSCRegisters();
  // The preference is already 0x21, but with a silent ring it must not select SAP by itself.
  EXPECT_FALSE(b.SapActive());
  // The second programme's carrier where the decoder's configuration puts it.
  s.onWrite = [&](uint32_t off, uint32_t v) {
    if (off == 0x320100) s.ring({{v == 8 ? 0.3933566 : 0.3125, 3000}});
  };
  // The carrier appears where code 1 places it. Once the driver writes 8 to 0x320100, the hook
  // moves it to 0.3933566, so the switch does not lose the programme it was made for.
  s.ring({{0.3125, 3000}});
  o.budget = 60;
  o.onBudget = [&] { b.Stop(); };
  b.TrackingThread();
  EXPECT_TRUE(b.SapActive());
  EXPECT_EQ(s.regs[0x320100], 8u);
  EXPECT_EQ(o.partner & 0x03, 0u);
}

TEST(TvAudioTracking, CarrierOffsetOutOfRangeRestartsTheDecoder) {
  // The offset is a signed 10-bit field at bit 6: -20 is 0x3EC, planted as 0xFB00. Both signs are
  // tried on each side of the limit, 20 still being accepted, along with the extremes of the
  // field.
  for (int offset : {0, 20, -20, 21, -21, 511, -512}) {
    Space s;
    Owner o(&s);
    s.set(0x310100, kPictureOn);
    s.set(TVAudio::kStatus, (uint32_t(offset) & 0x3FF) << 6);
    s.ring({});
    BTSCAudio b(&o);
    // Construction sets the hold itself, so its write has to leave the log before restarts are
    // counted.
    s.clear();
    o.budget = 1;
    o.onBudget = [&] { b.Stop(); };
    b.TrackingThread();
    EXPECT_EQ(s.count(0x320108, 1), std::abs(offset) > 20 ? 1u : 0u) << offset;
  }
}

// NICAM status registers of a clean reception.
void GoodNicam(Space& s, uint32_t status = 0) {
  s.set(0x310100, kPictureOn);
  s.set(TVAudio::kNicamStatus, status);
  // Later tests spoil this reception one register at a time: 0 here makes NICAM give up, and 0xFFC
  // in 0x320564 keeps FM mono from handing over.
  s.set(0x320560, 2);
  s.set(0x320564, 10);
  s.set(0x32056C, 3);
}

TEST(TvAudioTracking, FmMonoHandsOverToNicamAfterStablePolls) {
  for (bool lost : {false, true}) {
    Space s;
    Owner o(&s);
    o.primary = astd::NicamI;
    o.nicamLost = lost;
    GoodNicam(s);
    FMMonoAudio f(&o);
    EXPECT_FALSE(f.TrackingThread()) << "result: the primary standard next";
    // A NICAM marked lost must stay good far longer before it is tried again: 239 sleeps of 25 ms
    // are 5975 ms, against 75 ms normally. No stop hook is set, so the thread has to return by
    // itself.
    EXPECT_EQ(o.slept(25), lost ? 239u : 3u);
    EXPECT_FALSE(o.nicamLost);
  }
  // Errors above the limit keep the analogue carrier; the NICAM beside it is offered.
  Space s;
  Owner o(&s);
  o.primary = astd::NicamBgdkl;
  GoodNicam(s, 2 << 1);
  s.set(0x320564, 0xFFC);
  FMMonoAudio f(&o);
  o.budget = 3;
  o.onBudget = [&] { f.Stop(); };
  // True here follows from Stop; a hand-over to the primary standard would have returned false.
  EXPECT_TRUE(f.TrackingThread());
  EXPECT_EQ(f.current(), 0x41u);
  EXPECT_EQ(f.available(), 0x71u);
}

TEST(TvAudioTracking, NicamLanguageCLeavesForTheFallbackAndBack) {
  Space s;
  Owner o(&s);
  o.primary = astd::NicamBgdkl;
  GoodNicam(s, 2 << 1);
  NICAMAudio n(&o, astd::NicamBgdkl);
  EXPECT_TRUE(o.nicamAllowed);
  o.preferredMode = 0x41;
  n.SetMode(0x41);
  // Choosing language C clears this flag in the Owner. It outlives the NICAM object's decision and
  // tells the A2 object below to offer NICAM as the third language.
  EXPECT_FALSE(o.nicamAllowed);
  EXPECT_TRUE(n.TrackingThread()) << "the fallback standard next";
  // The fallback (A2 beside NICAM) reports the third language; mono with language A hands back.
  A2Audio a(&o, astd::A2BG, 2);
  a.ProgramType(0, false);
  EXPECT_EQ(a.current(), 0x41u);
  a.SetMode(0x11);
  EXPECT_TRUE(o.nicamAllowed);
}

TEST(TvAudioTracking, NicamGivesUpOnErrorsAndMarksItLost) {
  Space s;
  Owner o(&s);
  GoodNicam(s);
  s.set(0x320560, 0);
  NICAMAudio n(&o, astd::NicamI);
  EXPECT_TRUE(n.TrackingThread());
  // This mark is what makes the FM mono tracking wait its longer time before returning to NICAM.
  EXPECT_TRUE(o.nicamLost);
}

TEST(TvAudio, AmExternalSourceSwitchedInAndBack) {
  Space s;
  Owner o(&s, 3);
  GpioAccessor gpio(&s);
  o.gpio = &gpio;
  o.dwords["AMAudioSelection"] = 0;
  o.dwords["AMAudioMuxGPIOInputSrcPin"] = 9;  // bank 1, bit 1
  {
    AMAudio am(&o);
    // The constructor leaves the sound muted for reprogramming; the switch to the external source
    // and the release happen in TrackingThread.
    EXPECT_NE(am.Reasons() & mutereason::Reprogramming, 0u);
    o.budget = 1;
    o.onBudget = [&] { am.Stop(); };
    am.TrackingThread();
    EXPECT_EQ(s.regs[0x320100], 1u);
    EXPECT_EQ(s.regs[0x32013C], 0x20u) << "external AM table";
    EXPECT_EQ(am.Reasons() & mutereason::Reprogramming, 0u);
    // For pin 9 the level is bit 1, with its two control bits at 9 and 17. Leaving this scope
    // destroys the object, which must raise the level again.
    EXPECT_EQ(s.regs[0x350014] & 0x20202, 0x20200u) << "pin selected, driven, level 0";
  }
  EXPECT_EQ(s.regs[0x350014] & 0x2, 0x2u) << "level back to 1";
}

TEST(TvAudio, FmRadioModesAndDeemphasis) {
  for (uint32_t deemph : {1u, 2u}) {
    Space s;
    Owner o(&s);
    o.fmDeemphasis = deemph;
    o.preferredMode = 0x11;
    FMRadioAudio f(&o);
    // The same register holds the owner's gain for system M, so its meaning depends on the system
    // programmed.
    EXPECT_EQ(s.regs[0x320448], deemph == 1 ? 0xC45u : 0x13DDu);
    EXPECT_EQ(f.current(), 0x11u);
    EXPECT_EQ(s.regs[TVAudio::kControl] & 0xFFF, 0x18u);
    f.SetMode(0x12);
    EXPECT_EQ(f.current(), 0x12u);
    EXPECT_EQ(f.available(), 0x13u);
    // Stereo differs from mono by bit 1 alone: 0x18 becomes 0x1A.
    EXPECT_EQ(s.regs[TVAudio::kControl] & 0xFFF, 0x1Au);
    EXPECT_EQ(f.Reasons(), 0u);
  }
}

// Mode requests from the property path while the tracking runs on the audio thread.
TEST(TvAudioTracking, SetModeWhileTracking) {
  Space s;
  Owner o(&s);
  s.set(0x310100, kPictureOn);
  s.ring({{0.3361906, 500}, {0.3798843, 150}});
  A2Audio a(&o, astd::A2BG, 2);
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) {
      o.preferredMode = (i & 1) ? 0x11 : 0x12;
      a.SetMode(o.preferredMode);
    }
  });
  o.budget = 50;
  o.onBudget = [&] { a.Stop(); };
  EXPECT_TRUE(a.TrackingThread());
  t.join();
  // The type follows the tone in the ring and not the requests, so it must be 3 however the two
  // threads interleave. The join comes first so that no SetMode is still running.
  EXPECT_EQ(a.type(), 3u);
}

}  // namespace
