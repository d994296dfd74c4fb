// OskaVcap's I2C controller and GPIO port on function 0 of the Bt878 card model: transfers as
// the chip on the bus saw them in both modes, the error codes, and the pin and window rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig.h"

namespace {

using namespace vcapbt;

using namespace vcapbt_test;

TEST(BtI2c, HardwareTransfersAsTheChipSawThem) {
  Rig r;
  ASSERT_EQ(r.i2c.SelectHardware(100000), 0);
  EXPECT_EQ(r.card.reg(0, 0x110) & 0xFF, 0x83u);  // hardware mode, 100 kHz, lines high
  const uint8_t bytes[] = {0x05, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(r.i2c.WriteBytes(0xC0, bytes, 4), 0);
  ASSERT_EQ(r.i2c.Write2(0xC0, 0x06), 0);
  uint8_t v = 0;
  ASSERT_EQ(r.i2c.Read(0xC0, &v), 0);
  EXPECT_EQ(v, 0xBB);
  ASSERT_EQ(r.i2c.Write3(0xC0, 0x10, 0x77), 0);
  EXPECT_EQ(r.chip.reg(0x10), 0x77);
  const std::vector<std::string> want = {"W C0 05 AA BB CC", "W C0 06", "R C1 BB", "W C0 10 77"};
  EXPECT_EQ(r.card.trace().lines_for(0xC0), want);
  // The done bit is acknowledged each time.
  EXPECT_EQ(r.card.reg(0, 0x100) & 0x100, 0u);
  r.i2c.SetRate(400000);
  ASSERT_EQ(r.i2c.Write2(0xC0, 0x01), 0);
  EXPECT_EQ(r.card.reg(0, 0x110) & 0xC0, 0xC0u);
}

TEST(BtI2c, ErrorCodesAfterBoundedWaits) {
  Rig r;
  uint8_t v = 0;
  EXPECT_EQ(r.i2c.Read(0xC0, &v), 1);
  EXPECT_EQ(r.i2c.LastError(), i2cerr::kWrongMode);
  ASSERT_EQ(r.i2c.SelectHardware(100000), 0);
  EXPECT_EQ(r.i2c.Read(0xA2, &v), 1);  // nobody at 0xA2
  EXPECT_EQ(r.i2c.LastError(), i2cerr::kNoAck);
  r.card.hold_i2c_bus(true);
  const int64_t t0 = r.space.t;
  EXPECT_EQ(r.i2c.Write2(0xC0, 1), 1);
  EXPECT_EQ(r.i2c.LastError(), i2cerr::kTimeout);
  EXPECT_GE(r.space.t - t0, 500 * 10000);
  EXPECT_LE(r.space.t - t0, 510 * 10000);
  // Bit-banged, the clock that does not rise times out as well.
  EXPECT_EQ(r.i2c.Start(), 1);
  EXPECT_EQ(r.i2c.LastError(), i2cerr::kTimeout);
  EXPECT_EQ(r.i2c.Stop(), 1);
  EXPECT_EQ(r.i2c.LastError(), i2cerr::kClock);
}

TEST(BtI2c, BitBangedTransfersOnTheWires) {
  Rig r;
  ASSERT_EQ(r.i2c.SelectBitBanged(), 0);
  const uint32_t delay = r.i2c.delay_count();
  EXPECT_GE(delay, 2u);
  const uint64_t reads = r.space.reads;
  ASSERT_EQ(r.i2c.SelectBitBanged(), 0);  // calibrated once
  EXPECT_LT(r.space.reads - reads, 10u);
  EXPECT_EQ(r.i2c.delay_count(), delay);
  bool acked = false;
  auto send = [&](uint8_t b) {
    ASSERT_EQ(r.i2c.WriteByte(b), 0);
    ASSERT_EQ(r.i2c.WaitAck(&acked), 0);
    EXPECT_TRUE(acked) << int(b);
  };
  ASSERT_EQ(r.i2c.Start(), 0);
  send(0xC0);
  send(0x20);
  send(0x5A);
  ASSERT_EQ(r.i2c.Stop(), 0);
  EXPECT_EQ(r.chip.reg(0x20), 0x5A);
  ASSERT_EQ(r.i2c.Start(), 0);
  send(0xC0);
  send(0x20);
  ASSERT_EQ(r.i2c.Start(), 0);  // repeated start
  send(0xC1);
  uint8_t v = 0;
  ASSERT_EQ(r.i2c.ReadByte(&v), 0);
  ASSERT_EQ(r.i2c.SendNack(), 0);
  ASSERT_EQ(r.i2c.Stop(), 0);
  EXPECT_EQ(v, 0x5A);
  // Nobody answers 0xA2: no acknowledge, no error.
  ASSERT_EQ(r.i2c.Start(), 0);
  ASSERT_EQ(r.i2c.WriteByte(0xA2), 0);
  ASSERT_EQ(r.i2c.WaitAck(&acked), 0);
  EXPECT_FALSE(acked);
  r.i2c.Stop();
  // Hardware transfers are refused while bit-banged.
  EXPECT_EQ(r.i2c.Write2(0xC0, 1), 1);
  EXPECT_EQ(r.i2c.LastError(), i2cerr::kWrongMode);
}

TEST(BtGpio, PinsWindowAndFields) {
  Rig r;
  EXPECT_EQ(r.gpio.GetDmaField(1), 0);
  EXPECT_EQ(r.gpio.SetOutputEnable(24, true), 1);
  EXPECT_EQ(r.gpio.GetOutputEnable(-1), -1);
  ASSERT_EQ(r.gpio.SetOutputEnable(3, true), 0);
  r.gpio.OrOutputEnable(0x0000F0);
  EXPECT_EQ(r.gpio.GetOutputEnableAll(), 0x0000F8u);
  r.gpio.ClearOutputEnable(0x000010);
  EXPECT_EQ(r.gpio.GetOutputEnableAll(), 0x0000E8u);
  r.gpio.SetOutputEnableAll(0xFFFFFFFF);
  EXPECT_EQ(r.card.reg(0, 0x118), 0xFFFFFFu);
  r.gpio.SetOutputEnableAll(0x0000FF);
  // Reads give the pins: outputs where enabled, the outside levels elsewhere.
  r.card.set_gpio_inputs(0xABCD00);
  r.gpio.WriteData(0xFF, 0x5A);
  EXPECT_EQ(r.gpio.ReadData(), 0xABCD5Au);
  r.gpio.WriteData(0x0F, 0x03);
  EXPECT_EQ(r.card.gpio_pins() & 0xFF, 0x53u);
  // Bits 4-6 of window word 0: the other bits stay; a value too wide is refused.
  r.gpio.WriteWindow(0, 1, std::vector<uint32_t>{0x8F}.data());
  ASSERT_EQ(r.gpio.WriteBits(4, 6, 0, 5), 0);
  EXPECT_EQ(r.gpio.ReadBits(0, 7, 0), 0xDF);
  EXPECT_EQ(r.gpio.WriteBits(4, 6, 0, 8), 1);
  EXPECT_EQ(r.gpio.WriteBits(6, 4, 0, 1), 1);
  EXPECT_EQ(r.gpio.ReadBits(0, 24, 0), -1);
  EXPECT_EQ(r.gpio.WriteBits(0, 1, 64, 1), 1);
  uint32_t w[64];
  EXPECT_EQ(r.gpio.ReadWindow(60, 5, w), 1);
  EXPECT_EQ(r.gpio.ReadWindow(-1, 1, w), 1);
  EXPECT_EQ(r.gpio.ReadWindow(0, 64, w), 0);
}

}  // namespace
