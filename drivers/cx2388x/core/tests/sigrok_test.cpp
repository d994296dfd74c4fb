// The bit-banged engine's wire traffic on the chip model, as sigrok's I2C decoder reads the
// recorded VCD: the same addresses, data, acknowledges, repeated start and stops, and a
// failed message still ended by a Stop.
#include <gtest/gtest.h>

#include "cx88/i2c.h"
#include "hw/bus.h"
#include "hw/cx2388x.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace {

struct Space : cx88::RegisterSpace {
  hw::Cx2388x& chip;
  explicit Space(hw::Cx2388x& c) : chip(c) {}
  uint32_t read32(uint32_t off) override { return chip.read({0, 0, off, 4}); }
  void write32(uint32_t off, uint32_t v) override { chip.write({0, 0, off, 4}, v); }
  void stall_us(uint32_t) override {}
  int64_t now_100ns() override { return win::clock().now(); }
};

}  // namespace

TEST(I2cBitBangedReference, SigrokDecodesTheDriversTransfers) {
  if (!vantra::testing::have_program("sigrok-cli")) GTEST_SKIP() << "sigrok-cli not installed";
  hw::Trace trace;
  hw::I2cBus bus(trace);
  hw::Gpio gpio(trace);
  hw::Eeprom24c02 eeprom;
  bus.attach8(0xA0, eeprom);
  hw::Cx2388x chip(bus, gpio, 0x5654, 0x8811);
  Space space(chip);
  auto* i2c = cx88::I2cImp::create(&space, nullptr);
  i2c->SetClockRate(0);
  chip.wire().start_recording();
  const uint8_t w[] = {0x10, 0xDE};
  ASSERT_TRUE(i2c->Write(0xA0, 2, w));
  while (eeprom.busy()) {
  }
  uint8_t off = 0x10, r[2];
  ASSERT_TRUE(i2c->WriteThenRead(0xA0, 1, &off, 2, r));
  EXPECT_FALSE(i2c->Write(0xC2, 0, nullptr));  // nobody there: no acknowledge, then a Stop
  i2c->Release();
  std::string out;
  std::vector<std::string> got;
  ASSERT_TRUE(vantra::testing::sigrok_i2c_annotations(chip.wire().vcd(), &got, &out)) << out;
  std::vector<std::string> want{"Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK",
                                "Data write: DE", "ACK", "Stop",
                                "Start", "Write", "Address write: 50", "ACK", "Data write: 10", "ACK",
                                "Start repeat", "Read", "Address read: 50", "ACK", "Data read: DE", "ACK",
                                "Data read: 00", "NACK", "Stop",
                                "Start", "Write", "Address write: 61", "NACK", "Stop"};
  EXPECT_EQ(got, want) << out;
}
