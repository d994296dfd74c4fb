// The CX2388x board model reached through a register space whose every access costs a
// microsecond of its own time base, so the engines' bounded waits run out without a clock;
// a small register chip on the bus; the control words the chip was given.
#pragma once

#include <cstdint>
#include <vector>

#include "cx88/regs.h"
#include "hw/cx2388x.h"
#include "vcap88/i2c_engine.h"

namespace vcap88_test {

struct ModelSpace : cx88::RegisterSpace {
  hw::Cx2388x& chip;
  int64_t t = 0;
  std::vector<uint32_t> words;  // hardware-engine control words
  explicit ModelSpace(hw::Cx2388x& c) : chip(c) {}
  uint32_t read32(uint32_t off) override {
    t += 10;
    return chip.read({0, 0, off, 4});
  }
  void write32(uint32_t off, uint32_t v) override {
    t += 10;
    if (off == vcap88::i2creg::kControl && (v & vcap88::i2creg::kHardware)) words.push_back(v);
    chip.write({0, 0, off, 4}, v);
  }
  void stall_us(uint32_t us) override { t += int64_t(us) * 10; }
  int64_t now_100ns() override { return t; }
};

// A chip with 256 registers: a write's first byte is the register, further bytes fill it and
// the next; reads go on from the register last set.
struct RegisterChip : hw::I2cDevice {
  uint8_t regs[256] = {};
  uint8_t ptr = 0;
  bool first = true;
  bool start(bool) override {
    first = true;
    return true;
  }
  bool write(uint8_t b) override {
    if (first)
      ptr = b;
    else
      regs[ptr++] = b;
    first = false;
    return true;
  }
  uint8_t read() override { return regs[ptr++]; }
};

struct Rig {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  RegisterChip chip88;  // at 0x88
  hw::Cx2388x chip{bus, gpio, 0x14F1, 0x8800};
  ModelSpace space{chip};
  vcap88::I2C engine{&space};
  Rig() { bus.attach8(0x88, chip88); }
};

}  // namespace vcap88_test
