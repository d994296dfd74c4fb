#include "dxvakit/blocks.h"

#include <algorithm>
#include <cstring>

namespace vantra::dxvakit {

void ClearBlock(Block& b) { std::memset(b.v, 0, sizeof b.v); }

int ScatterBlockCoef(const BlockCoef* list, int n, Block& b) {
  for (int i = 0; i < n; ++i)
    if (list[i].index >= 0 && list[i].index < 64)
      b.v[list[i].index] = static_cast<int16_t>(std::clamp(list[i].value, -2048, 2047));
  return 2 * n;
}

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

void IdctReference(Block& b) {
  for (int r = 0; r < 8; ++r) row_pass(b.v + 8 * r);
  for (int c = 0; c < 8; ++c) col_pass(b.v + c);
}

void SaturateResid8(const Block& b, int8_t* out) {
  for (int i = 0; i < 64; ++i) out[i] = static_cast<int8_t>(std::clamp<int>(b.v[i], -128, 127));
}

void UnsignedIntra8(const Block& b, uint8_t* out) {
  for (int i = 0; i < 64; ++i) out[i] = static_cast<uint8_t>(std::clamp(b.v[i] + 128, 0, 255));
}

size_t Packed4GroupSize(int n) { return n <= 0 ? 0 : 12 * static_cast<size_t>((n + 3) / 4); }

size_t Pack4GrpCoef(const BlockCoef* list, int n, uint8_t* dst) {
  if (n <= 0) return 0;
  const size_t size = Packed4GroupSize(n);
  for (size_t rec = 0; rec < size / 12; ++rec) {
    uint8_t* r = dst + 12 * rec;
    for (int slot = 0; slot < 4; ++slot) {
      const int k = static_cast<int>(rec) * 4 + 3 - slot;
      const bool filler = k >= n;
      const BlockCoef& c = list[filler ? n - 1 : k];
      r[slot] = filler ? 63 : static_cast<uint8_t>(c.run);
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(c.value));
      r[4 + 2 * slot] = static_cast<uint8_t>(v);
      r[5 + 2 * slot] = static_cast<uint8_t>(v >> 8);
    }
  }
  return size;
}

size_t PackSingleCoef(const BlockCoef* list, int n, uint8_t* dst, bool use_raster_index) {
  for (int k = 0; k < n; ++k) {
    const int index = use_raster_index ? list[k].index : list[k].run;
    const auto w = static_cast<uint16_t>(index * 2 + (k == n - 1 ? 1 : 0));
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(list[k].value));
    uint8_t* e = dst + 4 * k;
    e[0] = static_cast<uint8_t>(w);
    e[1] = static_cast<uint8_t>(w >> 8);
    e[2] = static_cast<uint8_t>(v);
    e[3] = static_cast<uint8_t>(v >> 8);
  }
  return n <= 0 ? 0 : 4 * static_cast<size_t>(n);
}

}  // namespace vantra::dxvakit
