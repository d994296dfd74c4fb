/*
 * Turns units that each follow a big-endian length into a byte stream with start codes, checking
 * each length before its bytes are copied.
 */
#include "vdf/avc1.h"

namespace vantra::vdf {

bool AppendAnnexB(std::span<const uint8_t> units, size_t length_bytes, size_t limit, bool partial_length_ends,
                  std::vector<uint8_t>& out) {
  if (length_bytes == 0 || length_bytes > 4) return false;
  size_t at = 0;
  while (at < units.size()) {
    if (units.size() - at < length_bytes) return partial_length_ends;
    size_t len = 0;
    for (size_t i = 0; i < length_bytes; ++i) len = len << 8 | units[at + i];
    at += length_bytes;
    // Subtracting rather than adding keeps these checks from wrapping. With limit 520 and 510
    // bytes held, a 6-byte unit fits and a 7-byte one fails.
    if (len > units.size() - at || out.size() > limit || limit - out.size() < 4 + len) return false;
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), units.begin() + long(at), units.begin() + long(at + len));
    at += len;
  }
  return true;
}

}  // namespace vantra::vdf
