// A chip for bus tests: records every byte it is sent and answers reads from a counter.
#pragma once

#include <cstdint>
#include <vector>

#include "hw/bus.h"

struct RecordingChip : hw::I2cDevice {
  explicit RecordingChip(uint8_t first = 0x30) : next(first) {}
  std::vector<uint8_t> written;
  uint8_t next;
  bool write(uint8_t b) override {
    written.push_back(b);
    return true;
  }
  uint8_t read() override { return next++; }
};
