#include "idct/ap922.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantra::idct {
namespace {

// Row tables. Row r is scaled by the cosine its column butterfly leaves out (rows 0 and 4 by
// cos(4pi/16), 1 and 7 by cos(pi/16), 2 and 6 by cos(2pi/16), 3 and 5 by cos(3pi/16)), so
// that the column pass needs only tangents: T[r][k] = 16384 * 2 * cos(g pi/16) * cos(k pi/16)
// for k = 1..7 and T[r][0] = T[r][4].
struct RowTables {
  int16_t t[8][8];
  // Multiply-add weights, as pairs for the pmaddwd form: even part {x0,x4} and {x2,x6},
  // odd part {x1,x3} and {x5,x7}, for outputs 0..3.
  alignas(16) int16_t w04[8][8], w26[8][8], w13[8][8], w57[8][8];
  RowTables() {
    const double pi = std::acos(-1.0);
    static const int kGroup[8] = {4, 1, 2, 3, 4, 3, 2, 1};
    for (int r = 0; r < 8; ++r) {
      const double s = std::sqrt(2.0) * std::cos(kGroup[r] * pi / 16);
      for (int k = 1; k < 8; ++k) t[r][k] = static_cast<int16_t>(std::lround(16384 * s * std::sqrt(2.0) * std::cos(k * pi / 16)));
      t[r][0] = t[r][4];
      const int16_t* T = t[r];
      const int16_t e04[8] = {T[4], T[4], T[4], static_cast<int16_t>(-T[4]), T[4], static_cast<int16_t>(-T[4]), T[4], T[4]};
      const int16_t e26[8] = {T[2], T[6], T[6], static_cast<int16_t>(-T[2]), static_cast<int16_t>(-T[6]), T[2],
                              static_cast<int16_t>(-T[2]), static_cast<int16_t>(-T[6])};
      const int16_t o13[8] = {T[1], T[3], T[3], static_cast<int16_t>(-T[7]), T[5], static_cast<int16_t>(-T[1]), T[7],
                              static_cast<int16_t>(-T[5])};
      const int16_t o57[8] = {T[5], T[7], static_cast<int16_t>(-T[1]), static_cast<int16_t>(-T[5]), T[7], T[3], T[3],
                              static_cast<int16_t>(-T[1])};
      std::memcpy(w04[r], e04, 16);
      std::memcpy(w26[r], e26, 16);
      std::memcpy(w13[r], o13, 16);
      std::memcpy(w57[r], o57, 16);
    }
  }
};
const RowTables& Tables() {
  static const RowTables t;
  return t;
}

constexpr int16_t kTan1 = 13036, kTan2 = 27146, kTan3m1 = -21746, kCos4m1 = -19195;

int16_t Sat16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// ---- Portable twin: the SSE2 lane arithmetic, one lane at a time ----

struct P {
  int16_t v[8];
};
struct PortableOps {
  using V = P;
  static P Adds(P a, P b) {
    for (int i = 0; i < 8; ++i) a.v[i] = Sat16(a.v[i] + b.v[i]);
    return a;
  }
  static P Subs(P a, P b) {
    for (int i = 0; i < 8; ++i) a.v[i] = Sat16(a.v[i] - b.v[i]);
    return a;
  }
  static P MulHi(P a, int16_t c) {
    for (int i = 0; i < 8; ++i) a.v[i] = static_cast<int16_t>((a.v[i] * c) >> 16);
    return a;
  }
  static P Or(P a, int16_t c) {
    for (int i = 0; i < 8; ++i) a.v[i] = static_cast<int16_t>(a.v[i] | c);
    return a;
  }
  static P Sra(P a, int n) {
    for (int i = 0; i < 8; ++i) a.v[i] = static_cast<int16_t>(a.v[i] >> n);
    return a;
  }
  static P Set(int16_t c) {
    P p;
    for (int16_t& x : p.v) x = c;
    return p;
  }
};
void Store(int16_t* d, P p) { std::memcpy(d, p.v, 16); }

// pmaddwd of the pair {x[i], x[j]} with weights w[2n], w[2n+1], as 32-bit wrapping sums.
uint32_t Madd(int16_t a, int16_t b, const int16_t* w, int n) {
  return static_cast<uint32_t>(a * w[2 * n]) + static_cast<uint32_t>(b * w[2 * n + 1]);
}

P RowPass(const int16_t* x, int r) {
  const RowTables& t = Tables();
  P out;
  for (int n = 0; n < 4; ++n) {
    const uint32_t a = Madd(x[0], x[4], t.w04[r], n) + Madd(x[2], x[6], t.w26[r], n) + 2048u;
    const uint32_t b = Madd(x[1], x[3], t.w13[r], n) + Madd(x[5], x[7], t.w57[r], n);
    out.v[n] = Sat16(static_cast<int32_t>(a + b) >> 12);
    out.v[7 - n] = Sat16(static_cast<int32_t>(a - b) >> 12);
  }
  return out;
}

// The column pass over all eight columns at once; `x` holds the row-pass results.
template <class O>
void ColumnPass(const typename O::V* x, typename O::V* y) {
  using V = typename O::V;
  const V u04 = O::Adds(x[0], x[4]), v04 = O::Subs(x[0], x[4]);
  const V u26 = O::Adds(O::MulHi(x[6], kTan2), x[2]), v26 = O::Subs(O::MulHi(x[2], kTan2), x[6]);
  const V a0 = O::Adds(u04, u26), a3 = O::Subs(u04, u26), a1 = O::Adds(v04, v26), a2 = O::Subs(v04, v26);
  const V u17 = O::Adds(O::MulHi(x[7], kTan1), x[1]), v17 = O::Subs(O::MulHi(x[1], kTan1), x[7]);
  const V u35 = O::Adds(O::Adds(O::MulHi(x[5], kTan3m1), x[5]), x[3]);
  const V v35 = O::Subs(O::Adds(O::MulHi(x[3], kTan3m1), x[3]), x[5]);
  // The high-half multiplies round down; one is added back where two of them meet, and the
  // low bit of the cos(pi/4) products is forced, so that the odd part carries no bias.
  const V b0 = O::Adds(O::Adds(u17, u35), O::Set(1)), b3 = O::Subs(v17, v35);
  const V d = O::Subs(u17, u35), s = O::Adds(O::Adds(v17, v35), O::Set(1));
  const V t1 = O::Or(O::Adds(O::MulHi(d, kCos4m1), d), 1), t2 = O::Or(O::Adds(O::MulHi(s, kCos4m1), s), 1);
  const V b1 = O::Adds(t1, t2), b2 = O::Subs(t1, t2);
  const V r16 = O::Set(16), r15 = O::Set(15);
  y[0] = O::Sra(O::Adds(O::Adds(a0, b0), r16), 5);
  y[7] = O::Sra(O::Adds(O::Subs(a0, b0), r16), 5);
  y[1] = O::Sra(O::Adds(O::Adds(a1, b1), r16), 5);
  y[6] = O::Sra(O::Adds(O::Subs(a1, b1), r16), 5);
  y[2] = O::Sra(O::Adds(O::Adds(a2, b2), r15), 5);
  y[5] = O::Sra(O::Adds(O::Subs(a2, b2), r15), 5);
  y[3] = O::Sra(O::Adds(O::Adds(a3, b3), r15), 5);
  y[4] = O::Sra(O::Adds(O::Subs(a3, b3), r15), 5);
}

template <int Rows>
void PortableTransform(const int16_t* block, P* y) {
  P x[8];
  for (int r = 0; r < 8; ++r) x[r] = r < Rows ? RowPass(block + 8 * r, r) : PortableOps::Set(0);
  ColumnPass<PortableOps>(x, y);
}

template <int Rows>
void PortableFull(int16_t* block) {
  P y[8];
  PortableTransform<Rows>(block, y);
  for (int r = 0; r < 8; ++r) Store(block + 8 * r, y[r]);
}

// Even rows and even columns, four int32 values at the place of block row 2k.
void StoreQuarter(int16_t* block, int k, const int16_t* row) {
  const int32_t q[4] = {row[0], row[2], row[4], row[6]};
  std::memcpy(block + 16 * k, q, 16);
}

template <int Rows>
void PortableQuarter(int16_t* block) {
  P y[8];
  PortableTransform<Rows>(block, y);
  for (int k = 0; k < 4; ++k) StoreQuarter(block, k, y[2 * k].v);
}

int16_t DcValue(const int16_t* block) { return static_cast<int16_t>((block[0] + 4) >> 3); }

void PortableDc(int16_t* block) {
  const int16_t v = DcValue(block);
  for (int i = 0; i < 64; ++i) block[i] = v;
}

void PortableQuarterDc(int16_t* block) {
  const int32_t v = DcValue(block);
  const int32_t q[4] = {v, v, v, v};
  for (int r = 0; r < 8; ++r) std::memcpy(block + 8 * r, q, 16);
}

#if defined(__SSE2__)
// ---- SSE2 forms ----

struct Sse2Ops {
  using V = __m128i;
  static V Adds(V a, V b) { return _mm_adds_epi16(a, b); }
  static V Subs(V a, V b) { return _mm_subs_epi16(a, b); }
  static V MulHi(V a, int16_t c) { return _mm_mulhi_epi16(a, _mm_set1_epi16(c)); }
  static V Or(V a, int16_t c) { return _mm_or_si128(a, _mm_set1_epi16(c)); }
  static V Sra(V a, int n) { return _mm_sra_epi16(a, _mm_cvtsi32_si128(n)); }
  static V Set(int16_t c) { return _mm_set1_epi16(c); }
};

__m128i RowPassSse2(const int16_t* src, int r) {
  const RowTables& t = Tables();
  const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(src));
  // Pairs {x0,x4} {x2,x6} {x1,x3} {x5,x7} as 32-bit lanes.
  const __m128i lo = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));   // x0 x2 x1 x3
  const __m128i hi = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));   // x4 x6 x5 x7
  const __m128i pairs = _mm_unpacklo_epi16(lo, _mm_unpackhi_epi64(hi, hi));  // x0 x4 x2 x6 x1 x5 x3 x7
  // Re-pair the odd inputs as {x1,x3} and {x5,x7}.
  const __m128i odd = _mm_shufflelo_epi16(_mm_unpackhi_epi64(pairs, pairs), _MM_SHUFFLE(3, 1, 2, 0));  // x1 x3 x5 x7
  const __m128i p04 = _mm_shuffle_epi32(pairs, 0x00), p26 = _mm_shuffle_epi32(pairs, 0x55);
  const __m128i p13 = _mm_shuffle_epi32(odd, 0x00), p57 = _mm_shuffle_epi32(odd, 0x55);
  auto w = [](const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i a = _mm_add_epi32(_mm_madd_epi16(p04, w(t.w04[r])), _mm_madd_epi16(p26, w(t.w26[r])));
  a = _mm_add_epi32(a, _mm_set1_epi32(2048));
  const __m128i b = _mm_add_epi32(_mm_madd_epi16(p13, w(t.w13[r])), _mm_madd_epi16(p57, w(t.w57[r])));
  const __m128i y03 = _mm_srai_epi32(_mm_add_epi32(a, b), 12);
  const __m128i y74 = _mm_srai_epi32(_mm_sub_epi32(a, b), 12);
  return _mm_packs_epi32(y03, _mm_shuffle_epi32(y74, _MM_SHUFFLE(0, 1, 2, 3)));
}

template <int Rows>
void Sse2Transform(const int16_t* block, __m128i* y) {
  __m128i x[8];
  for (int r = 0; r < 8; ++r) x[r] = r < Rows ? RowPassSse2(block + 8 * r, r) : _mm_setzero_si128();
  ColumnPass<Sse2Ops>(x, y);
}

template <int Rows>
void Sse2Full(int16_t* block) {
  __m128i y[8];
  Sse2Transform<Rows>(block, y);
  for (int r = 0; r < 8; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(block + 8 * r), y[r]);
}

template <int Rows>
void Sse2Quarter(int16_t* block) {
  __m128i y[8];
  Sse2Transform<Rows>(block, y);
  for (int k = 0; k < 4; ++k)
    _mm_store_si128(reinterpret_cast<__m128i*>(block + 16 * k), _mm_srai_epi32(_mm_slli_epi32(y[2 * k], 16), 16));
}

void Sse2Dc(int16_t* block) {
  const __m128i v = _mm_set1_epi16(DcValue(block));
  for (int r = 0; r < 8; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(block + 8 * r), v);
}

void Sse2QuarterDc(int16_t* block) {
  const __m128i v = _mm_set1_epi32(DcValue(block));
  for (int r = 0; r < 8; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(block + 8 * r), v);
}
#endif

}  // namespace

namespace portable {
const Forms kFull = {PortableFull<8>, PortableFull<2>, PortableFull<4>, PortableDc};
const Forms kQuarter = {PortableQuarter<8>, PortableQuarter<2>, PortableQuarter<4>, PortableQuarterDc};
}  // namespace portable

#if defined(__SSE2__)
namespace sse2 {
const Forms kFull = {Sse2Full<8>, Sse2Full<2>, Sse2Full<4>, Sse2Dc};
const Forms kQuarter = {Sse2Quarter<8>, Sse2Quarter<2>, Sse2Quarter<4>, Sse2QuarterDc};
}  // namespace sse2
const Forms& BestFull() { return sse2::kFull; }
const Forms& BestQuarter() { return sse2::kQuarter; }
#else
const Forms& BestFull() { return portable::kFull; }
const Forms& BestQuarter() { return portable::kQuarter; }
#endif

}  // namespace vantra::idct
