/*
 * Keeps a PCI function's configuration space as two byte arrays of equal size: the current values,
 * and a mask of the bits that config_write may change. Setup code stores fixed fields straight
 * into the values, so read-only bits get their contents there, while config_write merges each byte
 * through the mask. BAR setup turns a size into such a mask, and bar_address reads the programmed
 * address back. Changes to BARs and raw or masked configuration writes advance one process-wide
 * generation counter that readers can compare. The bridge class reuses all this and only opens
 * further registers to writes.
 */
#include "hw/pci.h"

#include <atomic>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace hw {

using namespace pcicfg;

namespace {
// Stores little-endian, past the write mask and without a bounds check: the caller must know that
// off + width fits.
void put(std::vector<uint8_t>& v, size_t off, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) v[off + size_t(i)] = uint8_t(value >> (8 * i));
}
// Clearing the lowest set bit leaves zero only for a power of two; zero itself is refused first.
bool pow2(uint64_t v) { return v && !(v & (v - 1)); }
}  // namespace

PciFunction::PciFunction(const PciIds& ids, bool express)
    : space_(express ? 4096 : 256, 0), writable_(express ? 4096 : 256, 0) {
  put(space_, kVendor, ids.vendor, 2);
  put(space_, kDevice, ids.device, 2);
  space_[kRevision] = ids.revision;
  put(space_, kClass, ids.class_code, 3);
  put(space_, kSubVendor, ids.subsystem_vendor, 2);
  put(space_, kSubsystem, ids.subsystem, 2);
  space_[kIntPin] = ids.interrupt_pin;
  // The mask starts as all zeros, so a register is read-only until opened here. 0x0547 opens
  // command bits 0-2, 6, 8 and 10: I/O and memory decoding, bus mastering, parity response, SERR
  // and INTx disable.
  put(writable_, kCommand, 0x0547, 2);
  writable_[kCacheLine] = 0xFF;
  writable_[kLatency] = 0xFF;
  writable_[kIntLine] = 0xFF;
}

namespace {
// Starts at 1, so a reader whose remembered value is still 0 sees a difference on its first look.
std::atomic<uint64_t> g_layout{1};
}  // namespace
uint64_t layout_generation() { return g_layout.load(std::memory_order_acquire); }
void layout_changed() { g_layout.fetch_add(1, std::memory_order_acq_rel); }

void PciFunction::set_bar(int index, const PciBar& b) {
  layout_changed();
  const int limit = is_bridge() ? 2 : 6;
  // A 64-bit BAR takes two slots, so it cannot start in the last one: index 5, or 1 on a bridge.
  if (index < 0 || index >= limit || (b.kind == PciBar::Kind::Memory64 && index + 1 >= limit))
    throw std::invalid_argument("BAR index out of range");
  // The low bits of a BAR hold its type, 2 bits for I/O and 4 for memory, hence the minimum sizes
  // of 4 and 16. Above 2 GiB a 32-bit BAR would have no address bit left to write.
  if (b.kind != PciBar::Kind::None &&
      (!pow2(b.size) || b.size < (b.kind == PciBar::Kind::Io ? 4u : 16u) ||
       (b.kind != PciBar::Kind::Memory64 && b.size > 0x80000000ULL)))
    throw std::invalid_argument("BAR size must be a power of two within the BAR's kind");
  bars_[size_t(index)] = b;
  uint16_t off = uint16_t(kBar0 + 4 * index);
  // Only address bits at or above the size take writes. With a size of 0x1000, writing all ones to
  // a 32-bit BAR reads back 0xFFFFF000 plus the type bits, which is how software finds the size.
  // An absent BAR gets mask 0.
  uint64_t mask = b.kind == PciBar::Kind::None ? 0 : ~(b.size - 1);
  uint32_t type = 0;
  switch (b.kind) {
    case PciBar::Kind::None:
      break;
    case PciBar::Kind::Io:
      type = 0x1;
      mask &= ~uint64_t(0x3);
      break;
    case PciBar::Kind::Memory32:
      type = b.prefetchable ? 0x8 : 0;
      mask &= ~uint64_t(0xF);
      break;
    case PciBar::Kind::Memory64:
      type = 0x4 | (b.prefetchable ? 0x8 : 0);
      mask &= ~uint64_t(0xF);
      break;
  }
  // Storing only the type bits also resets any address programmed before to 0.
  put(space_, off, type, 4);
  put(writable_, off, uint32_t(mask), 4);
  if (b.kind == PciBar::Kind::Memory64) {
    // The second slot now holds the upper address half; marked as None, it reports address 0
    // instead of half an address.
    bars_[size_t(index) + 1] = PciBar{};
    put(space_, off + 4, 0, 4);
    put(writable_, off + 4, uint32_t(mask >> 32), 4);
  }
}

// A bad index throws from at(). A result of 0 means either no BAR or one not yet given an address.
uint64_t PciFunction::bar_address(int index) const {
  const PciBar& b = bars_.at(size_t(index));
  uint16_t off = uint16_t(kBar0 + 4 * index);
  uint64_t lo = config_read(off, 4);
  switch (b.kind) {
    case PciBar::Kind::None:
      return 0;
    case PciBar::Kind::Io:
      return lo & ~uint64_t(0x3);
    case PciBar::Kind::Memory32:
      return lo & ~uint64_t(0xF);
    case PciBar::Kind::Memory64:
      return (lo & ~uint64_t(0xF)) | uint64_t(config_read(uint16_t(off + 4), 4)) << 32;
  }
  return 0;
}

// Appends to a linked list: the new entry ends it with a next pointer of 0, then the previous
// entry, or the header's capability pointer for the first, is aimed at it. A body of 3 bytes at
// 0x40 ends at 0x45, so the next entry starts at 0x48. Entries stay below 256 because the links
// are single bytes.
uint8_t PciFunction::add_capability(uint8_t id, const std::vector<uint8_t>& body) {
  // The first capability at 0x40, each next one at the dword after the previous one.
  size_t at = last_cap_ ? (cap_end_ + 3) & ~size_t(3) : 0x40;
  if (at + 2 + body.size() > 256) throw std::length_error("capability list full");
  space_[at] = id;
  space_[at + 1] = 0;
  std::memcpy(&space_[at + 2], body.data(), body.size());
  if (last_cap_)
    space_[last_cap_ + 1] = uint8_t(at);
  else
    space_[kCapPtr] = uint8_t(at);
  put(space_, kStatus, config_read(kStatus, 2) | kStatusCapList, 2);
  last_cap_ = uint8_t(at);
  cap_end_ = at + 2 + body.size();
  return uint8_t(at);
}

uint8_t PciFunction::add_power_management() {
  // Capabilities 0x0002 (power-management register layout version 2, no D1/D2, no PME); control: state D0.
  pm_ = add_capability(kCapPowerManagement, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
  // Only the two power-state bits take writes. An offset of 0 in pm_ stands for no such
  // capability, as none can start below 0x40.
  writable_[pm_ + kPmControlOffset] = 0x03;
  return pm_;
}

uint8_t PciFunction::power_state() const { return pm_ ? space_[pm_ + kPmControlOffset] & 3 : 0; }

void PciFunction::set_power_state(uint8_t state) {
  if (!pm_) return;
  // Goes through config_write so that the listener hears of this change as of any other.
  config_write(uint16_t(pm_ + kPmControlOffset), 1, (space_[pm_ + kPmControlOffset] & ~3u) | (state & 3u));
}

void PciFunction::set_power_listener(std::function<void(uint8_t, uint8_t)> listener) {
  power_listener_ = std::move(listener);
}

// Ignores the write mask, so it can fill read-only bytes, and does not call the power listener.
void PciFunction::set_bytes(uint16_t offset, const std::vector<uint8_t>& bytes) {
  if (offset + bytes.size() > space_.size()) throw std::length_error("outside the configuration space");
  layout_changed();
  std::memcpy(&space_[offset], bytes.data(), bytes.size());
}

uint32_t PciFunction::config_read(uint16_t offset, int width) const {
  // A bad width or range reads as all ones, as from an absent PCI device.
  if ((width != 1 && width != 2 && width != 4) || offset + size_t(width) > space_.size()) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t(space_[offset + size_t(i)]) << (8 * i);
  return v;
}

void PciFunction::config_write(uint16_t offset, int width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset + size_t(width) > space_.size()) return;
  layout_changed();
  const uint8_t before = power_state();
  for (int i = 0; i < width; ++i) {
    size_t at = offset + size_t(i);
    uint8_t w = writable_[at];
    // Bits outside the mask keep their value: 0xFF written to a zero low command byte leaves 0x47.
    space_[at] = uint8_t((space_[at] & ~w) | (uint8_t(value >> (8 * i)) & w));
  }
  const uint8_t after = power_state();
  // Called after all bytes are stored, so a listener that reads the space finds the new state.
  if (after != before && power_listener_) power_listener_(before, after);
}

size_t PciFunction::read_config(uint16_t offset, void* out, size_t length) const {
  if (offset >= space_.size()) return 0;
  size_t n = std::min(length, space_.size() - offset);
  std::memcpy(out, &space_[offset], n);
  return n;
}

size_t PciFunction::write_config(uint16_t offset, const void* in, size_t length) {
  if (offset >= space_.size()) return 0;
  size_t n = std::min(length, space_.size() - offset);
  auto* p = static_cast<const uint8_t*>(in);
  // Single bytes allow any length and alignment; a write past the end is cut short and the count
  // returned.
  for (size_t i = 0; i < n; ++i) config_write(uint16_t(offset + i), 1, p[i]);
  return n;
}

void PciFunction::set_interrupt_status(bool pending) {
  uint16_t s = uint16_t(config_read(kStatus, 2));
  s = pending ? (s | kStatusIntx) : (s & ~kStatusIntx);
  // Stored directly, since the mask leaves the status register closed to config_write.
  put(space_, kStatus, s, 2);
}

void PciFunction::set_multifunction(bool on) {
  space_[kHeaderType] = uint8_t((space_[kHeaderType] & 0x7F) | (on ? 0x80 : 0));
}

std::string PciFunction::location() const {
  char b[16];
  std::snprintf(b, sizeof b, "%02x:%02x.%x", bus, device, function);
  return b;
}

std::string PciFunction::dump(bool whole) const {
  char b[64];
  // config_read takes no width of 3, so four bytes are read and the top one masked off.
  uint32_t cls = config_read(kClass, 4) & 0xFFFFFF;
  std::snprintf(b, sizeof b, " Class %04x: Device %04x:%04x (rev %02x)\n", cls >> 8, config_read(kVendor, 2),
                config_read(kDevice, 2), space_[kRevision]);
  std::string s = location() + b;
  size_t n = whole ? space_.size() : 64;
  for (size_t row = 0; row < n; row += 16) {
    std::snprintf(b, sizeof b, row < 256 ? "%02zx:" : "%03zx:", row);
    s += b;
    for (size_t i = 0; i < 16; ++i) {
      std::snprintf(b, sizeof b, " %02x", space_[row + i]);
      s += b;
    }
    s += '\n';
  }
  return s + "\n";
}

PciBridge::PciBridge(const PciIds& ids, bool express) : PciFunction(ids, express) {
  space_[kHeaderType] = 1;
  // A class code with no base class or subclass becomes that of a PCI-to-PCI bridge.
  if (!(ids.class_code >> 8)) put(space_, kClass, 0x060400, 3);
  for (uint16_t o = kPrimaryBus; o <= 0x1B; ++o) writable_[o] = 0xFF;
  // The read-only low nibbles give the windows their granularity: 4 KiB for I/O, 1 MiB for memory
  // below.
  writable_[kIoBase] = writable_[kIoLimit] = 0xF0;
  put(writable_, kMemBase, 0xFFF0, 2);
  put(writable_, kMemLimit, 0xFFF0, 2);
  put(writable_, kPrefBase, 0xFFF0, 2);
  put(writable_, kPrefLimit, 0xFFF0, 2);
  for (uint16_t o = 0x28; o < 0x34; ++o) writable_[o] = 0xFF;
  put(writable_, kBridgeControl, 0x0FFF, 2);
}

}  // namespace hw
