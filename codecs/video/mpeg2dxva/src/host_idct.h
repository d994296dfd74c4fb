// Host inverse transform for spatial residuals: a block-clearing routine, a full fixed-point
// 8x8 inverse DCT and reduced forms of it for blocks whose coefficients lie in the top-left
// 2x4 or 4x4 corner or in the DC alone, chosen per block by the scan position of the block's
// last coefficient. The tables are filled once per process.
#pragma once

#include <cstdint>

#include "mpeg2dxva/mpeg2dxva.h"

namespace vantra::mpeg2dxva {

using IdctFn = void (*)(int16_t* block);

void IdctDcOnly(int16_t* block);  // every output (DC + 4) >> 3
void IdctFull(int16_t* block);    // outputs clipped to [-256, 255]
void Idct2x4(int16_t* block);     // coefficients in rows 0-1, columns 0-3 only
void Idct4x4(int16_t* block);     // coefficients in rows 0-3, columns 0-3 only

// Which transform serves each scan position of the last coefficient, by scan (0 zig-zag,
// 1 alternate).
struct HostIdctTables {
  IdctFn table[2][64];
  void (*clear)(int16_t* block);
};

// The tables for the processor the codec-utility seam describes.
HostIdctTables MakeHostIdctTables();
// Selects the routines for this processor (once per process; later calls return the same).
const HostIdctTables& SelectHostIdct();

// Clears `block`, writes the coefficients at their raster positions and transforms it with the
// table's choice for the last coefficient's scan position.
void HostTransform(const BlockCoef* coefs, int count, int scan, int16_t* block);

}  // namespace vantra::mpeg2dxva
