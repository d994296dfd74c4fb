// The CX2388x register space as the driver reaches it, and the small register objects the
// driver touches it through: a whole register with an access mode and a shadow value, and a
// bit field of such a register.
#pragma once

#include <cstdint>

namespace cx88 {

// 32-bit accesses at byte offsets of the chip's register space, plus the processor's busy
// wait and time base the engines measure their waits with.
class RegisterSpace {
 public:
  virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;
  virtual void stall_us(uint32_t us) = 0;
  virtual int64_t now_100ns() = 0;

 protected:
  ~RegisterSpace() = default;
};

// The mapped window of a started device (READ_/WRITE_REGISTER calls of the kernel layer).
class MmioSpace final : public RegisterSpace {
 public:
  explicit MmioSpace(void* base, uint32_t size) : base_(static_cast<uint8_t*>(base)), size_(size) {}
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;
  void stall_us(uint32_t us) override;
  int64_t now_100ns() override;
  uint32_t size() const { return size_; }

 private:
  uint8_t* base_;
  uint32_t size_;
};

enum class Access { ReadWrite = 0, ReadOnly = 1, WriteOnly = 2, WriteNoMerge = 3 };

class HwRegister {
 public:
  HwRegister() = default;
  HwRegister(RegisterSpace* space, uint32_t offset, Access mode = Access::ReadWrite)
      : space_(space), offset_(offset), mode_(mode) {}
  uint32_t get();
  // Returns the value written, 0xFFFFFFFF when the register is read-only.
  uint32_t set(uint32_t value);
  uint32_t offset() const { return offset_; }

 private:
  RegisterSpace* space_ = nullptr;
  uint32_t offset_ = 0;
  Access mode_ = Access::ReadWrite;
  uint32_t shadow_ = 0;
};

class HwRegisterField {
 public:
  HwRegisterField() = default;
  HwRegisterField(HwRegister* parent, unsigned shift, unsigned width, Access mode = Access::ReadWrite)
      : parent_(parent), shift_(shift), width_(width), mode_(mode) {}
  uint32_t get();
  // Read-modify-write of the parent (write-without-merge clears the other bits); returns the
  // value, 0xFFFFFFFF on a read-only field.
  uint32_t set(uint32_t value);
  uint32_t mask() const { return width_ >= 32 ? 0xFFFFFFFFu : (1u << width_) - 1; }

 private:
  HwRegister* parent_ = nullptr;
  unsigned shift_ = 0, width_ = 32;
  Access mode_ = Access::ReadWrite;
  uint32_t shadow_ = 0;
};

// Maps v in [inMin, inMax] linearly onto [outMin, outMax], rounding half steps up. Returns 0
// and the result in *out, or 1 for an empty range or v outside it.
int RescaleLinear(int32_t inMin, int32_t inMax, int32_t v, int32_t outMin, int32_t outMax, int32_t* out);

}  // namespace cx88
