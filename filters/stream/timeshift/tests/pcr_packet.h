// Test streams for the ring: a transport packet whose adaptation field carries a PCR.
#pragma once

#include <cstdint>

namespace timeshift::test_streams {

// Writes a 188-byte packet of `pid` at `p`: adaptation field only, with the PCR base `base`
// (33 bits, 90 kHz; higher bits are dropped) and stuffing after it.
inline void WritePcrPacket(uint8_t* p, uint16_t pid, uint64_t base) {
  base &= (uint64_t{1} << 33) - 1;
  for (int i = 0; i < 188; ++i) p[i] = 0xFF;
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(pid >> 8 & 0x1F);
  p[2] = static_cast<uint8_t>(pid);
  p[3] = 0x20;
  p[4] = 183;
  p[5] = 0x10;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E);
  p[11] = 0;
}

}  // namespace timeshift::test_streams
