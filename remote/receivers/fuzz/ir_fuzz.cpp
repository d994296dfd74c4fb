// Sampled infrared of any length and content.
#include <cstddef>
#include <cstdint>

#include "ir_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)remokey::DecodeIrSamples({data, size});
  return 0;
}
