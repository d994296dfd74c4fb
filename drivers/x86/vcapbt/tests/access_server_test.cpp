// The server that lends the Bt878 board's bus and pins: one owner at a time, the state
// machine's collected transactions (bit 15 of the command) and the wires' steps with their
// detailed statuses, the pins read as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig.h"
#include "vcapbt/access_server.h"

namespace {

using namespace vcapbt;
using namespace vcapbt_test;
using namespace x86common;

struct Served : Rig {
  vcapbt::AccessServer server{&i2c, &gpio};
  I2CControl open() {
    I2CControl o{};
    EXPECT_EQ(server.I2cOpen(nullptr, 1, &o), STATUS_SUCCESS);
    EXPECT_EQ(o.Status, I2C_STATUS_NOERROR);
    return o;
  }
  ULONG call(I2CControl& o, ULONG command, ULONG flags, uint8_t data = 0) {
    o.Command = command;
    o.Flags = flags;
    o.Data = data;
    EXPECT_EQ(server.I2cAccess(nullptr, &o), STATUS_SUCCESS);
    return o.Status;
  }
};

TEST(BtServer, OneOwnerAtATimeAndTheGrantSelectsTheWires) {
  Served s;
  I2CControl a = s.open();
  EXPECT_EQ(s.i2c.mode(), I2cController::BitBanged);
  I2CControl b{};
  ASSERT_EQ(s.server.I2cOpen(nullptr, 1, &b), STATUS_SUCCESS);
  EXPECT_EQ(b.Status, I2C_STATUS_INUSE);
  b.dwCookie = a.dwCookie + 1;
  EXPECT_EQ(s.server.I2cAccess(nullptr, &b), STATUS_INVALID_HANDLE);
  ASSERT_EQ(s.server.I2cOpen(nullptr, 0, &a), STATUS_SUCCESS);
  ASSERT_EQ(s.server.I2cOpen(nullptr, 1, &b), STATUS_SUCCESS);
  EXPECT_EQ(b.Status, I2C_STATUS_NOERROR);
}

TEST(BtServer, StateMachineTransactionsAsTheChipSawThem) {
  Served s;
  I2CControl o = s.open();
  const ULONG hw = kHardwarePath;
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_RESET, 0), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.i2c.mode(), I2cController::Hardware);
  // Four bytes: a chain; two bytes: one two-byte write, whatever their flags; then a read.
  s.call(o, hw | I2C_COMMAND_WRITE, I2C_FLAGS_START, 0xC0);
  s.call(o, hw | I2C_COMMAND_WRITE, 0, 0x08);
  s.call(o, hw | I2C_COMMAND_WRITE, 0, 0x11);
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_WRITE, I2C_FLAGS_STOP, 0x22), I2C_STATUS_NOERROR);
  s.call(o, hw | I2C_COMMAND_WRITE, 0, 0xC0);
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_WRITE, I2C_FLAGS_STOP, 0x09), I2C_STATUS_NOERROR);
  s.call(o, hw | I2C_COMMAND_WRITE, I2C_FLAGS_START, 0xC0);
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_READ, I2C_FLAGS_STOP), I2C_STATUS_NOERROR);
  EXPECT_EQ(o.Data, 0x22);
  const std::vector<std::string> want = {"W C0 08 11 22", "W C0 09", "R C1 22"};
  EXPECT_EQ(s.card.trace().lines_for(0xC0), want);
  // One byte alone, a read with nothing written, a 65th byte, a silent device: errors.
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_WRITE, I2C_FLAGS_STOP, 0xC0), I2C_STATUS_ERROR);
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_READ, 0), I2C_STATUS_ERROR);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(s.call(o, hw | I2C_COMMAND_WRITE, 0, uint8_t(i)), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_WRITE, 0, 0), I2C_STATUS_ERROR);
  s.call(o, hw | I2C_COMMAND_WRITE, 0, 0xA2);
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_WRITE, I2C_FLAGS_STOP, 0), I2C_STATUS_ERROR);
  EXPECT_EQ(s.call(o, hw | I2C_COMMAND_STATUS, 0), I2C_STATUS_NOERROR);
  EXPECT_EQ(o.Data, i2cerr::kNoAck);
}

TEST(BtServer, WireStepsAndTheirStatuses) {
  Served s;
  I2CControl o = s.open();
  const ULONG ackStart = I2C_FLAGS_START | I2C_FLAGS_ACK;
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, ackStart, 0xC0), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, I2C_FLAGS_ACK, 0x30), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, I2C_FLAGS_ACK | I2C_FLAGS_STOP, 0x44), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.chip.reg(0x30), 0x44);
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, ackStart, 0xC0), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, I2C_FLAGS_ACK, 0x30), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, ackStart, 0xC1), I2C_STATUS_NOERROR);
  EXPECT_EQ(s.call(o, I2C_COMMAND_READ, I2C_FLAGS_STOP), I2C_STATUS_NOERROR);
  EXPECT_EQ(o.Data, 0x44);
  // Nobody at 0xA2: the acknowledge step fails and no stop is sent.
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, ackStart | I2C_FLAGS_STOP, 0xA2), kAckFailed);
  EXPECT_EQ(s.call(o, I2C_COMMAND_NONE, I2C_FLAGS_STOP), I2C_STATUS_NOERROR);
  // A bus held low: the start fails with its own status.
  s.card.hold_i2c_bus(true);
  EXPECT_EQ(s.call(o, I2C_COMMAND_WRITE, ackStart, 0xC0), kStartFailed);
  s.card.hold_i2c_bus(false);
  // Flags outside a command's set are refused.
  o.Command = I2C_COMMAND_READ;
  o.Flags = I2C_FLAGS_START;
  EXPECT_EQ(s.server.I2cAccess(nullptr, &o), STATUS_INVALID_PARAMETER);
}

TEST(BtServer, PinsOpenedWrittenAndReadAsTheyAre) {
  Served s;
  GPIOControl g{};
  ASSERT_EQ(s.server.GpioOpen(nullptr, 1, &g), STATUS_SUCCESS);
  ASSERT_EQ(g.Status, GPIO_STATUS_NOERROR);
  ULONG pins = 0x00000F, buffer = 0;
  g.Pins = &pins;
  g.Buffer = &buffer;
  g.Command = GPIO_COMMAND_QUERY;
  ASSERT_EQ(s.server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(g.nPins, 24u);
  g.Command = GPIO_COMMAND_OPEN_PINS;
  ASSERT_EQ(s.server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(s.card.reg(0, 0x118), 0x00000Fu);
  buffer = 0x5;
  g.Command = GPIO_COMMAND_WRITE_BUFFER;
  ASSERT_EQ(s.server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  // Inputs driven from outside are read as they are, not as last written.
  s.card.set_gpio_inputs(0x0000F0);
  pins = 0x0000FF;
  g.Command = GPIO_COMMAND_READ_BUFFER;
  ASSERT_EQ(s.server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(buffer, 0xF5u);
  g.Command = 99;
  EXPECT_EQ(s.server.GpioAccess(nullptr, &g), STATUS_INVALID_PARAMETER);
  g.dwCookie ^= 1;
  g.Command = GPIO_COMMAND_QUERY;
  EXPECT_EQ(s.server.GpioAccess(nullptr, &g), STATUS_INVALID_HANDLE);
}

}  // namespace
