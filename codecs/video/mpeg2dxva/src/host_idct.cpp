/*
 * Turns one block's run/value coefficients into 8x8 spatial residuals on the host. HostTransform
 * clears the block, places the coefficients and adds up their runs to find the scan position of
 * the last one, which selects a routine from a table built on first use and shared afterwards.
 * Apart from the DC shortcut, the routines share one two-pass transform and differ only in how
 * many rows and columns they read, so a choice that is too small would silently ignore
 * coefficients.
 */
#include "host_idct.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"

namespace vantra::mpeg2dxva {
namespace {

// A[k][n] = C(k) / 2 * cos((2n + 1) k pi / 16) in 13-bit fixed point.
struct Basis {
  int32_t a[8][8];
  Basis() {
    const double pi = std::acos(-1.0);
    for (int k = 0; k < 8; ++k)
      for (int n = 0; n < 8; ++n) {
        const double c = k == 0 ? std::sqrt(0.5) : 1.0;
        a[k][n] = static_cast<int32_t>(std::lround(c / 2 * std::cos((2 * n + 1) * k * pi / 16) * 8192));
      }
  }
};
const Basis& B() {
  static const Basis b;
  return b;
}

// Rows [0, rows) and columns [0, cols) may hold coefficients; the rest are zero. The row pass
// keeps seven fraction bits for the column pass, which rounds once at the end.
void Transform(int16_t* blk, int rows, int cols) {
  const auto& a = B().a;
  int32_t t[8][8] = {};
  for (int r = 0; r < rows; ++r)
    for (int n = 0; n < 8; ++n) {
      int32_t s = 0;
      for (int k = 0; k < cols; ++k) s += a[k][n] * blk[r * 8 + k];
      // A row sum has 13 fraction bits and loses 6 here; the column pass adds 13 to the remaining
      // 7, hence its shift by 20. A lone DC of 64 gives 2896 * 64, then 2896 here, and finally 8.
      t[r][n] = (s + (1 << 5)) >> 6;
    }
  for (int c = 0; c < 8; ++c)
    for (int n = 0; n < 8; ++n) {
      int64_t s = 0;
      for (int k = 0; k < rows; ++k) s += static_cast<int64_t>(a[k][n]) * t[k][c];
      blk[n * 8 + c] = static_cast<int16_t>(std::clamp<int64_t>((s + (1 << 19)) >> 20, -256, 255));
    }
}

void ClearPlain(int16_t* b) { std::memset(b, 0, 128); }

}  // namespace

HostIdctTables MakeHostIdctTables() {
  HostIdctTables t{};
  t.clear = ClearPlain;
  const bool simd = cpu::HasSse2() || cpu::HasSse();
  for (int scan = 0; scan < 2; ++scan)
    for (int p = 0; p < 64; ++p) {
      IdctFn f = IdctFull;
      if (simd) {
        // The limits follow the scans: zig-zag position 3 and alternate position 2 are already in
        // row 2, and position 10 is in row 4 in both.
        if (p == 0)
          f = IdctDcOnly;
        else if (p <= (scan == 0 ? 2 : 1))
          f = Idct2x4;
        else if (p <= 9)
          f = Idct4x4;
      }
      t.table[scan][p] = f;
    }
  return t;
}

void IdctDcOnly(int16_t* block) {
  const auto v = static_cast<int16_t>((block[0] + 4) >> 3);
  for (int i = 0; i < 64; ++i) block[i] = v;
}
void IdctFull(int16_t* block) { Transform(block, 8, 8); }
void Idct2x4(int16_t* block) { Transform(block, 2, 4); }
void Idct4x4(int16_t* block) { Transform(block, 4, 4); }

const HostIdctTables& SelectHostIdct() {
  static const HostIdctTables tables = MakeHostIdctTables();
  return tables;
}

void HostTransform(const BlockCoef* coefs, int count, int scan, int16_t* block) {
  const HostIdctTables& t = SelectHostIdct();
  t.clear(block);
  int last = -1;
  for (int i = 0; i < count; ++i) {
    // Runs 0 and 2 give positions 0 and 3. With no coefficients `last` stays -1, and the clamp
    // picks the DC entry.
    last += coefs[i].run + 1;
    if (coefs[i].index >= 0 && coefs[i].index < 64)
      block[coefs[i].index] = static_cast<int16_t>(std::clamp(coefs[i].value, -2048, 2047));
  }
  t.table[scan & 1][std::clamp(last, 0, 63)](block);
}

}  // namespace vantra::mpeg2dxva
