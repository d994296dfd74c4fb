// The own tuner property set through the TV tuner proxy to a driver on the kernel layer: the
// payload arrives as instance data and again inside the record, answers come back in the
// record; the board clock and the EEPROM work end to end.
#include <gtest/gtest.h>

#include "com/unknown.h"
#include "ks/kernel.h"
#include "ks/proxy.h"
#include "support/tuner_kdriver.h"
#include "tuners/tuner_set.h"
#include "vantra/testing.h"

namespace tuners {
namespace {

TEST(ProxyOwnSet, RecordsTravelAsInstanceAndPropertyData) {
  vantra::testing::TempHome home;
  {
    testing::KernelDoubleRig rig;
    ASSERT_TRUE(rig.props);
    auto& logic = rig.logic;
    CTunerPropertySet set(rig.props.get());

    for (int i = 0; i < 16; ++i) logic.eeprom[size_t(i)] = uint8_t(0xA0 + i);
    uint8_t buf[6] = {};
    ASSERT_EQ(set.AccessEeprom(true, 2, 6, buf), kOk);
    EXPECT_EQ(buf[0], 0xA2);
    EXPECT_EQ(buf[5], 0xA7);
    EXPECT_EQ(logic.mismatches, 0) << "the driver saw the payload twice, equal";
    uint32_t caps = 0;
    logic.capabilities = 0x4000 | 0x80000000u;
    ASSERT_EQ(set.ReadDriverCapabilities(&caps), kOk);
    EXPECT_EQ(caps, 0x80004000u);
    SYSTEMTIME now{2026, 12, 4, 31, 6, 59, 30, 0};
    ASSERT_EQ(set.InitRtc(now), kOk);
    ASSERT_EQ(set.SetAlarmTime({2026, 12, 4, 31, 7, 5, 0, 0}), kOk);
    EXPECT_EQ(logic.rtc.reg(12), 0x80);
    EXPECT_EQ(logic.rtc.reg(16), 0x92);
    EXPECT_TRUE(logic.rtc.alarm_armed());
    EXPECT_EQ(set.SetPowerDown(1), kOk);
    EXPECT_EQ(logic.power, 1);
    EXPECT_EQ(set.InformWdmActive(1), kOk);
    EXPECT_EQ(logic.ownerFlag, kServed);
    logic.unserved.insert(kItemCapabilities);
    EXPECT_EQ(set.ReadDriverCapabilities(&caps), kNotServed);
    logic.refused.insert(kItemRegisters);
    EXPECT_EQ(set.AccessRegister(kRegisterRead, 0, 4, buf), kRefused);
  }
}

}  // namespace
}  // namespace tuners
