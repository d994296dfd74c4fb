#include "picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTRA_PICTURE_AVX2 1
#endif

#include "dshow/guids.h"

namespace dshow::picture {
namespace {

inline uint8_t Clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// BT.601 limited range, 8-bit fixed point (the coefficients scaled by 256).
inline uint32_t Pixel(int y, int u, int v) {
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128, e = v - 128;
  return 0xFF000000u | uint32_t(Clip((c + 409 * e) >> 8)) << 16 | uint32_t(Clip((c - 100 * d - 208 * e) >> 8)) << 8 |
         uint32_t(Clip((c + 516 * d) >> 8));
}

// Tables of the colour controls: luma through brightness and contrast, chroma pairs through
// saturation and hue.
struct Adjuster {
  explicit Adjuster(const ColorAdjust& a) : on(!a.Neutral()) {
    if (!on) return;
    const double gain = a.contrast / 10000.0, offset = (a.brightness - 750) * 255.0 / 10000.0;
    for (int i = 0; i < 256; ++i) luma[size_t(i)] = Clip(int(std::lround(16 + (i - 16) * gain + offset)));
    const double s = a.saturation / 10000.0, h = a.hue * 3.14159265358979 / 180.0;
    cu = std::cos(h) * s;
    su = std::sin(h) * s;
  }
  void Chroma(int& u, int& v) const {
    if (!on) return;
    const double du = u - 128, dv = v - 128;
    u = Clip(int(std::lround(128 + du * cu - dv * su)));
    v = Clip(int(std::lround(128 + dv * cu + du * su)));
  }
  int Luma(int y) const { return on ? luma[size_t(y)] : y; }
  bool on;
  std::array<uint8_t, 256> luma{};
  double cu = 1, su = 0;
};

#if defined(VANTRA_PICTURE_AVX2)
// Sixteen pixels at a time where the processor has AVX2: each 128-bit half takes the steps of
// the eight-pixel loop below on its eight pixels (every step stays within its half), and the
// halves' four-pixel results are put back in pixel order.
#define VANTRA_AVX2 __attribute__((target("avx2")))
VANTRA_AVX2 inline __m256i Halves(short a, short b) {
  return _mm256_set_epi16(a, b, a, b, a, b, a, b, a, b, a, b, a, b, a, b);
}
// Four pixels' {Y, C} pairs (in each half) straight from the row's bytes, each widened to 16
// bits by one byte shuffle: `y` the first luma byte of a pixel pair, `c` its chroma byte, for
// the pairs at byte 0 and 4 of each group of eight (`at` 0 or 8: the half's first or second
// four pixels).
VANTRA_AVX2 inline __m256i PairMask(int y, int c, int at) {
  const auto b = [](int v) { return char(v); };
  constexpr char z = char(0x80);
  const int o = at;
  return _mm256_setr_epi8(b(o + y), z, b(o + c), z, b(o + y + 2), z, b(o + c), z, b(o + 4 + y), z, b(o + 4 + c), z,
                          b(o + 6 + y), z, b(o + 4 + c), z, b(o + y), z, b(o + c), z, b(o + y + 2), z, b(o + c), z,
                          b(o + 4 + y), z, b(o + 4 + c), z, b(o + 6 + y), z, b(o + 4 + c), z);
}
// One channel of eight pixels from its two sums of products of the bytes as they stand: the
// biases of luma (16) and chroma (128) are in `offset`, with the rounding, so the result is
// the same as products of the biased values.
VANTRA_AVX2 inline __m256i Channel(__m256i a, __m256i b, __m256i offset) {
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(a, offset), 8),
                            _mm256_srai_epi32(_mm256_add_epi32(b, offset), 8));
}
// Returns the pixels done from `x` on (a multiple of sixteen).
VANTRA_AVX2 int PackedRowToBgraAvx2(const uint8_t* row, int w, bool uyvy, uint32_t* dst, int x) {
  const __m256i alpha = _mm256_set1_epi8(char(0xFF));
  const __m256i kR = Halves(409, 298), kB = Halves(516, 298), kG1 = Halves(-100, 298), kG2 = Halves(-208, 0);
  const __m256i oR = _mm256_set1_epi32(128 - 298 * 16 - 409 * 128), oB = _mm256_set1_epi32(128 - 298 * 16 - 516 * 128),
                oG = _mm256_set1_epi32(128 - 298 * 16 + 100 * 128 + 208 * 128);
  // Byte places in a pixel pair: YUY2 Y0 U Y1 V, UYVY U Y0 V Y1.
  const int y = uyvy ? 1 : 0, u = uyvy ? 0 : 1, v = uyvy ? 2 : 3;
  const __m256i mYv0 = PairMask(y, v, 0), mYu0 = PairMask(y, u, 0), mYv1 = PairMask(y, v, 8), mYu1 = PairMask(y, u, 8);
  for (; x + 16 <= w; x += 16) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * size_t(x)));
    const __m256i yv0 = _mm256_shuffle_epi8(in, mYv0), yu0 = _mm256_shuffle_epi8(in, mYu0);
    const __m256i yv1 = _mm256_shuffle_epi8(in, mYv1), yu1 = _mm256_shuffle_epi8(in, mYu1);
    const __m256i r = Channel(_mm256_madd_epi16(yv0, kR), _mm256_madd_epi16(yv1, kR), oR);
    const __m256i b = Channel(_mm256_madd_epi16(yu0, kB), _mm256_madd_epi16(yu1, kB), oB);
    const __m256i g = Channel(_mm256_add_epi32(_mm256_madd_epi16(yu0, kG1), _mm256_madd_epi16(yv0, kG2)),
                              _mm256_add_epi32(_mm256_madd_epi16(yu1, kG1), _mm256_madd_epi16(yv1, kG2)), oG);
    const __m256i bg = _mm256_unpacklo_epi8(_mm256_packus_epi16(b, b), _mm256_packus_epi16(g, g));
    const __m256i ra = _mm256_unpacklo_epi8(_mm256_packus_epi16(r, r), alpha);
    // Per half: pixels 0-3 (lo) and 4-7 (hi) of that half's eight.
    const __m256i lo = _mm256_unpacklo_epi16(bg, ra), hi = _mm256_unpackhi_epi16(bg, ra);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return x;
}

// Thirty-two pixels at a time where the processor has AVX-512 (byte and word forms): the same
// steps on four 128-bit quarters of eight pixels each, put back in pixel order by one
// two-source permute per 16 output pixels.
// (GCC 12's AVX-512 intrinsics pass an undefined vector as the masked-off source, which its
// uninitialised-value warnings take for a read.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define VANTRA_AVX512 __attribute__((target("avx512f,avx512bw,avx2")))
VANTRA_AVX512 inline __m512i Quarters(short a, short b) {
  return _mm512_set1_epi32(int(uint32_t(uint16_t(a)) << 16 | uint16_t(b)));
}
// The shuffle masks of the AVX2 loop in both 256-bit halves.
VANTRA_AVX512 inline __m512i Twice(__m256i m) { return _mm512_broadcast_i64x4(m); }
VANTRA_AVX512 inline __m512i Channel(__m512i a, __m512i b, __m512i offset) {
  return _mm512_packs_epi32(_mm512_srai_epi32(_mm512_add_epi32(a, offset), 8),
                            _mm512_srai_epi32(_mm512_add_epi32(b, offset), 8));
}
// Returns the pixels done (a multiple of thirty-two).
VANTRA_AVX512 int PackedRowToBgraAvx512(const uint8_t* row, int w, bool uyvy, uint32_t* dst) {
  const __m512i alpha = _mm512_set1_epi8(char(0xFF));
  const __m512i kR = Quarters(409, 298), kB = Quarters(516, 298), kG1 = Quarters(-100, 298), kG2 = Quarters(-208, 0);
  const __m512i oR = _mm512_set1_epi32(128 - 298 * 16 - 409 * 128), oB = _mm512_set1_epi32(128 - 298 * 16 - 516 * 128),
                oG = _mm512_set1_epi32(128 - 298 * 16 + 100 * 128 + 208 * 128);
  const int y = uyvy ? 1 : 0, u = uyvy ? 0 : 1, v = uyvy ? 2 : 3;
  const __m512i mYv0 = Twice(PairMask(y, v, 0)), mYu0 = Twice(PairMask(y, u, 0)), mYv1 = Twice(PairMask(y, v, 8)),
                mYu1 = Twice(PairMask(y, u, 8));
  // Quarter j of `lo` holds pixels 8j..8j+3, of `hi` 8j+4..8j+7 (in 64-bit halves: 8-15 are hi's).
  const __m512i first = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), second = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    const __m512i in = _mm512_loadu_si512(row + 2 * size_t(x));
    const __m512i yv0 = _mm512_shuffle_epi8(in, mYv0), yu0 = _mm512_shuffle_epi8(in, mYu0);
    const __m512i yv1 = _mm512_shuffle_epi8(in, mYv1), yu1 = _mm512_shuffle_epi8(in, mYu1);
    const __m512i r = Channel(_mm512_madd_epi16(yv0, kR), _mm512_madd_epi16(yv1, kR), oR);
    const __m512i b = Channel(_mm512_madd_epi16(yu0, kB), _mm512_madd_epi16(yu1, kB), oB);
    const __m512i g = Channel(_mm512_add_epi32(_mm512_madd_epi16(yu0, kG1), _mm512_madd_epi16(yv0, kG2)),
                              _mm512_add_epi32(_mm512_madd_epi16(yu1, kG1), _mm512_madd_epi16(yv1, kG2)), oG);
    const __m512i bg = _mm512_unpacklo_epi8(_mm512_packus_epi16(b, b), _mm512_packus_epi16(g, g));
    const __m512i ra = _mm512_unpacklo_epi8(_mm512_packus_epi16(r, r), alpha);
    const __m512i lo = _mm512_unpacklo_epi16(bg, ra), hi = _mm512_unpackhi_epi16(bg, ra);
    _mm512_storeu_si512(dst + x, _mm512_permutex2var_epi64(lo, first, hi));
    _mm512_storeu_si512(dst + x + 16, _mm512_permutex2var_epi64(lo, second, hi));
  }
  return x;
}
#undef VANTRA_AVX512
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef VANTRA_AVX2
#endif

// Eight pixels of a YUY2 (or UYVY) row at a time, exactly as the pair loop below computes
// them: the products summed in 32 bits, shifted, and clipped by the saturating packs.
// Returns the pixels done (a multiple of eight).
int PackedRowToBgra(const uint8_t* row, int w, bool uyvy, uint32_t* dst) {
  int x = 0;
#if defined(VANTRA_PICTURE_AVX2)
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx512) x = PackedRowToBgraAvx512(row, w, uyvy, dst);
  if (avx2) x = PackedRowToBgraAvx2(row, w, uyvy, dst, x);
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set_epi16(128, 16, 128, 16, 128, 16, 128, 16);  // chroma, luma
  const __m128i kR = _mm_set_epi16(409, 298, 409, 298, 409, 298, 409, 298);
  const __m128i kB = _mm_set_epi16(516, 298, 516, 298, 516, 298, 516, 298);
  const __m128i kG1 = _mm_set_epi16(-100, 298, -100, 298, -100, 298, -100, 298);
  const __m128i kG2 = _mm_set_epi16(-208, 0, -208, 0, -208, 0, -208, 0);
  const __m128i round = _mm_set1_epi32(128), alpha = _mm_set1_epi8(char(0xFF));
  // Four pixels' {Y, Cr} and {Y, Cb} pairs from two pixel pairs widened to 16 bits.
  const auto pairs = [&](__m128i q, __m128i* yv, __m128i* yu) {
    if (uyvy) {  // U0 Y0 V0 Y1 | U1 Y2 V1 Y3
      *yv = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, _MM_SHUFFLE(2, 3, 2, 1)), _MM_SHUFFLE(2, 3, 2, 1));
      *yu = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, _MM_SHUFFLE(0, 3, 0, 1)), _MM_SHUFFLE(0, 3, 0, 1));
    } else {  // Y0 U0 Y1 V0 | Y2 U1 Y3 V1
      *yv = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, _MM_SHUFFLE(3, 2, 3, 0)), _MM_SHUFFLE(3, 2, 3, 0));
      *yu = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, _MM_SHUFFLE(1, 2, 1, 0)), _MM_SHUFFLE(1, 2, 1, 0));
    }
    *yv = _mm_sub_epi16(*yv, bias);
    *yu = _mm_sub_epi16(*yu, bias);
  };
  const auto channel = [&](__m128i a, __m128i b) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(a, round), 8), _mm_srai_epi32(_mm_add_epi32(b, round), 8));
  };
  for (; x + 8 <= w; x += 8) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * size_t(x)));
    __m128i yv0, yu0, yv1, yu1;
    pairs(_mm_unpacklo_epi8(in, zero), &yv0, &yu0);
    pairs(_mm_unpackhi_epi8(in, zero), &yv1, &yu1);
    const __m128i r = channel(_mm_madd_epi16(yv0, kR), _mm_madd_epi16(yv1, kR));
    const __m128i b = channel(_mm_madd_epi16(yu0, kB), _mm_madd_epi16(yu1, kB));
    const __m128i g = channel(_mm_add_epi32(_mm_madd_epi16(yu0, kG1), _mm_madd_epi16(yv0, kG2)),
                              _mm_add_epi32(_mm_madd_epi16(yu1, kG1), _mm_madd_epi16(yv1, kG2)));
    const __m128i bg = _mm_unpacklo_epi8(_mm_packus_epi16(b, b), _mm_packus_epi16(g, g));
    const __m128i ra = _mm_unpacklo_epi8(_mm_packus_epi16(r, r), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_unpackhi_epi16(bg, ra));
  }
#else
  (void)row, (void)w, (void)uyvy, (void)dst;
#endif
  return x;
}

}  // namespace

Layout LayoutOf(const GUID& s) {
  if (s == MEDIASUBTYPE_RGB32 || s == MEDIASUBTYPE_ARGB32) return Layout::RGB32;
  if (s == MEDIASUBTYPE_RGB24) return Layout::RGB24;
  if (s == MEDIASUBTYPE_RGB565) return Layout::RGB565;
  if (s == MEDIASUBTYPE_RGB555) return Layout::RGB555;
  if (s == MEDIASUBTYPE_YUY2) return Layout::YUY2;
  if (s == MEDIASUBTYPE_UYVY) return Layout::UYVY;
  if (s == MEDIASUBTYPE_I420 || s == MEDIASUBTYPE_IYUV) return Layout::I420;
  if (s == MEDIASUBTYPE_YV12) return Layout::YV12;
  if (s == MEDIASUBTYPE_NV12) return Layout::NV12;
  return Layout::None;
}

bool IsYuv(Layout l) { return l >= Layout::YUY2; }

int BitsOf(Layout l) {
  switch (l) {
    case Layout::RGB32: return 32;
    case Layout::RGB24: return 24;
    case Layout::RGB565: case Layout::RGB555: case Layout::YUY2: case Layout::UYVY: return 16;
    case Layout::I420: case Layout::YV12: case Layout::NV12: return 12;
    default: return 0;
  }
}

size_t ImageBytes(const Geometry& g) {
  const size_t h = size_t(g.height);
  switch (g.layout) {
    case Layout::I420: case Layout::YV12: return g.pitch * h + 2 * (g.pitch / 2) * ((h + 1) / 2);
    case Layout::NV12: return g.pitch * h + g.pitch * ((h + 1) / 2);
    default: return g.pitch * h;
  }
}

bool ToBgra(const Geometry& g, const uint8_t* data, size_t size, const ColorAdjust& adjust, vantra::gfx::Surface& out) {
  const int w = g.width, h = g.height;
  if (!data || w <= 0 || h <= 0 || g.layout == Layout::None || size < ImageBytes(g)) return false;
  if (out.width() != w || out.height() != h) out = vantra::gfx::Surface(w, h);
  const Adjuster adj(adjust);
  const size_t pitch = g.pitch;
  for (int y = 0; y < h; ++y) {
    uint32_t* dst = out.row(y);
    const uint8_t* row = data + pitch * size_t(g.bottomUp ? h - 1 - y : y);
    switch (g.layout) {
      case Layout::RGB32:
        for (int x = 0; x < w; ++x) {
          uint32_t p;
          std::memcpy(&p, row + 4 * size_t(x), 4);
          dst[x] = p | 0xFF000000u;  // shown opaque
        }
        break;
      case Layout::RGB24:
        for (int x = 0; x < w; ++x) dst[x] = vantra::gfx::rgba(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        break;
      case Layout::RGB565: case Layout::RGB555:
        for (int x = 0; x < w; ++x) {
          const unsigned p = row[2 * x] | unsigned(row[2 * x + 1]) << 8;
          unsigned r, gr, b;
          if (g.layout == Layout::RGB565) r = (p >> 11) & 31, gr = (p >> 5) & 63, b = p & 31;
          else r = (p >> 10) & 31, gr = (p >> 5) & 31, b = p & 31;
          const unsigned g8 = g.layout == Layout::RGB565 ? (gr << 2 | gr >> 4) : (gr << 3 | gr >> 2);
          dst[x] = vantra::gfx::rgba(uint8_t(r << 3 | r >> 2), uint8_t(g8), uint8_t(b << 3 | b >> 2));
        }
        break;
      case Layout::YUY2: case Layout::UYVY: {
        const int yo = g.layout == Layout::YUY2 ? 0 : 1, uo = g.layout == Layout::YUY2 ? 1 : 0;
        if (!adj.on) {
          // The common case, without colour controls: a pair of pixels shares its chroma terms.
          int x = PackedRowToBgra(row, w, g.layout == Layout::UYVY, dst);
          for (; x + 1 < w; x += 2) {
            const uint8_t* q = row + 2 * size_t(x);
            const int d = q[uo] - 128, e = q[uo + 2] - 128;
            const int rv = 409 * e, gc = -100 * d - 208 * e, bu = 516 * d;
            for (int k = 0; k < 2; ++k) {
              const int c = 298 * (q[yo + 2 * k] - 16) + 128;
              dst[x + k] = 0xFF000000u | uint32_t(Clip((c + rv) >> 8)) << 16 | uint32_t(Clip((c + gc) >> 8)) << 8 |
                           uint32_t(Clip((c + bu) >> 8));
            }
          }
          if (x < w) {
            const uint8_t* q = row + 4 * size_t(x / 2);
            dst[x] = Pixel(q[yo], q[uo], q[uo + 2]);
          }
          break;
        }
        for (int x = 0; x < w; ++x) {
          const uint8_t* q = row + 4 * size_t(x / 2);
          int u = q[uo], v = q[uo + 2];
          adj.Chroma(u, v);
          dst[x] = Pixel(adj.Luma(q[yo + 2 * (x & 1)]), u, v);
        }
        break;
      }
      case Layout::I420: case Layout::YV12: case Layout::NV12: {
        const uint8_t* chroma = data + pitch * size_t(h);
        const size_t cy = size_t(y / 2);
        const uint8_t *pu, *pv;
        size_t step;
        if (g.layout == Layout::NV12) {
          pu = chroma + pitch * cy;
          pv = pu + 1;
          step = 2;
        } else {
          const size_t cp = pitch / 2, plane = cp * size_t((h + 1) / 2);
          const uint8_t* first = chroma + cp * cy;
          pu = g.layout == Layout::I420 ? first : first + plane;
          pv = g.layout == Layout::I420 ? first + plane : first;
          step = 1;
        }
        for (int x = 0; x < w; ++x) {
          int u = pu[step * size_t(x / 2)], v = pv[step * size_t(x / 2)];
          adj.Chroma(u, v);
          dst[x] = Pixel(adj.Luma(row[x]), u, v);
        }
        break;
      }
      default: return false;
    }
  }
  return true;
}

AreaScaler::Taps AreaScaler::AxisTaps(int srcLength, int dstLength) {
  Taps t;
  if (srcLength <= 0 || dstLength <= 0) return t;
  const size_t n = size_t(dstLength);
  t.first.resize(n);
  t.count.resize(n);
  t.at.resize(n);
  // Output pixel o covers [o * s, (o + 1) * s) of the source, s = srcLength / dstLength; in
  // units of 1 / dstLength the bounds are whole numbers, so coverage is exact.
  const int64_t S = srcLength, D = dstLength;
  for (int64_t o = 0; o < D; ++o) {
    const int64_t begin = o * S, end = (o + 1) * S;  // in 1/D source pixels
    const int first = int(begin / D), last = int((end - 1) / D);
    t.first[size_t(o)] = first;
    t.count[size_t(o)] = last - first + 1;
    t.at[size_t(o)] = t.weight.size();
    uint32_t given = 0;
    size_t largest = t.weight.size();
    for (int i = first; i <= last; ++i) {
      const int64_t covered = std::min(end, int64_t(i + 1) * D) - std::max(begin, int64_t(i) * D);
      const uint32_t w = uint32_t((covered * kOne + S / 2) / S);
      if (largest == t.weight.size() || w > t.weight[largest]) largest = t.weight.size();
      t.weight.push_back(w);
      given += w;
    }
    t.weight[largest] += kOne - given;  // rounding goes to the biggest share: the sum stays exact
  }
  return t;
}

void AreaScaler::Scale(const vantra::gfx::Surface& src, vantra::gfx::Rect from, vantra::gfx::Surface& out,
                       vantra::gfx::Rect to) {
  from = {std::max(from.left, 0), std::max(from.top, 0), std::min(from.right, src.width()),
          std::min(from.bottom, src.height())};
  if (from.empty() || to.empty()) return;
  const int sw = from.width(), sh = from.height(), dw = to.width(), dh = to.height();
  if (sw != srcW_ || dw != dstW_) x_ = AxisTaps(sw, dw), srcW_ = sw, dstW_ = dw;
  if (sh != srcH_ || dh != dstH_) y_ = AxisTaps(sh, dh), srcH_ = sh, dstH_ = dh;
  // The output columns and rows inside `out`.
  const int x0 = std::max(to.left, 0) - to.left, x1 = std::min(to.right, out.width()) - to.left;
  const int y0 = std::max(to.top, 0) - to.top, y1 = std::min(to.bottom, out.height()) - to.top;
  if (x0 >= x1 || y0 >= y1) return;
  const size_t cols = size_t(x1 - x0);
  // The source rows the visible output rows need, reduced horizontally.
  const int r0 = y_.first[size_t(y0)], r1 = y_.first[size_t(y1 - 1)] + y_.count[size_t(y1 - 1)];
  rows_.resize(size_t(r1 - r0) * cols * 3);
  for (int r = r0; r < r1; ++r) {
    const uint32_t* s = src.row(from.top + r) + from.left;
    uint16_t* d = rows_.data() + size_t(r - r0) * cols * 3;
    for (int x = x0; x < x1; ++x) {
      const size_t o = size_t(x);
      const uint32_t* w = x_.weight.data() + x_.at[o];
      uint32_t b = 0, g = 0, rr = 0;
      for (int i = 0; i < x_.count[o]; ++i) {
        const uint32_t p = s[x_.first[o] + i];
        b += (p & 0xFF) * w[i];
        g += ((p >> 8) & 0xFF) * w[i];
        rr += ((p >> 16) & 0xFF) * w[i];
      }
      *d++ = uint16_t((b + 32) >> 6);  // 256 x the value
      *d++ = uint16_t((g + 32) >> 6);
      *d++ = uint16_t((rr + 32) >> 6);
    }
  }
  for (int y = y0; y < y1; ++y) {
    const size_t o = size_t(y);
    const uint32_t* w = y_.weight.data() + y_.at[o];
    uint32_t* d = out.row(to.top + y) + to.left + x0;
    const uint16_t* base = rows_.data() + size_t(y_.first[o] - r0) * cols * 3;
    for (size_t c = 0; c < cols; ++c) {
      uint32_t b = 0, g = 0, rr = 0;
      const uint16_t* p = base + c * 3;
      for (int i = 0; i < y_.count[o]; ++i, p += cols * 3) {
        b += p[0] * w[i];
        g += p[1] * w[i];
        rr += p[2] * w[i];
      }
      constexpr uint32_t half = 1u << 21;
      d[c] = 0xFF000000u | ((rr + half) >> 22) << 16 | ((g + half) >> 22) << 8 | ((b + half) >> 22);
    }
  }
}

}  // namespace dshow::picture
