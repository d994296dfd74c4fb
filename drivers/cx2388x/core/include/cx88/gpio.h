// The general-purpose I/O registers that drive the board's switches (tuner and demodulator
// resets, multiplexers, antenna and LNB controls), every access a read-modify-write of named
// bit fields. Lent to the chip library as its GPIO interface.
#pragma once

#include <cstdint>

#include "cx88/regs.h"
#include "ks/i2c.h"

namespace cx88 {

namespace reg {
constexpr uint32_t kGpio0 = 0x350010;
constexpr uint32_t kGpio3 = 0x35001C;
}  // namespace reg

class GpioAccessor final : public ks::GpioAccessor {
 public:
  explicit GpioAccessor(RegisterSpace* regs);
  GpioAccessor(const GpioAccessor&) = delete;
  GpioAccessor& operator=(const GpioAccessor&) = delete;

  void setBits(uint32_t mask, uint32_t value) override;
  uint32_t getInputs() override { return 0; }

  // Operations on register r (0-2); results 0 = done, 1 = refused; reads of a bad index give 0xFF.
  int writeMaskByte(int r, uint32_t v);
  int writeMaskBit(int r, int b, uint32_t v);
  int writeEnableBit(int r, int b, uint32_t v);
  int writeEnableByte(int r, uint32_t v);
  uint32_t readEnableByte(int r);
  int writeDataByte(int r, uint32_t v);
  int writeDataBits(int r, int first, int last, uint32_t v);
  uint32_t readDataByte(int r);
  int writeGpio3(uint32_t v);
  int enableOutputs(uint32_t mask);

 private:
  struct Port {
    HwRegister reg;
    HwRegisterField mask, enable, data;
  };
  bool valid(int r) const { return r >= 0 && r < 3; }
  RegisterSpace* regs_;
  Port port_[3];
  HwRegister gpio3_;
};

}  // namespace cx88
