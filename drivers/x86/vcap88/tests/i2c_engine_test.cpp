// The I2C engine against the CX2388x board model: the control words of each hardware form and
// the transactions the bus saw, errors after bounded waits, the rate bits, and the
// bit-banged primitives on the wires.
#include <gtest/gtest.h>

#include <functional>

#include "rig.h"

namespace {

using namespace vcap88;
using vcap88_test::Rig;

TEST(I2cEngine, RateBitsFollowTheSelectedRate) {
  struct Case {
    uint32_t rate, bits;
  } cases[] = {{400000, 0xC0}, {100000, 0x80}, {400001, 0x80}, {2, 0x80}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    Rig r;
    r.engine.selectHardware(c.rate);
    EXPECT_EQ(r.engine.control() & 0xC0, c.bits) << c.rate;
    EXPECT_EQ(r.engine.mode(), I2C::kHardwareMode);
    r.engine.setRate(100000);
    r.engine.setRate(c.rate);  // the same bits without a mode change
    EXPECT_EQ(r.engine.control() & 0xC0, c.bits) << c.rate;
    EXPECT_EQ(I2C::lastClockRate(), c.rate);
  }
}

TEST(I2cEngine, HardwareFormsAsTheChipSawThem) {
  Rig r;
  r.engine.selectHardware(400000);
  const uint8_t block[] = {0x11, 0x22, 0x33};
  struct Case {
    const char* what;
    std::function<int(I2C&)> run;
    std::vector<uint32_t> words;
    const char* trace;
  } cases[] = {
      {"one byte", [](I2C& e) { return e.hwWriteByte(0x88, 0x05, false); }, {0x880500C0}, "W 88 05"},
      {"two bytes", [](I2C& e) { return e.hwWriteTwo(0x88, 0x05, 0x7E); }, {0x88057EC4}, "W 88 05 7E"},
      {"block",
       [&](I2C& e) { return e.hwWriteBlock(0x88, block, 3); },
       {0x881100E0, 0x220000F0, 0x330000D0},
       "W 88 11 22 33"},
      {"read with sub-address",
       [](I2C& e) {
         uint8_t out[2];
         return e.hwReadBlock(0x88, 0x12, out, 2);
       },
       {0x881200E0, 0x890000E4, 0x000000D4},
       "W 88 12 ; R 89 33 00"},
  };
  for (const auto& c : cases) {
    r.space.words.clear();
    const size_t before = r.trace.lines().size();
    EXPECT_EQ(c.run(r.engine), 0) << c.what;
    EXPECT_EQ(r.space.words, c.words) << c.what;
    auto lines = r.trace.lines();
    ASSERT_EQ(lines.size(), before + 1) << c.what;
    EXPECT_EQ(lines.back(), c.trace) << c.what;
  }
  EXPECT_EQ(r.chip88.regs[0x05], 0x7E);
  uint8_t v = 0;
  r.chip88.ptr = 0x11;
  ASSERT_EQ(r.engine.hwReadByte(0x88, &v), 0);
  EXPECT_EQ(v, 0x22);
}

TEST(I2cEngine, ErrorsAfterBoundedWaits) {
  Rig r;
  r.engine.selectHardware(100000);
  // Nobody at 0x40: done comes, acknowledge never does.
  const int64_t t0 = r.space.t;
  EXPECT_EQ(r.engine.hwWriteByte(0x40, 1, false), 1);
  EXPECT_EQ(r.engine.lastError(), kI2cNoAck);
  // 500 polls a microsecond apart, each with its register read, and a few accesses around.
  EXPECT_LE(r.space.t - t0, 500 * 20 + 200);
  // Without acknowledge checking the same transfer passes.
  EXPECT_EQ(r.engine.hwWriteByte(0x40, 1, false, false), 0);
  // Each engine refuses the other's operations.
  uint8_t b;
  EXPECT_EQ(r.engine.swWriteByte(1), 1);
  EXPECT_EQ(r.engine.lastError(), kI2cWrongMode);
  r.engine.swInitMode(0);
  EXPECT_EQ(r.engine.hwReadByte(0x88, &b), 1);
  EXPECT_EQ(r.engine.lastError(), kI2cWrongMode);
}

TEST(I2cEngine, BitBangedTransfersOnTheWires) {
  Rig r;
  r.engine.swInitMode(0);
  EXPECT_GE(r.engine.delayCount(), 1u);
  auto write = [&](std::initializer_list<uint8_t> bytes) {
    EXPECT_EQ(r.engine.swStart(), 0);
    for (uint8_t b : bytes) {
      EXPECT_EQ(r.engine.swWriteByte(b), 0);
      EXPECT_EQ(r.engine.swCheckAck(), 0);
    }
  };
  write({0x88, 0x30, 0xA5, 0x5A});
  EXPECT_EQ(r.engine.swStop(), 0);
  EXPECT_EQ(r.trace.lines().back(), "W 88 30 A5 5A");
  write({0x88, 0x30});
  write({0x89});  // repeated start
  uint8_t a = 0, b = 0;
  EXPECT_EQ(r.engine.swReadByte(&a), 0);
  EXPECT_EQ(r.engine.swSendAck(), 0);
  EXPECT_EQ(r.engine.swReadByte(&b), 0);
  EXPECT_EQ(r.engine.swSendNack(), 0);
  EXPECT_EQ(r.engine.swStop(), 0);
  EXPECT_EQ(a, 0xA5);
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(r.trace.lines().back(), "W 88 30 ; R 89 A5 5A");
  // An absent device does not acknowledge its address.
  EXPECT_EQ(r.engine.swStart(), 0);
  EXPECT_EQ(r.engine.swWriteByte(0x40), 0);
  EXPECT_EQ(r.engine.swCheckAck(), 1);
  EXPECT_EQ(r.engine.lastError(), kI2cNoAck);
  EXPECT_EQ(r.engine.swStop(), 0);
  EXPECT_TRUE(r.chip.wire().scl());
  EXPECT_TRUE(r.chip.wire().sda());
}

TEST(I2cEngine, AClockHeldLowTimesOutAfterHalfASecond) {
  Rig r;
  r.engine.swInitMode(0);
  r.chip.wire().set_stretch(int64_t(1) << 50);  // held after the first acknowledge, for good
  EXPECT_EQ(r.engine.swStart(), 0);
  EXPECT_EQ(r.engine.swWriteByte(0x88), 0);
  r.engine.swCheckAck();  // the chip holds the clock from its acknowledge on
  const int64_t t0 = r.space.t;
  EXPECT_EQ(r.engine.swWriteByte(0x30), 1);
  EXPECT_EQ(r.engine.lastError(), kI2cTimeout);
  EXPECT_GE(r.space.t - t0, 500 * 10000);
  EXPECT_LT(r.space.t - t0, 520 * 10000);
}

}  // namespace
