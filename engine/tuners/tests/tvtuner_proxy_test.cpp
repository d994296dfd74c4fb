// The TV tuner side of the TV tuner proxy against the tuner driver double: channels to
// carriers by country and input type, the PLL fine search and its bound, inputs and signal;
// its North American tables against the dtv-scan-tables centre-frequency lists.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "com/unknown.h"
#include "ks/kernel.h"
#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "support/tuner_kdriver.h"
#include "vantra/testing.h"

namespace tuners {
namespace {

// The proxy is created on the device's path, so the device has to be running first. TearDown
// releases the tuner interface, then the filter it came from, and stops the device after both; the
// clock goes last because the proxy may still use it until then.
struct TvTuner : ::testing::Test {
  vantra::testing::TempHome home;
  ks::SteppingClock clock;
  testing::TunerDriverDouble logic;
  std::unique_ptr<testing::KernelTunerDouble> kdriver;
  ComPtr<IBaseFilter> filter;
  ComPtr<IAMTVTuner> tv;
  void SetUp() override {
    win::set_clock(&clock);
    kdriver = std::make_unique<testing::KernelTunerDouble>(logic);
    ASSERT_TRUE(kdriver->ok());
    ASSERT_EQ(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, kdriver->path(), filter.put()), S_OK);
    ASSERT_EQ(filter->QueryInterface(iid_of<IAMTVTuner>, tv.put_void()), S_OK);
  }
  void TearDown() override {
    tv = nullptr;
    filter = nullptr;
    kdriver.reset();
    win::set_clock(nullptr);
  }
};

TEST_F(TvTuner, ChannelsBecomeCarriersByCountryAndInputType) {
  ASSERT_EQ(tv->put_CountryCode(1), S_OK);
  ASSERT_EQ(tv->put_InputType(0, TunerInputAntenna), S_OK);
  // The same number means different carriers on the two inputs: 14 is 471.25 MHz on the antenna
  // and 121.2625 MHz on cable. Cable numbers do not rise with frequency either, as 95 lies at
  // 91.25 MHz, below 14.
  struct Case {
    LONG type, channel;
    ULONG hz;
  } cases[] = {
      {TunerInputAntenna, 2, 55250000},  {TunerInputAntenna, 14, 471250000}, {TunerInputAntenna, 69, 801250000},
      {TunerInputCable, 1, 73250000},    {TunerInputCable, 14, 121262500},   {TunerInputCable, 42, 331275000},
      {TunerInputCable, 95, 91250000},   {TunerInputCable, 158, 997250000},
  };
  for (auto c : cases) {
    ASSERT_EQ(tv->put_InputType(0, c.type), S_OK);
    // The two -1 values ask for the default video and audio subchannels.
    ASSERT_EQ(tv->put_Channel(c.channel, -1, -1), S_OK) << c.channel;
    EXPECT_EQ(logic.frequencyHz, c.hz) << c.channel;
    LONG got = 0;
    tv->get_Channel(&got, nullptr, nullptr);
    EXPECT_EQ(got, c.channel);
  }
  LONG lo = 0, hi = 0;
  // The last case left the input on cable; the range and the two refused channels below hold for
  // the antenna.
  ASSERT_EQ(tv->put_InputType(0, TunerInputAntenna), S_OK);
  ASSERT_EQ(tv->ChannelMinMax(&lo, &hi), S_OK);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 69);
  EXPECT_EQ(tv->put_Channel(70, -1, -1), E_INVALIDARG);
  EXPECT_EQ(tv->put_Channel(1, -1, -1), E_INVALIDARG) << "channel 1 is cable only";
  // These three countries share the North American carriers, so channel 7 gives the same 175.25
  // MHz in each.
  for (LONG country : {2, 52, 82}) {
    tv->put_CountryCode(country);
    EXPECT_EQ(tv->put_Channel(7, -1, -1), S_OK);
    EXPECT_EQ(logic.frequencyHz, 175250000u);
  }
  tv->put_CountryCode(49);
  // A country without a table is a failure of the call, while a channel outside a known table is
  // an invalid argument.
  EXPECT_EQ(tv->put_Channel(7, -1, -1), E_FAIL) << "no table of its own";
}

TEST_F(TvTuner, PllStrategyFollowsTheOffsetWithinItsBound) {
  logic.strategy = KS_TUNER_STRATEGY_PLL;
  tv->put_CountryCode(1);
  tv->put_InputType(0, TunerInputAntenna);
  // The station sits 187.5 kHz above the carrier, which is three steps of 62.5 kHz. Together with
  // the first try at the nominal carrier that makes the four frequencies below.
  logic.stations[55250000 + 187500] = 77;
  ASSERT_EQ(tv->put_Channel(2, -1, -1), S_OK);
  std::vector<ULONG> expected = {55250000, 55312500, 55375000, 55437500};
  EXPECT_EQ(logic.frequencies, expected);
  LONG strength = 0;
  ASSERT_EQ(tv->SignalPresent(&strength), S_OK);
  EXPECT_EQ(strength, 77);
  // A carrier further off than the bound: eight steps, then the search stops.
  logic.frequencies.clear();
  logic.stations.clear();
  // 900 kHz is out of reach, as eight steps cover 500 kHz. The call still succeeds and the tuner
  // stays on the last step, 61.75 MHz, so success alone does not mean that a signal was found.
  logic.stations[61250000 + 900000] = 50;
  ASSERT_EQ(tv->put_Channel(3, -1, -1), S_OK);
  ASSERT_EQ(logic.frequencies.size(), size_t(1 + ks::proxy::kMaxFineSteps));
  EXPECT_EQ(logic.frequencies.back(), 61250000u + 8 * 62500u);
  // The driver tunes by itself: one frequency, no search.
  logic.strategy = KS_TUNER_STRATEGY_DRIVER_TUNES;
  logic.frequencies.clear();
  ASSERT_EQ(tv->put_Channel(2, -1, -1), S_OK);
  EXPECT_EQ(logic.frequencies.size(), 1u);
}

TEST_F(TvTuner, InputsModesAndCounts) {
  LONG n = 0;
  ASSERT_EQ(tv->get_NumInputConnections(&n), S_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(tv->put_ConnectInput(1), S_OK);
  EXPECT_EQ(logic.tunerInput, 1u);
  // Inputs count from 0, so with two of them 2 is the first invalid index. The refused call leaves
  // input 1 selected.
  EXPECT_NE(tv->put_ConnectInput(2), S_OK);
  LONG in = -1;
  tv->get_ConnectInput(&in);
  EXPECT_EQ(in, 1);
  EXPECT_EQ(tv->put_InputType(9, TunerInputCable), E_INVALIDARG);
  EXPECT_EQ(tv->put_Mode(AMTUNER_MODE_DTV), S_OK);
  LONG mode = 0;
  tv->get_Mode(&mode);
  EXPECT_EQ(mode, AMTUNER_MODE_DTV);
  EXPECT_NE(tv->put_Mode(4), S_OK) << "a mode the tuner lacks";
  LONG modes = 0;
  tv->GetAvailableModes(&modes);
  // A bit mask: 1 for TV plus 16 for DTV.
  EXPECT_EQ(modes, 17);
}

// Collects the number behind the equals sign of each FREQUENCY line in file order, which the test
// uses as channel order. A file that cannot be opened gives an empty list.
std::vector<int64_t> Centres(const std::string& path) {
  std::vector<int64_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.find("FREQUENCY") != std::string::npos && eq != std::string::npos) out.push_back(std::atoll(line.c_str() + eq + 1));
  }
  return out;
}

TEST(TvTunerTables, MatchTheUsCentreFrequencyLists) {
  auto air = Centres("/usr/share/dvb/atsc/us-ATSC-center-frequencies-8VSB");
  auto cable = Centres("/usr/share/dvb/atsc/us-Cable-Standard-center-frequencies-QAM256");
  if (air.empty() || cable.empty()) GTEST_SKIP() << "dtv-scan-tables not installed";
  ASSERT_EQ(air.size(), 68u);
  for (LONG ch = 2; ch <= 69; ++ch)
    EXPECT_EQ(int64_t(ks::proxy::NorthAmericaCarrierHz(ch, false)) + 1750000 + 28615, air[size_t(ch - 2)]) << ch;
  ASSERT_EQ(cable.size(), 157u);
  for (LONG ch = 2; ch <= 158; ++ch)
    EXPECT_EQ(int64_t(ks::proxy::NorthAmericaCarrierHz(ch, true)) + 1750000, cable[size_t(ch - 2)]) << ch;
}

}  // namespace
}  // namespace tuners
