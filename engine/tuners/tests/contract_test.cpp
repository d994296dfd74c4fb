// What the tuner objects rely on a capture driver's tuner filter to do with the own tuner set
// and the standard frequency item, as one check run against any tuner filter: the kernel-layer
// double now, the CX2388x capture driver's tuner once its board runs in the simulated machine.
#include <gtest/gtest.h>

#include <cstring>

#include "com/unknown.h"
#include "ks/kernel.h"
#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "support/tuner_kdriver.h"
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

// The CX2388x capture driver: plug its board into the simulated machine (as the device host
// does for the "CX2388x digital road" board description), open its tuner filter
// (KSCATEGORY_TVTUNER) through the TV tuner proxy and run the same check.
TEST(CaptureDriverContract, DISABLED_Cx2388xTuner) { GTEST_SKIP() << "the CX2388x driver has not landed"; }

}  // namespace
}  // namespace tuners
