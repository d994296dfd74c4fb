// Inner pieces of the AC-3 decoder shared with its tests and tools: A/52 tables, the
// parametric bit allocation, and the inverse transform with windowing and overlap.
#pragma once

#include <cstdint>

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

// The 256 first values of A/52's 512-point window.
const double* Window();

// Mixing levels by cmixlev / surmixlev.
extern const double kClev[4];
extern const double kSlev[4];

}  // namespace vantra::ac3::detail
