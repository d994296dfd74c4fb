// The tuner drivers' borrowing of osk88vcap's bus, against the CX2388x board model with
// osk88vcap loaded as the board's capture driver: transactions reaching a chip, the attempts
// made for a refused address, a refused byte and a bus someone else holds, the EEPROM, GPIO,
// the UI number; and the informer choosing the receiver device of its own board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "rig.h"
#include "vantra/testing.h"
#include "vcap88/adapter.h"
#include "x86tuner/access.h"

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

NTSTATUS AddNothing(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
NTSTATUS ReceiverEntry(PDRIVER_OBJECT driver, const char*) {
  driver->DriverExtension->AddDevice = AddNothing;
  return STATUS_SUCCESS;
}

// A receiver-component device whose bus answers the identity command with `identity` and
// records the streaming commands.
struct Receiver {
  ks::PhysicalDevice dev;
  std::string link;
  std::vector<ULONG> commands;
  Receiver(ks::DriverInstance& drv, ULONG identity, int index, bool answers) {
    dev.bus = "ROOT";
    dev.hardwareId = "OSKATCAP" + std::to_string(index);
    if (answers)
      dev.busInterfaces[GUID_OskaTunerAccess] = [this, identity](IO_STACK_LOCATION* sl) {
        if (sl->Parameters.QueryInterface.Size < sizeof(OskaAccessCommand)) return STATUS_NOT_SUPPORTED;
        auto* c = reinterpret_cast<OskaAccessCommand*>(sl->Parameters.QueryInterface.Interface);
        commands.push_back(c->Command);
        if (c->Command == kOskaIdentity) c->Value1 = identity - x86tuner::kIdentityOffset;
        return STATUS_SUCCESS;
      };
    EXPECT_TRUE(ks::install_device(dev, "oskatcap", {}));
    EXPECT_EQ(drv.add(dev), STATUS_SUCCESS);
    EXPECT_EQ(IoRegisterDeviceInterface(dev.pdo, x86tuner::KSCATEGORY_BDA_RECEIVER_COMPONENT_ID, "ts", &link),
              STATUS_SUCCESS);
    IoSetDeviceInterfaceState(link, TRUE);
  }
};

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

}  // namespace
