// The snapshot's colour conversion: ITU-R BT.601 studio range to 24-bit BGR in fixed point
// over 8192, rows written bottom row first, for the YUV layouts display surfaces come in.
#include <algorithm>
#include <cstring>

#include "graph/still_cap.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTRA_STILL_AVX2 1
#endif

namespace graph {
namespace {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kYuy2 = Fourcc('Y', 'U', 'Y', '2'), kYv12 = Fourcc('Y', 'V', '1', '2'), kIyuv = Fourcc('I', 'Y', 'U', 'V'),
                   kI420 = Fourcc('I', '4', '2', '0'), kNv12 = Fourcc('N', 'V', '1', '2'), kNv21 = Fourcc('N', 'V', '2', '1'),
                   kUyvy = Fourcc('U', 'Y', 'V', 'Y'), kImc1 = Fourcc('I', 'M', 'C', '1'), kImc2 = Fourcc('I', 'M', 'C', '2'),
                   kImc3 = Fourcc('I', 'M', 'C', '3'), kImc4 = Fourcc('I', 'M', 'C', '4');

inline uint8_t Clamp(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The chroma's part of each of B, G and R for one chroma pair.
struct Terms {
  int32_t b, g, r;
};
inline Terms TermsOf(int32_t cb, int32_t cr) {
  return {16591 * (cb - 128), -3218 * (cb - 128) - 6686 * (cr - 128), 13123 * (cr - 128)};
}
inline void Pixel(uint8_t* out, int32_t y, const Terms& t) {
  const int32_t l = (y - 16) * 9576;
  out[0] = Clamp((l + t.b) >> 13);
  out[1] = Clamp((l + t.g) >> 13);
  out[2] = Clamp((l + t.r) >> 13);
}

#if defined(VANTRA_STILL_AVX2)
// Sixteen pixels at a time where the processor has AVX2, exactly as Pixel computes them: the
// same products in 32 bits, the same shift, the clamp by the saturating packs.
#define VANTRA_AVX2 __attribute__((target("avx2")))

// The chroma terms of eight pixel pairs, each pair's spread over its two pixels: pixels 0-7
// (lo) and 8-15 (hi).
struct Terms16 {
  __m256i bLo, bHi, gLo, gHi, rLo, rHi;
};
VANTRA_AVX2 inline Terms16 TermsOf16(__m128i cb8, __m128i cr8) {
  const __m256i bias = _mm256_set1_epi32(128);
  const __m256i cb = _mm256_sub_epi32(_mm256_cvtepu8_epi32(cb8), bias), cr = _mm256_sub_epi32(_mm256_cvtepu8_epi32(cr8), bias);
  const __m256i b = _mm256_mullo_epi32(cb, _mm256_set1_epi32(16591));
  const __m256i g = _mm256_add_epi32(_mm256_mullo_epi32(cb, _mm256_set1_epi32(-3218)),
                                     _mm256_mullo_epi32(cr, _mm256_set1_epi32(-6686)));
  const __m256i r = _mm256_mullo_epi32(cr, _mm256_set1_epi32(13123));
  const __m256i lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  return {_mm256_permutevar8x32_epi32(b, lo), _mm256_permutevar8x32_epi32(b, hi), _mm256_permutevar8x32_epi32(g, lo),
          _mm256_permutevar8x32_epi32(g, hi), _mm256_permutevar8x32_epi32(r, lo), _mm256_permutevar8x32_epi32(r, hi)};
}
// One channel of sixteen pixels as 16-bit values in pixel order.
VANTRA_AVX2 inline __m256i Channel16(__m256i lLo, __m256i lHi, __m256i tLo, __m256i tHi) {
  const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lLo, tLo), 13),
                                       _mm256_srai_epi32(_mm256_add_epi32(lHi, tHi), 13));
  return _mm256_permute4x64_epi64(v, 0xD8);
}
// Where each byte of the 48 output bytes comes from: for output block k and channel c, the
// pixel whose channel c lands there, or none (0x80).
struct BgrMasks {
  alignas(16) uint8_t m[3][3][16];
  constexpr BgrMasks() : m{} {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) {
          const int at = 16 * k + i;
          m[k][c][i] = at % 3 == c ? uint8_t(at / 3) : uint8_t(0x80);
        }
  }
};
constexpr BgrMasks kBgrMasks;
// Sixteen pixels of one luma row (16 bytes) with their chroma terms into 48 bytes of BGR.
VANTRA_AVX2 inline void Bgr16(uint8_t* out, __m128i y16, const Terms16& t) {
  const __m256i k = _mm256_set1_epi32(9576), o = _mm256_set1_epi32(16);
  const __m256i lLo = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(y16), o), k);
  const __m256i lHi = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(y16, 8)), o), k);
  const __m256i b = Channel16(lLo, lHi, t.bLo, t.bHi), g = Channel16(lLo, lHi, t.gLo, t.gHi),
                r = Channel16(lLo, lHi, t.rLo, t.rHi);
  // Bytes: b (low half) and g (high half) from one pack, r from another.
  const __m256i bg = _mm256_permute4x64_epi64(_mm256_packus_epi16(b, g), 0xD8);
  const __m128i vb = _mm256_castsi256_si128(bg), vg = _mm256_extracti128_si256(bg, 1);
  const __m128i vr = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0xD8));
  for (int j = 0; j < 3; ++j) {
    const auto mask = [&](int c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kBgrMasks.m[j][c])); };
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vb, mask(0)), _mm_shuffle_epi8(vg, mask(1))),
                                   _mm_shuffle_epi8(vr, mask(2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), v);
  }
}
// A YUY2 row; returns the pixels done (a multiple of sixteen).
VANTRA_AVX2 int32_t PackedRowAvx2(uint8_t* out, const uint8_t* s, int32_t w) {
  const __m128i mY = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i mCbA = _mm_setr_epi8(1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i mCbB = _mm_setr_epi8(-1, -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i mCrA = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i mCrB = _mm_setr_epi8(-1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  int32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * size_t(x)));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * size_t(x) + 16));
    const __m128i y16 = _mm_unpacklo_epi64(_mm_shuffle_epi8(a, mY), _mm_shuffle_epi8(b, mY));
    const __m128i cb = _mm_or_si128(_mm_shuffle_epi8(a, mCbA), _mm_shuffle_epi8(b, mCbB));
    const __m128i cr = _mm_or_si128(_mm_shuffle_epi8(a, mCrA), _mm_shuffle_epi8(b, mCrB));
    Bgr16(out + 3 * size_t(x), y16, TermsOf16(cb, cr));
  }
  return x;
}
// One or two luma rows sharing a chroma row (Step 1: planes; 2: interleaved Cb, Cr); returns
// the pixels done (a multiple of sixteen).
template <size_t Step>
VANTRA_AVX2 int32_t PlanarRowsAvx2(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                                   const uint8_t* cr, int32_t w) {
  int32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    __m128i vcb, vcr;
    if constexpr (Step == 2) {
      // Sixteen bytes of pairs from the Cb one (Cr follows each Cb).
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + size_t(x)));
      vcb = _mm_shuffle_epi8(c, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1));
      vcr = _mm_shuffle_epi8(c, _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1));
    } else {
      vcb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + size_t(x) / 2));
      vcr = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + size_t(x) / 2));
    }
    const Terms16 t = TermsOf16(vcb, vcr);
    Bgr16(out0 + 3 * size_t(x), _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + size_t(x))), t);
    if (y1) Bgr16(out1 + 3 * size_t(x), _mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + size_t(x))), t);
  }
  return x;
}
#undef VANTRA_AVX2
bool HaveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Output rows from one or two luma rows sharing the chroma of their pixel pairs: the chroma of
// pair k at cb[k * Step], cr[k * Step].
template <size_t Step, bool Two>
void PlanarRows(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
                int32_t w) {
  int32_t x = 0;
#if defined(VANTRA_STILL_AVX2)
  if (HaveAvx2()) {
    x = PlanarRowsAvx2<Step>(out0, out1, y0, Two ? y1 : nullptr, cb, cr, w);
    cb += Step * size_t(x / 2);
    cr += Step * size_t(x / 2);
  }
#endif
  for (; x + 1 < w; x += 2, cb += Step, cr += Step) {
    const Terms t = TermsOf(*cb, *cr);
    Pixel(out0 + 3 * x, y0[x], t);
    Pixel(out0 + 3 * x + 3, y0[x + 1], t);
    if constexpr (Two) {
      Pixel(out1 + 3 * x, y1[x], t);
      Pixel(out1 + 3 * x + 3, y1[x + 1], t);
    }
  }
  if (x < w) {
    const Terms t = TermsOf(*cb, *cr);
    Pixel(out0 + 3 * x, y0[x], t);
    if constexpr (Two) Pixel(out1 + 3 * x, y1[x], t);
  }
}

// Where the chroma planes lie for the 4:2:0 layouts: offsets from the start and the pitch.
struct Chroma {
  size_t cb, cr, pitch, step;
};

bool ChromaOf(uint32_t fourcc, size_t p, size_t h, Chroma* c) {
  const size_t ch = (h + 1) / 2, luma = p * h;
  switch (fourcc) {
    case kYv12: *c = {luma + (p / 2) * ch, luma, p / 2, 1}; return true;
    case kIyuv: case kI420: *c = {luma, luma + (p / 2) * ch, p / 2, 1}; return true;
    case kNv12: *c = {luma, luma + 1, p, 2}; return true;
    case kImc1: *c = {luma + p * ch, luma, p, 1}; return true;
    case kImc3: *c = {luma, luma + p * ch, p, 1}; return true;
    case kImc2: *c = {luma + p / 2, luma, p, 1}; return true;
    case kImc4: *c = {luma, luma + p / 2, p, 1}; return true;
    default: return false;
  }
}

}  // namespace

size_t StillPictureBytes(uint32_t fourcc, int32_t width, int32_t height, int64_t pitch) {
  if (width <= 0 || height <= 0 || width > kStillMaxSide || height > kStillMaxSide || pitch <= 0 || pitch > 4 * kStillMaxSide)
    return 0;
  const size_t w = size_t(width), h = size_t(height), p = size_t(pitch), ch = (h + 1) / 2, cw = (w + 1) / 2;
  switch (fourcc) {
    case kYuy2: return p >= cw * 4 ? p * h : 0;
    case kYv12: case kIyuv: case kI420: return p / 2 >= cw ? p * h + 2 * (p / 2) * ch : 0;
    case kNv12: return p >= cw * 2 ? p * h + p * ch : 0;
    case kImc1: case kImc3: return p >= w ? p * h + 2 * p * ch : 0;
    case kImc2: case kImc4: return p / 2 >= cw && p >= w ? p * h + p * ch : 0;
    default: return 0;
  }
}

ConvertResult YuvToBgr24(const StillPicture& in, std::vector<uint8_t>& out) {
  if (in.fourcc == kNv21) return ConvertResult::Nv21;
  if (in.fourcc == kUyvy) return ConvertResult::Uyvy;
  Chroma c{};
  if (in.fourcc != kYuy2 && !ChromaOf(in.fourcc, 0, 0, &c)) return ConvertResult::Unsupported;
  const size_t need = StillPictureBytes(in.fourcc, in.width, in.height, in.pitch);
  if (need == 0 || !in.data || in.size < need) return ConvertResult::BadPicture;
  const int32_t w = in.width, h = in.height;
  const size_t p = size_t(in.pitch), row = size_t(w) * 3;
  out.resize(row * size_t(h));
  if (in.fourcc == kYuy2) {
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = in.data + size_t(y) * p;
      uint8_t* d = out.data() + size_t(h - 1 - y) * row;
      int32_t x = 0;
#if defined(VANTRA_STILL_AVX2)
      if (HaveAvx2()) {
        x = PackedRowAvx2(d, s, w);
        s += 2 * size_t(x);
        d += 3 * size_t(x);
      }
#endif
      for (; x + 1 < w; x += 2, s += 4, d += 6) {
        const Terms t = TermsOf(s[1], s[3]);
        Pixel(d, s[0], t);
        Pixel(d + 3, s[2], t);
      }
      if (x < w) Pixel(d, s[0], TermsOf(s[1], s[3]));
    }
    return ConvertResult::Ok;
  }
  ChromaOf(in.fourcc, p, size_t(h), &c);
  // Two rows at a time, as they share their chroma row.
  for (int32_t y = 0; y < h; y += 2) {
    const size_t crow = size_t(y / 2) * c.pitch;
    uint8_t* d0 = out.data() + size_t(h - 1 - y) * row;
    const uint8_t *l0 = in.data + size_t(y) * p, *cb = in.data + c.cb + crow, *cr = in.data + c.cr + crow;
    const bool two = y + 1 < h;
    uint8_t* d1 = two ? d0 - row : nullptr;
    const uint8_t* l1 = two ? l0 + p : nullptr;
    if (c.step == 2) {
      if (two) PlanarRows<2, true>(d0, d1, l0, l1, cb, cr, w);
      else PlanarRows<2, false>(d0, d1, l0, l1, cb, cr, w);
    } else {
      if (two) PlanarRows<1, true>(d0, d1, l0, l1, cb, cr, w);
      else PlanarRows<1, false>(d0, d1, l0, l1, cb, cr, w);
    }
  }
  return ConvertResult::Ok;
}

}  // namespace graph
