// Function 0 of the Bt878 card model reached through a register space whose every access
// costs a microsecond of its own time base (so the bounded waits run out without a clock), a
// register chip at 0xC0 on the card's bus, and the controller and port on it.
#pragma once

#include <cstdint>

#include "hw/bt878.h"
#include "hw/chips.h"
#include "vcapbt/i2c_gpio.h"

namespace vcapbt_test {

struct Space : cx88::RegisterSpace {
  hw::Bt878Card& card;
  int64_t t = 0;
  uint64_t reads = 0;
  explicit Space(hw::Bt878Card& c) : card(c) {}
  uint32_t read32(uint32_t off) override {
    t += 10;
    ++reads;
    return card.read({0, 0, off, 4});
  }
  void write32(uint32_t off, uint32_t v) override {
    t += 10;
    card.write({0, 0, off, 4}, v);
  }
  void stall_us(uint32_t us) override { t += int64_t(us) * 10; }
  int64_t now_100ns() override { return t; }
};

using RegisterChip = hw::RegisterChip;  // 256 registers, pointer set by a write's first byte

struct Rig {
  hw::Bt878Card card{0x5654, 0x0878};
  Space space{card};
  RegisterChip chip;
  vcapbt::I2cController i2c{&space};
  vcapbt::GpioPort gpio{&space};
  Rig() { card.i2c().attach8(0xC0, chip); }
};

}  // namespace vcapbt_test
