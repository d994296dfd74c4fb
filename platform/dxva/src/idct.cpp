#include "dxva/idct.h"

#include <algorithm>

namespace vantra::dxva {

const uint8_t kZigzagScan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
const uint8_t kAlternateScan[64] = {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
                                    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
                                    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
                                    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

namespace {

constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

int clip256(int v) { return std::clamp(v, -256, 255); }

// x / sqrt(2) as 181/256, in 64 bits: blocks out of the coefficient range must not overflow.
int sqrt_half(int x) { return static_cast<int>((181 * static_cast<int64_t>(x) + 128) >> 8); }

// The stages both passes share once the odd part's first stage (x4..x7) and the even part's
// rotation (x2, x3) are done: the values before the final shift, in output order.
void butterfly(int x0, int x1, int x2, int x3, int x4, int x5, int x6, int x7, int out[8]) {
  const int e0 = x0 + x1, e1 = x0 - x1;
  const int o0 = x4 + x6, o1 = x4 - x6, o2 = x5 + x7, o3 = x5 - x7;
  const int a = e0 + x3, d = e0 - x3, b = e1 + x2, c = e1 - x2;
  const int s0 = sqrt_half(o1 + o3), s1 = sqrt_half(o1 - o3);
  const int v[8] = {a + o0, b + s0, c + s1, d + o2, d - o2, c - s1, b - s0, a - o0};
  std::copy(v, v + 8, out);
}

void row_pass(int16_t* p) {
  const int x1 = p[4] * 2048, x2 = p[6], x3 = p[2], x4 = p[1], x5 = p[7], x6 = p[5], x7 = p[3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int16_t dc = static_cast<int16_t>(p[0] * 8);
    for (int i = 0; i < 8; ++i) p[i] = dc;
    return;
  }
  const int x0 = p[0] * 2048 + 128;
  const int k0 = W7 * (x4 + x5), k1 = W3 * (x6 + x7), k2 = W6 * (x3 + x2);
  int out[8];
  butterfly(x0, x1, k2 - (W2 + W6) * x2, k2 + (W2 - W6) * x3, k0 + (W1 - W7) * x4, k0 - (W1 + W7) * x5,
            k1 - (W3 - W5) * x6, k1 - (W3 + W5) * x7, out);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<int16_t>(out[i] >> 8);
}

void col_pass(int16_t* p) {
  const int x1 = p[8 * 4] * 256, x2 = p[8 * 6], x3 = p[8 * 2], x4 = p[8 * 1], x5 = p[8 * 7], x6 = p[8 * 5],
            x7 = p[8 * 3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int16_t v = static_cast<int16_t>(clip256((p[0] + 32) >> 6));
    for (int i = 0; i < 8; ++i) p[8 * i] = v;
    return;
  }
  const int x0 = p[0] * 256 + 8192;
  const int k0 = W7 * (x4 + x5) + 4, k1 = W3 * (x6 + x7) + 4, k2 = W6 * (x3 + x2) + 4;
  int out[8];
  butterfly(x0, x1, (k2 - (W2 + W6) * x2) >> 3, (k2 + (W2 - W6) * x3) >> 3, (k0 + (W1 - W7) * x4) >> 3,
            (k0 - (W1 + W7) * x5) >> 3, (k1 - (W3 - W5) * x6) >> 3, (k1 - (W3 + W5) * x7) >> 3, out);
  for (int i = 0; i < 8; ++i) p[8 * i] = static_cast<int16_t>(clip256(out[i] >> 14));
}

}  // namespace

void IdctReference(int16_t* v) {
  for (int r = 0; r < 8; ++r) row_pass(v + 8 * r);
  for (int c = 0; c < 8; ++c) col_pass(v + c);
}

}  // namespace vantra::dxva
