/*
 * Wraps one compressed audio frame in a fixed-size IEC 61937 burst: four little-endian 16-bit
 * preamble words, the payload with its byte pairs swapped, then zeros up to the burst length.
 */
#include "vantra/audiofilt/iec61937.h"

#include <cstring>

namespace vantra::audiofilt {

size_t BurstBytes(BurstType type) {
  switch (type) {
    case kBurstAc3: return 6144;
    case kBurstMpegLayer1: return 1536;
    case kBurstMpegLayer2: return 4608;
    case kBurstAac: return 4096;
  }
  return 0;
}

void SwapBytePairs(const uint8_t* in, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    uint8_t a = in[i], b = in[i + 1];
    out[i] = b;
    out[i + 1] = a;
  }
  // An odd last byte is paired with a zero and lands at out[n], so out needs n rounded up to even;
  // PackBurst counts that extra byte in its size check.
  if (i < n) {
    out[i + 1] = in[i];
    out[i] = 0;
  }
}

size_t PackBurst(BurstType type, const uint8_t* frame, size_t frame_bytes, uint8_t* out, size_t capacity,
                 bool silent) {
  size_t burst = BurstBytes(type);
  if (burst == 0 || capacity < burst || frame_bytes + (frame_bytes & 1) + 8 > burst) return 0;
  std::memset(out, 0, burst);
  if (silent) return burst;
  auto put16 = [&](size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(0, 0xF872);
  put16(2, 0x4E1F);
  put16(4, type);
  put16(6, static_cast<uint32_t>(frame_bytes * 8));
  SwapBytePairs(frame, frame_bytes, out + 8);
  return burst;
}

}  // namespace vantra::audiofilt
