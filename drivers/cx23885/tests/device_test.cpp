// Device-level pieces of the CX23885 driver: tuner ownership between analog capture and
// digital streams, the UI-number table, and the bridge work-around on the simulated PCI tree.
#include <gtest/gtest.h>

#include "hw/cx23885.h"
#include "ks/pnp.h"
#include "osk885avs/ownership.h"
#include "osk885avs/startup.h"

using namespace osk885avs;

namespace {

TEST(TunerOwnership, StreamsAndVideoShareTheTuner) {
  TunerOwnership t;
  int ts1 = 0, ts2 = 0, enc = 0;
  // A digital stream holds it: a second stream and analog video are refused.
  EXPECT_TRUE(t.acquire(&ts1, false));
  EXPECT_EQ(t.owner, Owner::Digital);
  EXPECT_TRUE(t.acquire(&ts1, false));  // the holder again
  EXPECT_FALSE(t.acquire(&ts2, false));
  EXPECT_FALSE(t.acquire(&enc, true));
  EXPECT_FALSE(t.startVideo());
  t.release(&ts2);  // not the holder: nothing changes
  EXPECT_EQ(t.owner, Owner::Digital);
  t.release(&ts1);
  EXPECT_EQ(t.owner, Owner::Free);
  EXPECT_EQ(t.holder, nullptr);
  // Analog video owns it: a digital stream is refused, the encoder's stream shares it.
  EXPECT_TRUE(t.startVideo());
  EXPECT_FALSE(t.acquire(&ts1, false));
  EXPECT_TRUE(t.acquire(&enc, true));
  t.release(&enc);
  EXPECT_EQ(t.owner, Owner::Analog);  // the video still runs
  t.stopVideo();
  EXPECT_EQ(t.owner, Owner::Free);
  // The encoder's stream alone: freed when it lets go.
  EXPECT_TRUE(t.acquire(&enc, true));
  t.stopVideo();
  EXPECT_EQ(t.owner, Owner::Analog);  // held by the stream
  t.release(&enc);
  EXPECT_EQ(t.owner, Owner::Free);
}

TEST(StartUp, LocationKeys) {
  struct Case {
    std::optional<uint32_t> bus, ui, address;
    uint32_t key;
  } cases[] = {
      {3u, 1u, 0x00050000u, 0x30001},
      {3u, {}, 0x00050000u, 0x30005},
      {3u, 0xFFFFFFFFu, 0x00070000u, 0x30007},
      {0xFFFFFFFFu, 2u, {}, 2},
      {{}, {}, {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LocationKey(c.bus, c.ui, c.address), c.key);
}

TEST(StartUp, UiNumbersByLocation) {
  UiNumbers t;
  EXPECT_EQ(t.assign(0x10005), 0u);
  EXPECT_EQ(t.assign(0x20005), 1u);  // the second board: "OskaUiNumber" 0x10001, mediums 17
  EXPECT_EQ(t.assign(0x10005), 0u);  // seen before
  for (uint32_t i = 2; i < UiNumbers::kSlots; ++i) EXPECT_EQ(t.assign(0x100 + i), i);
  EXPECT_EQ(t.assign(0x999), std::nullopt);  // no seventeenth number
  EXPECT_EQ(t.assign(0x20005), 1u);
  t.reset();
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.assign(0x20005), 0u);
}

struct MachineConfig : ConfigAccess {
  hw::Machine& m;
  int writes = 0;
  explicit MachineConfig(hw::Machine& mm) : m(mm) {}
  uint32_t read(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) override {
    return m.config_read(bus, device, function, reg & 0xFC, 4);
  }
  void write(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg, uint32_t value) override {
    ++writes;
    m.config_write(bus, device, function, reg & 0xFC, 4, value);
  }
};

TEST(StartUp, BridgeSerrClearedAboveEveryChip) {
  hw::Machine m;
  hw::PciBridge bridge(hw::PciIds{0x8086, 0x244E, 0, 0, 0x060400, 0x01});
  hw::Trace t;
  hw::I2cBus b1(t), b2(t), b3(t);
  hw::Cx23885 behind({&b1, &b2, &b3}, 0x8880, 0x5654, 0x0042);
  const uint8_t secondary = m.add_bridge(bridge, 0, 0x1C);
  m.plug(behind, secondary, 0);
  m.assign_resources();
  const uint32_t cmd = m.config_read(0, 0x1C, 0, 0x04, 2);
  m.config_write(0, 0x1C, 0, 0x04, 2, cmd | 0x100);
  MachineConfig cfg(m);
  EXPECT_TRUE(ClearBridgeSerr(cfg));
  EXPECT_EQ(m.config_read(0, 0x1C, 0, 0x04, 2) & 0x100, 0u);
  EXPECT_EQ(m.config_read(0, 0x1C, 0, 0x04, 2), cmd & ~0x100u);  // nothing else changed
  // Again (a return to D0): already clear, nothing written.
  cfg.writes = 0;
  EXPECT_TRUE(ClearBridgeSerr(cfg));
  EXPECT_EQ(cfg.writes, 0);
  // A chip on the root bus has no bridge above it: the work-around reports failure.
  hw::Cx23885 root({&b1, &b2, &b3}, 0x8852, 0x5654, 0x0047);
  m.plug(root, 0, 3);
  EXPECT_FALSE(ClearBridgeSerr(cfg));
}

// The country's standard and its decoder index (Korea's code has its own index); a code the
// table lacks gives nothing and leaves the caller's values.
TEST(StartUp, StandardForCountry) {
  struct Case {
    int32_t code;
    bool found;
    uint32_t standard, index;
  } cases[] = {{82, true, 0x1, 7}, {1, true, 0x1, 1},      {44, true, 0x100, 6}, {7, true, 0x2000, 4},
               {33, true, 0x40000, 5}, {20, true, 0x1000, 3}, {55, true, 0x200, 1}, {999, false, 0xAA, 0xBB}};
  for (const Case& c : cases) {
    uint32_t standard = 0xAA, index = 0xBB;
    EXPECT_EQ(standardForCountry(c.code, &standard, &index), c.found) << c.code;
    EXPECT_EQ(standard, c.standard) << c.code;
    EXPECT_EQ(index, c.index) << c.code;
  }
}

TEST(StartUp, PlatformVersionFromTheWdmVersion) {
  struct Case {
    uint8_t major, minor;
    uint32_t year;
  } cases[] = {{6, 0, 2007}, {1, 0x30, 2003}, {1, 0x20, 2002}, {1, 0x10, 2000}, {1, 0x05, 2001}, {1, 0, 1998}};
  for (const Case& c : cases) {
    ks::set_wdm_version(c.major, c.minor);
    EXPECT_EQ(platformVersion(), c.year) << int(c.major) << "." << int(c.minor);
  }
  ks::set_wdm_version(6, 0);
  const uint64_t a = milliseconds();
  EXPECT_GE(milliseconds(), a);
}

}  // namespace
