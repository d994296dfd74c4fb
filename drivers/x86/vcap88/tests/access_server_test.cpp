// The bus and pins osk88vcap lends, against the board model: ownership by cookie, the engine
// chosen by the clock rate, transactions collected and issued whole (with a repeated start
// across a private no-stop issue), reads without an address, a full transaction buffer, the
// bit-banged commands, and the GPIO commands on the first GPIO register.
#include <gtest/gtest.h>

#include "rig.h"
#include "vcap88/access_server.h"

namespace {

using namespace vcap88;
using namespace x86common;
using vcap88_test::Rig;

struct Server : ::testing::Test {
  Rig r;
  vcap88::AccessServer server{&r.space, &r.engine};
  I2CControl c{};
  uint32_t open(ULONG rate) {
    I2CControl o{};
    o.ClockRate = rate;
    EXPECT_EQ(server.I2cOpen(nullptr, 1, &o), STATUS_SUCCESS);
    EXPECT_EQ(o.Status, I2C_STATUS_NOERROR);
    c.dwCookie = o.dwCookie;
    return o.dwCookie;
  }
  void close() {
    I2CControl o{};
    o.dwCookie = c.dwCookie;
    EXPECT_EQ(server.I2cOpen(nullptr, 0, &o), STATUS_SUCCESS);
  }
  ULONG cmd(ULONG command, uint8_t data, ULONG flags, NTSTATUS expected = STATUS_SUCCESS) {
    c.Command = command;
    c.Data = data;
    c.Flags = flags;
    EXPECT_EQ(server.I2cAccess(nullptr, &c), expected) << command << " " << flags;
    return c.Status;
  }
};

TEST_F(Server, OneRequesterAtATime) {
  const uint32_t first = open(100000);
  ASSERT_NE(first, 0u);
  I2CControl second{};
  second.ClockRate = 100000;
  EXPECT_EQ(server.I2cOpen(nullptr, 1, &second), STATUS_SUCCESS);
  EXPECT_EQ(second.Status, I2C_STATUS_INUSE);
  EXPECT_EQ(second.dwCookie, 0u);
  // Someone else's cookie neither closes nor transfers.
  I2CControl wrong{};
  wrong.dwCookie = first + 1;
  EXPECT_EQ(server.I2cOpen(nullptr, 0, &wrong), STATUS_INVALID_HANDLE);
  EXPECT_EQ(wrong.Status, I2C_STATUS_ERROR);
  wrong.Command = I2C_COMMAND_WRITE;
  EXPECT_EQ(server.I2cAccess(nullptr, &wrong), STATUS_INVALID_HANDLE);
  close();
  EXPECT_EQ(server.I2cOpen(nullptr, 1, &second), STATUS_SUCCESS);
  EXPECT_EQ(second.Status, I2C_STATUS_NOERROR);
  EXPECT_NE(second.dwCookie, 0u);
}

TEST_F(Server, TheClockRateChoosesTheEngine) {
  struct Case {
    ULONG rate;
    I2C::Mode mode;
    uint32_t rateBits;
  } cases[] = {
      {100000, I2C::kHardwareMode, 0x80},
      {400000, I2C::kHardwareMode, 0x80},  // what requesters ask for gives the normal speed
      {4000000, I2C::kHardwareMode, 0xC0},
      {0, I2C::kSoftwareMode, 0},
  };
  for (const auto& k : cases) {
    Rig rig;
    vcap88::AccessServer s(&rig.space, &rig.engine);
    I2CControl o{};
    o.ClockRate = k.rate;
    ASSERT_EQ(s.I2cOpen(nullptr, 1, &o), STATUS_SUCCESS);
    EXPECT_EQ(rig.engine.mode(), k.mode) << k.rate;
    EXPECT_EQ(rig.engine.control() & 0xC0, k.rateBits) << k.rate;
  }
  // The mode changes only between engines, not between rates of one.
  open(4000000);
  close();
  open(100000);
  EXPECT_EQ(r.engine.control() & 0xC0, 0xC0u);
}

TEST_F(Server, HardwareTransactionsAsTheChipSawThem) {
  open(100000);
  r.chip88.regs[0x30] = 0x5C;
  // Register address without a stop, then the read address with a repeated start.
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x88, 0x11), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x30, 0x110), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x89, 0x11), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_READ, 0, 0), 0u);
  EXPECT_EQ(c.Data, 0x5C);
  EXPECT_EQ(r.space.words, (std::vector<uint32_t>{0x883000A0, 0x89000080}));
  EXPECT_EQ(r.trace.lines().back(), "W 88 30 ; R 89 5C");

  struct Case {
    std::vector<std::pair<uint8_t, ULONG>> writes;
    const char* trace;
    ULONG status;
  } cases[] = {
      {{{0x88, 0x11}, {0x01, 0x12}}, "W 88 01", 0},
      {{{0x88, 0x11}, {0x02, 0x10}, {0x77, 0x12}}, "W 88 02 77", 0},
      {{{0x88, 0x11}, {0x03, 0x10}, {0x61, 0x10}, {0x62, 0x12}}, "W 88 03 61 62", 0},
      {{{0x88, 0x13}}, nullptr, I2C_STATUS_ERROR},          // an address alone
      {{{0x40, 0x11}, {0x00, 0x12}}, nullptr, I2C_STATUS_ERROR},  // nobody answers
  };
  for (const auto& k : cases) {
    const size_t before = r.trace.lines().size();
    ULONG st = 0;
    for (auto [data, flags] : k.writes) st = cmd(I2C_COMMAND_WRITE, data, flags);
    EXPECT_EQ(st, k.status);
    if (k.trace) {
      EXPECT_EQ(r.trace.lines().back(), k.trace);
    } else {
      EXPECT_LE(r.trace.lines().size(), before + 1);
    }
    EXPECT_EQ(r.engine.transaction().count, 0u);
  }
  EXPECT_EQ(r.chip88.regs[0x02], 0x77);
  EXPECT_EQ(r.chip88.regs[0x04], 0x62);
  // The status command reports the engine's last error.
  cmd(I2C_COMMAND_STATUS, 0, 0);
  EXPECT_EQ(c.Data, kI2cNoAck);
}

// Acknowledged reads of one transfer take the following bytes without a new start (a device
// that reads from where its start left it, such as a FIC buffer, needs that); a read
// without the acknowledgement is a transfer of its own.
TEST_F(Server, AcknowledgedReadsGoOnWithoutANewStart) {
  open(100000);
  for (uint8_t i = 0; i < 3; ++i) r.chip88.regs[0x30 + i] = uint8_t(0x5C + i);
  auto address = [&] {
    EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x88, 0x11), 0u);
    EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x30, 0x110), 0u);
    EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x89, 0x11), 0u);
  };
  address();
  std::vector<uint8_t> got;
  for (ULONG flags : {ULONG(I2C_FLAGS_ACK), ULONG(I2C_FLAGS_ACK), ULONG(I2C_FLAGS_STOP)}) {
    EXPECT_EQ(cmd(I2C_COMMAND_READ, 0, flags), 0u);
    got.push_back(c.Data);
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{0x5C, 0x5D, 0x5E}));
  EXPECT_EQ(r.trace.lines().back(), "W 88 30 ; R 89 5C 5D 5E");
  address();
  EXPECT_EQ(cmd(I2C_COMMAND_READ, 0, 0), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_READ, 0, I2C_FLAGS_STOP), 0u);
  EXPECT_EQ(r.trace.lines().back(), "R 89 5D") << "an unacknowledged read ends its transfer";
}

TEST_F(Server, ReadsWithoutAnAddressAndAFullBufferFailCleanly) {
  open(100000);
  EXPECT_EQ(cmd(I2C_COMMAND_READ, 0, 0), I2C_STATUS_ERROR);
  r.space.words.clear();
  for (uint32_t i = 0; i < I2C::kTransactionSize; ++i) ASSERT_EQ(cmd(I2C_COMMAND_WRITE, uint8_t(i), 0x10), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0, 0x12), I2C_STATUS_ERROR);
  EXPECT_TRUE(r.space.words.empty());  // nothing reached the bus
  EXPECT_EQ(cmd(I2C_COMMAND_NONE, 0, 0), 0u);
  EXPECT_EQ(r.engine.transaction().count, 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_RESET, 0, 0), 0u);
  EXPECT_EQ(r.engine.control() & 0xC0, 0xC0u);
}

TEST_F(Server, BitBangedCommands) {
  open(0);
  struct Case {
    ULONG command, flags;
    NTSTATUS st;
  } refused[] = {
      {I2C_COMMAND_NONE, 4, STATUS_INVALID_PARAMETER},
      {I2C_COMMAND_NONE, 3, STATUS_INVALID_PARAMETER},
      {I2C_COMMAND_READ, 0x1, STATUS_INVALID_PARAMETER},
      {I2C_COMMAND_WRITE, 0x8, STATUS_INVALID_PARAMETER},
      {I2C_COMMAND_STATUS, 0, STATUS_NOT_IMPLEMENTED},
      {16, 0, STATUS_INVALID_PARAMETER},
  };
  for (const auto& k : refused) cmd(k.command, 0, k.flags, k.st);
  r.chip88.regs[0x40] = 0xC3;
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x88, 0x11), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x40, 0x10), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x89, 0x11), 0u);
  EXPECT_EQ(cmd(I2C_COMMAND_READ, 0, 0x2), 0u);
  EXPECT_EQ(c.Data, 0xC3);
  EXPECT_EQ(r.trace.lines().back(), "W 88 40 ; R 89 C3");
  EXPECT_EQ(cmd(I2C_COMMAND_WRITE, 0x40, 0x11), I2C_STATUS_ERROR);  // nobody at 0x40
  EXPECT_EQ(cmd(I2C_COMMAND_NONE, 0, 0x2), 0u);
}

TEST_F(Server, GpioCommandsOnTheFirstRegister) {
  GPIOControl g{};
  g.AsynchCompleteCallback = [](uint8_t*) {};
  EXPECT_EQ(server.GpioOpen(nullptr, 1, &g), STATUS_SUCCESS);
  EXPECT_EQ(g.Status, GPIO_STATUS_NO_ASYNCH);
  EXPECT_EQ(g.dwCookie, 0u);
  g.AsynchCompleteCallback = nullptr;
  ASSERT_EQ(server.GpioOpen(nullptr, 1, &g), STATUS_SUCCESS);
  ASSERT_NE(g.dwCookie, 0u);
  GPIOControl other{};
  EXPECT_EQ(server.GpioOpen(nullptr, 1, &other), STATUS_SUCCESS);
  EXPECT_EQ(other.Status, GPIO_STATUS_INUSE);

  ULONG mask = 0x0F, data = 0;
  g.Pins = &mask;
  g.Buffer = &data;
  g.Command = GPIO_COMMAND_QUERY;
  ASSERT_EQ(server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(g.nPins, 24u);
  EXPECT_EQ(g.nBufferSize, 4u);
  g.Command = GPIO_COMMAND_OPEN_PINS;
  ASSERT_EQ(server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(g.nPins, 4u);
  EXPECT_EQ((r.chip.reg(kGpioRegister) >> 8) & 0xFF, 0x0Fu);
  data = 0xA5;
  g.Command = GPIO_COMMAND_WRITE_BUFFER;
  ASSERT_EQ(server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(r.chip.reg(kGpioRegister) & 0xFF, 0x05u);  // only the masked pins
  mask = 0xF0;
  data = 0xFF;
  ASSERT_EQ(server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(r.chip.reg(kGpioRegister) & 0xFF, 0xF5u);
  data = 0;
  g.Command = GPIO_COMMAND_READ_BUFFER;
  ASSERT_EQ(server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ(data, 0xF5u);
  g.Command = GPIO_COMMAND_CLOSE_PINS;
  mask = 0x03;
  ASSERT_EQ(server.GpioAccess(nullptr, &g), STATUS_SUCCESS);
  EXPECT_EQ((r.chip.reg(kGpioRegister) >> 8) & 0xFF, 0x0Cu);
  struct Case {
    ULONG command;
    bool pins, buffer;
    NTSTATUS st;
  } bad[] = {{32, true, true, STATUS_INVALID_PARAMETER},
             {GPIO_COMMAND_OPEN_PINS, false, true, STATUS_INVALID_PARAMETER},
             {GPIO_COMMAND_WRITE_BUFFER, true, false, STATUS_INVALID_PARAMETER},
             {GPIO_COMMAND_READ_BUFFER, true, false, STATUS_INVALID_PARAMETER}};
  for (const auto& k : bad) {
    g.Command = k.command;
    g.Pins = k.pins ? &mask : nullptr;
    g.Buffer = k.buffer ? &data : nullptr;
    EXPECT_EQ(server.GpioAccess(nullptr, &g), k.st) << k.command;
  }
  other.dwCookie = 1234;
  other.Command = GPIO_COMMAND_QUERY;
  EXPECT_EQ(server.GpioAccess(nullptr, &other), STATUS_INVALID_HANDLE);
  EXPECT_EQ(server.GpioOpen(nullptr, 0, &other), STATUS_INVALID_HANDLE);
  EXPECT_EQ(server.GpioOpen(nullptr, 0, &g), STATUS_SUCCESS);
}

}  // namespace
