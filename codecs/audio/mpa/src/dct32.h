// The 32-point DCT of the subband synthesis, by the butterfly factorisation: even outputs
// from the sums of mirrored inputs, odd ones from their scaled differences.
#pragma once

namespace vantra::mpa {

// 1 / (2 cos((2k + 1) pi / 2N)) for N = 32, 16, 8, 4, 2: 16 + 8 + 4 + 2 + 1 entries.
template <typename R>
struct DctConstants {
  R c32[16], c16[8], c8[4], c4[2], c2[1];
  template <int N> const R* get() const {
    if constexpr (N == 32) return c32;
    else if constexpr (N == 16) return c16;
    else if constexpr (N == 8) return c8;
    else if constexpr (N == 4) return c4;
    else return c2;
  }
};

template <typename R>
DctConstants<R> make_dct_constants();

// X[k] = sum over n of x[n] cos((2n + 1) k pi / 2N); `splat` turns a constant into a T.
template <int N, typename T, typename R, typename Splat>
[[gnu::always_inline]] inline void dct(const DctConstants<R>& cs, const T* x, T* X, Splat splat) {
  if constexpr (N == 1) {
    X[0] = x[0];
  } else {
    T a[N / 2], b[N / 2], A[N / 2], B[N / 2];
    const R* c = cs.template get<N>();
    for (int n = 0; n < N / 2; ++n) {
      a[n] = x[n] + x[N - 1 - n];
      b[n] = (x[n] - x[N - 1 - n]) * splat(c[n]);
    }
    dct<N / 2>(cs, a, A, splat);
    dct<N / 2>(cs, b, B, splat);
    for (int k = 0; k < N / 2; ++k) {
      X[2 * k] = A[k];
      X[2 * k + 1] = k + 1 < N / 2 ? B[k] + B[k + 1] : B[k];
    }
  }
}

}  // namespace vantra::mpa
