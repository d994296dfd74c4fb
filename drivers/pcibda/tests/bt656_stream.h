// BT.656 streams as the KQ4406 chip sends them, for the parser's tests: timing references
// (four bytes in full width, two in half width) and line data that tells its field and line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "pcibda/analog_parser.h"

namespace pcibda::bt656 {

// A BT.656 stream as the chip sends it.
struct Stream {
  uint32_t seed = 0;  // varies the data from frame to frame
  bool half = false;
  std::vector<uint8_t> bytes;
  ULONG line() const { return half ? kAnalogHalfLine : kAnalogLine; }
  Stream& code(uint8_t xy) {
    if (half)
      bytes.insert(bytes.end(), {0xFF, xy});
    else
      bytes.insert(bytes.end(), {0xFF, 0x00, 0x00, xy});
    return *this;
  }
  // A line's data: its bytes say which field and line they are (never 0x00 or 0xFF).
  Stream& data(int field, ULONG index) {
    for (ULONG i = 0; i < line(); ++i) bytes.push_back(uint8_t(1 + (seed * 31 + field * 97 + index * 7 + i) % 250));
    return *this;
  }
  Stream& raw(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  // One field of 240 lines from its start code: line 0, then end and start code per line, then
  // the blanking end code.
  Stream& field(int f) {
    const uint8_t start = f == 1 ? kField1Start : kField2Start, end = f == 1 ? kField1End : kField2End;
    code(start).data(f, 0);
    for (ULONG i = 1; i < kAnalogFieldLines; ++i) code(end).code(start).data(f, i);
    return code(f == 1 ? kBlank1End : kBlank2End);
  }
  Stream& blanking(int lines) {
    for (int i = 0; i < lines; ++i) code(kBlank1Start).data(0, ULONG(i));
    return *this;
  }
};

}  // namespace pcibda::bt656
