// Block routines: the coefficient packings byte for byte, the 8-bit conversions, and the
// reference inverse DCT against the accuracy limits of IEEE Std 1180-1990, measured here
// against a double-precision transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dxva/idct.h"
#include "dxvakit/blocks.h"

using namespace vantra::dxvakit;

namespace {

// Entry k has run k + 1, index 3k + 1 and a value of magnitude 100 + k with alternating sign, so a
// mixed-up field shows: k = 2 gives {3, 7, 102}. From k = 21 on the index passes 63, so long lists
// suit only packings that take the run.
std::vector<BlockCoef> Coefs(int n) {
  std::vector<BlockCoef> v;
  for (int k = 0; k < n; ++k) v.push_back({k + 1, 3 * k + 1, k % 2 ? -(100 + k) : 100 + k});
  return v;
}

// Joins two little-endian bytes and restores the sign through the cast to 16 bits: 0x9B, 0xFF make
// 65435, which becomes -101.
int Value(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

// A record is 12 bytes, four run bytes and then four 16-bit values, so the size is the count
// rounded up to a multiple of four, times three: 5 coefficients take two records, 24 bytes.
TEST(Blocks, FourGroupedRecordsHoldTheirCoefficientsReversedWithFiller) {
  struct Case {
    int n;
    size_t bytes;
  };
  for (Case c : {Case{1, 12}, Case{4, 12}, Case{5, 24}, Case{8, 24}, Case{64, 192}}) {
    SCOPED_TRACE(c.n);
    auto list = Coefs(c.n);
    // The 0xEE prefill shows whether the byte just past the returned size was touched; 256 bytes
    // leave room for that check even after the largest case's 192.
    std::vector<uint8_t> out(256, 0xEE);
    ASSERT_EQ(Pack4GrpCoef(list.data(), c.n, out.data()), c.bytes);
    EXPECT_EQ(out[c.bytes], 0xEE);
    for (size_t rec = 0; rec < c.bytes / 12; ++rec)
      for (int slot = 0; slot < 4; ++slot) {
        // Slot 3 holds a record's first coefficient. With n = 5 the second record's slots 3 to 0
        // stand for k = 4, 5, 6 and 7; only k = 4 exists, so the others must carry run 63 and
        // repeat the fifth coefficient's value.
        const int k = static_cast<int>(rec) * 4 + 3 - slot;
        const uint8_t* r = out.data() + 12 * rec;
        const BlockCoef& want = list[static_cast<size_t>(std::min(k, c.n - 1))];
        EXPECT_EQ(r[slot], k < c.n ? want.run : 63) << rec << "/" << slot;
        EXPECT_EQ(Value(r + 4 + 2 * slot), want.value) << rec << "/" << slot;
      }
  }
  // An empty list yields no record, and the null pointers show that neither list nor output is
  // needed for it.
  EXPECT_EQ(Pack4GrpCoef(nullptr, 0, nullptr), 0u);
}

TEST(Blocks, SingleRecordsMarkTheLastCoefficient) {
  for (bool raster : {false, true})
    for (int n : {1, 3}) {
      auto list = Coefs(n);
      std::vector<uint8_t> out(16);
      ASSERT_EQ(PackSingleCoef(list.data(), n, out.data(), raster), 4u * static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) {
        // A record starts with a 16-bit word, the position times two plus a last-coefficient flag
        // in bit 0, and the value follows. With n = 3 the last entry's word is 15 from its index
        // 7, or 7 from its run 3.
        const int index = raster ? list[static_cast<size_t>(k)].index : list[static_cast<size_t>(k)].run;
        EXPECT_EQ(out[4 * k] | out[4 * k + 1] << 8, index * 2 + (k == n - 1));
        EXPECT_EQ(Value(&out[4 * k + 2]), list[static_cast<size_t>(k)].value);
      }
    }
}

TEST(Blocks, EightBitConversionsClip) {
  Block b{};
  // The cases again in the last row, where the vector forms take other lanes.
  const int16_t in[] = {200, -300, 127, -128, 300, -129, 32767, -32768, -1, 0, 1};
  const int ws[] = {127, -128, 127, -128, 127, -128, 127, -128, -1, 0, 1};
  // The expected sample is the input plus 128, clipped to 0..255. 32767 + 128 no longer fits 16
  // bits, so an addition that wrapped would give 0 here instead of 255.
  const int wu[] = {255, 0, 255, 0, 255, 0, 255, 0, 127, 128, 129};
  const size_t n = std::size(in);
  std::copy(std::begin(in), std::end(in), b.v);
  // The eleven cases fill positions 0 to 10 and again 53 to 63, so the two copies do not overlap.
  std::copy(std::begin(in), std::end(in), b.v + 64 - n);
  int8_t s[64];
  uint8_t u[64];
  SaturateResid8(b, s);
  UnsignedIntra8(b, u);
  for (size_t i = 0; i < n; ++i) {
    for (size_t at : {i, 64 - n + i}) {
      EXPECT_EQ(s[at], ws[i]) << at;
      EXPECT_EQ(u[at], wu[i]) << at;
    }
  }
}

TEST(Blocks, ScatterPlacesByRasterIndexAndSkipsBadIndices) {
  Block b;
  ClearBlock(b);
  // The last two entries have indices 64 and -1, one step past either end of the block; their
  // value 9 must turn up nowhere.
  const BlockCoef list[] = {{0, 0, 5}, {2, 63, -7}, {0, 64, 9}, {0, -1, 9}};
  EXPECT_EQ(ScatterBlockCoef(list, 4, b), 8);
  EXPECT_EQ(b.v[0], 5);
  EXPECT_EQ(b.v[63], -7);
  int others = 0;
  for (int i = 1; i < 63; ++i) others += b.v[i] != 0;
  EXPECT_EQ(others, 0);
}

TEST(Blocks, ReferenceIdctOfADcBlockIsFlat) {
  for (int d : {0, 1, 3, 4, -4, -5, 100, -100, 2047, -2048}) {
    Block b{};
    b.v[0] = static_cast<int16_t>(d);
    IdctReference(b);
    // The shift floors, so -4 gives 0 and -5 gives -1. Among these inputs the clamp matters only
    // for 2047, where 2051 >> 3 is 256.
    const int want = std::clamp((d + 4) >> 3, -256, 255);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b.v[i], want) << d;
  }
}

// The vector form, from raster and from column order, against the portable reference, value for
// value: sparse blocks of decoded coefficients, dense blocks over the whole 16-bit range (where
// the truncation between the passes matters) and blocks of extremes only.
TEST(Blocks, ReferenceIdctEqualsThePortableTransform) {
  // A fixed seed makes each run test the same blocks. It must not be zero, since the xorshift
  // steps would then return zero forever.
  uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  auto in = [&](int low, int high) { return static_cast<int16_t>(low + static_cast<int>(next() % uint64_t(high - low + 1))); };
  const int16_t extremes[] = {-32768, 32767, -2048, 2047, -1, 1, 0};
  struct Kind {
    const char* name;
    int fill;  // 0 sparse coefficients, 1 dense 16-bit, 2 extremes
  };
  for (Kind k : {Kind{"sparse", 0}, Kind{"dense", 1}, Kind{"extremes", 2}}) {
    SCOPED_TRACE(k.name);
    int differing = 0;
    for (int n = 0; n < 100000; ++n) {
      Block b{};
      if (k.fill == 0) {
        for (int c = 1 + static_cast<int>(next() % 12); c > 0; --c) b.v[next() % 64] = in(-2048, 2047);
      } else {
        for (int16_t& v : b.v) v = k.fill == 1 ? in(-32768, 32767) : extremes[next() % 7];
      }
      Block want = b, columns;
      // Transposes the block into column order: i = 10, row 1 and column 2, goes to 17. Only the
      // input is transposed; the result is compared in raster order.
      for (int i = 0; i < 64; ++i) columns.v[(i & 7) * 8 + (i >> 3)] = b.v[i];
      vantra::dxva::IdctReference(want.v);
      // Without AVX2 this call ends in the same portable routine as the line above, and only the
      // column-order entry then adds a real comparison.
      IdctReference(b);
      IdctReferenceOfColumns(columns);
      differing += !std::equal(std::begin(b.v), std::end(b.v), std::begin(want.v));
      differing += !std::equal(std::begin(columns.v), std::end(columns.v), std::begin(want.v));
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(Blocks, FlatTransformEqualsTheReferenceOfADcBlock) {
  for (int dc = -2100; dc <= 2100; ++dc) {
    Block want{}, flat;
    // Only the reference's input is clamped here. IdctFlat gets the raw dc, so it has to saturate
    // values such as 2100 itself.
    want.v[0] = static_cast<int16_t>(std::clamp(dc, -2048, 2047));
    vantra::dxva::IdctReference(want.v);
    IdctFlat(dc, flat);
    ASSERT_TRUE(std::equal(std::begin(flat.v), std::end(flat.v), std::begin(want.v))) << dc;
  }
}

// Every DC (also past the saturation) with a last coefficient of 1 or -1, with and without the
// unsigned-intra bias, against the reference transform of the scattered block; any other last
// value is refused and nothing is written.
TEST(Blocks, DcAndLastTransformEqualsTheReference) {
  for (int last : {1, -1})
    for (int bias : {0, 128})
      for (int dc = -2100; dc <= 2100; ++dc) {
        Block want{};
        want.v[0] = static_cast<int16_t>(std::clamp(dc, -2048, 2047));
        want.v[63] = static_cast<int16_t>(last);
        vantra::dxva::IdctReference(want.v);
        // The bias joins after the reference has clipped to -256..255, so expected values reach
        // 383; clipping after the addition would not match.
        for (int16_t& v : want.v) v = static_cast<int16_t>(v + bias);
        int16_t got[64];
        ASSERT_TRUE(IdctDcAndLast(dc, last, got, bias));
        ASSERT_TRUE(std::equal(std::begin(got), std::end(got), std::begin(want.v))) << dc << " " << last << " " << bias;
      }
  int16_t untouched[64] = {};
  for (int last : {0, 2, -2, 2047})
    EXPECT_FALSE(IdctDcAndLast(16, last, untouched)) << last;
  EXPECT_TRUE(std::all_of(std::begin(untouched), std::end(untouched), [](int16_t v) { return v == 0; }));
}

// Separable 8x8 DCT in double precision: out = M in M^T, M the DCT matrix (forward) or its
// transpose (inverse).
void Transform(const double (&c)[8][8], const double* in, double* out, bool inverse) {
  // The matrix is orthonormal, so its transpose is its inverse and swapping the two indices is all
  // the inverse direction needs.
  auto m = [&](int a, int i) { return inverse ? c[i][a] : c[a][i]; };
  double tmp[64];
  for (int a = 0; a < 8; ++a)
    for (int j = 0; j < 8; ++j) {
      double s = 0;
      for (int i = 0; i < 8; ++i) s += m(a, i) * in[8 * i + j];
      tmp[8 * a + j] = s;
    }
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 8; ++b) {
      double s = 0;
      for (int j = 0; j < 8; ++j) s += m(b, j) * tmp[8 * a + j];
      out[8 * a + b] = s;
    }
}

// IEEE Std 1180-1990: random blocks from its generator, forward-transformed in double precision,
// rounded and clipped to [-2048, 2047]; the integer inverse against the double inverse.
TEST(Blocks, ReferenceIdctMeetsIeee1180) {
  double c[8][8];
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) c[u][x] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * M_PI / 16);
  struct Range {
    long low, high;
  };
  for (Range range : {Range{256, 255}, Range{5, 5}, Range{300, 300}})
    for (int sign : {1, -1}) {
      SCOPED_TRACE(std::to_string(range.low) + (sign > 0 ? "+" : "-"));
      // Restarting at 1 gives both signs the same random sequence, so the second run tests the
      // exact negatives of the first.
      long randx = 1;
      auto rnd = [&] {
        randx = static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(randx) * 1103515245u + 12345u));
        // The mask drops the sign and the lowest bit, which keeps the quotient below 1. For {256,
        // 255} x lies in 0 up to but excluding 512, and truncation and the offset give -256 to
        // 255.
        const double x = static_cast<double>(randx & 0x7ffffffe) / static_cast<double>(0x7fffffff) *
                         static_cast<double>(range.low + range.high + 1);
        return static_cast<long>(x) - range.low;
      };
      double err[64] = {}, sq[64] = {};
      int peak = 0;
      constexpr int kBlocks = 10000;
      for (int n = 0; n < kBlocks; ++n) {
        double in[64], f[64];
        for (double& v : in) v = static_cast<double>(rnd() * sign);
        Transform(c, in, f, false);
        for (double& v : f) v = std::clamp(std::floor(v + 0.5), -2048.0, 2047.0);
        Block b;
        for (int i = 0; i < 64; ++i) b.v[i] = static_cast<int16_t>(f[i]);
        IdctReference(b);
        double back[64];
        // The double inverse starts from the same rounded coefficients as the integer one, so
        // forward rounding does not count as an error of the inverse.
        Transform(c, f, back, true);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            const double s = back[8 * y + x];
            const int ref = static_cast<int>(std::clamp(std::floor(s + 0.5), -256.0, 255.0));
            const int e = b.v[8 * y + x] - ref;
            peak = std::max(peak, std::abs(e));
            err[8 * y + x] += e;
            sq[8 * y + x] += e * e;
          }
      }
      double mean_all = 0, mse_all = 0;
      // The signed sums catch a bias at one position, the squares catch scatter. Over 10000 blocks
      // the limits allow a position a net error of 150 and a squared sum of 600.
      for (int i = 0; i < 64; ++i) {
        EXPECT_LE(std::abs(err[i]) / kBlocks, 0.015) << i;
        EXPECT_LE(sq[i] / kBlocks, 0.06) << i;
        mean_all += err[i];
        mse_all += sq[i];
      }
      EXPECT_LE(peak, 1);
      EXPECT_LE(std::abs(mean_all) / (64.0 * kBlocks), 0.0015);
      EXPECT_LE(mse_all / (64.0 * kBlocks), 0.02);
    }
  Block zero{};
  IdctReference(zero);
  for (int16_t v : zero.v) EXPECT_EQ(v, 0);
}

}  // namespace
