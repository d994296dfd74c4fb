// Block routines of the MPEG-2 decoders that feed a video accelerator: coefficient lists,
// scatter into 8x8 blocks, the reference inverse DCT, and the packings of coefficients and
// spatial samples into the accelerator's residual buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantra::dxvakit {

// One decoded coefficient in the order the parser found it.
struct BlockCoef {
  int32_t run;    // zero coefficients skipped in scan order before this one
  int32_t index;  // raster position 0..63 after the inverse scan (row * 8 + column)
  int32_t value;  // inverse-quantised value (int16 range)
};
static_assert(sizeof(BlockCoef) == 12);

// 64 samples or coefficients in raster order.
struct alignas(16) Block {
  int16_t v[64];
};

// Inline, as both run for every coded block.
// The clear is eight vector stores: the compiler would otherwise make a string store of it,
// whose start-up costs more than the stores themselves on every coded block.
inline void ClearBlock(Block& b) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto* p = reinterpret_cast<__m128i*>(b.v);
  p[0] = zero, p[1] = zero, p[2] = zero, p[3] = zero, p[4] = zero, p[5] = zero, p[6] = zero, p[7] = zero;
#else
  b = Block{};
#endif
}
// block[index] = value, saturated to [-2048, 2047], for each entry (entries whose index is
// outside 0..63 are skipped); returns 2n.
inline int ScatterBlockCoef(const BlockCoef* list, int n, Block& b) {
  for (int i = 0; i < n; ++i)
    if (static_cast<unsigned>(list[i].index) < 64)
      b.v[list[i].index] = static_cast<int16_t>(std::clamp(list[i].value, -2048, 2047));
  return 2 * n;
}

// The accelerator's inverse DCT (the MPEG-2 reference decoder's integer Chen-Wang transform),
// in place; outputs clipped to [-256, 255]. Equal bit for bit to dxva::IdctReference, in vector
// registers where the processor has them.
void IdctReference(Block& b);
// block[index] = value as ScatterBlockCoef does, into a block held column by column (raster
// index r * 8 + c at c * 8 + r); returns 2n.
inline int ScatterBlockCoefColumns(const BlockCoef* list, int n, Block& b) {
  for (int i = 0; i < n; ++i) {
    const auto index = static_cast<unsigned>(list[i].index);
    if (index < 64) b.v[(index & 7) * 8 + (index >> 3)] = static_cast<int16_t>(std::clamp(list[i].value, -2048, 2047));
  }
  return 2 * n;
}
// IdctReference of a block held column by column (as ScatterBlockCoefColumns leaves it); the
// result in raster order, the same bit for bit. The transform's first pass works on columns of
// rows, so this form saves it a transpose.
void IdctReferenceOfColumns(Block& b);
// The same with the result written to the 64 samples at `out` (which may be the block itself),
// so that a caller whose samples go into a buffer has them put there directly.
void IdctReferenceOfColumns(const Block& b, int16_t* out);
// What IdctReference gives for a block whose only coefficient is the DC `dc` (saturated to
// [-2048, 2047] as a scattered coefficient is): 64 samples of clip((dc + 4) >> 3).
void IdctFlat(int dc, Block& b);
// That one sample.
inline int16_t FlatSample(int dc) { return static_cast<int16_t>(std::clamp((std::clamp(dc, -2048, 2047) + 4) >> 3, -256, 255)); }
// What IdctReference gives, plus `bias`, for a block whose only coefficients are the DC `dc`
// and coefficient 63 of value `last` (both saturated to [-2048, 2047] as scattered ones are),
// written to the 64 samples at `out`; false, with nothing written, unless `last` is 1 or -1.
// Mismatch control gives every block that codes its DC alone with an even value such a last
// coefficient, so this is the commonest block of all.
bool IdctDcAndLast(int dc, int last, int16_t* out, int bias = 0);

// out[i] = block[i] clamped to [-128, 127].
void SaturateResid8(const Block& b, int8_t* out);
// out[i] = block[i] + 128 clamped to [0, 255]: unsigned 8-bit intra samples.
void UnsignedIntra8(const Block& b, uint8_t* out);

// Off-host coefficient records. Four-grouped: records of 4 index bytes (the runs) and 4 int16
// values, coefficient k in record k / 4 slot 3 - k % 4, free slots of the last record filled
// with index 63 and the last value; 12 bytes a record. Single: {uint16 index * 2 + end-of-block,
// int16 value}, the index being the raster index or the run. Both return the bytes written;
// `room` must hold them (PackedSize).
size_t Packed4GroupSize(int n);
size_t Pack4GrpCoef(const BlockCoef* list, int n, uint8_t* dst);
size_t PackSingleCoef(const BlockCoef* list, int n, uint8_t* dst, bool use_raster_index);

}  // namespace vantra::dxvakit
