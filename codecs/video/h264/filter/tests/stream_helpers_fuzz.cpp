// Random samples and sequence headers through the AVC1 conversions and the parameter-set gate.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int lengthSize = data[0] % 3 == 0 ? 1 : data[0] % 3 == 1 ? 2 : 4;
  std::vector<uint8_t> out;
  tarn264::LengthPrefixedToStartCodes(data + 1, size - 1, lengthSize, out, 1 << 20);
  auto sets = tarn264::ParameterSetsToStartCodes(data + 1, size - 1);
  tarn264::HasSequenceParameterSet(out.data(), out.size());
  tarn264::HasSequenceParameterSet(sets.data(), sets.size());
  return 0;
}
