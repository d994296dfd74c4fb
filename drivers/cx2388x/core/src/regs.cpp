/*
 * Gives checked 32-bit access to the chip's register window and builds registers and bit fields on
 * top of it. A field write reads its parent register, merges the new bits and hands the result
 * back, so it ends in one write32() on the space.
 */
#include "cx88/regs.h"

#include "ks/hal.h"
#include "ks/ks.h"
#include "win/clock.h"

namespace cx88 {

uint32_t MmioSpace::read32(uint32_t offset) {
  if (offset > size_ - 4 || (offset & 3)) return 0xFFFFFFFF;
  return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + offset));
}

void MmioSpace::write32(uint32_t offset, uint32_t value) {
  if (offset > size_ - 4 || (offset & 3)) return;
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base_ + offset), value);
  // Keeps this write ordered before the memory accesses that follow.
  KeMemoryBarrier();
}

void MmioSpace::stall_us(uint32_t us) { ks::stall_us(us); }

int64_t MmioSpace::now_100ns() { return win::clock().now(); }

uint32_t HwRegister::get() {
  if (mode_ == Access::WriteOnly) return shadow_;
  return space_->read32(offset_);
}

uint32_t HwRegister::set(uint32_t value) {
  if (mode_ == Access::ReadOnly) return 0xFFFFFFFF;
  shadow_ = value;
  space_->write32(offset_, value);
  return value;
}

uint32_t HwRegisterField::get() {
  if (mode_ == Access::WriteOnly) return shadow_;
  uint32_t v = parent_->get() >> shift_;
  return width_ >= 32 ? v : v & mask();
}

uint32_t HwRegisterField::set(uint32_t value) {
  if (mode_ == Access::ReadOnly) return 0xFFFFFFFF;
  shadow_ = value;
  uint32_t m = mask() << shift_;
  uint32_t old = parent_->get();
  // With WriteNoMerge the bits outside the field go out as zeros, not as the value just read.
  parent_->set(((value << shift_) & m) | (mode_ == Access::WriteNoMerge ? 0 : old & ~m));
  return value;
}

int RescaleLinear(int32_t inMin, int32_t inMax, int32_t v, int32_t outMin, int32_t outMax, int32_t* out) {
  if (inMin == inMax || v < inMin || v > inMax) return 1;
  int64_t t = int64_t(v - inMin) * (int64_t(outMax) - outMin);
  int64_t d = int64_t(inMax) - inMin;
  // Division truncates towards zero, so the remainder can be negative. Mapping 5000 in 0..10000 to
  // 0..255 gives q 127 and r 5000, which rounds to 128.
  int64_t q = t / d, r = t % d;
  // Half steps round up (towards plus infinity) whatever the sign of the range.
  if (r < 0) {
    r += d;
    q -= 1;
  }
  *out = int32_t(outMin + q + (r * 2 >= d ? 1 : 0));
  return 0;
}

}  // namespace cx88
