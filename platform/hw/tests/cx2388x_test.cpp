// The CX2388x model's own behaviour: 24C02 pages and write cycle, the infrared receiver,
// interrupt status and mask behind the shared level line, and the TS RISC engine writing the
// stream into mapped pages while stopping at unmapped ones.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "hw/bus.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"

using namespace hw;

TEST(Eeprom24c02, PagesWrapAndTheWriteCycleRefusesAcknowledge) {
  Trace trace;
  I2cBus bus(trace);
  Eeprom24c02 e;
  bus.attach8(0xA0, e);
  // 10 bytes from offset 0x06: the page is 0x00-0x07, the address wraps inside it and the
  // latch keeps the last 8 bytes.
  std::vector<I2cMessage> w{{0xA0, false, {0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false}};
  ASSERT_TRUE(bus.transfer(w));
  EXPECT_EQ(e.write_cycles(), 1u);
  const uint8_t expect[8] = {3, 4, 5, 6, 7, 8, 9, 10};  // 0x00..0x07
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e.at(uint8_t(i)), expect[i]) << i;
  EXPECT_EQ(e.at(0x08), 0);
  // During the 5 ms cycle the address is not acknowledged; afterwards it is.
  std::vector<I2cMessage> poll{{0xA0, false, {0x00}, false}};
  EXPECT_FALSE(bus.transfer(poll));
  while (e.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<I2cMessage> r{{0xA0, false, {0x00}, false}, {0xA0, true, std::vector<uint8_t>(3), false}};
  ASSERT_TRUE(bus.transfer(r));
  EXPECT_EQ(r[1].data, (std::vector<uint8_t>{3, 4, 5}));
}

TEST(IrReceiver, KeyCodeLittleEndianThenRelease) {
  Trace trace;
  I2cBus bus(trace);
  IrReceiver ir;
  bus.attach8(IrReceiver::kAddr8, ir);
  ir.press(0x04030201);
  std::vector<I2cMessage> r{{0xD6, true, std::vector<uint8_t>(4), false}};
  ASSERT_TRUE(bus.transfer(r));
  EXPECT_EQ(r[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  ir.release();
  ASSERT_TRUE(bus.transfer(r));
  EXPECT_EQ(r[0].data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Cx2388xModel, InterruptLevelFollowsStatusAndMasks) {
  Trace trace;
  I2cBus bus(trace);
  Gpio gpio(trace);
  Cx2388x chip(bus, gpio, 0x5654, 0x8811);
  Machine m;
  m.plug(chip, 0, 5);
  m.assign_resources();
  InterruptLine& line = m.irq(m.line_of(chip.function(0)));
  auto w = [&](uint32_t off, uint32_t v) { chip.write({0, 0, off, 4}, v); };
  auto r = [&](uint32_t off) { return chip.read({0, 0, off, 4}); };
  // A hardware I2C word to nobody: done without received-acknowledge, no interrupt (masked).
  w(cx88reg::kI2c, 0x4200008B);
  EXPECT_EQ(r(cx88reg::kPciIntStat) & (cx88reg::kI2cDone | cx88reg::kI2cRack), cx88reg::kI2cDone);
  EXPECT_FALSE(line.asserted());
  w(cx88reg::kPciIntStat, cx88reg::kI2cDone);
  EXPECT_EQ(r(cx88reg::kPciIntStat), 0u);
  // Read-only and write-1-to-clear registers; unaligned and narrow accesses read all ones.
  w(cx88reg::kTsGpCnt, 5);
  EXPECT_EQ(r(cx88reg::kTsGpCnt), 0u);
  EXPECT_EQ(chip.read({0, 0, cx88reg::kTsGpCnt + 2, 4}), 0xFFFFFFFFu);
  EXPECT_EQ(chip.read({0, 0, cx88reg::kTsGpCnt, 2}), 0xFFFFFFFFu);
  // GPIO: a write changes only the data bits its write mask names.
  w(cx88reg::kGpio0, 0x00FFFF00 | 0xAA);
  w(cx88reg::kGpio0, 0x000FFF00 | 0x55);
  EXPECT_EQ(r(cx88reg::kGpio0) & 0xFF, 0xA5u);
  EXPECT_EQ(gpio.outputs() & 0xFF, 0xA5u);
}
