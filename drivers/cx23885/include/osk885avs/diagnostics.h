// The diagnostic property set of the video capture filter: direct access to the three I2C
// buses, the register window and DMA-able memory, for privileged requesters only (the driver
// checks the requester before it calls here). The records come from outside and are decoded
// with their bounds: an I2C transfer of at most 16 bytes (8 written before a combined read), a
// register block of at most 64 registers, offsets that are multiples of 4 inside the window.
// Memory allocations belong to the handle that made them and go with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ks/i2c.h"
#include "ks/kernel.h"

namespace osk885avs {

inline constexpr GUID kDiagnosticSet = guid("96EA8493-0034-4935-9531-DFD5D6167C8B");

// Record sizes after the 24-byte property header.
struct DiagnosticSizes {
  static constexpr size_t kI2c = 19, kCombined = 28, kBlock = 264, kRegister = 8, kMemory = 32, kControl = 4;
  // The record size of item `id` (0 for an unknown id).
  static size_t of(uint32_t id);
};

// What the set reaches on the device.
class DiagnosticTarget {
 public:
  // Bus 1, 2 or 3 (null when the device has none).
  virtual ks::I2cImp* bus(int number) = 0;
  virtual uint32_t windowLength() = 0;
  virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;
  // DMA-able memory of `size` bytes: its address here and its bus address; null on failure.
  virtual void* allocate(uint32_t size, uint64_t* bus) = 0;
  virtual void free(void* va, uint32_t size, uint64_t bus) = 0;
  // Id 9: 1 saves the state as at power-down, 0 restores it as at power-up.
  virtual void saveState() = 0;
  virtual void restoreState() = 0;

 protected:
  ~DiagnosticTarget() = default;
};

class Diagnostics {
 public:
  static constexpr uint32_t kMaxAllocations = 64;
  static constexpr uint32_t kMaxAllocationBytes = 4u << 20;

  explicit Diagnostics(DiagnosticTarget& target) : target_(target) {}
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Item `id` of the set; `in`: the property's record (after its header), `out`: the data
  // record of the same size (gets fill it); `owner`: the requesting handle, to which an
  // allocation belongs. The records are at least DiagnosticSizes::of(id) bytes (the caller
  // checked the lengths).
  NTSTATUS serve(uint32_t id, bool set, const uint8_t* in, uint8_t* out, const void* owner);
  // The handle went: its allocations are freed.
  void release(const void* owner);
  // Every allocation is freed (device stop).
  void releaseAll();
  size_t allocations() const;

 private:
  struct Allocation {
    uint32_t id;
    const void* owner;
    void* va;
    uint64_t bus;
    uint32_t size;
  };
  NTSTATUS i2c(uint32_t id, const uint8_t* in, uint8_t* out);
  NTSTATUS registers(uint32_t id, bool set, const uint8_t* in, uint8_t* out);
  NTSTATUS memory(uint32_t id, const uint8_t* in, uint8_t* out, const void* owner);
  bool inWindow(uint32_t offset, uint32_t count);

  DiagnosticTarget& target_;
  mutable std::mutex m_;
  std::vector<Allocation> allocations_;
  uint32_t nextId_ = 1;
};

}  // namespace osk885avs
