// IEC 61937 data bursts: a compressed frame carried unchanged over S/PDIF inside 16-bit stereo
// PCM: Pa 0xF872, Pb 0x4E1F, Pc (data type), Pd (payload bits), the frame with each byte pair
// swapped, zeros up to the burst's length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::audiofilt {

enum BurstType : uint16_t {
  kBurstAc3 = 1,
  kBurstMpegLayer1 = 4,
  kBurstMpegLayer2 = 5,
  kBurstAac = 7,
};

// Burst length in bytes (4 per stereo sample frame): AC-3 6,144; layer I 1,536; layer II 4,608;
// AAC 4,096. 0 for an unknown type.
size_t BurstBytes(BurstType type);

// Writes one burst of BurstBytes(type) bytes into out (capacity bytes). Returns the bytes
// written, or 0 when the frame does not fit behind the preamble or out is too small.
// With silent set the whole burst slot is zero (no preamble): the receiver hears silence at
// the stream's pace.
size_t PackBurst(BurstType type, const uint8_t* frame, size_t frame_bytes, uint8_t* out, size_t capacity,
                 bool silent = false);

// Swaps the two bytes of each 16-bit word of [in, in + n) into out; an odd last byte is paired
// with a zero byte. out holds n rounded up to even bytes; in and out may be the same.
void SwapBytePairs(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace vantra::audiofilt
