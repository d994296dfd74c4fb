// What the tuner objects rely on a capture driver's tuner filter to do with the own tuner set
// and the standard frequency item, as one check run against any tuner filter: the kernel-layer
// double and the CX2388x capture driver's TV tuner filter on its board in the simulated machine.
#include <gtest/gtest.h>

#include <cstring>

#include "com/unknown.h"
#include "ks/kernel.h"
#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "support/cx88_rig.h"
#include "support/tuner_kdriver.h"
#include "graph/dshow_helper.h"
#include "tuners/analog_tuner.h"
#include "tuners/bda_tuner.h"
#include "tuners/tuner_set.h"
#include "vantra/testing.h"

namespace tuners {
namespace {

// The contract: served items carry the status word at record +28; EEPROM reads move up to four
// bytes; the large EEPROM is refused; capabilities carry bit 31; I2C reads with register work;
// the owner flag and power are taken by Set; the frequency item takes Hz with the bandwidth
// digit and the park frequency.
void CheckCaptureDriverContract(IKsPropertySet* props) {
  CTunerPropertySet set(props);
  std::vector<uint8_t> r(kEepromRecord, 0);
  uint32_t sub = kEepromRead;
  std::memcpy(r.data() + kRecordHeader, &sub, 4);
  uint16_t count = 4;
  std::memcpy(r.data() + kRecordHeader + 10, &count, 2);
  ASSERT_EQ(set.Call(kItemEeprom, r), kOk);
  uint32_t status;
  std::memcpy(&status, r.data() + 28, 4);
  EXPECT_EQ(status, kServed) << "status word at record +28";
  uint8_t big[16];
  EXPECT_EQ(set.AccessEeprom64k(true, 0, sizeof big, big), kRefused);
  uint32_t caps = 0;
  ASSERT_EQ(set.ReadDriverCapabilities(&caps), kOk);
  EXPECT_NE(caps & 0x80000000u, 0u) << "capability flags carry bit 31";
  uint8_t clock[2];
  EXPECT_EQ(set.AccessI2c(true, 0xDF, 0, 2, clock, true), kOk);
  EXPECT_EQ(set.InformWdmActive(1), kOk);
  EXPECT_EQ(set.SetPowerDown(0), kOk);
  for (ULONG hz : {177500007u, 67250001u}) {
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Frequency = hz;
    auto* bytes = reinterpret_cast<uint8_t*>(&f);
    EXPECT_EQ(props->Set(KSPROPSETID_Tuner, KSPROPERTY_TUNER_FREQUENCY, bytes + sizeof(KSPROPERTY),
                         DWORD(sizeof f - sizeof(KSPROPERTY)), &f, DWORD(sizeof f)),
              S_OK)
        << hz;
  }
}

TEST(CaptureDriverContract, TunerDriverDouble) {
  vantra::testing::TempHome home;
  ks::SteppingClock clock;
  win::set_clock(&clock);
  {
    testing::TunerDriverDouble logic;
    testing::KernelTunerDouble kdriver(logic);
    ASSERT_TRUE(kdriver.ok());
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, kdriver.path(), filter.put()), S_OK);
    ComPtr<IKsPropertySet> props;
    ASSERT_EQ(filter->QueryInterface(iid_of<IKsPropertySet>, props.put_void()), S_OK);
    CheckCaptureDriverContract(props.get());
    EXPECT_EQ(logic.frequencies.back(), 67250001u);
  }
  win::set_clock(nullptr);
}

// The BDA drivers of the PCI board and the stick answer the demodulator's modulation in the
// first word of item 0x20; the BDA tuner maps it to the engine's code.
TEST(BdaDriverContract, ModulationItemMapsToEngineCodes) {
  vantra::testing::TempHome home;
  ks::SteppingClock clock;
  win::set_clock(&clock);
  {
    testing::TunerDriverDouble logic;
    testing::KernelTunerDouble kdriver(logic);
    ASSERT_TRUE(kdriver.ok());
    ks::proxy::RegisterKsDevices();
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph::CDShowHelper::CreateFilterGraph(graph.put()), 1);
    CBdaTuner tuner(graph.get(), "Tuner Double", nullptr, 0);
    EXPECT_EQ(tuner.GetLastError(), kErrorProviderNotConnected) << "the double has no antenna input";
    for (auto [type, code] : {std::pair{23u, 4}, std::pair{3u, 2}, std::pair{11u, 3}, std::pair{26u, 1},
                              std::pair{99u, 1}}) {
      logic.modulation = type;
      EXPECT_EQ(tuner.GetDtvModulation(), code) << type;
      int32_t v = -1;
      tuner.GetInfo(kPropDtvModulation, &v);
      EXPECT_EQ(v, code);
    }
    logic.refused.insert(kItemModulation);
    EXPECT_EQ(tuner.GetDtvModulation(), 1) << "not served: unknown";
  }
  win::set_clock(nullptr);
}

// The CX2388x capture driver: its board in the simulated machine (as the device host plugs the
// default board), its TV tuner filter through the TV tuner proxy, the same check.
TEST(CaptureDriverContract, Cx2388xTuner) {
  vantra::testing::TempHome home;
  testing::Cx88Rig rig;
  rig.Start(hw::Cx88Board::Kind::Dvbt, 267);
  ComPtr<IBaseFilter> filter;
  ComPtr<IKsPropertySet> props;
  if (!::testing::Test::HasFatalFailure()) {
    graph::CDShowHelper h(rig.graph.get());
    ASSERT_EQ(h.AddKsFilter(KSCATEGORY_TVTUNER, "TvTuner", filter.put(), 0, 0), 1);
    ASSERT_EQ(filter->QueryInterface(iid_of<IKsPropertySet>, props.put_void()), S_OK);
    CheckCaptureDriverContract(props.get());
    EXPECT_EQ(rig.board->clock().writes().size(), 0u) << "reading the clock writes only its register pointer";
  }
  rig.Stop([&] {
    props.reset();
    filter.reset();
  });
}

}  // namespace
}  // namespace tuners
