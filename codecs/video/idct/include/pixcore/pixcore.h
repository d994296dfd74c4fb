// pixcore: an 8x8 inverse DCT for MPEG-style block decoding and a processor probe. A decoder
// calls InitIdctModule once with a table of its own and then picks, per block, the routine at
// bank * 64 + n, n being the scan position of the block's last non-zero coefficient.
//
// Banks: 0 full-size output, zig-zag scan; 1 full-size, alternate scan; 2 not filled; 3
// quarter-size output (even rows and columns, int32 values at the places of rows 0, 2, 4, 6),
// zig-zag; 4 quarter-size, alternate. Blocks are 64 int16 in row order, 16-byte aligned,
// transformed in place.
#pragma once

#include <cstdint>

using PixcoreIdctFn = void (*)(int16_t* block);

constexpr int kPixcoreBanks = 5;
constexpr int kPixcoreTableSize = kPixcoreBanks * 64;

constexpr int32_t kPixcoreVendorIntel = 1, kPixcoreVendorAmd = 2, kPixcoreVendorOther = 4;
constexpr int32_t kPixcoreMmx = 0x10, kPixcoreSse = 0x20, kPixcoreSse2 = 0x40;

extern "C" {
// Writes the feature bits (MMX, SSE, SSE2) and the vendor code; returns the vendor code.
int32_t GetProcessorSupport(int32_t* vendor, int32_t* features);
// Probes the processor and, when it has SSE2 (or the build has no SSE2 form and uses the
// portable one), fills banks 0, 1, 3 and 4 of the 320-entry table; otherwise leaves it as it
// was. Always 0: a caller that needs the table checks SSE2 with GetProcessorSupport.
int32_t InitIdctModule(PixcoreIdctFn* table);
}
