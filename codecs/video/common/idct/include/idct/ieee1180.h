// The IEEE 1180 accuracy procedure for 8x8 inverse DCTs, for tests: random pixel blocks in the
// standard's ranges and signs, a double-precision forward DCT rounded and clamped to
// [-2048, 2047], the transform under test against the double-precision inverse (clamped to
// [-256, 255]), with the standard's limits on peak, per-pixel and overall errors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace vantra::idct::ieee1180 {

// The standard's pseudo-random generator: a value in [-l, h].
struct Rand {
  long long seed = 1;
  long next(long l, long h) {
    seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF;
    const long long i = seed & 0x7FFFFFFE;
    const double x = static_cast<double>(i) / static_cast<double>(0x7FFFFFFF) * static_cast<double>(l + h + 1);
    return static_cast<long>(x) - l;
  }
};

// The separable 2-D DCT (forward) or inverse DCT in double precision.
inline void Dct2(const double in[64], double out[64], bool inverse) {
  const double pi = std::acos(-1.0);
  double t[64];
  auto pass = [&](const double* src, double* dst, int stride) {
    for (int k = 0; k < 8; ++k) {
      double s = 0;
      for (int n = 0; n < 8; ++n) {
        const int u = inverse ? n : k, x = inverse ? k : n;
        s += (u ? 1 : std::sqrt(0.5)) / 2 * src[n * stride] * std::cos((2 * x + 1) * u * pi / 16);
      }
      dst[k * stride] = s;
    }
  };
  for (int r = 0; r < 8; ++r) pass(in + 8 * r, t + 8 * r, 1);
  for (int c = 0; c < 8; ++c) pass(t + c, out + c, 8);
}

// Runs the six range/sign cases of 10000 blocks each through `idct` (in place on 64 int16 in
// row order, 16-byte aligned). Empty when every limit holds, else the first limit broken.
inline std::string Check(const std::function<void(int16_t*)>& idct) {
  struct Range {
    long lo, hi;
    int sign;
  };
  for (Range r : {Range{256, 255, 1}, Range{5, 5, 1}, Range{300, 300, 1}, Range{256, 255, -1}, Range{5, 5, -1},
                  Range{300, 300, -1}}) {
    const std::string where = " (range " + std::to_string(r.hi) + ", sign " + std::to_string(r.sign) + ")";
    Rand rng;
    double err[64] = {}, sq[64] = {};
    int peak = 0;
    const int n = 10000;
    for (int k = 0; k < n; ++k) {
      double in[64], coef[64], ref[64];
      for (double& v : in) v = static_cast<double>(r.sign * rng.next(r.lo, r.hi));
      Dct2(in, coef, false);
      alignas(16) int16_t blk[64];
      for (int i = 0; i < 64; ++i) {
        coef[i] = std::clamp(std::round(coef[i]), -2048.0, 2047.0);
        blk[i] = static_cast<int16_t>(coef[i]);
      }
      Dct2(coef, ref, true);
      idct(blk);
      for (int i = 0; i < 64; ++i) {
        const int want = static_cast<int>(std::clamp(std::round(ref[i]), -256.0, 255.0));
        const int e = std::clamp<int>(blk[i], -256, 255) - want;
        peak = std::max(peak, std::abs(e));
        err[i] += e;
        sq[i] += e * e;
      }
    }
    double all_sq = 0, all_err = 0;
    for (int i = 0; i < 64; ++i) {
      if (sq[i] / n > 0.06) return "mean square error at " + std::to_string(i) + where;
      if (std::abs(err[i]) / n > 0.015) return "mean error at " + std::to_string(i) + where;
      all_sq += sq[i];
      all_err += err[i];
    }
    if (peak > 1) return "peak error " + std::to_string(peak) + where;
    if (all_sq / (64.0 * n) > 0.02) return "overall mean square error" + where;
    if (std::abs(all_err) / (64.0 * n) > 0.0015) return "overall mean error" + where;
  }
  // All-zero input gives all-zero output.
  alignas(16) int16_t zero[64] = {};
  idct(zero);
  for (int16_t v : zero)
    if (v != 0) return "zero block not zero";
  return {};
}

}  // namespace vantra::idct::ieee1180
