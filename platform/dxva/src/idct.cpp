#include "dxva/idct.h"

#include <algorithm>

namespace vantra::dxva {

namespace {

constexpr int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// x / sqrt(2) as (181 x + 128) / 256, split at bit 8 so that no product leaves 32 bits even for
// blocks out of the coefficient range: 181 (x >> 8) is whole, the low byte adds its rounded part.
inline int sqrt_half(int x) { return 181 * (x >> 8) + ((181 * (x & 255) + 128) >> 8); }

// One one-dimensional pass over eight lines at once: in[k][l] is input k of line l, out[i][l]
// output i of line l before its final shift. Rows and columns differ only in the scaling of
// inputs 0 and 4 and in the rounding of the odd part, so both share the stages; the lanes are
// independent, which lets the compiler run them side by side in vector registers. The rows'
// and columns' shortcuts for lines with only a DC term give the same values as the full stages.
template <bool Row>
[[gnu::always_inline]] inline void pass(const int (&in)[8][8], int (&out)[8][8]) {
  constexpr int scale = Row ? 2048 : 256, bias = Row ? 128 : 8192, round = Row ? 0 : 4, shift = Row ? 0 : 3;
  for (int l = 0; l < 8; ++l) {
    const int x0 = in[0][l] * scale + bias, x1 = in[4][l] * scale;
    const int x2 = in[6][l], x3 = in[2][l], x4 = in[1][l], x5 = in[7][l], x6 = in[5][l], x7 = in[3][l];
    const int k0 = W7 * (x4 + x5) + round, k1 = W3 * (x6 + x7) + round, k2 = W6 * (x3 + x2) + round;
    const int y2 = (k2 - (W2 + W6) * x2) >> shift, y3 = (k2 + (W2 - W6) * x3) >> shift;
    const int y4 = (k0 + (W1 - W7) * x4) >> shift, y5 = (k0 - (W1 + W7) * x5) >> shift;
    const int y6 = (k1 - (W3 - W5) * x6) >> shift, y7 = (k1 - (W3 + W5) * x7) >> shift;
    const int e0 = x0 + x1, e1 = x0 - x1;
    const int o0 = y4 + y6, o1 = y4 - y6, o2 = y5 + y7, o3 = y5 - y7;
    const int a = e0 + y3, d = e0 - y3, b = e1 + y2, c = e1 - y2;
    const int s0 = sqrt_half(o1 + o3), s1 = sqrt_half(o1 - o3);
    out[0][l] = a + o0;
    out[1][l] = b + s0;
    out[2][l] = c + s1;
    out[3][l] = d + o2;
    out[4][l] = d - o2;
    out[5][l] = c - s1;
    out[6][l] = b - s0;
    out[7][l] = a - o0;
  }
}

}  // namespace

// Built twice where the processor allows: eight lanes fit one AVX2 register, and the integer
// stages give the same values on either build. Sanitizer run-times start after the clones'
// resolver would run, so sanitizer builds take the default form only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
[[gnu::target_clones("avx2", "default")]]
#endif
void IdctReference(int16_t* v) {
  // Rows: lane r takes row r (the block transposed in).
  int in[8][8], out[8][8];
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) in[k][r] = v[8 * r + k];
  pass<true>(in, out);
  // Columns: lane c takes column c; input k is row k's output c, kept to 16 bits as stored.
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 8; ++c) in[k][c] = static_cast<int16_t>(out[c][k] >> 8);
  pass<false>(in, out);
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 8; ++c) v[8 * i + c] = static_cast<int16_t>(std::clamp(out[i][c] >> 14, -256, 255));
}

}  // namespace vantra::dxva
