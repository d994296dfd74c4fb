#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dvhs/dvhs.h"

// Arbitrary bytes, cut into samples by the first byte, through both directions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] + 1u;
  dvhs::Wrapper w;
  std::vector<uint8_t> out;
  for (size_t pos = 1; pos < size; pos += step) w.Convert(data + pos, std::min(step, size - pos), out);
  std::vector<uint8_t> copy(data, data + size);
  dvhs::Unwrap(copy.data(), copy.size());
  return 0;
}
