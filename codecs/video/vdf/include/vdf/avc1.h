// The AVC1 rewriter of the H.264 decoder filter: length-prefixed units (the format block's
// parameter sets with 2-byte lengths, the samples' units with 4-byte ones) become a byte
// stream, each unit behind a four-byte start code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantra::vdf {

// Appends the units of `units` (each behind a big-endian length of `length_bytes`, 2 or 4) to
// `out` with start codes. False, with `out` possibly grown, when a length runs past `units`,
// `out` would pass `limit` bytes, or (unless `partial_length_ends`) bytes too few for a length
// are left over; with `partial_length_ends` such a rest ends the units.
bool AppendAnnexB(std::span<const uint8_t> units, size_t length_bytes, size_t limit, bool partial_length_ends,
                  std::vector<uint8_t>& out);

}  // namespace vantra::vdf
