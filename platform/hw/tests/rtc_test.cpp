// The board clock model: guarded time writes, BCD alarm compare with per-field enables.
#include <gtest/gtest.h>

#include "hw/rtc.h"

namespace hw {
namespace {

// Puts the start register ahead of the data in a single bus message; the bytes then land in
// consecutive registers, so with reg 0 the third one, 0x87, shows up in register 2.
bool WriteRegs(I2cBus& bus, uint8_t reg, std::vector<uint8_t> bytes) {
  bytes.insert(bytes.begin(), reg);
  std::vector<I2cMessage> m(1);
  m[0].addr8 = Isl1208Clock::kAddr8;
  m[0].data = bytes;
  return bus.transfer(m);
}

TEST(Isl1208Clock, TimeWritesNeedWriteEnableAndAlarmMatchesComparedFields) {
  Trace trace;
  I2cBus bus(trace);
  Isl1208Clock rtc;
  bus.attach8(Isl1208Clock::kAddr8, rtc);
  ASSERT_TRUE(WriteRegs(bus, 0, {0x00, 0x05, 0x87, 0x31, 0x12, 0x26}));
  EXPECT_EQ(rtc.reg(1), 0) << "time registers are locked until the status enables writes";
  ASSERT_TRUE(WriteRegs(bus, 7, {0x10}));
  ASSERT_TRUE(WriteRegs(bus, 0, {0x00, 0x05, 0x87, 0x31, 0x12, 0x26}));
  EXPECT_EQ(rtc.reg(2), 0x87);
  EXPECT_FALSE(rtc.alarm_armed());
  // The top bit of each alarm byte turns on comparison of that field, and the rest is the BCD
  // value: 0x85 is 0x80 plus minute 05, matching register 1.
  ASSERT_TRUE(WriteRegs(bus, 0x0C, {0x80, 0x85, 0x87, 0xB1, 0x92}));
  EXPECT_FALSE(rtc.alarm_armed()) << "interrupt control still off";
  ASSERT_TRUE(WriteRegs(bus, 8, {0x40}));
  EXPECT_TRUE(rtc.alarm_armed());
  EXPECT_TRUE(rtc.check_alarm());
  EXPECT_EQ(rtc.reg(7) & Isl1208Clock::kAlarmFlag, Isl1208Clock::kAlarmFlag);
  // Minute 06 against alarm minute 05: one compared field that differs is enough to prevent a
  // match.
  ASSERT_TRUE(WriteRegs(bus, 1, {0x06}));
  EXPECT_FALSE(rtc.check_alarm());
  ASSERT_TRUE(WriteRegs(bus, 0x0D, {0x06}));  // minutes no longer compared
  EXPECT_TRUE(rtc.check_alarm());
  ASSERT_TRUE(WriteRegs(bus, 8, {0x00}));
  EXPECT_FALSE(rtc.alarm_armed());
}

}  // namespace
}  // namespace hw
