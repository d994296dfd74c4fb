// The serial pair decoder on any byte stream with any arrival times: each input byte pair is a
// time step and a byte; a key is only ever a byte followed by its complement.
#include <cstddef>
#include <cstdint>

#include "pair_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  remokey::PairDecoder d;
  uint32_t now = 0xFFFFFF00u;  // across the counter's wrap
  int prev = -1;
  for (size_t i = 0; i + 1 < size; i += 2) {
    now += data[i];
    const auto key = d.Feed(data[i + 1], now);
    if (key && uint8_t(~*key) != data[i + 1]) __builtin_trap();
    if (key && prev < 0) __builtin_trap();
    prev = data[i + 1];
  }
  return 0;
}
