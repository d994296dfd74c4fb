// The host inverse transform: the full form through the IEEE 1180 accuracy procedure, each
// reduced form equal to the full one on blocks confined to its corner, and the choice by the
// last coefficient's scan position (with and without SIMD, through the processor seam).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cpu/cpu.h"
#include "headers.h"
#include "host_idct.h"
#include "idct/ieee1180.h"

using namespace vantra::mpeg2dxva;

namespace {

TEST(HostIdct, Ieee1180Accuracy) { EXPECT_EQ(vantra::idct::ieee1180::Check(IdctFull), ""); }

TEST(HostIdct, ReducedFormsEqualTheFullOne) {
  std::mt19937 rng(1180);
  struct Form {
    const char* name;
    IdctFn fn;
    int rows, cols;
  };
  for (Form f : {Form{"2x4", Idct2x4, 2, 4}, Form{"4x4", Idct4x4, 4, 4}}) {
    SCOPED_TRACE(f.name);
    for (int k = 0; k < 2000; ++k) {
      int16_t a[64] = {}, b[64];
      const int range = k % 2 ? 2048 : 64;
      for (int r = 0; r < f.rows; ++r)
        for (int c = 0; c < f.cols; ++c)
          if (rng() % 3) a[r * 8 + c] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range)) - range);
      std::copy(a, a + 64, b);
      f.fn(a);
      IdctFull(b);
      ASSERT_TRUE(std::equal(a, a + 64, b)) << k;
    }
  }
  int16_t dc[64] = {100};
  IdctDcOnly(dc);
  for (int16_t v : dc) EXPECT_EQ(v, 13);
}

TEST(HostIdct, TablesPickByLastScanPosition) {
  const HostIdctTables& t = SelectHostIdct();
  if (vantra::cpu::HasSse2()) {
    struct Case {
      int scan, pos;
      IdctFn want;
    };
    const Case cases[] = {{0, 0, IdctDcOnly}, {0, 1, Idct2x4}, {0, 2, Idct2x4}, {0, 3, Idct4x4}, {0, 5, Idct4x4},
                          {0, 9, Idct4x4},    {0, 10, IdctFull}, {1, 0, IdctDcOnly}, {1, 1, Idct2x4}, {1, 2, Idct4x4},
                          {1, 9, Idct4x4},    {1, 10, IdctFull}, {1, 63, IdctFull}};
    for (const Case& c : cases) EXPECT_EQ(t.table[c.scan][c.pos], c.want) << c.scan << "/" << c.pos;
  }
  // The boundaries follow the scans: each reduced form serves only positions inside its corner.
  for (int scan = 0; scan < 2; ++scan)
    for (int pos = 0; pos < 64; ++pos) {
      IdctFn f = t.table[scan][pos];
      int max_row = 0, max_col = 0;
      for (int p = 0; p <= pos; ++p) {
        max_row = std::max(max_row, kScan[scan][p] / 8);
        max_col = std::max(max_col, kScan[scan][p] % 8);
      }
      if (f == Idct2x4) {
        EXPECT_TRUE(max_row < 2 && max_col < 4) << scan << "/" << pos;
      }
      if (f == Idct4x4) {
        EXPECT_TRUE(max_row < 4 && max_col < 4) << scan << "/" << pos;
      }
      if (f == IdctDcOnly) {
        EXPECT_EQ(pos, 0);
      }
    }
  // A processor without SSE gets the full transform everywhere.
  vantra::cpu::Machine m = vantra::cpu::RealMachine();
  m.cpuid = [](uint32_t leaf, uint32_t) {
    vantra::cpu::CpuidResult r;
    if (leaf == 0) r.eax = 11;
    return r;
  };
  vantra::cpu::ScopedMachine guard(m);
  const HostIdctTables plain = MakeHostIdctTables();
  for (auto& row : plain.table)
    for (IdctFn f : row) EXPECT_EQ(f, IdctFull);
  // A block through the per-block path: zig-zag, last coefficient at scan position 5.
  const BlockCoef coefs[] = {{0, 0, 40}, {4, 2, -30}};
  int16_t blk[64], ref[64] = {};
  HostTransform(coefs, 2, 0, blk);
  ref[0] = 40;
  ref[2] = -30;
  IdctFull(ref);
  EXPECT_TRUE(std::equal(blk, blk + 64, ref));
}

}  // namespace
