// The tuner drivers' borrowing of osk88vcap's bus, against the CX2388x board model with
// osk88vcap loaded as the board's capture driver: transactions reaching a chip, the attempts
// made for a refused address, a refused byte and a bus someone else holds, the EEPROM, GPIO,
// the UI number; and the informer choosing the receiver device of its own board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "rig.h"
#include "tuner_rig.h"
#include "vantra/testing.h"
#include "vcap88/adapter.h"
#include "x86tuner/access.h"
#include "x86tuner/board_id.h"

namespace {

using namespace x86common;
using x86tuner::CaptureAccess;

// A chip that refuses its `refuseAt`-th byte of every write (0: none).
struct PickyChip : vcap88_test::RegisterChip {
  int refuseAt = 0, count = 0;
  bool start(bool read) override {
    count = 0;
    return RegisterChip::start(read);
  }
  bool write(uint8_t b) override {
    if (refuseAt && ++count == refuseAt) return false;
    return RegisterChip::write(b);
  }
};

// A 256-byte EEPROM: the first written byte sets the address, reads go on from it.
struct Eeprom : vcap88_test::RegisterChip {};

struct Borrow : ::testing::Test {
  vantra::testing::TempHome home;
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  PickyChip tuner;  // at 0xC2
  Eeprom eeprom;    // at 0xA0
  hw::Cx2388x chip{bus, gpio, 0x14F1, 0x8800};
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;

  void SetUp() override {
    bus.attach8(0xC2, tuner);
    bus.attach8(0xA0, eeprom);
    ks::sc::set_automatic_timeouts(false);
    machine.plug(chip, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, chip.function(0), &dev);
    dev.uiNumber = 3;
    ASSERT_TRUE(ks::install_device(dev, "osk88vcap", {ks::seed_dword("VideoStandard", 16)}));
    drv = std::make_unique<ks::DriverInstance>("osk88vcap", vcap88::DriverEntry);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    EXPECT_TRUE(drv->unload());
    ks::attach_machine(nullptr);
    machine.unplug(chip);
    ks::sc::set_automatic_timeouts(true);
  }
};

TEST_F(Borrow, ATuneReachesTheChipOverTheBorrowedBus) {
  CaptureAccess access(dev.pdo);
  ASSERT_TRUE(access.Start());
  EXPECT_TRUE(access.HasGpio());
  const uint8_t divider[] = {0x00, 0x0B, 0x26, 0x86, 0x41};  // register 0, then four bytes
  ASSERT_TRUE(access.Write(0xC2, divider, sizeof divider));
  EXPECT_EQ(trace.lines().back(), "W C2 00 0B 26 86 41");
  EXPECT_EQ(access.attempts(), 1);

  uint8_t back[4] = {};
  ASSERT_TRUE(access.ReadRegisters(0xC2, 0x01, back, 4, true));
  EXPECT_EQ(std::memcmp(back, divider + 2, 3), 0);
  uint8_t one[2] = {};
  ASSERT_TRUE(access.ReadRegisters(0xC2, 0x00, one, 2, false));
  EXPECT_EQ(one[0], 0x0B);
  EXPECT_EQ(one[1], 0x26);

  OskaAccessCommand c{kOskaUiNumber, 0, 0, 0};
  ASSERT_EQ(access.Command(&c), STATUS_SUCCESS);
  EXPECT_EQ(c.Value2, 3u);
}

TEST_F(Borrow, AttemptsForEachKindOfFailure) {
  CaptureAccess access(dev.pdo);
  ASSERT_TRUE(access.Start());
  uint8_t buf[2] = {0x55, 0x55};

  // Nobody answers at 0xC4 (seen at the address byte on the bit-banged bus): one attempt, and
  // the read reports its failure.
  EXPECT_FALSE(access.Read(0xC4, buf, 2, 0));
  EXPECT_EQ(access.attempts(), 1);

  // A refused data byte: every one of the attempts.
  tuner.refuseAt = 3;
  const uint8_t bytes[] = {0x10, 0x20, 0x30};
  EXPECT_FALSE(access.Write(0xC2, bytes, sizeof bytes));
  EXPECT_EQ(access.attempts(), 1 + CaptureAccess::kAttempts);
  tuner.refuseAt = 0;

  // Another requester holds the bus: no attempt gets it; once given back the write goes through.
  I2CINTERFACE other{};
  ASSERT_EQ(x86tuner::QueryInterface(dev.pdo, GUID_I2C_INTERFACE, sizeof other, 1, &other), STATUS_SUCCESS);
  I2CControl held{};
  held.ClockRate = 100000;
  ASSERT_EQ(other.i2cOpen(nullptr, 1, &held), STATUS_SUCCESS);
  ASSERT_NE(held.dwCookie, 0u);
  EXPECT_FALSE(access.Write(0xC2, bytes, sizeof bytes));
  EXPECT_EQ(access.attempts(), 1 + 2 * CaptureAccess::kAttempts);
  EXPECT_FALSE(access.Read(0xC2, buf, 1));
  EXPECT_EQ(access.attempts(), 1 + 3 * CaptureAccess::kAttempts);
  ASSERT_EQ(other.i2cOpen(nullptr, 0, &held), STATUS_SUCCESS);
  EXPECT_TRUE(access.Write(0xC2, bytes, sizeof bytes));
  EXPECT_EQ(tuner.regs[0x10], 0x20);
}

TEST_F(Borrow, EepromWriteThenRead) {
  CaptureAccess access(dev.pdo);
  ASSERT_TRUE(access.Start());
  const uint8_t id[8] = {0x12, 0x09, 'A', 'B', 'C', 'D', 'E', 'F'};
  ASSERT_TRUE(access.WriteEeprom(252 - 4, id, sizeof id));
  EXPECT_EQ(access.attempts(), 1);  // one bus opening for the whole write
  uint8_t back[8] = {};
  ASSERT_TRUE(access.ReadEeprom(252 - 4, back, sizeof back));
  EXPECT_EQ(std::memcmp(back, id, sizeof id), 0);
}

TEST_F(Borrow, GpioThroughTheLentPins) {
  CaptureAccess access(dev.pdo);
  ASSERT_TRUE(access.Start());
  ASSERT_TRUE(access.GpioWrite(0x5, 0x7));
  ULONG mask = 0x7, value = 0;
  ASSERT_TRUE(access.GpioRead(&mask, &value));
  EXPECT_EQ(value & 0x7, 0x5u);
  EXPECT_FALSE(access.GpioRead(nullptr, &value));
}

TEST_F(Borrow, DevicesOfOneDriverTakeTurnsOnTheBus) {
  // Two devices of this driver on two threads: the driver-wide lock keeps each from finding the
  // bus taken by the other, so no write needs a second attempt.
  CaptureAccess a(dev.pdo), b(dev.pdo);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  constexpr int kWrites = 40;
  auto run = [](CaptureAccess* access, uint8_t reg) {
    for (int i = 0; i < kWrites; ++i) {
      const uint8_t bytes[] = {reg, uint8_t(i)};
      EXPECT_TRUE(access->Write(0xC2, bytes, sizeof bytes));
    }
  };
  std::thread t1(run, &a, uint8_t(0x10)), t2(run, &b, uint8_t(0x20));
  t1.join();
  t2.join();
  EXPECT_EQ(a.attempts(), kWrites);
  EXPECT_EQ(b.attempts(), kWrites);
  EXPECT_EQ(tuner.regs[0x10], kWrites - 1);
  EXPECT_EQ(tuner.regs[0x20], kWrites - 1);
}


TEST(Requester, NoTargetNoInterface) {
  CaptureAccess access(nullptr);
  EXPECT_FALSE(access.Start());
  uint8_t b = 0;
  EXPECT_FALSE(access.Write(0xC2, &b, 1));
  EXPECT_EQ(access.attempts(), 0);
  OskaAccessCommand c{kOskaUiNumber, 0, 0, 0};
  EXPECT_EQ(access.Command(&c), x86tuner::STATUS_NO_SUCH_DEVICE);
}

// ---- the informer ----

using x86tuner_test::Receiver;
using x86tuner_test::ReceiverEntry;

TEST(Informer, KeepsTheDeviceOfItsOwnBoard) {
  vantra::testing::TempHome home;
  ks::DriverInstance drv("oskatcap", ReceiverEntry);
  struct Case {
    const char* name;
    std::vector<std::pair<ULONG, bool>> devices;  // identity answered, answers at all
    int kept;                                     // index of the device kept, -1 none
  } cases[] = {
      {"own board second", {{8, true}, {5, true}}, 1},
      {"own board first", {{5, true}, {8, true}}, 0},
      {"an echo of the UI number is no match", {{5 - x86tuner::kIdentityOffset, true}}, -1},
      {"a device without the channel", {{5, false}, {5, true}}, 1},
      {"none", {}, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<Receiver>> rx;
    for (auto [identity, answers] : k.devices)
      rx.push_back(std::make_unique<Receiver>(drv, identity, int(rx.size()), answers));
    {
      x86tuner::CBdaInformer informer(5);
      const NTSTATUS on = informer.enableStreaming(true);
      if (k.kept < 0) {
        EXPECT_EQ(on, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(informer.device(), nullptr);
      } else {
        EXPECT_EQ(on, STATUS_SUCCESS);
        EXPECT_EQ(informer.device(), rx[size_t(k.kept)]->dev.pdo);
        EXPECT_EQ(informer.enableStreaming(false), STATUS_SUCCESS);
        EXPECT_EQ(rx[size_t(k.kept)]->commands.back(), kOskaStreamingOff);
        EXPECT_EQ(rx[size_t(k.kept)]->commands.end()[-2], kOskaStreamingOn);
      }
      for (size_t i = 0; i < rx.size(); ++i)
        if (int(i) != k.kept) {
          for (ULONG c : rx[i]->commands) EXPECT_EQ(c, kOskaIdentity);
        }
    }
    for (auto& r : rx) {
      IoSetDeviceInterfaceState(r->link, FALSE);
      EXPECT_EQ(drv.remove(r->dev), STATUS_SUCCESS);
      ks::uninstall_device(r->dev);
    }
  }
  EXPECT_TRUE(drv.unload());
}

// ---- the board from its EEPROM ----

TEST_F(Borrow, TheBoardFromItsEeprom) {
  struct Case {
    const char* name;
    uint32_t idWord;
    uint8_t field;
    const char* text;
    uint32_t product, type;
    bool dmb;
  } cases[] = {
      {"T-DMB board with its product", 0x00001209, 68, "10483-A", 10483, 16, true},
      {"T-DMB board, text that is not digits", 0xABCD1209, 68, "1O483", 10483, 16, true},
      {"field at 4", 0x000018A0, 4, "10431", 10431, 1, false},
      {"field at 4 by the other word", 0x00011EA0, 4, "10603", 10603, 38, false},
      {"field at 20", 0x00000000, 20, "10539", 10539, 22, false},  // first row of the product
      {"unknown product", 0x00000001, 20, "99999", 99999, 21, false},
      {"no product", 0x00000001, 20, "     ", 10440, 8, false},
      {"digits in the wrong field do not count", 0x00001209, 20, "10421", 10483, 16, true},
  };
  CaptureAccess access(dev.pdo);
  ASSERT_TRUE(access.Start());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::memset(eeprom.regs, 0xFF, sizeof eeprom.regs);
    eeprom.regs[252] = uint8_t(k.idWord >> 24);
    eeprom.regs[253] = uint8_t(k.idWord >> 16);
    eeprom.regs[254] = uint8_t(k.idWord >> 8);
    eeprom.regs[255] = uint8_t(k.idWord);
    std::memcpy(eeprom.regs + k.field, k.text, std::strlen(k.text));
    const auto id = x86tuner::IdentifyBoard(access);
    EXPECT_EQ(id.productId, k.product);
    EXPECT_EQ(id.boardType, k.type);
    EXPECT_EQ(id.dmb, k.dmb);
  }
}

// The Bt878 boards' driver has its own, shorter table: the same product can name another type.
TEST(BoardTable, TheTwoBuildsDifferWhereTheirTablesDo) {
  struct Case {
    uint32_t product, newer, older;
  } cases[] = {{10488, 34, 17}, {10588, 17, 18}, {10539, 22, 22}, {10603, 38, 21}, {10549, 31, 31}, {0, 21, 21}};
  for (const auto& k : cases) {
    EXPECT_EQ(x86tuner::BoardTypeOfProduct(k.product, 21), k.newer) << k.product;
    EXPECT_EQ(x86tuner::BoardTypeOfProduct(k.product, 21, true), k.older) << k.product;
  }
}

// ---- the Bt878 family, against a server that records each control record ----

struct Step {
  ULONG command;
  uint8_t data;
  ULONG flags, clock;
  bool operator==(const Step&) const = default;
};
struct Recorder {
  std::vector<Step> steps;
  std::vector<ULONG> openRates;
  int failAt = -1;  // this step (counting from 0 across attempts) leaves status 2
  uint8_t next = 0x40;
};
Recorder* g_rec = nullptr;

NTSTATUS RecOpen(PDEVICE_OBJECT, ULONG acquire, I2CControl* c) {
  if (acquire) {
    g_rec->openRates.push_back(c->ClockRate);
    c->dwCookie = 0x1234;
  }
  c->Status = 0;
  return STATUS_SUCCESS;
}
NTSTATUS RecAccess(PDEVICE_OBJECT, I2CControl* c) {
  const bool fail = int(g_rec->steps.size()) == g_rec->failAt;
  g_rec->steps.push_back({c->Command, c->Command == I2C_COMMAND_READ ? uint8_t(0) : c->Data, c->Flags, c->ClockRate});
  if (c->Command == I2C_COMMAND_READ) c->Data = g_rec->next++;
  c->Status = fail ? I2C_STATUS_ERROR : I2C_STATUS_NOERROR;
  return STATUS_SUCCESS;
}

TEST(Bt878Family, StepsAttemptsAndClockRates) {
  vantra::testing::TempHome home;
  ks::DriverInstance drv("oskatcap", ReceiverEntry);
  ks::PhysicalDevice board;
  board.bus = "ROOT";
  board.hardwareId = "OSKAVCAP";
  board.busInterfaces[GUID_I2C_INTERFACE] = [](IO_STACK_LOCATION* sl) {
    auto* rec = reinterpret_cast<I2CINTERFACE*>(sl->Parameters.QueryInterface.Interface);
    rec->i2cOpen = RecOpen;
    rec->i2cAccess = RecAccess;
    return STATUS_SUCCESS;
  };
  ASSERT_TRUE(ks::install_device(board, "oskavcap", {}));
  ASSERT_EQ(drv.add(board), STATUS_SUCCESS);

  constexpr ULONG W = I2C_COMMAND_WRITE, R = I2C_COMMAND_READ, N = I2C_COMMAND_NONE, K1 = 100000, K4 = 400000;
  enum Op { kRead, kExplicit, kCombined };
  struct Case {
    const char* name;
    Op op;
    int failAt;
    bool ok;
    std::vector<ULONG> openRates;
    std::vector<Step> steps;  // of the first attempt
  } cases[] = {
      {"read", kRead, -1, true, {K1}, {{W, 0xC3, 0x11, K1}, {R, 0, 0x10, K1}, {R, 0, 0x2, K1}}},
      {"read failing once is not tried again", kRead, 1, false, {K1}, {{W, 0xC3, 0x11, K1}, {R, 0, 0x10, K1}}},
      // Every byte but the last acknowledged, so that the device goes on to the next.
      {"explicit conditions", kExplicit, -1, true, {K1},
       {{N, 0, 0x1, K1}, {W, 0xC2, 0x10, K1}, {W, 0x05, 0x10, K1}, {N, 0, 0x2, K1}, {N, 0, 0x1, K1},
        {W, 0xC3, 0x10, K1}, {R, 0, 0x10, K1}, {R, 0, 0, K1}, {N, 0, 0x2, K1}}},
      // A refused register byte fails the read although the closing stop goes through.
      {"explicit conditions, register refused", kExplicit, 2, false, {K1},
       {{N, 0, 0x1, K1}, {W, 0xC2, 0x10, K1}, {W, 0x05, 0x10, K1}, {N, 0, 0x2, K1}}},
      {"combined", kCombined, -1, true, {K4},
       {{W, 0xC2, 0x11, K4}, {W, 0x05, 0x10, K4}, {W, 0xC3, 0x11, K4}, {R, 0, 0x10, K1}, {R, 0, 0x2, K1}}},
      {"combined, a data byte refused on the first attempt", kCombined, 4, true, {K4, K4},
       {{W, 0xC2, 0x11, K4}, {W, 0x05, 0x10, K4}, {W, 0xC3, 0x11, K4}, {R, 0, 0x10, K1}, {R, 0, 0x2, K1}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder rec;
    rec.failAt = k.failAt;
    g_rec = &rec;
    CaptureAccess access(board.pdo, CaptureAccess::Family::kBt878);
    ASSERT_TRUE(access.Start());
    EXPECT_FALSE(access.HasGpio());
    uint8_t out[2] = {};
    bool ok = false;
    switch (k.op) {
      case kRead: ok = access.Read(0xC2, out, 2, 0); break;
      case kExplicit: ok = access.ReadRegisters(0xC2, 0x05, out, 2, false); break;
      case kCombined: ok = access.ReadRegisters(0xC2, 0x05, out, 2, true); break;
    }
    EXPECT_EQ(ok, k.ok);
    EXPECT_EQ(rec.openRates, k.openRates);
    ASSERT_GE(rec.steps.size(), k.steps.size());
    EXPECT_TRUE(std::equal(k.steps.begin(), k.steps.end(), rec.steps.begin()));
    if (k.op != kCombined) {
      EXPECT_EQ(rec.steps.size(), k.steps.size());  // one attempt
    }
    if (ok) {
      EXPECT_EQ(out[0], rec.next - 2);
      EXPECT_EQ(out[1], rec.next - 1);
    }
    g_rec = nullptr;
  }
  EXPECT_EQ(drv.remove(board), STATUS_SUCCESS);
  EXPECT_TRUE(drv.unload());
}

}  // namespace
