// What the tuner objects rely on a capture driver's tuner filter to do with the own tuner set
// and the standard frequency item, as one check run against any tuner filter: the kernel-layer
// double and the CX2388x capture driver's TV tuner filter on its board in the simulated machine.
#include <gtest/gtest.h>

#include <cstring>

#include "com/unknown.h"
#include "ks/kernel.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "support/cx88_rig.h"
#include "support/tuner_kdriver.h"
#include "tuner_rig.h"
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

// What the tuner objects rely on the x86 stream-class tuner for beyond the capture driver's
// items: power down and up by Set (0xFACF), the satellite block and DiSEqC messages by Set
// (0xFAD4), the owner flag by Set (0xFAD5), and T-DMB ensemble data of kinds 1 to 3 (0xFAD6)
// with the status word and a length below 512.
void CheckX86TunerContract(IKsPropertySet* props) {
  CTunerPropertySet set(props);
  EXPECT_EQ(set.SetPowerDown(1), kOk);
  EXPECT_EQ(set.SetPowerDown(0), kOk);
  // Universal LNB (oscillators 9,750,000 / 10,600,000 kHz, switch at 11,700,000 kHz),
  // 27,500 ksymbol/s, horizontal, no inversion, tone on.
  const uint32_t satellite[8] = {9750000, 10600000, 11700000, 27500, 'H', 0, 1, 0};
  EXPECT_EQ(set.SetSatelliteParam(satellite), kOk);
  // DiSEqC committed switch, port 2 (position B), horizontal, high band: E0 10 38 F7.
  const uint8_t diseqc[] = {0xE0, 0x10, 0x38, 0xF7};
  EXPECT_EQ(set.SendDiseqc(0xA0000001, diseqc, sizeof diseqc), kOk);
  EXPECT_EQ(set.InformWdmActive(1), kOk);
  for (uint16_t kind = 1; kind <= 3; ++kind) {
    uint8_t block[kDmbBlockSize] = {};
    ASSERT_EQ(set.AccessDmb(kind, block, sizeof block), kOk) << "kind " << kind;
    uint32_t length;
    std::memcpy(&length, block, 4);
    EXPECT_LT(length, 512u) << "kind " << kind;
  }
}

// The BDA drivers of the PCI board and the stick: item 0x20 answers the demodulator's BDA
// modulation type in the first word of the property data (64-QAM, 256-QAM or 8-VSB).
void CheckBdaModulationItem(IKsPropertySet* props) {
  uint8_t record[kModulationRecord] = {};
  DWORD returned = 0;
  ASSERT_EQ(props->Get(KSPROPSETID_OskaTunerCustom, kItemModulation, record + kRecordHeader,
                       DWORD(sizeof record - kRecordHeader), record, DWORD(sizeof record), &returned),
            S_OK);
  EXPECT_GE(returned, 4u);
  uint32_t type;
  std::memcpy(&type, record, 4);
  EXPECT_TRUE(type == 3 || type == 11 || type == 23) << type;
}

TEST(CaptureDriverContract, TunerDriverDouble) {
  vantra::testing::TempHome home;
  testing::KernelDoubleRig rig;
  ASSERT_TRUE(rig.props);
  auto& logic = rig.logic;
  CheckCaptureDriverContract(rig.props.get());
  EXPECT_EQ(logic.frequencies.back(), 67250001u);
}

// The x86 tuner's items and the BDA drivers' modulation item, checked on the tuner driver
// double on the kernel layer (its TV tuner filter through the TV tuner proxy, its network
// tuner filter through the KS proxy); the DiSEqC message reaches the driver as sent.
TEST(X86TunerContract, TunerDriverDouble) {
  vantra::testing::TempHome home;
  testing::KernelDoubleRig rig;
  ASSERT_TRUE(rig.props);
  auto& logic = rig.logic;
  CheckX86TunerContract(rig.props.get());
  EXPECT_EQ(logic.power, 0);
  EXPECT_EQ(logic.ownerFlag, kServed);
  ASSERT_EQ(logic.dvbs.size(), 2u);
  uint32_t lnbLow, command, length;
  std::memcpy(&lnbLow, logic.dvbs[0].data() + 12, 4);
  EXPECT_EQ(lnbLow, 9750000u) << "the satellite block at payload +12";
  std::memcpy(&command, logic.dvbs[1].data(), 4);
  std::memcpy(&length, logic.dvbs[1].data() + 16, 4);
  EXPECT_EQ(command, 0xA0000001u);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::vector<uint8_t>(logic.dvbs[1].begin() + 20, logic.dvbs[1].begin() + 24),
            (std::vector<uint8_t>{0xE0, 0x10, 0x38, 0xF7}));

  auto bda = ks::active_interfaces(guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0"));
  ASSERT_EQ(bda.size(), 1u);
  ComPtr<IBaseFilter> network;
  auto networkProps = testing::OpenPropertySet(ks::CLSID_KsProxy, bda[0].symbolicLink, network);
  ASSERT_TRUE(networkProps);
  CheckBdaModulationItem(networkProps.get());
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

// The x86 stream-class tuner driver, a child of the x86 capture driver on its board in the
// simulated machine, through the TV tuner proxy: the same check as on the double; the
// satellite block and the DiSEqC message reach its front end.
TEST(X86TunerContract, Osk88tune) {
  vantra::testing::TempHome home;
  x86tuner_test::TunerBoard board("10483", true);
  x86tuner_test::g_front.capabilities = 0x140;  // T-DMB and satellite front end
  ASSERT_EQ(board.Start(), STATUS_SUCCESS);
  ComPtr<IBaseFilter> filter;
  auto props = testing::OpenPropertySet(ks::CLSID_TVTunerProxy, board.path, filter);
  ASSERT_TRUE(props);
  CheckX86TunerContract(props.get());
  // Satellite frequencies go to the tuner in kHz, as the engine's tuners send them, against
  // the block's oscillators: inside the L-band window of the universal LNB they tune (low
  // band: IF 1,250,000 kHz; high band: 1,400,000 kHz), outside it they are refused.
  auto tune = [&](uint32_t khz) {
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Frequency = khz;
    auto* bytes = reinterpret_cast<uint8_t*>(&f);
    return props->Set(KSPROPSETID_Tuner, KSPROPERTY_TUNER_FREQUENCY, bytes + sizeof(KSPROPERTY),
                      DWORD(sizeof f - sizeof(KSPROPERTY)), &f, DWORD(sizeof f));
  };
  auto lastTune = [] {
    std::lock_guard g(x86tuner_test::g_frontLock);
    return x86tuner_test::g_front.tunes.empty() ? 0u : x86tuner_test::g_front.tunes.back();
  };
  EXPECT_EQ(tune(11000000), S_OK);
  EXPECT_EQ(lastTune(), 11000000u);
  EXPECT_EQ(tune(12000000), S_OK);
  EXPECT_EQ(lastTune(), 12000000u);
  EXPECT_TRUE(FAILED(tune(13000000)));
  EXPECT_EQ(lastTune(), 12000000u);
  props.reset();
  filter.reset();
  std::lock_guard g(x86tuner_test::g_frontLock);
  EXPECT_EQ(x86tuner_test::g_front.lnbLow.front(), 9750000u) << "the block reaches the front end as sent";
  EXPECT_EQ(x86tuner_test::g_front.dvbsCommands, (std::vector<uint32_t>{0xA0000000, 0xA0000001}));
  EXPECT_EQ(x86tuner_test::g_front.switches, (std::vector<uint32_t>{1, 0}));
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
