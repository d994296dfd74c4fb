// Variable-length code tables of MPEG-2 video (ISO/IEC 13818-2 Tables B-1 to B-4 and B-9 to
// B-15), as lookup tables indexed by the next bits of the stream. Built once per process.
#pragma once

#include <cstdint>
#include <vector>

namespace vantra::mpeg2dxva {

struct VlcEntry {
  int16_t value = 0;
  uint8_t len = 0;  // 0: no valid code starts with these bits
};

struct VlcTable {
  int bits = 0;
  std::vector<VlcEntry> t;
  const VlcEntry& at(uint32_t peeked) const { return t[peeked]; }
};

// DCT coefficient codes without their sign bit.
struct DctEntry {
  uint8_t run = 0, level = 0, len = 0;
  uint8_t kind = 0;  // 0 invalid, 1 run/level, 2 end of block, 3 escape
};
constexpr int kDctBits = 16;

constexpr int16_t kMbaEscape = -1, kMbaStuffing = -2;

struct Mpeg2Vlc {
  VlcTable mba;          // macroblock_address_increment (11 bits)
  VlcTable mb_type[3];   // I, P, B (6 bits)
  VlcTable cbp;          // coded_block_pattern 4:2:0 (9 bits)
  VlcTable motion;       // motion_code magnitude without the sign (10 bits)
  VlcTable dc_size[2];   // luminance, chrominance (10 bits)
  std::vector<DctEntry> dct[2];  // Table B-14, Table B-15
};

const Mpeg2Vlc& Vlc();

}  // namespace vantra::mpeg2dxva
