// The tuner objects on the CX2388x card and its capture driver: the board clock set and armed
// through the driver's I2C item, the lock search of the default DVB-T board over the
// Australian table finding exactly the scenario's channels by either tuner class, and the
// ATSC board locking a test-built ATSC stream (PSIP tables of its own) on US channel 40 by air
// and on a 256-QAM cable channel, delivering it byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "psi_test_support.h"
#include "support/cx88_rig.h"
#include "table_builders.h"
#include "tuners/analog_tuner.h"
#include "graph/ks_informer.h"
#include "tuners/bda_tuner.h"
#include "tuners/tuner_set.h"
#include "vantra/testing.h"

namespace tuners {
namespace {

using testing::Cx88Rig;

struct Cx88 : ::testing::Test {
  vantra::testing::TempHome home;
  Cx88Rig rig;
  std::unique_ptr<CDigitalTuner> digital;
  std::unique_ptr<CBdaTuner> bda;

  void TearDown() override {
    rig.Stop([&] {
      digital.reset();
      bda.reset();
    });
  }
  IBaseFilter* BdaFilter() { return graph::CDShowHelper::FindFilterByName(rig.graph.get(), "BDA Tuner", nullptr); }
};

TEST_F(Cx88, BoardClockIsSetArmedAndCancelledThroughTheDriver) {
  rig.Start(hw::Cx88Board::Kind::Dvbt, 267);
  digital = std::make_unique<CDigitalTuner>(rig.graph.get(), "TvTuner", nullptr);
  ASSERT_NE(digital->Filter(), nullptr);
  uint32_t caps = 0;
  digital->GetInfo(kPropCapabilities, &caps);
  ASSERT_NE(caps & 0x8000000u, 0u) << "the driver reports the board clock (0x4000)";
  auto& clock = rig.board->clock();
  SYSTEMTIME alarm{2026, 12, 4, 31, 7, 5, 0, 0};
  EXPECT_NE(digital->SetInfo(kPropAlarm, &alarm), 0) << "not before the clock is set";
  ASSERT_EQ(digital->SetInfo(kPropInitClock, &caps), 0);
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  EXPECT_EQ(clock.reg(2) & 0x80, 0x80) << "24-hour mode";
  EXPECT_EQ(clock.reg(5), uint8_t((now.wYear % 100 / 10) << 4 | now.wYear % 10));
  EXPECT_EQ(clock.reg(hw::Isl1208Clock::kStatus) & hw::Isl1208Clock::kWriteEnable, hw::Isl1208Clock::kWriteEnable);
  const size_t before = clock.writes().size();
  ASSERT_EQ(digital->SetInfo(kPropAlarm, &alarm), 0);
  const std::vector<std::pair<uint8_t, uint8_t>> armed(clock.writes().begin() + long(before), clock.writes().end());
  const std::vector<std::pair<uint8_t, uint8_t>> want = {{12, 0x80}, {13, 0x85}, {14, 0x87}, {15, 0xB1}, {16, 0x92}, {8, 0x40}};
  EXPECT_EQ(armed, want);
  EXPECT_TRUE(clock.alarm_armed());
  SYSTEMTIME bad = alarm;
  bad.wMonth = 13;
  EXPECT_NE(digital->SetInfo(kPropAlarm, &bad), 0);
  EXPECT_EQ(digital->SetInfo(kPropCancelAlarm, nullptr), 0);
  EXPECT_FALSE(clock.alarm_armed());
}

// The adapter enumeration reads the default board's product number from its EEPROM through
// the own set of its TV tuner filter: a digital board of its own model row, not BDA-only,
// with a product id.
TEST_F(Cx88, AdapterTakesItsModelFromTheBoardsProductNumber) {
  rig.Start(hw::Cx88Board::Kind::Dvbt, 267);
  UseBoardProductNumbers();
  auto array = std::make_unique<graph::AdapterArray>();
  graph::CKsInformer informer;
  ASSERT_EQ(informer.GetAdapterArray(0, array.get()), 1);
  graph::CKsInformer::SetProductNumberReader(nullptr);
  ASSERT_EQ(array->count, 1);
  const graph::AdapterRecord& a = array->adapters[0];
  EXPECT_EQ(a.uiNumber, 5);
  EXPECT_NE(informer.FindFilter(&array->adapters[0], graph::kFilterTvTuner), nullptr);
  EXPECT_EQ(a.productId, 88011u);
  EXPECT_NE(a.capabilities & graph::kCapDigital, 0u);
  EXPECT_EQ(a.capabilities2 & graph::kCap2BdaOnly, 0u);
}

// The analog tuner through the CX2388x TV tuner filter: by channel in the North American
// countries (the TV tuner proxy's own tables), by frequency with the bandwidth digit elsewhere,
// parked at 67.25 MHz; the tuned frequency is what the driver answers.
TEST_F(Cx88, AnalogTunerTunesByChannelAndByFrequencyAndParks) {
  rig.Start(hw::Cx88Board::Kind::Dvbt, 267);
  CAnalogTuner tuner(rig.graph.get(), "TvTuner", nullptr, 0, 1);
  ASSERT_NE(tuner.Filter(), nullptr);
  struct Case {
    int32_t country, channel;  // channel 0: tune 191,625 kHz by frequency
    uint32_t hz;
  } cases[] = {{1, 40, 627250000}, {82, 7, 175250000}, {61, 0, 191625000}, {49, 0, 191625000}};
  for (auto c : cases) {
    ASSERT_EQ(tuner.SetCountry(c.country), 0);
    ASSERT_EQ(tuner.SetSignalType(1), 0);
    ASSERT_EQ(c.channel ? tuner.SetChannel(c.channel) : tuner.SetFrequencyInKhz(191625), 0) << c.country;
    uint32_t hz = 0;
    ASSERT_EQ(tuner.GetFrequency(&hz), 0);
    EXPECT_EQ(hz, c.hz) << c.country;
  }
  int32_t strength = 0;
  tuner.GetSignalStrength(&strength, nullptr);
  EXPECT_GT(strength, 0) << "191.625 MHz carries the DVB-T capture";
  ASSERT_EQ(tuner.Park(), 0);
  uint32_t hz = 0;
  tuner.GetFrequency(&hz);
  EXPECT_EQ(hz, 67250001u) << "the park frequency as sent (the driver powers the tuner down)";
}

// Channels whose lock reading says locked: the BDA tuner's high half is the statistics'
// locked flag, the digital tuner's low half a strength above 40.
std::set<int32_t> LockedChannels(players::CTuner& tuner, int32_t first, int32_t last, bool bda) {
  std::set<int32_t> locked;
  for (int32_t ch = first; ch <= last; ++ch) {
    int32_t reading = 0;
    EXPECT_EQ(tuner.IsChannelLocked(ch, &reading), 0) << ch;
    if (bda ? (reading >> 16) != 0 : (reading & 0xFFFF) > 40) locked.insert(ch);
  }
  return locked;
}

TEST_F(Cx88, LockSearchOnTheDefaultBoardFindsTheScenarioChannelsByEitherTuner) {
  rig.Start(hw::Cx88Board::Kind::Dvbt, 267);
  // The scenario's DVB-T carriers: channel 6 (177.5 MHz), 8 (191.625 MHz, 125 kHz above the
  // table) and 12 (226.5 MHz).
  const std::set<int32_t> want = {6, 8, 12};
  bda = std::make_unique<CBdaTuner>(rig.graph.get(), "BDA Tuner", nullptr, 0);
  ASSERT_EQ(bda->GetLastError(), 0);
  ASSERT_EQ(bda->SetCountry(61), 0);
  int32_t lo = 0, hi = 0;
  bda->GetChannelRange(&lo, &hi);
  EXPECT_EQ(LockedChannels(*bda, lo, hi, true), want);
  rig.AddCapture(BdaFilter());
  rig.Run();
  const auto capture = testing::FileBytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  int32_t reading = 0;
  ASSERT_EQ(bda->IsChannelLocked(8, &reading), 0);
  ASSERT_TRUE(rig.WaitBytes(188 * 2000, 60)) << rig.sink->ByteCount();
  EXPECT_TRUE(testing::StartsWithAlignedRun(rig.sink->Bytes(), capture, 188 * 2000));

  // The digital tuner behind the TV tuner filter, tuning by frequency with the bandwidth digit;
  // each channel it finds brings its own capture through the capture filter (the last packets
  // come from that capture, its re-dated time tables and grafted guide aside).
  digital = std::make_unique<CDigitalTuner>(rig.graph.get(), "TvTuner", nullptr);
  ASSERT_NE(digital->Filter(), nullptr);
  ASSERT_EQ(digital->SetSignalType(1), 0);
  ASSERT_EQ(digital->SetCountry(61), 0);
  EXPECT_EQ(LockedChannels(*digital, lo, hi, false), want);
  const std::pair<int32_t, const char*> carried[] = {
      {6, "dvb-h264-mp2.ts"}, {8, "dvb-mpeg2-sd-mp2.ts"}, {12, "dvb-mpeg2-two-programmes.ts"}};
  for (auto [channel, file] : carried) {
    const auto bytes = testing::FileBytes(hw::broadcast_folder() / file);
    std::set<std::string> packets;
    for (size_t i = 0; i + 188 <= bytes.size(); i += 188) packets.emplace(bytes.begin() + long(i), bytes.begin() + long(i + 188));
    ASSERT_EQ(digital->IsChannelLocked(channel, &reading), 0);
    ASSERT_TRUE(rig.WaitBytes(rig.sink->ByteCount() + 188 * 1200, 60)) << channel;
    const auto got = rig.sink->Bytes();
    size_t found = 0, total = 0;
    for (size_t i = got.size() / 188 * 188 - 188 * 200; i + 188 <= got.size(); i += 188, ++total)
      found += packets.count(std::string(got.begin() + long(i), got.begin() + long(i + 188)));
    EXPECT_GT(found, total * 9 / 10) << "channel " << channel << ": " << found << " of " << total;
  }
}

// A little ATSC multiplex: PAT, PMT, MGT and a terrestrial VCT naming 40.3 and numbered
// stuffing, each PID's packet count a multiple of 16 so the looping broadcast repeats the file
// byte for byte, and no two packets alike.
std::vector<uint8_t> AtscStream() {
  namespace t = vantra::psi::testing;
  const auto pat = t::Pat(0x0815, 0, {{3, 0x30}});
  const auto pmt = t::Pmt(3, 0, 0x31, {{0x02, 0x31}, {0x81, 0x34}});
  const auto vct = t::Vct(0xC8, 0x0815, 0, 0, 0,
                          {{u"KVNT", 40, 3, 4, 0x0815, 3, false, false, 2, 1, t::ServiceLocation(0x31, {{0x02, 0x31}, {0x81, 0x34}})}});
  const auto mgt = t::Mgt(0, {{0x0000, 0x1FFB, 0, uint32_t(vct.size())}});
  std::vector<uint8_t> pats = t::Packetize(0, std::vector<std::vector<uint8_t>>(16, pat));
  std::vector<uint8_t> pmts = t::Packetize(0x30, std::vector<std::vector<uint8_t>>(16, pmt));
  std::vector<std::vector<uint8_t>> psip;
  for (int i = 0; i < 8; ++i) {
    psip.push_back(mgt);
    psip.push_back(vct);
  }
  std::vector<uint8_t> tables = t::Packetize(0x1FFB, psip);
  EXPECT_EQ(tables.size(), 16u * 188);
  std::vector<uint8_t> ts;
  for (int i = 0; i < 16; ++i) {
    for (const auto* p : {&pats, &pmts, &tables}) ts.insert(ts.end(), p->begin() + i * 188, p->begin() + (i + 1) * 188);
    for (int n = 0; n < 48; ++n) {  // stuffing, its counter running on
      const int k = i * 48 + n;
      uint8_t null[188] = {0x47, 0x1F, 0xFF, uint8_t(0x10 | (k & 15)), uint8_t(k >> 8), uint8_t(k)};
      std::memset(null + 6, 0xFF, 182);
      ts.insert(ts.end(), null, null + 188);
    }
  }
  return ts;
}

struct AtscCx88 : Cx88 {
  std::filesystem::path folder;
  std::vector<uint8_t> stream;
  void SetUp() override {
    folder = home.path() / "broadcast";
    std::filesystem::create_directories(folder);
    stream = AtscStream();
    std::ofstream(folder / "atsc-psip.ts", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    std::ofstream(folder / "atsc.scenario") << "[carrier]\nfrequency = 629028615 Hz\nkind = 8vsb\ncapture = atsc-psip.ts\n"
                                               "rate = 1000000\n[carrier]\nfrequency = 561 MHz\nkind = qam256\n"
                                               "capture = atsc-psip.ts\nrate = 1000000\n";
    setenv("VANTRA_BROADCAST", folder.c_str(), 1);
    rig.Start(hw::Cx88Board::Kind::Atsc, 268, 0, folder / "atsc.scenario");
  }
  void TearDown() override {
    Cx88::TearDown();
    unsetenv("VANTRA_BROADCAST");
  }
  // The broadcast plays the file from wherever it has got to: what arrives is the file turned
  // round to its first packet, byte for byte.
  void ExpectTheStream() {
    ASSERT_TRUE(rig.WaitBytes(stream.size(), 60)) << rig.sink->ByteCount();
    const auto got = rig.sink->Bytes();
    size_t at = 0;
    while (at < stream.size() && !std::equal(got.begin(), got.begin() + 188, stream.begin() + long(at))) at += 188;
    ASSERT_LT(at, stream.size()) << "the first packet is one of the file's";
    std::vector<uint8_t> turned(stream.begin() + long(at), stream.end());
    turned.insert(turned.end(), stream.begin(), stream.begin() + long(at));
    const auto want = home.path() / "expected.ts", out = home.path() / "received.ts";
    std::ofstream(want, std::ios::binary).write(reinterpret_cast<const char*>(turned.data()), std::streamsize(turned.size()));
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
    const std::string cmp = "cmp -n " + std::to_string(stream.size()) + " '" + want.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
    bool vct = false;
    for (const auto& sec : vantra::psi::testing::CutSections(got)) vct = vct || (sec.pid == 0x1FFB && sec.bytes[0] == 0xC8);
    EXPECT_TRUE(vct) << "the terrestrial VCT arrives";
  }
};

TEST_F(AtscCx88, ChannelFortyLocksByAirAndTheStreamArrivesByteForByte) {
  bda = std::make_unique<CBdaTuner>(rig.graph.get(), "BDA Tuner", nullptr, 0);
  ASSERT_EQ(bda->GetLastError(), 0);
  ASSERT_EQ(bda->SetCountry(1), 0);
  ASSERT_EQ(bda->SetSignalType(1), 0);
  int32_t minor = 3;
  bda->SetInfo(kPropAtscMinor, &minor);
  rig.AddCapture(BdaFilter());
  rig.Run();
  int32_t reading = 0;
  ASSERT_EQ(bda->IsChannelLocked(41, &reading), 0);
  EXPECT_EQ(reading >> 16, 0) << "no carrier on channel 41";
  ASSERT_EQ(bda->IsChannelLocked(40, &reading), 0);
  EXPECT_EQ(reading >> 16, 1) << "8-VSB carrier at 629,028,615 Hz from the table's 627,250 kHz";
  EXPECT_GT(reading & 0xFFFF, 0);
  uint32_t hz = 0;
  bda->GetInfo(kPropFrequency, &hz);
  EXPECT_EQ(hz, 627250000u);
  EXPECT_EQ(bda->LastTuneResult(), S_OK);
  ExpectTheStream();
}

// The digital tuner behind the ATSC board's TV tuner filter sets the front end's demodulator
// mode through the own tuner set: the cable channel locks only as 256-QAM.
TEST_F(AtscCx88, CableChannelLocksOnlyWithItsCarriersModulation) {
  digital = std::make_unique<CDigitalTuner>(rig.graph.get(), "TvTuner", nullptr);
  ASSERT_NE(digital->Filter(), nullptr);
  ASSERT_EQ(digital->SetCountry(1), 0);
  ASSERT_EQ(digital->SetSignalType(0), 0);
  // The cable channel whose centre (visual carrier + 1,750 kHz) is the scenario's 561 MHz.
  int32_t channel = 0;
  for (int32_t ch = 1; ch <= 136 && !channel; ++ch)
    if (digital->TuneSpace().Frequency(ch) == 561000 - 1750) channel = ch;
  ASSERT_NE(channel, 0);
  bda = std::make_unique<CBdaTuner>(rig.graph.get(), "BDA Tuner", nullptr, 0);
  rig.AddCapture(BdaFilter());
  rig.Run();
  struct Case {
    int32_t code;
    bool locks;
  } cases[] = {{4, false}, {2, false}, {3, true}};
  for (auto c : cases) {
    ASSERT_EQ(digital->SetDtvModulation(c.code), 0);
    int32_t reading = 0;
    ASSERT_EQ(digital->IsChannelLocked(channel, &reading), 0);
    EXPECT_EQ((reading & 0xFFFF) > 40, c.locks) << "code " << c.code << " channel " << channel;
  }
  ExpectTheStream();
}

}  // namespace
}  // namespace tuners
