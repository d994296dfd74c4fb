// The fixed-point 8x8 inverse DCT of Intel's application note AP-922: a row pass with 16-bit
// coefficient tables and 32-bit multiply-adds (rounding 2048, shift 12, saturated to 16 bits)
// and a column pass in saturating 16-bit arithmetic with the tan(pi/16), tan(2pi/16),
// tan(3pi/16) - 1 and cos(pi/4) - 1 constants (final shift 5).
//
// Every routine works in place on 64 int16 coefficients in row order, 16-byte aligned. The
// reduced forms assume every row past the second (Rows2) or the fourth (Rows4) is zero and
// then give the full form's results; the DC form sets every output to (DC + 4) >> 3.
// Quarter-size forms store only the even rows and even columns of the result, as four int32
// values at the place of block row 2k for output row k (the DC form fills all eight rows).
//
// The SSE2 forms (namespace sse2, x86 only) and the portable forms give identical results.
#pragma once

#include <cstdint>

namespace vantra::idct {

using BlockFn = void (*)(int16_t* block);

// One family of routines: full, two-row, four-row and DC-only transforms.
struct Forms {
  BlockFn full, rows2, rows4, dc;
};

namespace portable {
extern const Forms kFull, kQuarter;
}  // namespace portable

#if defined(__SSE2__)
namespace sse2 {
extern const Forms kFull, kQuarter;
}  // namespace sse2
#endif

// The SSE2 forms where the build has them, else the portable ones.
const Forms& BestFull();
const Forms& BestQuarter();

}  // namespace vantra::idct
