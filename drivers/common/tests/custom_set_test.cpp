// The private tuner set's records against a bus with a 24C02 and a register chip: EEPROM
// reads and page-split writes, identity bytes kept, bus errors reported, bounded lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "drvcommon/custom_set.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/cx2388x.h"
#include "win/clock.h"

using namespace drvcommon::custom;

namespace {

struct FakeBoard : Board {
  hw::Board hwb;
  hw::Eeprom24c02 eeprom;
  uint32_t caps = 0x10080, owner = 0, pauses = 0;
  bool writable = false;
  std::map<uint8_t, uint8_t> regs;
  FakeBoard() { hwb.bus.attach8(0xA0, eeprom); }
  ks::I2cImp* i2c() override { return &hwb.master; }
  uint32_t capabilities() override { return caps; }
  uint32_t instance() override { return 3; }
  void set_owner(uint32_t v) override { owner = v; }
  void pause_ir(bool p) override { pauses += p ? 1 : 0; }
  bool read_register(uint8_t r, uint8_t* v) override {
    *v = regs[r];
    return true;
  }
  bool write_register(uint8_t r, uint8_t v) override {
    regs[r] = v;
    return true;
  }
  void set_modulation(uint8_t code, int64_t when) override {
    modulation = code;
    modulated = when;
  }
  int64_t modulation_time() override { return modulated; }
  bool tuner_info(uint32_t item, uint32_t* v) override {
    *v = item == 15 ? (win::clock().now() - modulated >= 50 * 10000 ? 1u : 0u) : 0x3028u;
    return true;
  }
  uint8_t modulation = 0;
  int64_t modulated = 0;
  bool identity_writable() override { return writable; }
};

std::vector<uint8_t> record(uint32_t id, uint32_t sub, std::initializer_list<std::pair<size_t, uint8_t>> fields) {
  std::vector<uint8_t> r(record_size(id));
  std::memcpy(r.data(), &kSetId, 16);
  for (int i = 0; i < 4; ++i) r[16 + size_t(i)] = uint8_t(id >> (8 * i));
  for (int i = 0; i < 4; ++i) r[24 + size_t(i)] = uint8_t(sub >> (8 * i));
  for (auto& f : fields) r[f.first] = f.second;
  return r;
}

}  // namespace

TEST(CustomSet, EepromWritesSplitAtPagesAndReadBack) {
  FakeBoard b;
  // 12 bytes from offset 0x1C cross the page boundary at 0x20.
  auto w = record(kEeprom, 241, {{32, 0x1C}, {34, 12}});
  for (uint8_t i = 0; i < 12; ++i) w[36 + i] = uint8_t(0x40 + i);
  std::vector<uint8_t> out(48);
  ULONG n = 0;
  ASSERT_EQ(handle(b, false, w, out, &n), STATUS_SUCCESS);
  EXPECT_EQ(b.eeprom.write_cycles(), 2u);
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(b.eeprom.at(uint8_t(0x1C + i)), 0x40 + i);
  while (b.eeprom.busy()) {
  }
  auto r = record(kEeprom, 240, {{32, 0x1C}, {34, 200}});  // a length past the data area is cut
  ASSERT_EQ(handle(b, false, r, out, &n), STATUS_SUCCESS);
  EXPECT_EQ(out[34], 12);
  EXPECT_EQ(out[36], 0x40);
  EXPECT_EQ(out[47], 0x4B);
  uint32_t status;
  std::memcpy(&status, out.data() + 28, 4);
  EXPECT_EQ(status, kStatusRan);
}

TEST(CustomSet, RefusalsAndErrorsTable) {
  FakeBoard b;
  struct Case {
    const char* name;
    std::vector<uint8_t> prop;
    bool set;
    NTSTATUS want;
  } cases[] = {
      {"identity bytes", record(kEeprom, 241, {{32, 0xF6}, {34, 4}}), false, STATUS_ACCESS_DENIED},
      {"product number", record(kEeprom, 241, {{32, 0x00}, {34, 5}}), false, STATUS_ACCESS_DENIED},
      {"unknown eeprom sub-command", record(kEeprom, 239, {}), false, STATUS_INVALID_PARAMETER},
      {"absent device", record(kI2c, 248, {{32, 0x40}, {40, 2}}), false, kStatusBusError},
      {"unknown i2c sub-command", record(kI2c, 247, {}), false, STATUS_INVALID_PARAMETER},
      {"gpio", record(kGpio, 0, {}), false, STATUS_NOT_SUPPORTED},
      {"satellite", record(kDvbs, 0, {}), true, STATUS_NOT_SUPPORTED},
      {"short record", std::vector<uint8_t>(40), false, STATUS_INVALID_PARAMETER},
      {"foreign id", record(kOwner, 252, {{16, 0x11}}), false, STATUS_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> out(104);
    ULONG n = 0;
    EXPECT_EQ(handle(b, c.set, c.prop, out, &n), c.want) << c.name;
  }
  EXPECT_EQ(b.eeprom.write_cycles(), 0u);
  b.writable = true;
  std::vector<uint8_t> out(56);
  ULONG n = 0;
  EXPECT_EQ(handle(b, false, record(kEeprom, 241, {{32, 0xF6}, {34, 4}}), out, &n), STATUS_SUCCESS);
  // Owner and instance, capabilities.
  EXPECT_EQ(handle(b, false, record(kOwner, 252, {}), out, &n), STATUS_SUCCESS);
  EXPECT_EQ(out[32], 3);
  EXPECT_EQ(handle(b, true, record(kOwner, 253, {{32, 1}}), out, &n), STATUS_SUCCESS);
  EXPECT_EQ(b.owner, 1u);
  EXPECT_EQ(handle(b, false, record(kCapabilities, 0, {}), out, &n), STATUS_SUCCESS);
  EXPECT_EQ(out[39], 0x80);
  EXPECT_EQ(out[36], 0x80);
}

// Tuner information: 255 reads item 12 at once; 256 reads item 15 no sooner than 50 ms after
// the last modulation change (10 ms after it: a 40 ms wait on the clock).
TEST(CustomSet, TunerInformationWaitsOutTheModulationChange) {
  win::VirtualClock clock;
  win::ScopedClock use(clock);
  FakeBoard b;
  std::vector<uint8_t> out(48);
  ULONG n = 0;
  ASSERT_EQ(handle(b, false, record(kRegister, 255, {}), out, &n), STATUS_SUCCESS);
  EXPECT_EQ(out[36] | out[37] << 8, 0x3028);
  EXPECT_EQ(out[34], 4);
  ASSERT_EQ(handle(b, false, record(kRegister, 246, {{32, 3}}), out, &n), STATUS_SUCCESS);
  EXPECT_EQ(b.modulation, 3);
  const int64_t changed = clock.now();
  clock.advance_ms(10);
  std::vector<uint8_t> lock(48);
  std::thread t([&] {
    ULONG m = 0;
    EXPECT_EQ(handle(b, false, record(kRegister, 256, {}), lock, &m), STATUS_SUCCESS);
  });
  clock.wait_for_waiters(1);
  clock.advance_ms(39);
  EXPECT_EQ(clock.waiters(), 1u);  // still waiting at 49 ms
  clock.advance_ms(1);
  t.join();
  EXPECT_EQ(clock.now() - changed, 50 * 10000);
  EXPECT_EQ(lock[36], 1);  // read once 50 ms had passed
}
