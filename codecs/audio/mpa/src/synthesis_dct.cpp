#include "synthesis_dct.h"

#include "dct32.h"

namespace vantra::mpa {

namespace {

DctConstants<float> g_dct;

// The 64-byte vector helpers are only inlined into the clones below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v4sf __attribute__((vector_size(16)));
typedef float v8sf __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

// Transposes eight rows of eight values (r[i][j] becomes r[j][i]) in three rounds of
// shuffles.
__attribute__((always_inline)) inline void transpose8(v8d (&r)[8]) {
  v8d t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
  }
  for (int i = 0; i < 8; i += 4)
    for (int h = 0; h < 2; ++h) {
      u[i + h] = __builtin_shufflevector(t[i + h], t[i + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + h + 2] = __builtin_shufflevector(t[i + h], t[i + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  for (int i = 0; i < 4; ++i) {
    r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Up to four inputs, one per lane.
__attribute__((always_inline)) inline void dct32_lanes4(const double* const* x, int count, double* out) {
  v4sf xin[32], X[32];
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 4; ++j) xin[i][j] = j < count ? static_cast<float>(x[j][i]) : 0.0f;
  dct<32>(g_dct, xin, X, [](float c) { return c; });
  for (int k = 0; k < 32; ++k)
    for (int j = 0; j < count; ++j) out[32 * j + k] = X[k][j];
}

}  // namespace

void build_dct_tables() { g_dct = make_dct_constants<float>(); }

void dct32_one(const double* x, double* X) {
  float in[32], out[32];
  for (int i = 0; i < 32; ++i) in[i] = static_cast<float>(x[i]);
  dct<32>(g_dct, in, out, [](float c) { return c; });
  for (int k = 0; k < 32; ++k) X[k] = out[k];
}

VANTRA_MPA_WINDOW_CLONES
void dct32_pair(const double* x0, const double* x1, double* X) {
  const double* x[2] = {x0, x1};
  dct32_lanes4(x, 2, X);
}

// Eight inputs in eight lanes; inputs and outputs are turned by 8 x 8 transposes rather than
// value by value.
VANTRA_MPA_WINDOW_CLONES
void dct32_eight(const double* const* x, double* X) {
  v8sf in[32], out[32];
  for (int b = 0; b < 32; b += 8) {
    v8d r[8];
    for (int j = 0; j < 8; ++j) __builtin_memcpy(&r[j], x[j] + b, sizeof r[j]);
    transpose8(r);
    for (int i = 0; i < 8; ++i) in[b + i] = __builtin_convertvector(r[i], v8sf);
  }
  dct<32>(g_dct, in, out, [](float c) { return c; });
  for (int b = 0; b < 32; b += 8) {
    v8d r[8];
    for (int i = 0; i < 8; ++i) r[i] = __builtin_convertvector(out[b + i], v8d);
    transpose8(r);
    for (int j = 0; j < 8; ++j) __builtin_memcpy(X + 32 * j + b, &r[j], sizeof r[j]);
  }
}
#pragma GCC diagnostic pop

}  // namespace vantra::mpa
