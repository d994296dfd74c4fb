// The inverse transform the accelerator applies to off-host coefficients, which host-side
// decoders also use so that both paths give the same pictures: the integer Chen-Wang inverse
// DCT of the MPEG-2 reference decoder. Also the two coefficient scans (raster index at each
// scan position).
#pragma once

#include <cstdint>

namespace vantra::dxva {

extern const uint8_t kZigzagScan[64];
extern const uint8_t kAlternateScan[64];

// In place on 64 coefficients in raster order; outputs clipped to [-256, 255].
void IdctReference(int16_t* v);

}  // namespace vantra::dxva
