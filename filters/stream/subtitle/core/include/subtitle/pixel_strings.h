// The 2-, 4- and 8-bit/pixel code strings of DVB subtitle objects (run-length coded pixels).
#pragma once

#include <cstdint>
#include <vector>

#include "vantra/bits.h"

namespace vantra::subtitle {

// Reads one code string of `depth` bits per pixel up to its end code and the stuffing after
// it, appending pixel codes to `out` (at most `max_pixels` in all; longer runs are cut).
// False when the data ends before the end code.
bool read_pixel_string(BitReader& r, int depth, std::vector<uint8_t>& out, size_t max_pixels);

}  // namespace vantra::subtitle
