/*
 * Holds helpers for bringing a device up: mapping a country to an analog standard, telling the
 * platform version, reading a millisecond clock, numbering devices by location, and turning off
 * SERR reporting on the bridge above a matching chip. They stand apart from each other, except
 * that UiNumbers can turn a key such as LocationKey() builds into a small number that stays the
 * same until reset().
 */
#include "osk885avs/startup.h"

#include <vector>

#include "drvcommon/country.h"
#include "ks/kernel.h"
#include "ks/pnp.h"

namespace osk885avs {

namespace {
bool readable(const std::optional<uint32_t>& v) { return v && *v != 0xFFFFFFFFu; }
constexpr uint32_t kSerrEnable = 1u << 8;
}  // namespace

bool standardForCountry(int32_t code, uint32_t* standard, uint32_t* index) {
  const uint32_t s = drvcommon::analog_standard(code);
  if (!s) return false;
  struct Row {
    uint32_t standard, index;
  };
  static constexpr Row kIndex[] = {{0x1, 1},   {0x2, 2},   {0x10, 3},   {0x20, 4},   {0x40, 3},     {0x100, 6},
                                   {0x200, 1}, {0x400, 1}, {0x1000, 3}, {0x2000, 4}, {0x40000, 5}};
  // A standard without a row keeps index 0, and code 82 gets 7 whatever its standard.
  uint32_t i = 0;
  for (const Row& r : kIndex)
    if (r.standard == s) i = r.index;
  *standard = s;
  *index = code == 82 ? 7 : i;
  return true;
}

uint32_t platformVersion() {
  // IoIsWdmVersionAvailable also accepts versions older than the running one, so the newest is
  // asked first. The years do not rise with the version: 1.05 gives 2001, 1.10 gives 2000.
  if (IoIsWdmVersionAvailable(6, 0)) return 2007;
  if (IoIsWdmVersionAvailable(1, 0x30)) return 2003;
  if (IoIsWdmVersionAvailable(1, 0x20)) return 2002;
  if (IoIsWdmVersionAvailable(1, 0x10)) return 2000;
  if (IoIsWdmVersionAvailable(1, 0x05)) return 2001;
  return 1998;
}

uint64_t milliseconds() {
  LARGE_INTEGER f{};
  const LARGE_INTEGER c = KeQueryPerformanceCounter(&f);
  const uint64_t freq = f.QuadPart > 0 ? uint64_t(f.QuadPart) : 1, count = uint64_t(c.QuadPart);
  // Whole seconds and the rest apart, so that count x 1000 never overflows.
  return count / freq * 1000 + count % freq * 1000 / freq;
}

uint32_t LocationKey(std::optional<uint32_t> bus, std::optional<uint32_t> ui_number, std::optional<uint32_t> address) {
  // Bus 5 with UI number 3 gives 0x50003; without a UI number, address 0x40000 adds 4 instead.
  uint32_t key = readable(bus) ? *bus << 16 : 0;
  if (readable(ui_number))
    key |= *ui_number;
  else if (address)
    key |= *address >> 16;
  return key;
}

std::optional<uint32_t> UiNumbers::assign(uint32_t key) {
  std::lock_guard g(m_);
  for (uint32_t i = 0; i < count_; ++i)
    if (keys_[i] == key) return i;
  // Known keys are found before this test, so a full table still answers for them.
  if (count_ >= kSlots) return std::nullopt;
  keys_[count_] = key;
  return count_++;
}

void UiNumbers::reset() {
  std::lock_guard g(m_);
  count_ = 0;
}

uint32_t UiNumbers::count() const {
  std::lock_guard g(m_);
  return count_;
}

// Returns true when no chip is found; a failure at one chip is remembered and the others are still
// handled.
bool ClearBridgeSerr(ConfigAccess& cfg) {
  struct Loc {
    uint8_t bus, device;
  };
  std::vector<Loc> chips;
  for (uint32_t id : {0x8880u, 0x8852u})
    for (uint32_t bus = 0; bus < 255 && chips.size() < 16; ++bus)
      for (uint32_t dev = 0; dev < 32 && chips.size() < 16; ++dev)
        if (cfg.read(uint8_t(bus), uint8_t(dev), 0, 0) == (id << 16 | 0x14F1)) chips.push_back({uint8_t(bus), uint8_t(dev)});
  bool ok = true;
  for (const auto& c : chips) {
    std::optional<Loc> bridge;
    uint8_t bridge_fn = 0;
    for (uint32_t bus = 0; bus < 255 && !bridge; ++bus)
      for (uint32_t dev = 0; dev < 32 && !bridge; ++dev)
        for (uint32_t fn = 0; fn < 8; ++fn) {
          const uint32_t id = cfg.read(uint8_t(bus), uint8_t(dev), uint8_t(fn), 0);
          // No function 0 means no device here, while a gap higher up does not rule out later
          // functions.
          if (id == 0xFFFFFFFFu) {
            if (fn == 0) break;
            continue;
          }
          const uint32_t header = cfg.read(uint8_t(bus), uint8_t(dev), uint8_t(fn), 0x0C);
          // A type 1 header marks a PCI-to-PCI bridge, and the second byte at 0x18 is its
          // secondary bus, which must be the chip's bus.
          if (((header >> 16) & 0x7F) == 1 &&
              ((cfg.read(uint8_t(bus), uint8_t(dev), uint8_t(fn), 0x18) >> 8) & 0xFF) == c.bus) {
            bridge = Loc{uint8_t(bus), uint8_t(dev)};
            bridge_fn = uint8_t(fn);
            break;
          }
          if (fn == 0 && !(header & (1u << 23))) break;  // single-function device
        }
    if (!bridge) {
      ok = false;
      continue;
    }
    const uint32_t cmd = cfg.read(bridge->bus, bridge->device, bridge_fn, 0x04);
    if (cmd == 0xFFFFFFFFu) {
      ok = false;
      continue;
    }
    if (cmd & kSerrEnable) {
      const uint32_t v = cmd & ~kSerrEnable;
      cfg.write(bridge->bus, bridge->device, bridge_fn, 0x04, v);
      // The status half reads back as the bridge keeps it; the command half must stick.
      if ((cfg.read(bridge->bus, bridge->device, bridge_fn, 0x04) & 0xFFFF) != (v & 0xFFFF)) ok = false;
    }
  }
  return ok;
}

}  // namespace osk885avs
