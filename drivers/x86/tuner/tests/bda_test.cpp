// osk88bda as a child of osk88vcap on the simulated CX2388x board, beside osk88tune and a
// transport-stream receiver of the same board, reached as user mode reaches it (the BDA
// filter's node properties, change methods and antenna pin): the country's frequency rules,
// the network defaults, the stream tuner's ownership, the one tuner per device, DiSEqC, and
// locking only on a carrier of the shipped scenario.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "chiplib/dvbs.h"
#include "drvcommon/bda_tuner.h"
#include "ks/bda.h"
#include "registry/registry.h"
#include "hw/broadcast.h"
#include "bda_rig.h"
#include "vantra/testing.h"
#include "x86tuner/bda.h"

namespace {

using namespace x86tuner_test;
using x86tuner::bda::Network;

// ---- the rules, without the driver ----

TEST(BdaRules, AustralianRastersAndBandwidths) {
  struct Case {
    uint32_t khz, uhf, vhf;
  } cases[] = {
      {530000, 529500, 0},  {858000, 816500, 0}, {866000, 866000, 0},  // b = 43 stays
      {530200, 530200, 0},  {529833, 529333, 0}, {521999, 521999, 0},  // r = 200 stays; below the raster
      {522000, 522500, 0},  {184500, 184500, 0}, {191500, 191500, 191625},
      {233500, 233500, 233625}, {234500, 234500, 0}, {191625, 191625, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x86tuner::bda::AdjustAustralianUhf(c.khz), c.uhf) << c.khz;
    EXPECT_EQ(x86tuner::bda::AdjustAustralianVhf(c.khz), c.vhf) << c.khz;
  }
  using x86tuner::bda::ApplyCountry;
  using x86tuner::bda::SelectBandwidth;
  const auto au = ApplyCountry({}, "Australia"), tw = ApplyCountry({}, "taiwan"), de = ApplyCountry({}, "GERMANY"),
             fr = ApplyCountry({}, "France");
  EXPECT_TRUE(au.australia);
  EXPECT_EQ(ApplyCountry(au, "").australia, true) << "an empty name changes nothing";
  struct Band {
    x86tuner::bda::CountryRule rule;
    bool atsc, dvbt;
    uint32_t khz, mhz;
  } bands[] = {
      {au, false, true, 177500, 7}, {au, false, true, 899999, 7}, {au, false, true, 900000, 8},
      {tw, false, true, 557000, 6}, {fr, false, true, 177500, 8}, {fr, false, true, 858000, 8},
      {de, false, true, 226500, 7}, {de, false, true, 474000, 8},  // German VHF 7 MHz, UHF 8 MHz
      {fr, true, false, 557000, 6}, {au, false, false, 177500, 8},  // ATSC; satellite
  };
  for (const Band& b : bands) EXPECT_EQ(SelectBandwidth(b.rule, b.atsc, b.dvbt, b.khz), b.mhz) << b.khz;
}

TEST(BdaRules, SignalValueNeverWrapsAndModelsMapToNetworks) {
  using x86tuner::bda::SignalOfWord;
  EXPECT_EQ(SignalOfWord(0x00500032).value, 480u);  // (80 * 80 / 50 - 80) * 10
  EXPECT_EQ(SignalOfWord(0x00500032).strengthWord, 0x32u);
  EXPECT_EQ(SignalOfWord(0x00500000).value, 80000u);  // no quality
  EXPECT_EQ(SignalOfWord(0x00500064).value, 0u);      // quality above 80: clamped, not wrapped
  EXPECT_EQ(SignalOfWord(0xFFFFFFFF).value, 0u);
  struct Model {
    uint32_t model;
    Network network;
  } models[] = {{0, Network::None},  {1, Network::Dvbt}, {26, Network::Dvbt}, {38, Network::Dvbt},
                {3, Network::Dvbs},  {32, Network::Dvbs}, {33, Network::None}, {20, Network::Atsc},
                {40, Network::Atsc}, {41, Network::None}, {25, Network::None}};
  for (const Model& m : models) EXPECT_EQ(x86tuner::bda::NetworkOfModel(m.model), m.network) << m.model;
  EXPECT_EQ(x86tuner::bda::LibraryModulation(3), 0u);   // 64-QAM
  EXPECT_EQ(x86tuner::bda::LibraryModulation(20), 5u);  // QPSK
  EXPECT_EQ(x86tuner::bda::LibraryModulation(23), 3u);  // 8-VSB and the rest
}

// ---- the driver on the board ----

// The front end locks only within 50 kHz of a terrestrial carrier of the shipped scenario
// (its lock word: level 80, quality 50), and keeps the DiSEqC messages it was sent.
std::vector<uint64_t> g_carriers;
std::vector<std::vector<uint8_t>> g_diseqc;

class ScenarioFrontEnd : public RecordingFrontEnd {
 public:
  using RecordingFrontEnd::RecordingFrontEnd;
  int CommitTune(uint32_t hz) override {
    last_ = hz;
    return RecordingFrontEnd::CommitTune(hz);
  }
  int IsLocked(uint32_t* out) override {
    bool locked = false;
    for (uint64_t c : g_carriers) locked = locked || (last_ + 50000 >= c && last_ <= c + 50000);
    if (out) *out = locked ? 0x00500032 : 0;
    return locked ? 1 : 0;
  }
  int SetDvbsInfo(uint32_t code, const void* data, uint32_t size) override {
    if (code == chiplib::kSatDiseqc && size >= sizeof(chiplib::DiseqcRecord)) {
      chiplib::DiseqcRecord r;
      std::memcpy(&r, data, sizeof r);
      std::lock_guard g(g_frontLock);
      g_diseqc.emplace_back(r.bytes, r.bytes + std::min<uint32_t>(r.length, sizeof r.bytes));
    }
    return RecordingFrontEnd::SetDvbsInfo(code, data, size);
  }

 private:
  uint64_t last_ = 0;
};
chiplib::CVelmoTunerDemod* MakeScenarioFrontEnd(uint32_t, uint8_t address) {
  return ks::pool_new<ScenarioFrontEnd>(chiplib::kPoolTag, address);
}

std::vector<uint64_t> ScenarioCarriers() {
  std::ifstream in(hw::default_scenario_path());
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint64_t> out;
  for (const auto& e : hw::parse_scenario(text.str(), "default"))
    if (e.carrier.standard == hw::Standard::Dvbt) out.push_back(e.carrier.freq_hz);
  return out;
}

struct Bda : ::testing::Test {
  vantra::testing::TempHome home;
  std::unique_ptr<TunerBoard> board;
  std::unique_ptr<BdaChild> bda;
  std::vector<HANDLE>* handles = nullptr;

  void SetUp() override {
    g_carriers = ScenarioCarriers();
    ASSERT_FALSE(g_carriers.empty());
    g_diseqc.clear();
    board = std::make_unique<TunerBoard>();
    bda = std::make_unique<BdaChild>(*board);
    handles = &bda->handles;
    x86tuner::SetBdaCombinationMaker(MakeScenarioFrontEnd);
  }
  void TearDown() override {
    bda.reset();
    x86tuner::SetBdaCombinationMaker(nullptr);
    board.reset();
  }
  void SetCountry(const char* name) {
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, "Software\\Velmo\\VantraHDTV"), STATUS_SUCCESS);
    ZwSetValueKey(key, "Country", 0, REG_SZ, name, ULONG(std::strlen(name) + 1));
    ZwClose(key);
  }
  NTSTATUS Start(ULONG model) { return bda->Start(model); }
  HANDLE OpenFilter() { return bda->OpenFilter(); }
  HANDLE Antenna(HANDLE filter) { return bda->Antenna(filter); }
  static HRESULT State(HANDLE pin, KSSTATE state) { return BdaState(pin, state); }
  static HRESULT Set(HANDLE h, const GUID& set, ULONG id, ULONG node, ULONG value) {
    return BdaSet(h, set, id, node, value);
  }
  static HRESULT Method(HANDLE h, ULONG id) { return BdaMethod(h, id); }
  static ULONG Get(HANDLE h, const GUID& set, ULONG id, ULONG node) {
    HRESULT hr = E_FAIL;
    const ULONG v = BdaGet(h, set, id, node, &hr);
    EXPECT_EQ(hr, S_OK) << id;
    return v;
  }
  // Start, frequency (kHz), commit.
  static HRESULT Tune(HANDLE h, ULONG khz) { return BdaTune(h, khz); }
  static std::vector<uint32_t> Tunes() {
    std::lock_guard g(g_frontLock);
    return g_front.tunes;
  }
  static std::vector<uint32_t> Bandwidths() {
    std::lock_guard g(g_frontLock);
    return g_front.bandwidths;
  }
  static void Forget() {
    std::lock_guard g(g_frontLock);
    g_front.tunes.clear();
    g_front.bandwidths.clear();
  }
};

TEST_F(Bda, AustraliaMovesUhfToItsRasterAndTriesTheVhfOffsetUntilTheCarrierLocks) {
  SetCountry("Australia");
  ASSERT_EQ(Start(26), STATUS_SUCCESS);  // DVB-T, tuner type 10
  HANDLE f = OpenFilter();
  ASSERT_NE(f, nullptr);
  struct Case {
    ULONG khz;
    std::vector<uint32_t> tunes;
    ULONG locked;
  } cases[] = {
      {530000, {529500000}, 0},              // 8 MHz raster point onto the 7 MHz raster
      {866000, {866000000}, 0},              // above the raster: unchanged
      {191500, {191500000, 191625000}, 1},   // the centre does not lock, the offset (on air) does
      {177500, {177500000}, 1},              // on air at its centre: no retry
      {184500, {184500000}, 0},              // below the offset band: no retry
  };
  for (const Case& c : cases) {
    Forget();
    ASSERT_EQ(Tune(f, c.khz), S_OK) << c.khz;
    EXPECT_EQ(Tunes(), c.tunes) << c.khz;
    ASSERT_FALSE(Bandwidths().empty());
    EXPECT_EQ(Bandwidths().back(), 7u) << c.khz;
    EXPECT_EQ(Get(f, KSPROPSETID_BdaSignalStats, 3, 1), c.locked) << c.khz;
  }
  // Locked on the carrier: the level from the front end's word.
  ASSERT_EQ(Tune(f, 177500), S_OK);
  EXPECT_EQ(Get(f, KSPROPSETID_BdaSignalStats, 0, 0), 480u);
  EXPECT_EQ(Get(f, KSPROPSETID_BdaSignalStats, 1, 0), 0x32u);
}

// Back in D0 the front end is brought up again and the committed channel tuned once more.
TEST_F(Bda, PowerUpRetunesTheCommittedChannel) {
  ASSERT_EQ(Start(26), STATUS_SUCCESS);
  HANDLE f = OpenFilter();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(Tune(f, 177500), S_OK);
  Forget();
  ASSERT_EQ(bda->driver->set_power(bda->dev, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_TRUE(Tunes().empty());
  ASSERT_EQ(bda->driver->set_power(bda->dev, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Tunes(), std::vector<uint32_t>{177500000});
  EXPECT_EQ(Get(f, KSPROPSETID_BdaSignalStats, 3, 1), 1u);
}

TEST_F(Bda, TaiwanTunesSixMegahertzAndOthersEight) {
  struct Case {
    const char* country;
    ULONG model, mhz;
  } cases[] = {{"TAIWAN", 26, 6}, {"France", 26, 8}, {"France", 20, 6}};  // ATSC: 6 anywhere
  for (const Case& c : cases) {
    SetCountry(c.country);
    ASSERT_EQ(Start(c.model), STATUS_SUCCESS) << c.country;
    HANDLE f = OpenFilter();
    ASSERT_NE(f, nullptr);
    Forget();
    ASSERT_EQ(Tune(f, 557000), S_OK);
    EXPECT_EQ(Tunes(), std::vector<uint32_t>{557000000}) << c.country;
    ASSERT_FALSE(Bandwidths().empty());
    EXPECT_EQ(Bandwidths().back(), c.mhz) << c.country << " " << c.model;
    bda->Remove();
  }
}

TEST_F(Bda, SatelliteFilterStartsOnItsDefaultsAndSendsDiseqcThroughTheLibrary) {
  ASSERT_EQ(Start(32), STATUS_SUCCESS);  // DVB-S, tuner type 16
  HANDLE f = OpenFilter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Get(f, KSPROPSETID_BdaDigitalDemodulator, 5, 1), 20000u);  // symbol rate
  EXPECT_EQ(Get(f, KSPROPSETID_BdaFrequencyFilter, 0, 0), 1120000u);
  EXPECT_EQ(Set(f, KSPROPSETID_BdaDigitalDemodulator, 1, 1, 2), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  // A committed-switch message reaches the library as it was given; a message longer than
  // the bus carries, or none, is refused.
  x86tuner::OskaDiseqcMessage m{};
  const uint8_t bytes[] = {0xE0, 0x10, 0x38, 0xF4};
  std::memcpy(m.bytes, bytes, sizeof bytes);
  KSP_NODE p{{x86tuner::KSPROPSETID_OskaDiseqc, 0, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0};
  ULONG got = 0;
  for (uint32_t length : {4u, 7u, 0u}) {
    m.length = length;
    const HRESULT hr = KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &p, sizeof p, &m, sizeof m, &got);
    EXPECT_EQ(hr == S_OK, length == 4) << length;
  }
  std::lock_guard g(g_frontLock);
  ASSERT_EQ(g_diseqc.size(), 1u);
  EXPECT_EQ(g_diseqc[0], std::vector<uint8_t>(bytes, bytes + 4));
}

TEST_F(Bda, SecondFilterIsBusyWhileTheFirstHoldsTheTuner) {
  ASSERT_EQ(Start(26), STATUS_SUCCESS);
  HANDLE first = OpenFilter(), second = OpenFilter();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  HANDLE a = Antenna(first), b = Antenna(second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const HRESULT busy = HRESULT_FROM_WIN32(ks::user::error_from_status(STATUS_DEVICE_BUSY));
  EXPECT_EQ(State(a, KSSTATE_ACQUIRE), S_OK);
  EXPECT_EQ(State(b, KSSTATE_ACQUIRE), busy);
  EXPECT_EQ(Tune(second, 177500), busy);
  EXPECT_EQ(State(a, KSSTATE_STOP), S_OK);
  EXPECT_EQ(State(b, KSSTATE_ACQUIRE), S_OK);
  EXPECT_EQ(State(b, KSSTATE_STOP), S_OK);
}

// The stream tuner of the same board marks itself the owner: no tune, no tracking retune;
// the receiver hears of each retune before and after it.
TEST_F(Bda, StreamTunerOwnershipStopsTuningAndTracking) {
  ASSERT_EQ(board->Start(), STATUS_SUCCESS);
  ks::DriverInstance receivers("oskatcap", ReceiverEntry);
  Receiver receiver(receivers, 3, 0, true);
  ASSERT_EQ(Start(26), STATUS_SUCCESS);
  HANDLE f = OpenFilter();
  ASSERT_NE(f, nullptr);
  Forget();
  ASSERT_EQ(Tune(f, 191500), S_OK);
  EXPECT_EQ(Tunes().size(), 1u);
  const std::vector<ULONG> around = {x86common::kOskaBeforeChannelChange, x86common::kOskaAfterChannelChange};
  std::vector<ULONG> heard;
  for (ULONG c : receiver.commands)
    if (c == around[0] || c == around[1]) heard.push_back(c);
  EXPECT_EQ(heard, around);

  // The owner mark through osk88tune's custom set.
  HANDLE tv = ks::user::OpenDevice(board->path);
  ASSERT_NE(tv, nullptr);
  handles->push_back(tv);
  std::vector<uint8_t> flag(56);
  KSPROPERTY prop{x86tuner::KSPROPSETID_OskaTunerCustom, 0xFAD5, KSPROPERTY_TYPE_SET};
  std::memcpy(flag.data(), &prop, sizeof prop);
  const uint32_t sub = 253, mark = x86tuner::kServed;
  std::memcpy(flag.data() + 24, &sub, 4);
  std::memcpy(flag.data() + 32, &mark, 4);
  std::vector<uint8_t> in = flag;
  ULONG n = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(tv, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()), flag.data(),
                                                 ULONG(flag.size()), &n),
            S_OK);

  Forget();
  ASSERT_EQ(Tune(f, 530000), S_OK);
  EXPECT_TRUE(Tunes().empty());
  EXPECT_EQ(Get(f, KSPROPSETID_BdaSignalStats, 3, 1), 0u);
  HANDLE a = Antenna(f);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(State(a, KSSTATE_ACQUIRE), S_OK);
  const uint64_t start = x86tuner::BdaTrackingPasses();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (x86tuner::BdaTrackingPasses() < start + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(x86tuner::BdaTrackingPasses(), start + 3);
  EXPECT_TRUE(Tunes().empty());
  ASSERT_EQ(State(a, KSSTATE_STOP), S_OK);

  // The mark cleared: the tracking thread retunes the unlocked channel by itself.
  const uint32_t none = 0;
  std::memcpy(in.data() + 32, &none, 4);
  ASSERT_EQ(KsSynchronousDeviceControl(tv, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()), flag.data(),
                                                 ULONG(flag.size()), &n),
            S_OK);
  ASSERT_EQ(State(a, KSSTATE_ACQUIRE), S_OK);
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Tunes().empty() && std::chrono::steady_clock::now() < again)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Tunes().empty());
  ASSERT_EQ(State(a, KSSTATE_STOP), S_OK);
  // The commit under the mark tuned nothing, so the same values committed again now tune.
  Forget();
  ASSERT_EQ(Tune(f, 530000), S_OK);
  EXPECT_EQ(Tunes(), std::vector<uint32_t>{530000000});
}

TEST_F(Bda, UnknownOrMissingModelFailsTheAdd) {
  for (ULONG model : {0u, 33u}) {
    EXPECT_EQ(Start(model), STATUS_UNSUCCESSFUL) << model;
    bda->Remove();
  }
}

}  // namespace
