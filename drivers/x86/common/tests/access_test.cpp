// Bus ownership, the board slots with their forwarding entries, and the interface grant.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "attach_driver.h"
#include "ks/pnp.h"
#include "vantra/testing.h"
#include "x86common/access.h"

namespace {

using namespace x86common;

TEST(BusOwner, OneOwnerAtATimeWithUnguessableCookies) {
  BusOwner bus;
  const uint32_t first = bus.acquire(nullptr);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(bus.acquire(nullptr), 0u);  // in use
  // Near misses: neither the next number nor a flipped low bit passes, and the failed tries leave
  // the owner as it was.
  EXPECT_FALSE(bus.check(first + 1));
  EXPECT_FALSE(bus.release(0));
  EXPECT_FALSE(bus.release(first ^ 1));
  EXPECT_EQ(bus.owner(), first);
  EXPECT_TRUE(bus.check(first));
  EXPECT_TRUE(bus.release(first));
  EXPECT_FALSE(bus.check(first));  // a released cookie opens nothing

  // Cookies do not follow from one another (a clock would give neighbours).
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    uint32_t c = bus.acquire(nullptr);
    ASSERT_NE(c, 0u);
    seen.insert(c);
    ASSERT_TRUE(bus.release(c));
  }
  // Among 64 random draws out of 2^32 a repeat has a chance of about one in two million.
  EXPECT_EQ(seen.size(), 64u);
  uint32_t lo = *seen.begin(), hi = *seen.rbegin();
  // 1 << 24 is about 16.8 million, a small part of the 32-bit range, which 64 random values span
  // many times over; values from a counter would stay below it.
  EXPECT_GT(hi - lo, 1u << 24);
}

TEST(BusOwner, RacingRequestersGetOneGrant) {
  BusOwner bus;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> granted{0};
    std::vector<std::thread> ts;
    std::atomic<uint32_t> cookie{0};
    // Only a thread that got a nonzero cookie stores it, and the joins come before the reads. The
    // release at the end of the round frees the bus for the next one.
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        if (uint32_t c = bus.acquire(nullptr)) {
          ++granted;
          cookie = c;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_TRUE(bus.release(cookie.load()));
  }
}

// Uses a device added through a driver, so that its removal marks the device object deleted, the
// flag acquire looks at.
TEST(BusOwner, GrantEndsWhenTheOwnersDeviceIsRemoved) {
  vantra::testing::TempHome home;
  ks::PhysicalDevice tuner;
  tuner.hardwareId = "VEN_14F1&DEV_8802&SUBSYS_00000000&REV_05";
  ASSERT_TRUE(ks::install_device(tuner, "osk88tune", {}));
  auto drv = std::make_unique<ks::DriverInstance>("osk88tune", attach_driver::entry);
  ASSERT_EQ(drv->add(tuner), STATUS_SUCCESS);
  BusOwner bus;
  const uint32_t c = bus.acquire(tuner.fdo);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(bus.acquire(nullptr), 0u);  // its owner is alive
  // Removal tells the bus nothing; the stale grant lasts until the next acquire drops it and draws
  // a new cookie, after which the old one fails.
  ASSERT_EQ(drv->remove(tuner), STATUS_SUCCESS);
  const uint32_t next = bus.acquire(nullptr);
  EXPECT_NE(next, 0u);
  EXPECT_FALSE(bus.check(c));
  EXPECT_TRUE(bus.release(next));
  EXPECT_TRUE(drv->unload());

  // A driver that gives up explicitly when its device goes.
  BusOwner other;
  DEVICE_OBJECT d;
  // Nothing marks d deleted, so the grant ends through release_device, which compares the pointer
  // and needs no cookie.
  const uint32_t held = other.acquire(&d);
  ASSERT_NE(held, 0u);
  other.release_device(&d);
  EXPECT_EQ(other.owner(), 0u);
}

// Leaves its id in the caller's block, in Data for I2C and nPins for GPIO, so a test can tell
// which server an entry reached.
struct CountingServer : AccessServer {
  int id;
  int calls = 0;
  explicit CountingServer(int i) : id(i) {}
  NTSTATUS I2cOpen(PDEVICE_OBJECT, ULONG, I2CControl* c) override {
    ++calls;
    c->Data = uint8_t(id);
    return STATUS_SUCCESS;
  }
  NTSTATUS I2cAccess(PDEVICE_OBJECT, I2CControl* c) override { return I2cOpen(nullptr, 0, c); }
  NTSTATUS GpioOpen(PDEVICE_OBJECT, ULONG, GPIOControl* c) override {
    ++calls;
    c->nPins = ULONG(id);
    return STATUS_SUCCESS;
  }
  NTSTATUS GpioAccess(PDEVICE_OBJECT, GPIOControl* c) override { return GpioOpen(nullptr, 0, c); }
};

TEST(BoardSlots, EachBoardsEntriesReachItsOwnServerAndASeventeenthIsRefused) {
  // The entries look their servers up in this process-wide table, so a local one would not do. It
  // must be empty at the start, as the locations are expected to fill the slots in order from 0,
  // and is emptied again at the end.
  BoardSlotTable& t = board_slots();
  std::vector<std::unique_ptr<CountingServer>> servers;
  for (int i = 0; i < BoardSlotTable::kSlots; ++i) {
    servers.push_back(std::make_unique<CountingServer>(i + 1));
    ASSERT_EQ(t.assign(0x10000u + ULONG(i), servers.back().get()), i);
  }
  CountingServer extra(99);
  EXPECT_EQ(t.assign(0x20000, &extra), -1);
  // The same location keeps its slot (a restart).
  EXPECT_EQ(t.assign(0x10003, servers[3].get()), 3);
  for (int i = 0; i < BoardSlotTable::kSlots; ++i) {
    I2CControl c{};
    GPIOControl g{};
    const auto& e = BoardSlotTable::entries(i);
    ASSERT_EQ(e.i2cOpen(nullptr, 1, &c), STATUS_SUCCESS);
    ASSERT_EQ(e.i2cAccess(nullptr, &c), STATUS_SUCCESS);
    ASSERT_EQ(e.gpioAccess(nullptr, &g), STATUS_SUCCESS);
    EXPECT_EQ(c.Data, i + 1);
    EXPECT_EQ(g.nPins, ULONG(i + 1));
  }
  t.free(0x10005);
  EXPECT_EQ(t.find(0x10005), -1);
  I2CControl c{};
  // Slot 5 held location 0x10005. Its entries stay callable after the free and report the missing
  // server.
  EXPECT_EQ(BoardSlotTable::entries(5).i2cOpen(nullptr, 1, &c), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(t.assign(0x20000, &extra), 5);  // the freed slot is taken again
  // 0x10005 has already gone, so freeing it again changes nothing; slot 5 now belongs to 0x20000,
  // which is freed by itself before the servers go out of scope.
  for (int i = 0; i < BoardSlotTable::kSlots; ++i) t.free(0x10000u + ULONG(i));
  t.free(0x20000);
  EXPECT_EQ(t.find(0x20000), -1);
}

TEST(InterfaceGrant, SizeAndTypeDecide) {
  I2CINTERFACE rec{};
  rec._interface.Size = 0x1234;
  // A separate object with the same value, so the pointer comparison below can tell whether
  // InterfaceType was replaced.
  const GUID asked = GUID_I2C_INTERFACE;
  struct Case {
    const GUID* type;
    uint16_t size;
    bool granted;
  } cases[] = {
      {&asked, sizeof(I2CINTERFACE), true},
      {&asked, sizeof(I2CINTERFACE) + 8, true},
      {&asked, 24, false},  // the size a 32-bit requester would ask for is too small here
      {&GUID_GPIO_INTERFACE, sizeof(I2CINTERFACE), false},
  };
  for (const auto& c : cases) {
    IO_STACK_LOCATION sl{};
    sl.Parameters.QueryInterface.InterfaceType = c.type;
    sl.Parameters.QueryInterface.Size = c.size;
    // 7 is a marker: a grant turns it into 1, a refusal leaves it.
    sl.Parameters.QueryInterface.Version = 7;
    sl.Parameters.QueryInterface.Interface = &rec._interface;
    sl.Parameters.QueryInterface.InterfaceSpecificData = &rec;
    EXPECT_EQ(grant_interface(&sl, GUID_I2C_INTERFACE, kI2cInterfaceSize, kI2cInterfaceSize), c.granted);
    if (c.granted) {
      EXPECT_NE(sl.Parameters.QueryInterface.InterfaceType, &asked);  // the server's copy
      EXPECT_EQ(*sl.Parameters.QueryInterface.InterfaceType, GUID_I2C_INTERFACE);
      EXPECT_EQ(sl.Parameters.QueryInterface.Size, kI2cInterfaceSize);
      EXPECT_EQ(sl.Parameters.QueryInterface.Version, 1);
      EXPECT_EQ(sl.Parameters.QueryInterface.InterfaceSpecificData, nullptr);
    } else {
      EXPECT_EQ(sl.Parameters.QueryInterface.Size, c.size);
      EXPECT_EQ(sl.Parameters.QueryInterface.Version, 7);
    }
    EXPECT_EQ(rec._interface.Size, 0x1234);  // the requester's own header is never written
  }
}

}  // namespace
