// The infrared receiver the tuner drivers poll at 0xD6: it answers its last code in four
// bytes, least significant first (all ones: nothing received).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "hw/bus.h"

namespace x86tuner_test {

struct IrReceiver : hw::I2cDevice {
  std::mutex m;
  uint8_t code[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  int at = 0;
  bool start(bool) override {
    at = 0;
    return true;
  }
  bool write(uint8_t) override { return true; }
  uint8_t read() override {
    std::lock_guard g(m);
    return code[at++ & 3];
  }
  void set(uint32_t v) {
    std::lock_guard g(m);
    std::memcpy(code, &v, 4);
  }
};

}  // namespace x86tuner_test
