// The reference inverse DCT with the block held in vector registers: the same integer stages
// as dxva::IdctReference, each product pair of the butterfly taken by one multiply-add of
// 16-bit inputs into 32-bit sums, and the two transposes done by unpacking registers instead
// of through memory. Every stage computes the reference's value exactly (no intermediate
// leaves 32 bits, and the 16-bit truncation between the passes is kept), so the results are
// the reference's bit for bit; blocks without AC terms take the flat shortcut both passes
// reduce to.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "dxva/idct.h"
#include "dxvakit/blocks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTRA_DXVAKIT_AVX2 1
#endif

namespace vantra::dxvakit {

namespace {

#if VANTRA_DXVAKIT_AVX2

constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

#define VANTRA_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The factor pair (a, b) of a multiply-add over interleaved 16-bit (x, y): a x + b y.
constexpr int Pair(int a, int b) {
  return static_cast<int>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xFFFF));
}

// r[i][j] -> r[j][i] over eight rows of eight 16-bit values.
VANTRA_AVX2 void Transpose(__m128i (&r)[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Eight lanes of (x, y) pairs, lane l holding (x[l], y[l]).
VANTRA_AVX2 __m256i Interleave(__m128i x, __m128i y) {
  return _mm256_set_m128i(_mm_unpackhi_epi16(x, y), _mm_unpacklo_epi16(x, y));
}

// x / sqrt(2) as the reference rounds it: 181 (x >> 8) + ((181 (x & 255) + 128) >> 8).
VANTRA_AVX2 __m256i SqrtHalf(__m256i x) {
  const __m256i k181 = _mm256_set1_epi32(181);
  const __m256i high = _mm256_mullo_epi32(_mm256_srai_epi32(x, 8), k181);
  const __m256i low = _mm256_mullo_epi32(_mm256_and_si256(x, _mm256_set1_epi32(255)), k181);
  return _mm256_add_epi32(high, _mm256_srli_epi32(_mm256_add_epi32(low, _mm256_set1_epi32(128)), 8));
}

// One pass over eight lines: in[k] holds input k of every line (16 bits a lane), out[i]
// output i of every line (32 bits a lane) before the pass's final shift.
template <bool Row>
VANTRA_AVX2 void Pass(const __m128i (&in)[8], __m256i (&out)[8]) {
  constexpr int scale = Row ? 2048 : 256, bias = Row ? 128 : 8192;
  const __m256i p17 = Interleave(in[1], in[7]), p53 = Interleave(in[5], in[3]);
  const __m256i p26 = Interleave(in[2], in[6]), p04 = Interleave(in[0], in[4]);
  __m256i y2 = _mm256_madd_epi16(p26, _mm256_set1_epi32(Pair(W6, -W2)));
  __m256i y3 = _mm256_madd_epi16(p26, _mm256_set1_epi32(Pair(W2, W6)));
  __m256i y4 = _mm256_madd_epi16(p17, _mm256_set1_epi32(Pair(W1, W7)));
  __m256i y5 = _mm256_madd_epi16(p17, _mm256_set1_epi32(Pair(W7, -W1)));
  __m256i y6 = _mm256_madd_epi16(p53, _mm256_set1_epi32(Pair(W5, W3)));
  __m256i y7 = _mm256_madd_epi16(p53, _mm256_set1_epi32(Pair(W3, -W5)));
  if constexpr (!Row) {
    // The columns round the odd part and keep three bits less of it.
    const __m256i four = _mm256_set1_epi32(4);
    y2 = _mm256_srai_epi32(_mm256_add_epi32(y2, four), 3);
    y3 = _mm256_srai_epi32(_mm256_add_epi32(y3, four), 3);
    y4 = _mm256_srai_epi32(_mm256_add_epi32(y4, four), 3);
    y5 = _mm256_srai_epi32(_mm256_add_epi32(y5, four), 3);
    y6 = _mm256_srai_epi32(_mm256_add_epi32(y6, four), 3);
    y7 = _mm256_srai_epi32(_mm256_add_epi32(y7, four), 3);
  }
  const __m256i b = _mm256_set1_epi32(bias);
  const __m256i e0 = _mm256_add_epi32(_mm256_madd_epi16(p04, _mm256_set1_epi32(Pair(scale, scale))), b);
  const __m256i e1 = _mm256_add_epi32(_mm256_madd_epi16(p04, _mm256_set1_epi32(Pair(scale, -scale))), b);
  const __m256i o0 = _mm256_add_epi32(y4, y6), o1 = _mm256_sub_epi32(y4, y6);
  const __m256i o2 = _mm256_add_epi32(y5, y7), o3 = _mm256_sub_epi32(y5, y7);
  const __m256i a = _mm256_add_epi32(e0, y3), d = _mm256_sub_epi32(e0, y3);
  const __m256i bb = _mm256_add_epi32(e1, y2), c = _mm256_sub_epi32(e1, y2);
  const __m256i s0 = SqrtHalf(_mm256_add_epi32(o1, o3)), s1 = SqrtHalf(_mm256_sub_epi32(o1, o3));
  out[0] = _mm256_add_epi32(a, o0);
  out[1] = _mm256_add_epi32(bb, s0);
  out[2] = _mm256_add_epi32(c, s1);
  out[3] = _mm256_add_epi32(d, o2);
  out[4] = _mm256_sub_epi32(d, o2);
  out[5] = _mm256_sub_epi32(c, s1);
  out[6] = _mm256_sub_epi32(bb, s0);
  out[7] = _mm256_sub_epi32(a, o0);
}

// Rows i and i + 1 of eight 32-bit lanes as sixteen 16-bit lanes, row i in the low half: the
// saturating pack works within each 128-bit half, the permutation puts the rows back together.
VANTRA_AVX2 __m256i PackRows(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// `Columns`: the block comes column by column (v[8 c + r] is row r's coefficient c), which is
// the first pass's own layout, so its transpose is left out.
template <bool Columns>
__attribute__((target("avx2"))) void IdctAvx2(const int16_t* v, int16_t* result) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8 * i));
  if constexpr (!Columns) Transpose(r);  // lane l of r[k]: input k of row l
  __m256i out[8];
  Pass<true>(r, out);
  // The rows' outputs >> 8, kept to their low 16 bits as the reference stores them: bits 8 to
  // 23, sign-extended, which the pack then leaves as they are.
  for (int i = 0; i < 8; i += 2) {
    const __m256i two = PackRows(_mm256_srai_epi32(_mm256_slli_epi32(out[i], 8), 16),
                                 _mm256_srai_epi32(_mm256_slli_epi32(out[i + 1], 8), 16));
    r[i] = _mm256_castsi256_si128(two);
    r[i + 1] = _mm256_extracti128_si256(two, 1);
  }
  Transpose(r);  // lane c of r[k]: row k's output c
  Pass<false>(r, out);
  const __m256i low = _mm256_set1_epi16(-256), high = _mm256_set1_epi16(255);
  for (int i = 0; i < 8; i += 2) {
    const __m256i two = PackRows(_mm256_srai_epi32(out[i], 14), _mm256_srai_epi32(out[i + 1], 14));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + 8 * i), _mm256_min_epi16(_mm256_max_epi16(two, low), high));
  }
}

#undef VANTRA_AVX2

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

#endif

}  // namespace

void IdctReference(Block& b) {
#if VANTRA_DXVAKIT_AVX2
  if (HasAvx2()) return IdctAvx2<false>(b.v, b.v);
#endif
  dxva::IdctReference(b.v);
}

void IdctReferenceOfColumns(const Block& b, int16_t* out) {
#if VANTRA_DXVAKIT_AVX2
  if (HasAvx2()) return IdctAvx2<true>(b.v, out);
#endif
  Block raster;
  for (int i = 0; i < 64; ++i) raster.v[i] = b.v[(i & 7) * 8 + (i >> 3)];
  dxva::IdctReference(raster.v);
  std::copy(std::begin(raster.v), std::end(raster.v), out);
}

void IdctReferenceOfColumns(Block& b) { IdctReferenceOfColumns(b, b.v); }

namespace {

constexpr int kW1 = 2841, kW7 = 565;
constexpr int SqrtHalfOf(int x) { return 181 * (x >> 8) + ((181 * (x & 255) + 128) >> 8); }

// What coefficient 63 alone, of value `last`, adds before the columns' final shift, by raster
// position: the rows leave row 7 (an odd term only), each column's stages then take row 0's
// 8 dc and that row's value, and everything but the DC's even part comes from the latter.
// (E + offset) >> 14 is then the transform's sample, E being 2048 dc + 8192.
constexpr std::array<int16_t, 64> LastTermOffsets(int last) {
  std::array<int16_t, 64> o{};
  const int s0 = SqrtHalfOf((kW7 - kW1) * last), s1 = SqrtHalfOf((kW7 + kW1) * last);
  const int row[8] = {128 + kW7 * last, 128 + s0, 128 + s1, 128 - kW1 * last,
                      128 + kW1 * last, 128 - s1, 128 - s0, 128 - kW7 * last};
  for (int c = 0; c < 8; ++c) {
    const int r7 = static_cast<int16_t>(row[c] >> 8);
    const int y4 = (kW7 * r7 + 4) >> 3, y5 = (4 - kW1 * r7) >> 3;
    const int a = SqrtHalfOf(y4 + y5), b = SqrtHalfOf(y4 - y5);
    const int column[8] = {y4, a, b, y5, -y5, -b, -a, -y4};
    for (int r = 0; r < 8; ++r) o[static_cast<size_t>(8 * r + c)] = static_cast<int16_t>(column[r]);
  }
  return o;
}
constexpr std::array<int16_t, 64> kLastPlusOne = LastTermOffsets(1), kLastMinusOne = LastTermOffsets(-1);

}  // namespace

bool IdctDcAndLast(int dc, int last, int16_t* out, int bias) {
  if (last != 1 && last != -1) return false;
  const std::array<int16_t, 64>& offsets = last == 1 ? kLastPlusOne : kLastMinusOne;
  // E = 2048 (dc + 4): its multiples of 2^14 are q, the rest r (0..14336) goes with the offset,
  // whose magnitude stays below 4,096, so r + offset fits 16 bits and its shift is -1, 0 or 1.
  const int d = std::clamp(dc, -2048, 2047) + 4;
  const int q = d >> 3, r = (d & 7) * 2048;
#if defined(__SSE2__)
  const __m128i rest = _mm_set1_epi16(static_cast<int16_t>(r)), whole = _mm_set1_epi16(static_cast<int16_t>(q));
  const __m128i low = _mm_set1_epi16(-256), high = _mm_set1_epi16(255), add = _mm_set1_epi16(static_cast<int16_t>(bias));
  for (int i = 0; i < 64; i += 8) {
    const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets.data() + i));
    __m128i v = _mm_add_epi16(whole, _mm_srai_epi16(_mm_add_epi16(rest, o), 14));
    v = _mm_add_epi16(_mm_min_epi16(_mm_max_epi16(v, low), high), add);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#else
  for (int i = 0; i < 64; ++i)
    out[i] = static_cast<int16_t>(std::clamp(q + ((r + offsets[static_cast<size_t>(i)]) >> 14), -256, 255) + bias);
#endif
  return true;
}

void IdctFlat(int dc, Block& b) {
  // Both passes of a block whose only term is the DC: the rows give 8 dc, the columns
  // (8 dc x 256 + 8192) >> 14.
  std::fill(std::begin(b.v), std::end(b.v), FlatSample(dc));
}

}  // namespace vantra::dxvakit
