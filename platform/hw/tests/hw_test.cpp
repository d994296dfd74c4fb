/*
 * Drives simulated I2C chips through a Board's bus master and GPIO pins, then compares acknowledge
 * results, chip registers and the textual bus trace. Chips are attached under their 8-bit write
 * address, and a tuner may name a demodulator as its gate, so its reachability depends on what was
 * last written to that demodulator. Each test builds its own Board, so trace positions and counts
 * start afresh.
 */
#include <gtest/gtest.h>

#include <thread>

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
  // A write and read joined by a repeated start share one entry, split by the semicolon. Reads
  // show the address with bit 0 set, so 0xA0 becomes A1 and 0xC2 becomes C3.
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
  // Index 3 because the refused tuner access, the gate write and the combined read took one entry
  // each. The entry shows mask, then value.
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
  // 510166667 / 166666 is about 3061.01, and 3061 is 0x0BF5, the second and third bytes after the
  // register number.
  uint8_t data[] = {0x67, 0xC2, 0x0B, 0xF5, 0xBC, 0x08};  // N = (474 + 36.17) MHz / 166.666 kHz
  ASSERT_TRUE(b.master.Write(0x1E, sizeof data, data));
  uint8_t go[] = {0x70, 0x01};
  ASSERT_TRUE(b.master.Write(0x1E, 2, go));
  EXPECT_EQ(b.trace.lines().back(), "> W C2 0B F5 BC 08");
  uint8_t st = 0x06, v = 0;
  ASSERT_TRUE(b.master.WriteThenRead(0x1E, 1, &st, 1, &v));
  // All three bits of the mask must be set, not just one of them.
  EXPECT_EQ(v & 0x26, 0x26);
}

TEST(ChipModels, FirmwareAcceptedOnlyWhole) {
  Board b;
  Or51132 oren(4);
  b.bus.attach8(0x2A, oren);
  b.gpio.wire_reset(0x01, oren);
  std::vector<uint8_t> p1(585, 0x11), p2(8073, 0x22);
  p1[0] = 0x7D;
  p2[0] = 0x7E;
  ASSERT_TRUE(b.master.Write(0x2A, uint32_t(p1.size()), p1.data()));
  // The short part is still acknowledged, so a successful write proves nothing about the image;
  // only image() tells.
  ASSERT_TRUE(b.master.Write(0x2A, uint32_t(p2.size() - 1), p2.data()));  // one byte short
  EXPECT_EQ(oren.image(), 0);
  ASSERT_TRUE(b.master.Write(0x2A, uint32_t(p1.size()), p1.data()));
  ASSERT_TRUE(b.master.Write(0x2A, uint32_t(p2.size()), p2.data()));
  EXPECT_EQ(oren.image(), 1);
  b.gpio.setBits(0x01, 0);
  b.gpio.setBits(0x01, 0x01);
  EXPECT_EQ(oren.image(), 0);  // a reset pulse wipes the image

  XceiveTuner xc(5000, 1000, 2);
  b.bus.attach8(0xC2, xc);
  std::vector<uint8_t> chunk(60, 0x28);
  // Each 60-byte write counts 58 bytes: 17 × 58 = 986 stays under the 1000 given to the
  // constructor, and the eighteenth write reaches 1044.
  for (int i = 0; i < 17; ++i) b.master.Write(0xC2, 60, chunk.data());  // 986 payload bytes
  EXPECT_FALSE(xc.firmware_running());
  // Starting from 0xFF keeps an untouched buffer from matching either expected id.
  uint8_t id_reg[2] = {0x00, 0x08}, id[2] = {0xFF, 0xFF};
  b.master.Write(0xC2, 2, id_reg);
  b.master.Read(0xC2, 2, id);
  EXPECT_EQ(id[0] << 8 | id[1], 0x2000);  // no firmware yet: the not-loaded product id
  b.master.Write(0xC2, 60, chunk.data());
  EXPECT_TRUE(xc.firmware_running());
  b.master.Write(0xC2, 2, id_reg);
  b.master.Read(0xC2, 2, id);
  EXPECT_EQ(id[0] << 8 | id[1], 5000);
}

TEST(ChipModels, OneShotRepeaterAndSecondAddress) {
  Board b;
  Pnp3030 demod;
  Itd3010 tuner;
  b.bus.attach8(0xD0, demod);
  b.bus.attach8(0xC2, tuner, &demod);
  uint8_t open[2] = {0x02, 0xE1}, reg = 0x68, v = 0;
  ASSERT_TRUE(b.master.Write(0xD0, 2, open));
  EXPECT_TRUE(b.master.Write(0xC2, 1, &reg));
  EXPECT_FALSE(b.master.Read(0xC2, 1, &v));  // the repeater closed after one transaction
  ASSERT_TRUE(b.master.Write(0xD0, 2, open));
  EXPECT_TRUE(b.master.Read(0xC2, 1, &v));
  EXPECT_EQ(v, 0x55);

  S5h14xx s(true);
  b.bus.attach8(0x32, s);
  b.bus.attach8(0x34, s.second());
  uint8_t w[3] = {0x16, 0x11, 0x00};
  ASSERT_TRUE(b.master.Write(0x34, 3, w));  // register 0x116 at the second address
  // The high data byte goes first, so 0x11, 0x00 reads back as 0x1100. Register 0x16 must stay 0,
  // which shows the two addresses don't alias.
  EXPECT_EQ(s.reg(0x116), 0x1100);
  EXPECT_EQ(s.reg(0x16), 0);
}

TEST(I2cBus, MasterSerialisesTransfersFromSeveralThreads) {
  Board b;
  Eeprom e;
  b.bus.attach8(0xA0, e);
  auto work = [&](uint8_t off) {
    for (int i = 0; i < 500; ++i) {
      uint8_t w[2] = {off, uint8_t(i)}, v = 0;
      b.master.Write(0xA0, 2, w);
      b.master.WriteThenRead(0xA0, 1, &off, 1, &v);
      // Both offsets give bit 0 here, so the threads contend for the same pin as well as the bus.
      b.gpio.setBits(1u << (off & 7), 0);
    }
  };
  std::thread t1(work, 0x10), t2(work, 0x20);
  t1.join();
  t2.join();
  // Three entries per pass: the write, the combined read and the pin change. An entry lost or
  // split between threads would change the total of 3000.
  EXPECT_EQ(b.trace.size(), 2u * 500 * 3);
  // Only the first thread writes this offset, so its last value stands: 499 cut to eight bits is
  // 243.
  EXPECT_EQ(e.reg(0x10), 499 & 0xFF);
}
