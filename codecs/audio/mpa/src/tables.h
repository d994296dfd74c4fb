// Constant tables of MPEG audio layers I and II shared by both decoders of this folder:
// bitrates, sampling rates, the layer II allocation tables and the synthesis window.
#pragma once

#include <cstdint>

namespace vantra::mpa {

// kbit/s by [lsf][layer - 1][bitrate_index] (index 15 is never looked up).
extern const int16_t kBitrateKbps[2][3][16];
// Hz by [lsf][sampling_frequency] (index 3 is never looked up).
extern const int32_t kSampleRateHz[2][4];

// One row of a layer II allocation table. For every subband there are 2^nbal rows: the
// first holds nbal in `bits`; row k describes allocation code k: `d` < 0 means three
// separately coded samples of `bits` bits each with value code + d; `d` 3, 5 or 9 means
// three samples grouped into one code of `bits` bits with `d` levels.
struct AllocRow {
  int16_t bits;
  int16_t d;
};

// Tables 0 to 3 of the MPEG-1 layer II syntax (27, 30, 8, 12 subbands) and table 4 of the
// low-sampling-frequency syntax (30 subbands).
extern const AllocRow* const kAllocTables[5];
extern const int32_t kAllocSblimit[5];

// Window coefficients D[0..256] of the synthesis filter times 65536 with the sign of every
// second block of 64 flipped (the half-window; the other half mirrors it).
extern const int32_t kHalfWindow[257];

// D[i] of the standard synthesis window, i = 0..511.
double synthesis_window_d(int i);

// Output scale of both layer I/II synthesis paths: a full-scale subband sum of 1.0 is 32768,
// as in the reference decoders.
constexpr double kOutputScale = 32768.0;
// Adding and taking away 1.5 * 2^52 rounds a double of magnitude below 2^51 to the nearest
// integer (ties to even, as the processor's conversion does) without a library call.
constexpr double kRoundBias = 6755399441055744.0;

// One output sample from a sum already at kOutputScale: clipped to 16 bits, rounded to nearest.
inline int16_t round_to_s16(double s) {
  s = s > 32767.0 ? 32767.0 : s < -32768.0 ? -32768.0 : s;
  return static_cast<int16_t>((s + kRoundBias) - kRoundBias);
}

// The 16-bit CRC of layers I and II (generator 0x8005, bits most significant first).
inline uint32_t crc16_update(uint32_t crc, uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    uint32_t top = (crc >> 15) & 1;
    crc = (crc << 1) & 0xFFFF;
    if (top ^ ((value >> i) & 1)) crc ^= 0x8005;
  }
  return crc;
}

}  // namespace vantra::mpa
