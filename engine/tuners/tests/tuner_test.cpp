// The analog and digital tuners on a graph, against the tuner driver double on the kernel
// layer through the TV tuner proxy: channel tuning by country and input, the frequency form
// with the bandwidth digit, fine-tune values in the registry, the lock search over candidates
// and alternative frequencies, demodulator modes, DiSEqC and the per-tuner signal word.
#include <gtest/gtest.h>

#include <thread>

#include "graph/dshow_helper.h"
#include "ks/kernel.h"
#include "ks/proxy.h"
#include "registry/reg_key.h"
#include "registry/registry.h"
#include "support/tuner_kdriver.h"
#include "tuners/analog_tuner.h"
#include "vantra/testing.h"
#include "win/seams.h"

namespace tuners {
namespace {

using vantra::registry::RegKey;

// The device has to be up before RegisterKsDevices, which makes it known to the graph. TearDown
// goes the other way: the graph and the filters it holds are released before the device, and the
// clock is taken out last, while the member behind it still lives.
struct Tuners : ::testing::Test {
  vantra::testing::TempHome home;
  ks::SteppingClock clock;
  testing::TunerDriverDouble logic;
  std::unique_ptr<testing::KernelTunerDouble> kdriver;
  ComPtr<IGraphBuilder> graph;

  void SetUp() override {
    win::set_clock(&clock);
    kdriver = std::make_unique<testing::KernelTunerDouble>(logic);
    ASSERT_TRUE(kdriver->ok());
    ks::proxy::RegisterKsDevices();
    ASSERT_EQ(graph::CDShowHelper::CreateFilterGraph(graph.put()), 1);
  }
  void TearDown() override {
    graph = nullptr;
    kdriver.reset();
    win::set_clock(nullptr);
  }
  // Reads the registry directly instead of asking the tuner, so a test sees what is really stored.
  // The result is empty when the value does not exist.
  std::optional<int32_t> Finetune(const char* name) {
    RegKey key(HKEY_CURRENT_USER, kDataKey, true);
    return key.ReadInteger(name);
  }
};

TEST_F(Tuners, AnalogTunesByChannelAndParksAndOwnsTheTuner) {
  CAnalogTuner tuner(graph.get(), "Tuner Double", nullptr, 0, 1);
  ASSERT_NE(tuner.Filter(), nullptr);
  EXPECT_EQ(tuner.GetLastError(), 0);
  // Constructing the tuner is enough to claim the device; no tuning call has been made yet.
  EXPECT_EQ(logic.ownerFlag, kServed);
  ASSERT_EQ(tuner.SetSignalType(1), 0);
  ASSERT_EQ(tuner.SetCountry(1), 0);
  ASSERT_EQ(tuner.SetChannel(7), 0);
  EXPECT_EQ(logic.frequencyHz, 175250000u);
  int32_t ch = 0;
  tuner.GetChannel(&ch);
  EXPECT_EQ(ch, 7);
  // Board 10438 on cable sends channels 57-59 as 123-125.
  uint32_t board = 10438;
  tuner.SetInfo(kPropBoardType, &board);
  // Signal type 0 is cable and selects input 1 at the driver; type 1 is the antenna.
  ASSERT_EQ(tuner.SetSignalType(0), 0);
  EXPECT_EQ(logic.tunerInput, 1u);
  ASSERT_EQ(tuner.SetChannel(58), 0);
  // 58 + 66 = 124, so the carrier is that of cable channel 124. The same number on the antenna
  // below stays 58, which shows that the rule depends on both the board and the input.
  EXPECT_EQ(logic.frequencyHz, ks::proxy::NorthAmericaCarrierHz(124, true));
  ASSERT_EQ(tuner.SetSignalType(1), 0);
  ASSERT_EQ(tuner.SetChannel(58), 0);
  EXPECT_EQ(logic.frequencyHz, ks::proxy::NorthAmericaCarrierHz(58, false));
  int32_t before = 0;
  tuner.GetSignalType(&before);
  EXPECT_EQ(tuner.SetSignalType(2), 0);
  int32_t after = 0;
  tuner.GetSignalType(&after);
  EXPECT_EQ(after, before) << "T-DMB changes nothing on the analog tuner";
  board = 0;
  tuner.SetInfo(kPropBoardType, &board);
  EXPECT_EQ(tuner.Park(), 0);
  EXPECT_EQ(logic.frequencyHz, 67250001u);
  EXPECT_EQ(tuner.SetFrequencyInKhz(177500), 0);
  // 177500 kHz becomes 177500000 Hz, and the 6 is added on top, giving 177500006. Code that
  // compares frequencies has to allow for that last digit.
  EXPECT_EQ(logic.frequencies.back(), 177500000u + 6u) << "bandwidth digit (6 in country 1) in the units place";
  int32_t lo = 0, hi = 0;
  ASSERT_EQ(tuner.GetChannelRange(&lo, &hi), 0);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 69);
}

TEST_F(Tuners, MissingFilterAnswersWithoutTouchingOutputs) {
  CAnalogTuner tuner(graph.get(), "No Such Tuner", nullptr, 0, 1);
  EXPECT_EQ(tuner.GetLastError(), 7);
  // The odd start value shows whether a call wrote to its output.
  int32_t v = 1234;
  EXPECT_EQ(tuner.SetChannel(5), kNoFilter);
  EXPECT_EQ(tuner.GetChannelRange(&v, &v), kNotServed);
  // This call reports 0 even without a filter and leaves the output alone, so callers have to
  // preset the value they read.
  EXPECT_EQ(tuner.GetSignalStrength(&v, nullptr), 0);
  EXPECT_EQ(v, 1234);
  EXPECT_EQ(tuner.GetCountry(&v), kNoFilter);
  EXPECT_EQ(tuner.SetPowerDown(1), kNoFilter);
}

// Board 10591 waits after switching to TV mode on Windows XP and later, 4 s more once when
// the engine asked for the longer delay; older systems and other boards do not wait.
TEST_F(Tuners, TvModeWaitsOnTheBoardThatNeedsIt) {
  CAnalogTuner tuner(graph.get(), "Tuner Double", nullptr, 0, 1);
  struct Case {
    int32_t board;
    DWORD os;
    int32_t pending;
    uint64_t waitedMs;
  } cases[] = {{10591, 0x200600, 0, 100}, {10591, 0x2002, 1, 4100}, {10591, 0x2000, 1, 0}, {10438, 0x200600, 1, 0}};
  for (auto c : cases) {
    win::seams::os_version().set([os = c.os] { return os; });
    int32_t board = c.board, pending = c.pending;
    // Both properties are set again for each case, because a SetMode that waits uses up the
    // pending flag.
    tuner.SetInfo(kPropBoardType, &board);
    tuner.SetInfo(kPropPendingDelay, &pending);
    uint64_t start = clock.now_us();
    ASSERT_EQ(tuner.SetMode(0), 0);
    EXPECT_EQ((clock.now_us() - start) / 1000, c.waitedMs) << c.board << " on " << std::hex << c.os;
    if (c.waitedMs > 100) {
      start = clock.now_us();
      tuner.SetMode(0);
      EXPECT_EQ((clock.now_us() - start) / 1000, 100u) << "the longer delay is taken once";
    }
  }
  // The replaced system version is not tied to this object and would otherwise leak into later
  // tests.
  win::seams::os_version().reset();
  EXPECT_EQ(logic.tunerMode, 1u);
}

// Bad values can be left in the registry from elsewhere, so the range is checked both on reading
// (1500 is deleted) and on writing (1001 is refused and not stored). -167 lies inside the range
// and is loaded.
TEST_F(Tuners, FinetuneValuesOutsideTheirRangeAreDeleted) {
  {
    // The inner scope closes the key before the tuner opens the same one.
    RegKey key(HKEY_CURRENT_USER, kDataKey, true);
    key.WriteInteger("Finetune005", 1500);
    key.WriteInteger("Finetune021", -167);
  }
  CDigitalTuner tuner(graph.get(), "Tuner Double", nullptr);
  // Selecting a country resets the entries of the tune space, so the stored values have to be in
  // place again by the time this returns.
  ASSERT_EQ(tuner.SetCountry(49), 0);
  EXPECT_FALSE(Finetune("Finetune005").has_value());
  EXPECT_EQ(tuner.TuneSpace().Entry(5)->fineTune, 0);
  EXPECT_EQ(tuner.TuneSpace().Entry(21)->fineTune, -167);
  EXPECT_EQ(tuner.WriteFinetuneRegistry(30, 1001), kRefused);
  EXPECT_FALSE(Finetune("Finetune030").has_value());
}

TEST_F(Tuners, LockSearchKeepsTheWinningCandidate) {
  CDigitalTuner tuner(graph.get(), "Tuner Double", nullptr);
  ASSERT_EQ(tuner.SetCountry(358), 0);
  EXPECT_FALSE(tuner.ChannelTuning());
  // Stations are listed at the plain frequency, while the tuner sends 474167008 with the bandwidth
  // digit 8 at the end.
  logic.stations[474167000] = 80;
  // Drops what was tuned during set-up, so that the log holds the search alone.
  logic.frequencies.clear();
  int32_t reading = 0;
  ASSERT_EQ(tuner.IsChannelLocked(21, &reading), 0);
  // The search starts at the nominal 474000 kHz, then tries -167 and +167, the offsets of the
  // country's table. The third one finds the station, and its offset is what gets stored.
  std::vector<ULONG> expected = {474000008, 473833008, 474167008};
  EXPECT_EQ(logic.frequencies, expected) << "stops above 70 percent and does not re-tune";
  EXPECT_EQ(reading & 0xFFFF, 80);
  EXPECT_EQ(Finetune("Finetune021"), 167);
  EXPECT_EQ(tuner.TuneSpace().Entry(21)->fineTune, 167);
}

// A rescan finding what is stored writes nothing; a value changed behind the tuner's back (in
// this process) is seen, so the search still leaves the registry right.
TEST_F(Tuners, RescanWritesTheRegistryOnlyWhereItChanges) {
  CDigitalTuner tuner(graph.get(), "Tuner Double", nullptr);
  ASSERT_EQ(tuner.SetCountry(358), 0);
  logic.stations[474167000] = 80;
  int32_t reading = 0;
  for (int32_t ch : {21, 22}) ASSERT_EQ(tuner.IsChannelLocked(ch, &reading), 0);
  ASSERT_EQ(Finetune("Finetune021"), 167);
  // The count is taken after a first pass has stored its results. Channel 22 has no station, so
  // each later round also shows that deleting a value which is not there counts as no write.
  const uint64_t before = vantra::registry::write_generation();
  for (int round = 0; round < 3; ++round)
    for (int32_t ch : {21, 22}) ASSERT_EQ(tuner.IsChannelLocked(ch, &reading), 0);
  EXPECT_EQ(vantra::registry::write_generation(), before) << "nothing changed, nothing written";
  {
    RegKey key(HKEY_CURRENT_USER, kDataKey, true);
    key.DeleteValue("Finetune021");
    key.WriteInteger("Finetune022", 125);
  }
  for (int32_t ch : {21, 22}) ASSERT_EQ(tuner.IsChannelLocked(ch, &reading), 0);
  EXPECT_EQ(Finetune("Finetune021"), 167) << "written again";
  EXPECT_FALSE(Finetune("Finetune022").has_value()) << "no lock on 22: deleted";
}

TEST_F(Tuners, LockSearchTriesTheAlternativeFrequencyAndTreats40AsUnlocked) {
  CDigitalTuner tuner(graph.get(), "Tuner Double", nullptr);
  ASSERT_EQ(tuner.SetCountry(49), 0);
  {
    RegKey key(HKEY_CURRENT_USER, kDataKey, true);
    // Written after the country was selected, the 50 is not part of the tuned frequencies below,
    // which would otherwise start at 177550007.
    key.WriteInteger("Finetune005", 50);
  }
  logic.frequencies.clear();
  int32_t reading = -1;
  ASSERT_EQ(tuner.IsChannelLocked(5, &reading), 0);
  // This table adds no offsets, so the search has two passes: the regular frequency at 7 MHz and
  // the alternative at 8 MHz. The bandwidth digit changes with the frequency.
  std::vector<ULONG> expected = {177500007, 178750008};
  EXPECT_EQ(logic.frequencies, expected);
  EXPECT_EQ(reading, 0);
  EXPECT_FALSE(Finetune("Finetune005").has_value()) << "no lock removes the value";
  // Exactly 40 percent is no lock.
  logic.stations[184500000] = 40;
  ASSERT_EQ(tuner.IsChannelLocked(6, &reading), 0);
  // The strength is still reported although it does not count as a lock, so a reading above 0
  // alone does not mean the channel was found.
  EXPECT_EQ(reading, 40);
  EXPECT_EQ(tuner.TuneSpace().Entry(6)->useAlternative, 1) << "the search ends on its last pass";
  logic.stations[184500000] = 41;
  logic.frequencies.clear();
  // The failed search left the entry on its alternative, yet the next one starts again from the
  // regular frequency. Otherwise this station would not be found on the first pass.
  ASSERT_EQ(tuner.IsChannelLocked(6, &reading), 0);
  EXPECT_EQ(logic.frequencies.size(), 1u) << "locked on the first pass";
  EXPECT_EQ(tuner.TuneSpace().Entry(6)->useAlternative, 0);
}

TEST_F(Tuners, DemodulatorModesDiseqcAndChannelsOutsideTheTable) {
  CDigitalTuner tuner(graph.get(), "Tuner Double", nullptr);
  EXPECT_EQ(logic.demodMode, 3u) << "8-VSB after construction";
  struct Case {
    int32_t code, mode;
  } cases[] = {{2, 0}, {3, 1}, {17, 1}, {12, 4}, {4, 3}, {99, 3}};
  for (auto c : cases) {
    int32_t v = c.code;
    ASSERT_EQ(tuner.SetInfo(kPropDtvModulation, &v), 0);
    EXPECT_EQ(logic.demodMode, uint32_t(c.mode)) << c.code;
  }
  int32_t code = -1;
  tuner.GetInfo(kPropDtvModulation, &code);
  EXPECT_EQ(code, 0) << "an unknown code selects index 0, answered as code 0";
  int32_t vsb = 4;
  tuner.SetInfo(kPropDtvModulation, &vsb);
  // The parameter block is a 32-bit command, a 32-bit length and the message. The length of 20 is
  // over the limit on purpose.
  uint8_t diseqc[8 + 20] = {};
  uint32_t command = 0xA0000001, length = 20;
  std::memcpy(diseqc, &command, 4);
  std::memcpy(diseqc + 4, &length, 4);
  const uint8_t msg[] = {0xE0, 0x10, 0x38, 0xF0};
  std::memcpy(diseqc + 8, msg, 4);
  ASSERT_EQ(tuner.SetDiseqcParam(diseqc), 0);
  ASSERT_EQ(logic.dvbs.size(), 1u);
  uint32_t sentLength;
  // In the request to the driver the length stands at byte 16 and the message starts at byte 20.
  std::memcpy(&sentLength, logic.dvbs[0].data() + 16, 4);
  EXPECT_EQ(sentLength, 16u) << "at most 16 message bytes";
  EXPECT_EQ(std::vector<uint8_t>(logic.dvbs[0].begin() + 20, logic.dvbs[0].begin() + 24),
            std::vector<uint8_t>(msg, msg + 4));
  ASSERT_EQ(tuner.SetCountry(61), 0);
  // Two different answers: 84 is outside the table and is refused, while 3 is a valid position
  // without a frequency and gives 256.
  EXPECT_EQ(tuner.SetChannel(84), kRefused);
  EXPECT_EQ(tuner.SetChannel(3), 256) << "no frequency for that channel";
}

TEST_F(Tuners, SignalWordIsKeptPerTunerAndSlotsAreSerialised) {
  CDigitalTuner a(graph.get(), "Tuner Double", nullptr);
  CDigitalTuner b(graph.get(), "Tuner Double", nullptr);
  a.SetCountry(61);
  b.SetCountry(61);
  // The driver packs two values in one word: 0x0050 = 80 in the low half is the strength, and
  // 0x0003 in the high half is handed out by a property of its own.
  logic.stations[177500000] = 0x00030050;  // strength 80 with 3 in the high half
  a.SetChannel(6);
  int32_t s = 0, high = -1;
  a.GetInfo(kPropSignalStrength, &s);
  EXPECT_EQ(s, 0x50);
  // The second tuner reads its signal between the two reads of the first. With a shared word the
  // high half would be 0 by then instead of 3.
  b.SetChannel(7);
  b.GetInfo(kPropSignalStrength, &s);
  a.GetInfo(kPropSignalHigh, &high);
  EXPECT_EQ(high, 3);
  b.GetInfo(kPropSignalHigh, &high);
  EXPECT_EQ(high, 0) << "one word per tuner";
  // Two threads tune the same tuner: every slot runs whole.
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) a.IsChannelLocked(6, &s);
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) a.SetChannel(7);
  });
  t1.join();
  t2.join();
  // Each of the 40 calls tunes at least once. Both threads are joined first, so the log is no
  // longer being written when it is read.
  EXPECT_GE(logic.frequencies.size(), 40u);
}

}  // namespace
}  // namespace tuners
