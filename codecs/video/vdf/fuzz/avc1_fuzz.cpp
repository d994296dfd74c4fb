// Random length-prefixed units through the AVC1 rewriter, with 2- and 4-byte lengths and
// random limits: the output never passes its limit, and what it accepts is exactly its units
// behind start codes.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vdf/avc1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t length_bytes = data[0] & 1 ? 4 : 2;
  const bool partial_ends = data[0] & 2;
  const size_t limit = size_t(data[1]) << 4 | data[2];
  const std::span<const uint8_t> units(data + 3, size - 3);
  std::vector<uint8_t> out;
  const size_t before = data[0] >> 4;  // bytes already in the buffer (a parameter-set header)
  out.assign(before, 0xAA);
  const bool ok = vantra::vdf::AppendAnnexB(units, length_bytes, limit, partial_ends, out);
  if (out.size() > std::max(limit, before)) abort();
  if (!ok) return 0;
  // Accepted: the output is the buffered bytes, then each unit behind 00 00 00 01.
  size_t at = 0, o = before;
  while (at + length_bytes <= units.size()) {
    size_t len = 0;
    for (size_t i = 0; i < length_bytes; ++i) len = len << 8 | units[at + i];
    at += length_bytes;
    if (o + 4 + len > out.size() || out[o] || out[o + 1] || out[o + 2] || out[o + 3] != 1 ||
        (len && std::memcmp(out.data() + o + 4, units.data() + at, len) != 0))
      abort();
    o += 4 + len;
    at += len;
  }
  if (o != out.size()) abort();
  return 0;
}
