#include <gtest/gtest.h>

#include "hw/bus.h"
#include "hw/chips.h"

using namespace hw;

TEST(I2cBus, AckNackRepeatedStartAndTrace) {
  Board b;
  Eeprom e;
  e.load(0x10, {0xDE, 0xAD});
  b.bus.attach8(0xA0, e);
  uint8_t off = 0x10, out[2] = {};
  EXPECT_TRUE(b.master.WriteThenRead(0xA0, 1, &off, 2, out));
  EXPECT_EQ(out[0], 0xDE);
  EXPECT_EQ(out[1], 0xAD);
  EXPECT_FALSE(b.master.Write(0xC2, 1, &off));  // nobody at 0xC2
  EXPECT_FALSE(b.master.Read(0xC2, 1, out));
  std::vector<std::string> want{"W A0 10 ; R A1 DE AD", "W C2 NACK", "R C3 NACK"};
  EXPECT_EQ(b.trace.lines(), want);
}

TEST(I2cBus, GateAndResetPins) {
  Board b;
  Zl10353 demod(b.bus, 0x14);
  Mt2060 tuner;
  b.bus.attach8(0x1E, demod);
  b.bus.attach8(0xC0, tuner, &demod);
  b.gpio.wire_reset(0x01, demod);
  uint8_t r0 = 0, v = 0;
  EXPECT_FALSE(b.master.WriteThenRead(0xC0, 1, &r0, 1, &v));  // gate closed
  uint8_t open[2] = {0x62, 0x1A};
  EXPECT_TRUE(b.master.Write(0x1E, 2, open));
  EXPECT_TRUE(b.master.WriteThenRead(0xC0, 1, &r0, 1, &v));
  EXPECT_EQ(v, 0x63);
  b.gpio.setBits(0x01, 0);  // reset held: the chip does not answer
  EXPECT_FALSE(b.master.Write(0x1E, 2, open));
  b.gpio.setBits(0x01, 0x01);  // released: power-on state, gate closed again
  EXPECT_FALSE(b.master.WriteThenRead(0xC0, 1, &r0, 1, &v));
  EXPECT_EQ(b.trace.lines()[3], "G 01=00");
}

TEST(I2cBus, DemodForwardsTunerBytesAndReportsLock) {
  Board b;
  Zl10353 demod(b.bus, 0x14);
  PllTuner pll(166666, 36166667);
  b.bus.attach8(0x1E, demod);
  b.bus.attach8(0xC2, pll, &demod);
  demod.link(b.rf, pll);
  b.rf.add({474000000, Standard::Dvbt, 2400});
  uint8_t data[] = {0x67, 0xC2, 0x0B, 0xF5, 0xBC, 0x08};  // N = (474 + 36.17) MHz / 166.666 kHz
  ASSERT_TRUE(b.master.Write(0x1E, sizeof data, data));
  uint8_t go[] = {0x70, 0x01};
  ASSERT_TRUE(b.master.Write(0x1E, 2, go));
  EXPECT_EQ(b.trace.lines().back(), "> W C2 0B F5 BC 08");
  uint8_t st = 0x06, v = 0;
  ASSERT_TRUE(b.master.WriteThenRead(0x1E, 1, &st, 1, &v));
  EXPECT_EQ(v & 0x26, 0x26);
}
