// The board's GPIO pins (register 0x110010) as the tuner library drives them.
#pragma once

#include "ks/i2c.h"
#include "osk885avs/regs.h"

namespace osk885avs {

class GpioPins final : public ks::GpioAccessor {
 public:
  static constexpr uint32_t kRegister = 0x110010;
  explicit GpioPins(RegisterSpace& regs) : regs_(regs) {}
  void setBits(uint32_t mask, uint32_t value) override {
    regs_.write32(kRegister, (regs_.read32(kRegister) & ~mask) | (value & mask));
  }
  uint32_t getInputs() override { return regs_.read32(kRegister); }

 private:
  RegisterSpace& regs_;
};

}  // namespace osk885avs
