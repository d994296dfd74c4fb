/*
 * Narrows 16-bit block samples to 8-bit residual bytes and lays coefficient lists out as byte
 * records, keeping no state between calls. The vector paths load with aligned reads, which the
 * alignment of Block permits, while the output may start at any address. Nothing here checks the
 * destination's size: the caller reserves it first, using Packed4GroupSize for the grouped form
 * and 4 bytes a coefficient for the single form.
 */
#include "dxvakit/blocks.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dxva/idct.h"

namespace vantra::dxvakit {


void SaturateResid8(const Block& b, int8_t* out) {
#if defined(__SSE2__)
  // Sixteen samples at a time: the signed pack saturates to [-128, 127].
  for (int i = 0; i < 64; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(b.v + i)),
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(b.v + i + 8))));
#else
  for (int i = 0; i < 64; ++i) out[i] = static_cast<int8_t>(std::clamp<int>(b.v[i], -128, 127));
#endif
}

void UnsignedIntra8(const Block& b, uint8_t* out) {
#if defined(__SSE2__)
  // The bias added with 16-bit saturation, which keeps every clipped result, then the unsigned
  // pack clips to [0, 255].
  const __m128i bias = _mm_set1_epi16(128);
  // A wrapping add would turn 32700 + 128 negative and pack it to 0; saturation keeps it at 32767,
  // which packs to 255.
  auto row = [&](int i) { return _mm_adds_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(b.v + i)), bias); };
  for (int i = 0; i < 64; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(row(i), row(i + 8)));
#else
  for (int i = 0; i < 64; ++i) out[i] = static_cast<uint8_t>(std::clamp(b.v[i] + 128, 0, 255));
#endif
}

// Rounds up to whole records: 5 coefficients take 2 records, 24 bytes.
size_t Packed4GroupSize(int n) { return n <= 0 ? 0 : 12 * static_cast<size_t>((n + 3) / 4); }

size_t Pack4GrpCoef(const BlockCoef* list, int n, uint8_t* dst) {
  if (n <= 0) return 0;
  const size_t size = Packed4GroupSize(n);
  for (size_t rec = 0; rec < size / 12; ++rec) {
    uint8_t* r = dst + 12 * rec;
    for (int slot = 0; slot < 4; ++slot) {
      // Slots run backwards: for n = 5, record 1 holds coefficient 4 in slot 3, and slots 0 to 2
      // are filler.
      const int k = static_cast<int>(rec) * 4 + 3 - slot;
      const bool filler = k >= n;
      const BlockCoef& c = list[filler ? n - 1 : k];
      r[slot] = filler ? 63 : static_cast<uint8_t>(c.run);
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(c.value));
      r[4 + 2 * slot] = static_cast<uint8_t>(v);
      r[5 + 2 * slot] = static_cast<uint8_t>(v >> 8);
    }
  }
  return size;
}

size_t PackSingleCoef(const BlockCoef* list, int n, uint8_t* dst, bool use_raster_index) {
  for (int k = 0; k < n; ++k) {
    const int index = use_raster_index ? list[k].index : list[k].run;
    // Only the last entry has its low bit set, so index 5 is written as 11 there and as 10
    // elsewhere.
    const auto w = static_cast<uint16_t>(index * 2 + (k == n - 1 ? 1 : 0));
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(list[k].value));
    uint8_t* e = dst + 4 * k;
    e[0] = static_cast<uint8_t>(w);
    e[1] = static_cast<uint8_t>(w >> 8);
    e[2] = static_cast<uint8_t>(v);
    e[3] = static_cast<uint8_t>(v >> 8);
  }
  return n <= 0 ? 0 : 4 * static_cast<size_t>(n);
}

}  // namespace vantra::dxvakit
