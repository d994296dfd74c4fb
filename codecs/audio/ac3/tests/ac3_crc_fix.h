// Recomputes crc1 and crc2 of a syncframe in stream byte order (test streams and fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantra/ac3/ac3.h"

namespace ac3test {

// Makes both CRCs of a frame-shaped buffer valid so that the block parser is reached.
inline void FixCrcs(std::vector<uint8_t>& f) {
  using vantra::ac3::Ac3Crc;
  const size_t words = f.size() / 2;
  const size_t crc1End = ((words >> 3) + (words >> 1)) * 2;
  f[f.size() - 2] = f[f.size() - 1] = 0;
  const uint16_t c2 = Ac3Crc(0, f.data() + crc1End, f.size() - crc1End);
  f[f.size() - 2] = static_cast<uint8_t>(c2 >> 8);
  f[f.size() - 1] = static_cast<uint8_t>(c2);
  // crc1 leads its span: find the word by elimination over the 16 unit images.
  const size_t span = crc1End - 2;
  f[2] = f[3] = 0;
  const uint16_t target = Ac3Crc(0, f.data() + 2, span);
  std::vector<uint8_t> unit(span, 0);
  uint16_t rows[16], combo[16];
  int pivotBit[16];
  bool used[16] = {};
  for (int b = 0; b < 16; ++b) {
    unit[0] = static_cast<uint8_t>((1u << b) >> 8);
    unit[1] = static_cast<uint8_t>(1u << b);
    rows[b] = Ac3Crc(0, unit.data(), span);
    combo[b] = static_cast<uint16_t>(1u << b);
    pivotBit[b] = -1;
  }
  for (int bit = 15; bit >= 0; --bit) {
    int p = -1;
    for (int k = 0; k < 16 && p < 0; ++k)
      if (!used[k] && ((rows[k] >> bit) & 1)) p = k;
    if (p < 0) continue;
    used[p] = true;
    pivotBit[p] = bit;
    for (int k = 0; k < 16; ++k)
      if (k != p && ((rows[k] >> bit) & 1)) {
        rows[k] ^= rows[p];
        combo[k] ^= combo[p];
      }
  }
  uint16_t c1 = 0;
  for (int k = 0; k < 16; ++k)
    if (used[k] && ((target >> pivotBit[k]) & 1)) c1 ^= combo[k];
  f[2] = static_cast<uint8_t>(c1 >> 8);
  f[3] = static_cast<uint8_t>(c1);
}


}  // namespace ac3test
