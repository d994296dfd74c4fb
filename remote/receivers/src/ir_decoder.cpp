/*
 * Turns one block of infrared samples into a 32-bit code by measuring runs of 1 bits, most
 * significant bit first.
 */
#include "ir_decoder.h"

namespace remokey {

uint32_t DecodeIrSamples(std::span<const uint8_t> samples) {
  if (samples.size() != kIrSampleBytes) return 0;
  uint32_t v = 0;
  int n = 0, run = 0;
  for (size_t i = 0; i < samples.size() && n < 32; ++i)
    for (int b = 7; b >= 0 && n < 32; --b) {
      if (samples[i] >> b & 1) {
        ++run;
      } else if (run > 0) {
        // A run of five or more samples is a 1, a shorter one a 0. Only a 0 sample ends a run, so
        // one still open at the end is dropped.
        v = v << 1 | (run >= 5 ? 1u : 0u);
        ++n;
        run = 0;
      }
    }
  // Rotated left by one, then bit-reversed.
  const uint32_t r = v << 1 | v >> 31;
  uint32_t code = 0;
  for (int i = 0; i < 32; ++i) code |= (r >> i & 1u) << (31 - i);
  return code;
}

}  // namespace remokey
