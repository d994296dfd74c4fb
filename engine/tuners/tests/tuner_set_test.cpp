// The own tuner property set: chunking, record rules, status checks, capability mapping,
// bounded driver answers and the board clock on the clock model.
#include <gtest/gtest.h>

#include <cstring>

#include "ks/kernel.h"
#include "support/tuner_double.h"
#include "tuners/tuner_set.h"

namespace tuners {
namespace {

using testing::DoublePropertySet;
using testing::TunerDriverDouble;

// Pauses run on the stepping clock, so they can be measured exactly without real waiting. The
// members build on each other in declaration order: the set points at the property set, which
// refers to the driver. The clock belongs to the fixture, so TearDown has to take it out of the
// global hook before it is destroyed.
struct OwnSet : ::testing::Test {
  ks::SteppingClock clock;
  TunerDriverDouble driver;
  DoublePropertySet props{driver};
  CTunerPropertySet set{&props};
  void SetUp() override { win::set_clock(&clock); }
  void TearDown() override { win::set_clock(nullptr); }
};

TEST_F(OwnSet, EepromMovesFourBytesACallWithPauses) {
  // Each cell gets a value of its own, so a chunk read from a wrong address shows up in the data.
  for (int i = 0; i < 256; ++i) driver.eeprom[size_t(i)] = uint8_t(i ^ 0x5A);
  uint8_t buf[10] = {};
  uint64_t start = clock.now_us();
  ASSERT_EQ(set.AccessEeprom(true, 0x10, 10, buf), kOk);
  // The 10 bytes go as 4, 4 and 2, from 0x10, 0x14 and 0x18. 60 ms for three chunks means that a
  // pause follows the last chunk too.
  EXPECT_EQ(clock.now_us() - start, 60000u);  // three chunks, 20 ms each
  ASSERT_EQ(driver.log.size(), 3u);
  const uint16_t counts[] = {4, 4, 2};
  for (size_t i = 0; i < 3; ++i) {
    uint16_t count, addr;
    // In the payload the address is a 16-bit value at byte 8 and the count one at byte 10. The I2C
    // request further down uses 32-bit fields instead.
    std::memcpy(&addr, driver.log[i].second.data() + 8, 2);
    std::memcpy(&count, driver.log[i].second.data() + 10, 2);
    EXPECT_EQ(count, counts[i]);
    EXPECT_EQ(addr, 0x10 + 4 * i);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], uint8_t((0x10 + i) ^ 0x5A));
  EXPECT_EQ(driver.mismatches, 0) << "the payload travels as instance and in the record";
  uint8_t w[3] = {7, 8, 9};
  ASSERT_EQ(set.AccessEeprom(false, 0x40, 3, w), kOk);
  EXPECT_EQ(driver.eeprom[0x42], 9);
  driver.log.clear();
  EXPECT_EQ(set.AccessEeprom(true, 0, 0, buf), kOk);
  EXPECT_TRUE(driver.log.empty()) << "a count of 0 does nothing";
}

TEST_F(OwnSet, I2cWithRegisterAdvancesTheRegisterPlainKeepsTheAddress) {
  uint8_t data[20] = {};
  // The clock model takes any register: 20 bytes from register 0x10 go as 0x10, 0x18, 0x20.
  for (int i = 0; i < 20; ++i) data[i] = uint8_t(i);
  // I2C moves 8 bytes a call. With the register form each chunk has to carry its own register, or
  // the second chunk would overwrite the first; the last byte, 19, lands in 0x10 + 19 = 0x23.
  ASSERT_EQ(set.AccessI2c(false, 0xDE, 0x10, 20, data, true), kOk);
  ASSERT_EQ(driver.log.size(), 3u);
  const uint32_t regs[] = {0x10, 0x18, 0x20}, counts[] = {8, 8, 4};
  for (size_t i = 0; i < 3; ++i) {
    uint32_t reg, count, dev;
    std::memcpy(&dev, driver.log[i].second.data() + 8, 4);
    std::memcpy(&reg, driver.log[i].second.data() + 12, 4);
    std::memcpy(&count, driver.log[i].second.data() + 16, 4);
    EXPECT_EQ(reg, regs[i]);
    EXPECT_EQ(count, counts[i]);
    EXPECT_EQ(dev, 0xDEu);
  }
  EXPECT_EQ(driver.rtc.reg(0x23), 19);
  driver.log.clear();
  // Without a register, 12 bytes still split into 8 and 4. There is nothing to advance here, and
  // moving the device address instead would reach another chip.
  ASSERT_EQ(set.AccessI2c(false, 0xDE, 0, 12, data, false), kOk);
  ASSERT_EQ(driver.log.size(), 2u);
  for (auto& [item, payload] : driver.log) {
    uint32_t dev;
    std::memcpy(&dev, payload.data() + 8, 4);
    EXPECT_EQ(dev, 0xDEu) << "the device address stays across chunks";
  }
}

// Three failures are kept apart: kNotServed when the driver does not answer an item, kRefused when
// the request is turned down, and kNoFilter when there is no property set to ask.
TEST_F(OwnSet, UnservedAndRefusedItemsNeverGiveZerosAsData) {
  uint32_t word = 0xFFFF;
  driver.capabilities = 0x4000;
  ASSERT_EQ(set.ReadDriverCapabilities(&word), kOk);
  EXPECT_EQ(word, 0x4000u);
  EXPECT_EQ(MapTunerCapabilities(word), 0x204A5u | 0x8000000u);
  driver.unserved.insert(kItemCapabilities);
  EXPECT_EQ(set.ReadDriverCapabilities(&word), kNotServed);
  driver.refused.insert(kItemRegisters);
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(set.AccessRegister(kRegisterRead, 0, 4, buf), kRefused);
  EXPECT_EQ(buf[0], 1) << "the caller's buffer is left alone";
  // The large EEPROM: the capture driver writes the status word and refuses the request.
  uint8_t big[300] = {};
  EXPECT_EQ(set.AccessEeprom64k(true, 0, 300, big), kRefused);
  driver.serve64k = true;
  driver.bigEeprom[299] = 0x77;
  EXPECT_EQ(set.AccessEeprom64k(true, 0, 300, big), kOk);
  EXPECT_EQ(big[299], 0x77);
  // 0x10001 is one more than 64 KiB, and the buffer holds just 300 bytes, so the length has to be
  // refused before any data moves.
  EXPECT_EQ(set.AccessEeprom64k(true, 0, 0x10001, big), kRefused) << "longer than the 64 KiB part";
  CTunerPropertySet none;
  EXPECT_EQ(none.AccessEeprom(true, 0, 1, buf), kNoFilter);
  EXPECT_EQ(none.SetPowerDown(1), kNoFilter);
}

// The driver word 0 gives the base set 0x204A5. Some bits add to it (0x8000 adds 0x2000000), some
// swap a part (0x80 drops 0x20000 and sets 0x80000), and 0x10 replaces the whole base. With 0x13
// the two low bits bring 0xA5 back beside 0x10000000.
TEST(CapabilityMap, DriverBitsToEngineBits) {
  struct Case {
    uint32_t driver, engine;
  } cases[] = {
      {0, 0x204A5},
      {0x10, 0x10000000},
      {0x80, 0x4A5 | 0x80000},
      {0x100, 0x4A5 | 0x100000},
      {0x8000, 0x204A5 | 0x2000000},
      {0x200, 0x204A5 | 0x40000000},
      {0x10000 | 0x20000, 0x204A5 | 0x80000000u | 0x2000},
      {0x13, 0x10000000 | 0xA5},
  };
  for (auto c : cases) EXPECT_EQ(MapTunerCapabilities(c.driver), c.engine) << std::hex << c.driver;
  EXPECT_EQ(MapTunerCapabilitiesExt((1u << 21) | (1u << 31)), 10u);
  EXPECT_EQ(MapTunerCapabilitiesExt(1u << 22), 4u);
}

TEST_F(OwnSet, DmbLengthIsBoundedByTheDriverLimitAndTheCallersBlock) {
  // The answer is a 32-bit length followed by up to 512 data bytes, so a block of 20 bytes has
  // room for 16 and a length of 40 must fail.
  uint8_t block[4 + 512];
  driver.dmbData.assign(512, 0xAB);
  for (auto [length, size, expect] : {std::tuple{4, sizeof block, kOk}, std::tuple{512, sizeof block, kOk},
                                      std::tuple{513, sizeof block, kNotServed}, std::tuple{40, size_t(20), kNotServed},
                                      std::tuple{0xFFFF, sizeof block, kNotServed}}) {
    std::memset(block, 0, sizeof block);
    // The driver states this length itself, independent of the data it holds, so it has to be
    // checked before it is used for a copy.
    driver.dmbLength = uint16_t(length);
    EXPECT_EQ(set.AccessDmb(1, block, size), expect) << length;
    uint32_t got;
    std::memcpy(&got, block, 4);
    // After a failure the length field reads 0, so a caller that looks at the block alone sees no
    // data.
    EXPECT_EQ(got, expect == kOk ? uint32_t(length) : 0u);
  }
  driver.unserved.insert(kItemDmb);
  driver.dmbLength = 4;
  EXPECT_EQ(set.AccessDmb(2, block, sizeof block), kNotServed);
}

TEST_F(OwnSet, PowerOwnerFlagAndGpio) {
  EXPECT_EQ(set.SetPowerDown(1), kOk);
  EXPECT_EQ(driver.power, 1);
  EXPECT_EQ(set.InformWdmActive(1), kOk);
  // The flag reaches the driver as the kServed word, not as the 1 that was passed in.
  EXPECT_EQ(driver.ownerFlag, kServed);
  EXPECT_EQ(set.InformWdmActive(0), kOk);
  EXPECT_EQ(driver.ownerFlag, 0u);
  // The value does arrive at the driver, so kNotServed here does not mean that the pins stayed as
  // they were.
  EXPECT_EQ(set.SetGpio(0x12, 0x34), kNotServed) << "the capture driver takes GPIO without a status word";
  EXPECT_EQ(driver.gpioLow, 0x34u);
}

TEST_F(OwnSet, BoardClockWritesBcdTimeAndAlarm) {
  SYSTEMTIME alarm{2026, 12, 4, 31, 7, 5, 0, 0};
  EXPECT_EQ(set.SetAlarmTime(alarm), kNoFilter) << "the clock must be initialised first";
  SYSTEMTIME now{2026, 12, 4, 31, 6, 59, 30, 0};
  ASSERT_EQ(set.InitRtc(now), kOk);
  EXPECT_TRUE(set.ClockReady());
  // Registers hold BCD digits: day 31 is 0x31 and year 2026 is 0x26. The hour has the top bit set
  // as well, so 6 becomes 0x86.
  EXPECT_EQ(driver.rtc.reg(2), 0x86);
  EXPECT_EQ(driver.rtc.reg(3), 0x31);
  EXPECT_EQ(driver.rtc.reg(5), 0x26);
  EXPECT_EQ(driver.rtc.reg(6), 4);
  // InitRtc has written registers too; the comparison covers what follows from here on.
  size_t before = driver.rtc.writes().size();
  ASSERT_EQ(set.SetAlarmTime(alarm), kOk);
  std::vector<std::pair<uint8_t, uint8_t>> writes(driver.rtc.writes().begin() + long(before), driver.rtc.writes().end());
  // Second, minute, hour, day and month go out in BCD with the top bit set: 5 becomes 0x85, 31
  // becomes 0xB1 and 12 becomes 0x92. Register 8 comes last, after the complete time is in place.
  // The vectors are compared in order, so a changed sequence fails.
  std::vector<std::pair<uint8_t, uint8_t>> expected = {{12, 0x80}, {13, 0x85}, {14, 0x87}, {15, 0xB1}, {16, 0x92}, {8, 0x40}};
  EXPECT_EQ(writes, expected);
  EXPECT_TRUE(driver.rtc.alarm_armed());
  SYSTEMTIME bad = alarm;
  bad.wMonth = 13;
  EXPECT_EQ(set.SetAlarmTime(bad), kRefused);
  bad = alarm;
  bad.wHour = 24;
  EXPECT_EQ(set.SetAlarmTime(bad), kRefused);
  EXPECT_EQ(set.CancelAlarm(), kOk);
  EXPECT_FALSE(driver.rtc.alarm_armed());
}

}  // namespace
}  // namespace tuners
