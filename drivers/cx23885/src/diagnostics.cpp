/*
 * Serves numbered diagnostic requests on the I2C buses, the register window and DMA memory, all
 * through target_. serve checks the id and its direction, then hands the record to i2c, registers
 * or memory, or saves or restores state itself. Records have fixed layouts, and the gets first
 * copy the request to the output, then fill in results. Allocations outlive the request in a list
 * under m_, each tied to its owner, until they are freed by id, by owner or by the destructor.
 */
#include "osk885avs/diagnostics.h"

#include <algorithm>
#include <cstring>

#include "drvcommon/device.h"

namespace osk885avs {

namespace {

using drvcommon::get_u32;
using drvcommon::put_u32;
void put64(uint8_t* p, size_t at, uint64_t v) { std::memcpy(p + at, &v, 8); }

// A reference on the bus for the length of one transfer.
struct BusRef {
  explicit BusRef(ks::I2cImp* b) : bus(b) {
    if (bus) bus->AddRef();
  }
  ~BusRef() {
    if (bus) bus->Release();
  }
  ks::I2cImp* bus;
};

}  // namespace

// The size excludes the 24-byte property head the driver adds. A size of 0 marks an unknown id,
// which serve refuses.
size_t DiagnosticSizes::of(uint32_t id) {
  switch (id) {
    case 0:
    case 1: return kI2c;
    case 2: return kCombined;
    case 3:
    case 4: return kBlock;
    case 5:
    case 6: return kRegister;
    case 7:
    case 8: return kMemory;
    case 9: return kControl;
    default: return 0;
  }
}

// Frees through target_, so the target has to outlive this object; the driver deletes it
// afterwards.
Diagnostics::~Diagnostics() { releaseAll(); }

NTSTATUS Diagnostics::serve(uint32_t id, bool set, const uint8_t* in, uint8_t* out, const void* owner) {
  // Which direction each item has: 0, 4, 6, 8, 9 are sets, the others gets.
  const bool isSet = id == 0 || id == 4 || id == 6 || id == 8 || id == 9;
  if (DiagnosticSizes::of(id) == 0) return STATUS_NOT_FOUND;
  if (set != isSet) return STATUS_INVALID_DEVICE_REQUEST;
  switch (id) {
    case 0:
    case 1:
    case 2: return i2c(id, in, out);
    case 3:
    case 4:
    case 5:
    case 6: return registers(id, set, in, out);
    case 7:
    case 8: return memory(id, in, out, owner);
    default: {
      const uint32_t v = get_u32(in, 0);
      if (v == 1) target_.saveState();
      else if (v == 0) target_.restoreState();
      return STATUS_SUCCESS;  // other values: nothing
    }
  }
}

// Bus (1..3), device address, length, data; the combined record puts the read length at 11
// and the read bytes at 12.
NTSTATUS Diagnostics::i2c(uint32_t id, const uint8_t* in, uint8_t* out) {
  const uint8_t busNumber = in[0], address = in[1];
  const uint32_t length = in[2];
  const uint32_t readLength = id == 2 ? in[11] : 0;
  // These limits keep the data inside its fields: the combined record has 8 write bytes at 3 to
  // 10, the read length at 11 and up to 16 read bytes from 12.
  if ((id == 2 ? length > 8 || readLength > 16 : length > 16)) return STATUS_INVALID_PARAMETER;
  if (busNumber < 1 || busNumber > 3) return STATUS_UNSUCCESSFUL;
  // The reference is dropped on every return below, and a null bus is accepted here and refused on
  // the next line.
  BusRef ref(target_.bus(busNumber));
  if (!ref.bus) return STATUS_UNSUCCESSFUL;
  bool ok = false;
  if (id == 0) {
    ok = ref.bus->Write(address, length, in + 3);
  } else if (id == 1) {
    std::memcpy(out, in, DiagnosticSizes::kI2c);
    ok = ref.bus->Read(address, length, out + 3);
  } else {
    std::memcpy(out, in, DiagnosticSizes::kCombined);
    ok = ref.bus->WriteThenRead(address, length, in + 3, readLength, out + 12);
  }
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool Diagnostics::inWindow(uint32_t offset, uint32_t count) {
  // Computed in 64 bits so that the end cannot wrap: offset 0xFFFFFFFC with two registers ends at
  // 0x100000004, not at 4.
  const uint64_t end = uint64_t(offset) + 4ull * count;
  return offset % 4 == 0 && end <= target_.windowLength();
}

// Block: offset, count (at most 64), values; single: offset, value. Outside the window, or an
// offset that is not a multiple of 4, is refused and nothing is touched.
NTSTATUS Diagnostics::registers(uint32_t id, bool set, const uint8_t* in, uint8_t* out) {
  const uint32_t offset = get_u32(in, 0);
  const bool block = id == 3 || id == 4;
  const uint32_t count = block ? get_u32(in, 4) : 1;
  // A count of 0 is checked as 1, so its offset must still be valid; the request then succeeds
  // without touching a register.
  if (count > 64 || !inWindow(offset, std::max<uint32_t>(count, 1))) return STATUS_INVALID_PARAMETER;
  const size_t values = block ? 8 : 4;
  if (set) {
    for (uint32_t i = 0; i < count; ++i) {
      target_.write32(offset + 4 * i, get_u32(in, values + 4 * i));
      if (block) (void)target_.read32(offset + 4 * i);  // each write read back, as the bus posts it
    }
    return STATUS_SUCCESS;
  }
  std::memcpy(out, in, block ? DiagnosticSizes::kBlock : DiagnosticSizes::kRegister);
  for (uint32_t i = 0; i < count; ++i) put_u32(out, values + 4 * i, target_.read32(offset + 4 * i));
  return STATUS_SUCCESS;
}

// Size at 0, address at 8, 32-bit bus address at 16, allocation id at 24.
NTSTATUS Diagnostics::memory(uint32_t id, const uint8_t* in, uint8_t* out, const void* owner) {
  std::lock_guard g(m_);
  if (id == 8) {
    const uint32_t which = get_u32(in, 24);
    // Both id and owner must match, so one handle cannot free another's memory by giving its id.
    auto it = std::find_if(allocations_.begin(), allocations_.end(),
                           [&](const Allocation& a) { return a.id == which && a.owner == owner; });
    if (it == allocations_.end()) return STATUS_INVALID_PARAMETER;
    // Freed before the erase, because the entry holds the address, size and bus address the call
    // needs.
    target_.free(it->va, it->size, it->bus);
    allocations_.erase(it);
    return STATUS_SUCCESS;
  }
  const uint32_t size = get_u32(in, 0);
  if (size == 0 || size > kMaxAllocationBytes) return STATUS_INVALID_PARAMETER;
  if (allocations_.size() >= kMaxAllocations) return STATUS_INSUFFICIENT_RESOURCES;
  uint64_t bus = 0;
  void* va = target_.allocate(size, &bus);
  if (!va) return STATUS_INSUFFICIENT_RESOURCES;
  // Cleared so that the caller does not receive what the memory held before.
  std::memset(va, 0, size);
  const uint32_t allocation = nextId_++;
  // After id 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
  if (nextId_ == 0) nextId_ = 1;  // an id is never 0
  allocations_.push_back({allocation, owner, va, bus, size});
  std::memcpy(out, in, DiagnosticSizes::kMemory);
  put_u32(out, 0, size);
  put64(out, 8, uint64_t(reinterpret_cast<uintptr_t>(va)));
  // The record has room for 32 bits of the bus address; the list keeps all 64 for the later free.
  put_u32(out, 16, uint32_t(bus));
  put_u32(out, 24, allocation);
  return STATUS_SUCCESS;
}

void Diagnostics::release(const void* owner) {
  std::lock_guard g(m_);
  for (auto it = allocations_.begin(); it != allocations_.end();) {
    if (it->owner == owner) {
      target_.free(it->va, it->size, it->bus);
      // erase returns the entry after the removed one, so only the other branch steps the
      // iterator.
      it = allocations_.erase(it);
    } else {
      ++it;
    }
  }
}

void Diagnostics::releaseAll() {
  std::lock_guard g(m_);
  for (const Allocation& a : allocations_) target_.free(a.va, a.size, a.bus);
  allocations_.clear();
}

size_t Diagnostics::allocations() const {
  std::lock_guard g(m_);
  return allocations_.size();
}

}  // namespace osk885avs
