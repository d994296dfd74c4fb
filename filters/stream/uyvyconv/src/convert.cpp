/*
 * Swaps the two bytes of each 16-bit word, row by row. ConvertUyvyToYuy2 steps through the rows by
 * their strides and leaves output bytes past width x 2 untouched; SwapRow takes a row in blocks of
 * 32 bytes with SSE2, then 8, then 2, each loop going on where the last one stopped.
 */
#include <cstring>

#include "uyvyconv/uyvyconv.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace uyvyconv {
namespace {

// Swaps the two bytes of every 16-bit word of one row (`n` bytes).
void SwapRow(const uint8_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 32) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
    b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    // The masks keep a byte from spilling into the next word: 0x1122 gives 0x2200 | 0x0011 =
    // 0x2211.
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    std::memcpy(out + i, &v, 8);
  }
  for (; i + 2 <= n; i += 2) {
    const uint8_t c = in[i];
    out[i] = in[i + 1];
    out[i + 1] = c;
  }
}

}  // namespace

void ConvertUyvyToYuy2(const uint8_t* in, size_t inStride, uint8_t* out, size_t outStride, size_t width,
                       size_t height) {
  const size_t rowBytes = width * 2;
  for (size_t y = 0; y < height; ++y) SwapRow(in + y * inStride, out + y * outStride, rowBytes);
}

}  // namespace uyvyconv
