// The Bt878 controller's bit-banged transfers as an outside decoder reads them: the wire's
// recording decoded by sigrok-cli's I2C decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/bt878.h"
#include "vantra/testing.h"
#include "vcapbt/i2c_gpio.h"

namespace {

struct Space : cx88::RegisterSpace {
  hw::Bt878Card& card;
  int64_t t = 0;
  explicit Space(hw::Bt878Card& c) : card(c) {}
  uint32_t read32(uint32_t off) override {
    t += 10;
    return card.read({0, 0, off, 4});
  }
  void write32(uint32_t off, uint32_t v) override {
    t += 10;
    card.write({0, 0, off, 4}, v);
  }
  void stall_us(uint32_t us) override { t += int64_t(us) * 10; }
  int64_t now_100ns() override { return t; }
};

struct Eeprom : hw::I2cDevice {
  uint8_t regs[256] = {};
  uint8_t ptr = 0;
  bool first = true;
  bool start(bool) override {
    first = true;
    return true;
  }
  bool write(uint8_t b) override {
    if (first)
      ptr = b;
    else
      regs[ptr++] = b;
    first = false;
    return true;
  }
  uint8_t read() override { return regs[ptr++]; }
};

TEST(BtI2cReference, SigrokDecodesTheBitBangedTransfers) {
  if (!vantra::testing::have_program("sigrok-cli")) GTEST_SKIP() << "sigrok-cli missing";
  hw::Bt878Card card{0x5654, 0x0878};
  Space space{card};
  Eeprom eeprom;
  card.i2c().attach8(0xA0, eeprom);
  vcapbt::I2cController i2c{&space};
  ASSERT_EQ(i2c.SelectBitBanged(), 0);
  card.wire().start_recording();
  bool acked = false;
  ASSERT_EQ(i2c.Start(), 0);
  for (uint8_t b : {uint8_t(0xA0), uint8_t(0x10), uint8_t(0xDE)}) {
    ASSERT_EQ(i2c.WriteByte(b), 0);
    ASSERT_EQ(i2c.WaitAck(&acked), 0);
  }
  ASSERT_EQ(i2c.Stop(), 0);
  ASSERT_EQ(i2c.Start(), 0);
  for (uint8_t b : {uint8_t(0xA0), uint8_t(0x10)}) {
    ASSERT_EQ(i2c.WriteByte(b), 0);
    ASSERT_EQ(i2c.WaitAck(&acked), 0);
  }
  ASSERT_EQ(i2c.Start(), 0);
  ASSERT_EQ(i2c.WriteByte(0xA1), 0);
  ASSERT_EQ(i2c.WaitAck(&acked), 0);
  uint8_t v = 0;
  ASSERT_EQ(i2c.ReadByte(&v), 0);
  ASSERT_EQ(i2c.SendNack(), 0);
  ASSERT_EQ(i2c.Stop(), 0);
  EXPECT_EQ(v, 0xDE);
  std::string out;
  std::vector<std::string> got;
  ASSERT_TRUE(vantra::testing::sigrok_i2c_annotations(card.wire().vcd(), &got, &out)) << out;
  const std::vector<std::string> want{"Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK",
                                      "Data write: DE", "ACK", "Stop",
                                      "Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK",
                                      "Start repeat", "Read", "Address read: 50", "ACK", "Data read: DE", "NACK",
                                      "Stop"};
  EXPECT_EQ(got, want) << out;
}

}  // namespace
