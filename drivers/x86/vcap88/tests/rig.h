// The CX2388x board model reached through a register space whose every access costs a
// microsecond of its own time base, so the engines' bounded waits run out without a clock;
// a small register chip on the bus; the control words the chip was given; and the chip with
// its video interrupt status under the test's control.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cx88/regs.h"
#include "hw/analog.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "hw/memory.h"
#include "ks/hal.h"
#include "ks/io.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "vcap88/adapter.h"
#include "vcap88/i2c_engine.h"
#include "vcap88/streams.h"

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

// The chip with its video interrupt status under the test's control.
struct IrqChip : hw::Cx2388x {
  using Cx2388x::Cx2388x;
  std::atomic<uint32_t> status{0};
  uint32_t read(const hw::RegisterAccess& a) override {
    return a.offset == 0x200054 ? status.load() : Cx2388x::read(a);
  }
  void write(const hw::RegisterAccess& a, uint32_t v) override {
    if (a.offset == 0x200050) {
      std::lock_guard g(m);
      masks.push_back(v);
    }
    if (a.offset == 0x200054)
      status &= ~v;  // write 1 to clear
    else
      Cx2388x::write(a, v);
  }
  std::vector<uint32_t> mask_writes() {
    std::lock_guard g(m);
    return masks;
  }
  std::mutex m;
  std::vector<uint32_t> masks;  // writes of the interrupt mask, in order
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
