// Inner pieces of the AC-3 decoder shared with its tests and tools: A/52 tables, the
// parametric bit allocation, and the inverse transform with windowing and overlap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The hot functions are also built for processors with AVX2 and BMI2 (x86-64-v3) and with
// AVX, and the form is chosen at load time. The library is built without floating-point
// contraction, so every clone computes each value with the same operations in the same order
// as the default build. Sanitizer run-times start after the clones' resolvers would run, so
// sanitizer builds take the default form only.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VANTRA_AC3_CLONES __attribute__((target_clones("arch=x86-64-v3", "avx", "default")))
#else
#define VANTRA_AC3_CLONES
#endif

namespace vantra::ac3::detail {

// Inputs of A/52's parametric bit allocation for one channel.
struct BitAllocParams {
  int start = 0;          // first bin
  int end = 0;            // one past the last bin
  int fscod = 0;
  int sdcycod = 0, fdcycod = 0, sgaincod = 0, dbpbcod = 0, floorcod = 0;
  int snroffset = 0;      // ((csnroffst - 15) << 4 + fsnroffst) << 2
  int fgaincod = 0;
  bool coupling = false;  // the coupling channel: leaks start from fastleak/slowleak below
  int fastleak = 0, slowleak = 0;
  int lfe = false;        // the LFE channel (band 6 compensation rule)
  // Delta bit allocation: segments already checked to stay inside the 50 bands.
  int nseg = 0;
  const uint8_t* deltoffst = nullptr;
  const uint8_t* deltlen = nullptr;
  const uint8_t* deltba = nullptr;
};

// Fills bap[start..end) from exps[start..end) (each 0..24).
void BitAllocate(const BitAllocParams& p, const uint8_t* exps, uint8_t* bap);

// True when delta segments (offsets accumulate from band 0) stay within the 50 bands.
bool DeltaSegmentsValid(int nseg, const uint8_t* offst, const uint8_t* len);

// Inverse transform of one channel's 256 coefficients into the 256 pre-window values in the
// layout that WindowOverlap expects (yr[0..127] then yi[0..127]). shortBlocks: blksw = 1.
void InverseTransform(const double* coef, bool shortBlocks, double* out);

// Windows a channel's pre-window values, adds the 128-value delay line, writes 256 output
// samples (full scale 1.0) at out[n * stride], and keeps the new delay line.
void WindowOverlap(const double* pre, double* delay, double* out, int stride);

// Six rows of 256 samples (full scale 1.0) as 256 interleaved sample frames of six 16-bit
// samples, each exactly as ToPcm.
void PcmSix(const double (*rows)[256], int16_t* out);

// The 256 first values of A/52's 512-point window.
const double* Window();

// Mixing levels by cmixlev / surmixlev.
extern const double kClev[4];
extern const double kSlev[4];

// PCM sample of a value on the full scale 1.0: floor(x * 32768 + 0.5) limited to 16 bits; the
// offset makes truncation round down.
inline int16_t ToPcm(double x) {
  const double t = std::min(std::max(x * 32768.0 + 0.5, -32768.0), 32767.0);
  return static_cast<int16_t>(static_cast<int>(t + 32768.0) - 32768);
}

#if defined(__SSE2__)
// Two sample frames of two channels at once, exactly as ToPcm: the 32-bit samples a[0], b[0],
// a[1], b[1].
inline __m128i PcmPairs32(const double* a, const double* b) {
  const __m128d scale = _mm_set1_pd(32768.0), half = _mm_set1_pd(0.5);
  const __m128d lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
  __m128d ta = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(a), scale), half);
  __m128d tb = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(b), scale), half);
  ta = _mm_add_pd(_mm_min_pd(_mm_max_pd(ta, lo), hi), scale);
  tb = _mm_add_pd(_mm_min_pd(_mm_max_pd(tb, lo), hi), scale);
  // Truncation of the offset values rounds down; the offset then comes off again.
  return _mm_sub_epi32(_mm_unpacklo_epi32(_mm_cvttpd_epi32(ta), _mm_cvttpd_epi32(tb)), _mm_set1_epi32(32768));
}

// As PcmPairs32, stored as 16-bit samples: out[0] and out[1] take a[0] and b[0], out[step]
// and out[step + 1] take a[1] and b[1].
inline void ToPcmPairs(const double* a, const double* b, int16_t* out, int step) {
  const __m128i i = PcmPairs32(a, b);
  const __m128i p = _mm_packs_epi32(i, i);  // in range already: no saturation happens
  const int32_t first = _mm_cvtsi128_si32(p), second = _mm_cvtsi128_si32(_mm_srli_si128(p, 4));
  std::memcpy(out, &first, 4);
  std::memcpy(out + step, &second, 4);
}

// Four sample frames of two channels, interleaved into out[0..7].
inline void ToPcmInterleaved4(const double* a, const double* b, int16_t* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(PcmPairs32(a, b), PcmPairs32(a + 2, b + 2)));
}
#endif

}  // namespace vantra::ac3::detail
