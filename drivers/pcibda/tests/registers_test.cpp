// The driver's register and I2C level on the card model: port offsets bounded by the range,
// the chip window's read pairs per chip model, the I2C command sequences of every transfer
// kind with the bytes that reach the EEPROM and the XC5000, and the reported time-outs.
#include <gtest/gtest.h>

#include "hw/kq4406.h"
#include "ks/hal.h"
#include "pcibda/hw_device.h"
#include "pcibda/services.h"

using namespace pcibda;

namespace {

struct Rig {
  hw::Machine machine;
  hw::RfScenario rf;
  hw::Kq4406Card card;
  HwDevice dev;
  explicit Rig(int model = 2) : card(rf, hw::Kq4406Card::Options{model, 3, 0, true}) {
    machine.plug(card, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    dev.portBase = uintptr_t(card.function(0).bar_address(0));
    dev.portLength = hw::kq4406::kPortRange;
    dev.ChipModel = ULONG(model);
  }
  ~Rig() {
    ks::attach_machine(nullptr);
    card.shut();
    machine.unplug(card);
  }
};

}  // namespace

TEST(PciBdaRegisters, PortOffsetsStayInsideTheRange) {
  Rig r;
  WritePortRegister(&r.dev, PORT_INT_CONTROL, 0x1D);
  EXPECT_EQ(ReadPortRegister(&r.dev, PORT_INT_CONTROL), 0x1Du);
  for (ULONG bad : {0xFDu, 0x100u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PortOffsetValid(&r.dev, bad));
    EXPECT_EQ(ReadPortRegister(&r.dev, bad), 0xFFFFFFFFu);
    WritePortRegister(&r.dev, bad, 0);  // ignored, nothing reached
  }
  EXPECT_TRUE(PortOffsetValid(&r.dev, 0xFC));
  HwDevice none;  // no range yet: nothing is valid
  EXPECT_EQ(ReadPortRegister(&none, 0), 0xFFFFFFFFu);
  // A status of all ones (a card that is gone) claims no interrupt, though every bit looks set.
  EXPECT_FALSE(HandleInterrupt(&none));
  EXPECT_EQ(ReadChipRegister(&r.dev, 0x10000), 0);  // past the 16-bit register numbers
}

TEST(PciBdaRegisters, ChipReadsRepeatBelow0x80OnModelTwo) {
  struct Case {
    int model;
    ULONG reg;
    uint64_t commands;
  };
  for (const Case& c : {Case{2, 0x10, 2}, Case{2, 0x80, 1}, Case{1, 0x10, 1}, Case{2, 0x7F, 2}}) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " reg " << c.reg);
    Rig r(c.model);
    WriteChipRegister(&r.dev, 0x200, 0x11);
    (void)ReadChipRegister(&r.dev, 0x200);  // leaves 0x11 latched: a single read below 0x80 would see it
    WriteChipRegister(&r.dev, c.reg, 0xC4);
    const uint64_t cmds = r.card.window_commands(), reads = r.card.window_reads();
    EXPECT_EQ(ReadChipRegister(&r.dev, c.reg), 0xC4);
    EXPECT_EQ(r.card.window_commands() - cmds, c.commands);
    EXPECT_EQ(r.card.window_reads() - reads, c.commands);
  }
}

TEST(PciBdaRegisters, GenericWritesChunkAndReadsComeBackInOrder) {
  struct Case {
    ULONG length;
    std::vector<uint8_t> commands;
  };
  const Case cases[] = {{15, {0x9F, 0x9F, 0xA9}}, {8, {0x9F, 0x99}}, {7, {0x9F}}, {3, {0x9B}}, {21, {0x9F, 0x9F, 0x9F}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Rig r;
    std::vector<uint8_t> data(c.length);
    data[0] = 0x10;  // EEPROM offset
    for (ULONG i = 1; i < c.length; ++i) data[i] = uint8_t(0x30 + i);
    WriteChipRegister(&r.dev, 0xE0, 0x20);  // the EEPROM's write protection off
    EXPECT_EQ(I2cWrite(&r.dev, 0xA0, data.data(), c.length), kI2cOk);
    EXPECT_EQ(r.card.i2c_commands(), c.commands);
    for (ULONG i = 1; i < c.length; ++i) EXPECT_EQ(r.card.eeprom().reg(uint8_t(0x10 + i - 1)), data[i]);
  }
  Rig r;
  r.card.eeprom().load(0, {0xA1, 0xB2, 0xC3});
  const uint8_t zero = 0;
  ASSERT_EQ(I2cWrite(&r.dev, 0xA0, &zero, 1), kI2cOk);
  uint8_t got[3] = {};
  EXPECT_EQ(I2cRead(&r.dev, 0xA0, got, 3), kI2cOk);
  EXPECT_EQ(r.card.i2c_commands().back(), 0x5B);
  EXPECT_EQ(got[0], 0xA1);
  EXPECT_EQ(got[1], 0xB2);
  EXPECT_EQ(got[2], 0xC3);
  uint8_t big[8];
  EXPECT_EQ(I2cRead(&r.dev, 0xA0, big, 8), kI2cBadRequest);  // more than the receive registers hold
  EXPECT_EQ(I2cRead(&r.dev, 0xA0, nullptr, 2), kI2cBadRequest);
}

TEST(PciBdaRegisters, TunerTransfersReachTheXc5000AndReportTimeouts) {
  Rig r;
  // Frequency word (register 3) and a read of the product register through the pair form.
  const uint8_t freq[4] = {0x00, 0x03, 0x9D, 0x42};
  ASSERT_EQ(I2cWrite(&r.dev, kTunerAddress, freq, 4), kI2cOk);  // the generic entry hands 0xC2 on
  EXPECT_EQ(r.card.i2c_commands().back(), 0xA4);
  EXPECT_EQ(r.card.tuner().reg(3), 0x9D42);
  EXPECT_EQ(*r.card.tuner().tuned_hz(), uint64_t(0x9D42) * 15625);
  uint8_t pair[2] = {0x00, 0x08};
  ASSERT_EQ(TunerI2cReadPair(&r.dev, pair), kI2cOk);
  EXPECT_EQ(pair[0] << 8 | pair[1], 5000);
  // A transfer longer than seven bytes: every chunk carries 0x2A ahead of its data.
  r.card.trace().clear();
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(TunerI2cWrite(&r.dev, ten, 10), kI2cOk);
  const auto cmds = r.card.i2c_commands();
  EXPECT_EQ(std::vector<uint8_t>(cmds.end() - 2, cmds.end()), (std::vector<uint8_t>{0xA8, 0xA4}));
  EXPECT_EQ(r.card.trace().lines(), (std::vector<std::string>{"W C2 2A 01 02 03 04 05 06 07", "W C2 2A 08 09 0A"}));
  // A master that stays busy: the tuner forms and the read report the time-out.
  r.card.set_i2c_stuck(true);
  EXPECT_EQ(I2cWrite(&r.dev, kTunerAddress, freq, 4), kI2cTimeout);
  EXPECT_EQ(TunerI2cReadPair(&r.dev, pair), kI2cTimeout);
  uint8_t b = 0;
  EXPECT_EQ(I2cRead(&r.dev, 0xA0, &b, 1), kI2cTimeout);
  EXPECT_FALSE(I2cWaitIdle(&r.dev, 3));
}

TEST(PciBdaServices, PoolDelaysAndCheckedMultiply) {
  EXPECT_EQ(PoolAllocate(0, 0), nullptr);
  EXPECT_EQ(PoolAllocate(16, 2), nullptr);
  void* p = PoolAllocate(64, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(p)[63], 0);
  PoolFree(p);
  ks::run_at_irql(DISPATCH_LEVEL, [] {
    EXPECT_EQ(PoolAllocate(16, 1), nullptr);  // paged at dispatch level
    void* q = PoolAllocate(16, 0);
    EXPECT_NE(q, nullptr);
    PoolFree(q);
  });
  ULONG v = 0;
  EXPECT_TRUE(CheckedMultiply(720, 480 * 2, &v));
  EXPECT_EQ(v, 691200u);
  EXPECT_FALSE(CheckedMultiply(0x10000, 0x10000, &v));
  EXPECT_TRUE(CheckedMultiply(0xFFFFFFFF, 1, &v));
  // Out-of-range delays return at once (a 5 s wait would hold the test).
  DelayMilliseconds(0);
  DelayMilliseconds(5000);
  DelayMicroseconds(4001);
}
