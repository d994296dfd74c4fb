// A/52 tables, parametric bit allocation and the inverse transform (pre-twiddle, complex
// inverse FFT, post-twiddle), with windowing and overlap kept apart so that the decoder can
// mix channels between the two.
#include "ac3_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantra::ac3::detail {

const double kClev[4] = {0.707106781, 0.594603557, 0.5, 0.594603557};
const double kSlev[4] = {0.707106781, 0.5, 0.0, 0.5};

namespace {

// Critical band sizes (A/52 bit allocation); band starts follow from them.
constexpr uint8_t kBandSize[50] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                   1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3,
                                   3, 6, 6, 6, 6, 6, 6, 12, 12, 12, 12, 24, 24, 24, 24, 24};

// Log-addition table.
constexpr uint8_t kLogAdd[256] = {
    0x40, 0x3f, 0x3e, 0x3d, 0x3c, 0x3b, 0x3a, 0x39, 0x38, 0x37, 0x36, 0x35, 0x34, 0x34, 0x33, 0x32,
    0x31, 0x30, 0x2f, 0x2f, 0x2e, 0x2d, 0x2c, 0x2c, 0x2b, 0x2a, 0x29, 0x29, 0x28, 0x27, 0x26, 0x26,
    0x25, 0x24, 0x24, 0x23, 0x23, 0x22, 0x21, 0x21, 0x20, 0x20, 0x1f, 0x1e, 0x1e, 0x1d, 0x1d, 0x1c,
    0x1c, 0x1b, 0x1b, 0x1a, 0x1a, 0x19, 0x19, 0x18, 0x18, 0x17, 0x17, 0x16, 0x16, 0x15, 0x15, 0x15,
    0x14, 0x14, 0x13, 0x13, 0x13, 0x12, 0x12, 0x12, 0x11, 0x11, 0x11, 0x10, 0x10, 0x10, 0x0f, 0x0f,
    0x0f, 0x0e, 0x0e, 0x0e, 0x0d, 0x0d, 0x0d, 0x0d, 0x0c, 0x0c, 0x0c, 0x0c, 0x0b, 0x0b, 0x0b, 0x0b,
    0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x09, 0x09, 0x09, 0x09, 0x09, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
    0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x05, 0x05,
    0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04,
    0x04, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    0x02, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Hearing threshold by band, for fscod 0, 1, 2.
constexpr uint16_t kHearing[50][3] = {
    {0x04d0, 0x04f0, 0x0580}, {0x04d0, 0x04f0, 0x0580}, {0x0440, 0x0460, 0x04b0}, {0x0400, 0x0410, 0x0450},
    {0x03e0, 0x03e0, 0x0420}, {0x03c0, 0x03d0, 0x03f0}, {0x03b0, 0x03c0, 0x03e0}, {0x03b0, 0x03b0, 0x03d0},
    {0x03a0, 0x03b0, 0x03c0}, {0x03a0, 0x03a0, 0x03b0}, {0x03a0, 0x03a0, 0x03b0}, {0x03a0, 0x03a0, 0x03b0},
    {0x03a0, 0x03a0, 0x03a0}, {0x0390, 0x03a0, 0x03a0}, {0x0390, 0x0390, 0x03a0}, {0x0390, 0x0390, 0x03a0},
    {0x0380, 0x0390, 0x03a0}, {0x0380, 0x0380, 0x03a0}, {0x0370, 0x0380, 0x03a0}, {0x0370, 0x0380, 0x03a0},
    {0x0360, 0x0370, 0x0390}, {0x0360, 0x0370, 0x0390}, {0x0350, 0x0360, 0x0390}, {0x0350, 0x0360, 0x0390},
    {0x0340, 0x0350, 0x0380}, {0x0340, 0x0350, 0x0380}, {0x0330, 0x0340, 0x0380}, {0x0320, 0x0340, 0x0370},
    {0x0310, 0x0320, 0x0360}, {0x0300, 0x0310, 0x0350}, {0x02f0, 0x0300, 0x0340}, {0x02f0, 0x02f0, 0x0330},
    {0x02f0, 0x02f0, 0x0320}, {0x02f0, 0x02f0, 0x0310}, {0x0300, 0x02f0, 0x0300}, {0x0310, 0x0300, 0x02f0},
    {0x0340, 0x0320, 0x02f0}, {0x0390, 0x0350, 0x02f0}, {0x03e0, 0x0390, 0x0300}, {0x0420, 0x03e0, 0x0310},
    {0x0460, 0x0420, 0x0330}, {0x0490, 0x0450, 0x0350}, {0x04a0, 0x04a0, 0x03c0}, {0x0460, 0x0490, 0x0410},
    {0x0440, 0x0460, 0x0470}, {0x0440, 0x0440, 0x04a0}, {0x0520, 0x0480, 0x0460}, {0x0800, 0x0630, 0x0440},
    {0x0840, 0x0840, 0x0450}, {0x0840, 0x0840, 0x04e0}};

constexpr uint8_t kBapTab[64] = {0,  1,  1,  1,  1,  1,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,
                                 6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10,
                                 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14,
                                 14, 14, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15, 15};

constexpr int kSlowDecay[4] = {0x0f, 0x11, 0x13, 0x15};
constexpr int kFastDecay[4] = {0x3f, 0x53, 0x67, 0x7b};
constexpr int kSlowGain[4] = {0x540, 0x4d8, 0x478, 0x410};
constexpr int kDbPerBit[4] = {0x000, 0x700, 0x900, 0xb00};
constexpr int kFloor[8] = {0x2f0, 0x2b0, 0x270, 0x230, 0x1f0, 0x170, 0x0f0, -2048};
constexpr int kFastGain[8] = {0x080, 0x100, 0x180, 0x200, 0x280, 0x300, 0x380, 0x400};

struct BandTables {
  uint8_t start[51];
  uint8_t bandOf[256];
  BandTables() {
    int b = 0;
    for (int k = 0; k < 50; ++k) {
      start[k] = static_cast<uint8_t>(b);
      for (int i = 0; i < kBandSize[k]; ++i) bandOf[b + i] = static_cast<uint8_t>(k);
      b += kBandSize[k];
    }
    start[50] = static_cast<uint8_t>(b);
    for (int i = b; i < 256; ++i) bandOf[i] = 49;
  }
};
const BandTables kBands;

inline int LogAdd(int a, int b) {
  int c = a - b;
  int address = std::min(std::abs(c) >> 1, 255);
  return std::max(a, b) + kLogAdd[address];
}

inline int LowComp(int a, int b0, int b1, int bin) {
  if (bin < 7) {
    if (b0 + 256 == b1) a = 384;
    else if (b0 > b1) a = std::max(0, a - 64);
  } else if (bin < 20) {
    if (b0 + 256 == b1) a = 320;
    else if (b0 > b1) a = std::max(0, a - 64);
  } else {
    a = std::max(0, a - 128);
  }
  return a;
}

}  // namespace

bool DeltaSegmentsValid(int nseg, const uint8_t* offst, const uint8_t* len) {
  int band = 0;
  for (int s = 0; s < nseg; ++s) {
    band += offst[s];
    band += len[s];
    if (band > 50) return false;
  }
  return true;
}

VANTRA_AC3_CLONES
void BitAllocate(const BitAllocParams& p, const uint8_t* exps, uint8_t* bap) {
  const int start = p.start, end = p.end;
  if (end <= start) return;
  int psd[256];
  int bndpsd[50];
  int excite[50];
  int mask[50];
  for (int bin = start; bin < end; ++bin) psd[bin] = 3072 - (exps[bin] << 7);

  // Integrate the power spectral density into critical bands. Each band's sum is a chain of
  // log-additions in bin order; the bands of one size that lie whole inside the range run
  // their chains side by side, so that the processor overlaps them.
  const int firstBand = kBands.bandOf[start];
  const int lastBand = kBands.bandOf[end - 1];
  int k = firstBand;
  while (k <= lastBand) {
    const int lo = std::max<int>(start, kBands.start[k]);
    const int size = kBandSize[k];
    if (lo != kBands.start[k] || kBands.start[k] + size > end || size == 1) {
      // A band cut by the range, or a band of one bin.
      const int hi = std::min<int>(kBands.start[k] + size, end);
      int acc = psd[lo];
      for (int b = lo + 1; b < hi; ++b) acc = LogAdd(acc, psd[b]);
      bndpsd[k] = acc;
      ++k;
      continue;
    }
    // The run of whole bands of this size from k.
    int n = 1;
    while (k + n <= lastBand && kBandSize[k + n] == size && kBands.start[k + n] + size <= end) ++n;
    const int* p = psd + lo;
    int acc[8];
    for (int c = 0; c < n; ++c) acc[c] = p[c * size];
    for (int t = 1; t < size; ++t)
      for (int c = 0; c < n; ++c) acc[c] = LogAdd(acc[c], p[c * size + t]);
    for (int c = 0; c < n; ++c) bndpsd[k + c] = acc[c];
    k += n;
  }

  const int bndstrt = kBands.bandOf[start];
  const int bndend = kBands.bandOf[end - 1] + 1;
  const int fgain = kFastGain[p.fgaincod];
  const int sgain = kSlowGain[p.sgaincod];
  const int fdecay = kFastDecay[p.fdcycod];
  const int sdecay = kSlowDecay[p.sdcycod];
  int fastleak = 0, slowleak = 0, begin;
  if (bndstrt == 0) {
    int lowcomp = LowComp(0, bndpsd[0], bndpsd[1], 0);
    excite[0] = bndpsd[0] - fgain - lowcomp;
    lowcomp = LowComp(lowcomp, bndpsd[1], bndpsd[2], 1);
    excite[1] = bndpsd[1] - fgain - lowcomp;
    begin = 7;
    for (int bin = 2; bin < 7; ++bin) {
      if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      fastleak = bndpsd[bin] - fgain;
      slowleak = bndpsd[bin] - sgain;
      excite[bin] = fastleak - lowcomp;
      if (bndend != 7 || bin != 6) {
        if (bndpsd[bin] <= bndpsd[bin + 1]) {
          begin = bin + 1;
          break;
        }
      }
    }
    for (int bin = begin; bin < std::min(bndend, 22); ++bin) {
      if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      fastleak -= fdecay;
      fastleak = std::max(fastleak, bndpsd[bin] - fgain);
      slowleak -= sdecay;
      slowleak = std::max(slowleak, bndpsd[bin] - sgain);
      excite[bin] = std::max(fastleak - lowcomp, slowleak);
    }
    begin = 22;
  } else {
    begin = bndstrt;
    fastleak = p.fastleak;
    slowleak = p.slowleak;
  }
  for (int bin = begin; bin < bndend; ++bin) {
    fastleak -= fdecay;
    fastleak = std::max(fastleak, bndpsd[bin] - fgain);
    slowleak -= sdecay;
    slowleak = std::max(slowleak, bndpsd[bin] - sgain);
    excite[bin] = std::max(fastleak, slowleak);
  }

  const int dbknee = kDbPerBit[p.dbpbcod];
  for (int bin = bndstrt; bin < bndend; ++bin) {
    excite[bin] += std::max(dbknee - bndpsd[bin], 0) >> 2;  // only below the knee
    mask[bin] = std::max(excite[bin], static_cast<int>(kHearing[bin][p.fscod]));
  }

  if (p.nseg > 0) {
    int band = 0;
    for (int seg = 0; seg < p.nseg; ++seg) {
      band += p.deltoffst[seg];
      int delta = p.deltba[seg] >= 4 ? (p.deltba[seg] - 3) << 7 : (p.deltba[seg] - 4) << 7;
      for (int n = 0; n < p.deltlen[seg] && band < 50; ++n, ++band) mask[band] += delta;
    }
  }

  // Each band's masking level, then every bin against its band's level in one flat loop (no
  // loop per band, whose ends the processor would mispredict).
  const int floor = kFloor[p.floorcod];
  for (int j = bndstrt; j < bndend; ++j) {
    int m = mask[j] - p.snroffset - floor;
    if (m < 0) m = 0;
    m &= 0x1fe0;
    mask[j] = m + floor;
  }
  for (int i = start; i < end; ++i) {
    int address = (psd[i] - mask[kBands.bandOf[i]]) >> 5;
    address = std::min(63, std::max(0, address));
    bap[i] = kBapTab[address];
  }
}

// ---------------------------------------------------------------------------------------------
// Inverse transform.

namespace {

constexpr double kPi = 3.14159265358979323846;

struct TransformTables {
  // Pre/post twiddles: 128 for the 512-sample transform, 64 for the 256-sample one.
  double c1[128], s1[128];
  double c2[64], s2[64];
  // Complex exponentials e^{+j 2 pi k / 128}, k < 64, by stage: contiguous per stage size.
  double twr[128], twi[128];  // stage of size s uses twr[s/2 .. s-1]
  uint8_t rev128[128], rev64[64];
  double window[256];
  double window2[256];  // window x 2 (overlap-add gain)
  // window2 in the order WindowOverlap reads it for output pair n: w[2n], w[255 - 2n],
  // w[2n + 1], w[254 - 2n], w[128 + 2n], w[127 - 2n], w[129 + 2n], w[126 - 2n].
  alignas(16) double wo[8][64];

  TransformTables() {
    for (int k = 0; k < 128; ++k) {
      c1[k] = -std::cos(2 * kPi * (8 * k + 1) / 4096.0);
      s1[k] = -std::sin(2 * kPi * (8 * k + 1) / 4096.0);
    }
    for (int k = 0; k < 64; ++k) {
      c2[k] = -std::cos(2 * kPi * (8 * k + 1) / 2048.0);
      s2[k] = -std::sin(2 * kPi * (8 * k + 1) / 2048.0);
    }
    for (int half = 1; half < 128; half <<= 1) {
      for (int k = 0; k < half; ++k) {
        twr[half + k] = std::cos(kPi * k / half);
        twi[half + k] = std::sin(kPi * k / half);
      }
    }
    twr[0] = 1;
    twi[0] = 0;
    for (int i = 0; i < 128; ++i) {
      int r = 0;
      for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
      rev128[i] = static_cast<uint8_t>(r);
    }
    for (int i = 0; i < 64; ++i) {
      int r = 0;
      for (int b = 0; b < 6; ++b) r |= ((i >> b) & 1) << (5 - b);
      rev64[i] = static_cast<uint8_t>(r);
    }
    // Kaiser-Bessel-derived window, alpha 5.
    auto i0 = [](double x) {
      double sum = 1, term = 1;
      for (int k = 1; k < 100; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < 1e-30 * sum) break;
      }
      return sum;
    };
    double w[257];
    double total = 0;
    for (int j = 0; j <= 256; ++j) {
      double t = 2.0 * j / 256 - 1;
      w[j] = i0(kPi * 5 * std::sqrt(std::max(0.0, 1 - t * t)));
      total += w[j];
    }
    double acc = 0;
    for (int n = 0; n < 256; ++n) {
      acc += w[n];
      window[n] = std::sqrt(acc / total);
      window2[n] = 2 * window[n];
    }
    for (int n = 0; n < 64; ++n) {
      const int at[8] = {2 * n, 255 - 2 * n, 2 * n + 1, 254 - 2 * n, 128 + 2 * n, 127 - 2 * n, 129 + 2 * n, 126 - 2 * n};
      for (int k = 0; k < 8; ++k) wo[k][n] = window2[at[k]];
    }
  }
};
const TransformTables kT;

// Four doubles as one value: one register with AVX, two without; read and written in place
// at any double's alignment (no vector is passed or returned).
typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef int64_t V4i __attribute__((vector_size(32)));
// Lanes of two values picked by constant indices (0-3 the first, 4-7 the second), in the form
// each compiler takes.
#if defined(__clang__)
#define VANTRA_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define VANTRA_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, V4i{__VA_ARGS__})
#endif
// Unaligned reads and writes of four doubles through memcpy: a compiler may take a V4 lvalue
// for a 32-byte aligned one whatever its type says, and the data sits at any double's alignment.
#define VANTRA_LOAD4(p)                     \
  __extension__({                           \
    V4 load4_;                              \
    std::memcpy(&load4_, (p), sizeof load4_); \
    load4_;                                 \
  })
#define VANTRA_STORE4(p, v)                   \
  do {                                        \
    const V4 store4_ = (v);                   \
    std::memcpy((p), &store4_, sizeof store4_); \
  } while (0)

// The first two FFT stages (sizes 2 and 4, no multiplications) of four groups of four
// bit-reversed inputs at once, lane t of each value belonging to the group whose points start
// at re/im[at[t]]: the operations run lane by lane, and a transpose puts each group's four
// points in place.
[[gnu::always_inline]] inline void FirstStages4(const V4* zr, const V4* zi, double* re, double* im, const int* at) {
  const V4 ar = zr[0] + zr[1], ai = zi[0] + zi[1];
  const V4 br = zr[0] - zr[1], bi = zi[0] - zi[1];
  const V4 cr = zr[2] + zr[3], ci = zi[2] + zi[3];
  const V4 dr = zr[2] - zr[3], di = zi[2] - zi[3];
  const V4 r[4] = {ar + cr, br - di, ar - cr, br + di};
  const V4 x[4] = {ai + ci, bi + dr, ai - ci, bi - dr};
  const V4 r01a = VANTRA_SHUFFLE(r[0], r[1], 0, 4, 2, 6), r01b = VANTRA_SHUFFLE(r[0], r[1], 1, 5, 3, 7);
  const V4 r23a = VANTRA_SHUFFLE(r[2], r[3], 0, 4, 2, 6), r23b = VANTRA_SHUFFLE(r[2], r[3], 1, 5, 3, 7);
  const V4 x01a = VANTRA_SHUFFLE(x[0], x[1], 0, 4, 2, 6), x01b = VANTRA_SHUFFLE(x[0], x[1], 1, 5, 3, 7);
  const V4 x23a = VANTRA_SHUFFLE(x[2], x[3], 0, 4, 2, 6), x23b = VANTRA_SHUFFLE(x[2], x[3], 1, 5, 3, 7);
  VANTRA_STORE4(re + at[0], VANTRA_SHUFFLE(r01a, r23a, 0, 1, 4, 5));
  VANTRA_STORE4(re + at[1], VANTRA_SHUFFLE(r01b, r23b, 0, 1, 4, 5));
  VANTRA_STORE4(re + at[2], VANTRA_SHUFFLE(r01a, r23a, 2, 3, 6, 7));
  VANTRA_STORE4(re + at[3], VANTRA_SHUFFLE(r01b, r23b, 2, 3, 6, 7));
  VANTRA_STORE4(im + at[0], VANTRA_SHUFFLE(x01a, x23a, 0, 1, 4, 5));
  VANTRA_STORE4(im + at[1], VANTRA_SHUFFLE(x01b, x23b, 0, 1, 4, 5));
  VANTRA_STORE4(im + at[2], VANTRA_SHUFFLE(x01a, x23a, 2, 3, 6, 7));
  VANTRA_STORE4(im + at[3], VANTRA_SHUFFLE(x01b, x23b, 2, 3, 6, 7));
}

// Two radix-2 stages (half and 2 half) in one pass over n points.
template <int kHalf>
inline void FusedStages(double* re, double* im, int n) {
  // Twiddles e^{j pi k / h}: the same for both transform sizes.
  const double* w1r = kT.twr + kHalf;
  const double* w1i = kT.twi + kHalf;
  const double* w2r = kT.twr + 2 * kHalf;
  const double* w2i = kT.twi + 2 * kHalf;
  for (int start = 0; start < n; start += 4 * kHalf) {
    double* __restrict r0 = re + start;
    double* __restrict i0 = im + start;
    double* __restrict r1 = re + start + kHalf;
    double* __restrict i1 = im + start + kHalf;
    double* __restrict r2 = re + start + 2 * kHalf;
    double* __restrict i2 = im + start + 2 * kHalf;
    double* __restrict r3 = re + start + 3 * kHalf;
    double* __restrict i3 = im + start + 3 * kHalf;
    for (int k = 0; k < kHalf; ++k) {
      const double t1r = r1[k] * w1r[k] - i1[k] * w1i[k];
      const double t1i = r1[k] * w1i[k] + i1[k] * w1r[k];
      const double t3r = r3[k] * w1r[k] - i3[k] * w1i[k];
      const double t3i = r3[k] * w1i[k] + i3[k] * w1r[k];
      const double b0r = r0[k] + t1r, b0i = i0[k] + t1i;
      const double b1r = r0[k] - t1r, b1i = i0[k] - t1i;
      const double b2r = r2[k] + t3r, b2i = i2[k] + t3i;
      const double b3r = r2[k] - t3r, b3i = i2[k] - t3i;
      const double u2r = b2r * w2r[k] - b2i * w2i[k];
      const double u2i = b2r * w2i[k] + b2i * w2r[k];
      // The second pair's twiddle is j times the first's.
      const double u3r = -(b3r * w2i[k] + b3i * w2r[k]);
      const double u3i = b3r * w2r[k] - b3i * w2i[k];
      r0[k] = b0r + u2r;
      i0[k] = b0i + u2i;
      r2[k] = b0r - u2r;
      i2[k] = b0i - u2i;
      r1[k] = b1r + u3r;
      i1[k] = b1i + u3i;
      r3[k] = b1r - u3r;
      i3[k] = b1i - u3i;
    }
  }
}

// The later stages of the complex inverse FFT of n = 64 or 128 points, in place, after
// FirstStages (sizes 8 to 64); for n = 128 the last radix-2 stage is left to the post-twiddle.
inline void MiddleStages(double* re, double* im, int n) {
  FusedStages<4>(re, im, n);
  FusedStages<16>(re, im, n);
}

}  // namespace

const double* Window() { return kT.window; }

// With AVX the loops run four values wide, with the same operations in the same order.
VANTRA_AC3_CLONES
void InverseTransform(const double* coef, bool shortBlocks, double* out) {
  alignas(32) double re[128], im[128];
  double* yr = out;
  double* yi = out + 128;
  if (!shortBlocks) {
    // Pre-twiddle and the first two stages, four groups of four points at a time. Group j
    // (points 4j..4j+3) reads the inputs rev(j) + {0, 64, 32, 96}, rev being the 5-bit
    // reversal; the four groups whose rev(j) are q..q+3 read four consecutive inputs for each
    // of their points, so the values go through the same operations four wide, and a
    // transpose puts each group's points in place.
    constexpr int kPoint[4] = {0, 64, 32, 96};
    for (int q = 0; q < 32; q += 4) {
      V4 vr[4], vi[4];
      for (int m = 0; m < 4; ++m) {
        const int k = q + kPoint[m];
        const V4 a = VANTRA_SHUFFLE(VANTRA_LOAD4(coef + 248 - 2 * k), VANTRA_LOAD4(coef + 252 - 2 * k), 7, 5, 3, 1);  // coef[255 - 2k]
        const V4 b = VANTRA_SHUFFLE(VANTRA_LOAD4(coef + 2 * k), VANTRA_LOAD4(coef + 2 * k + 4), 0, 2, 4, 6);         // coef[2k]
        vr[m] = a * VANTRA_LOAD4(kT.c1 + k) - b * VANTRA_LOAD4(kT.s1 + k);
        vi[m] = a * VANTRA_LOAD4(kT.s1 + k) + b * VANTRA_LOAD4(kT.c1 + k);
      }
      const int at[4] = {4 * kT.rev128[4 * q], 4 * kT.rev128[4 * (q + 1)], 4 * kT.rev128[4 * (q + 2)],
                         4 * kT.rev128[4 * (q + 3)]};
      FirstStages4(vr, vi, re, im, at);
    }
    MiddleStages(re, im, 128);
    // Last radix-2 stage (half 64) with the post-twiddle.
    const double* wr = kT.twr + 64;
    const double* wi = kT.twi + 64;
    for (int n = 0; n < 64; ++n) {
      const double tr = re[n + 64] * wr[n] - im[n + 64] * wi[n];
      const double ti = re[n + 64] * wi[n] + im[n + 64] * wr[n];
      const double z0r = re[n] + tr, z0i = im[n] + ti;
      const double z1r = re[n] - tr, z1i = im[n] - ti;
      yr[n] = z0r * kT.c1[n] - z0i * kT.s1[n];
      yi[n] = z0r * kT.s1[n] + z0i * kT.c1[n];
      yr[n + 64] = z1r * kT.c1[n + 64] - z1i * kT.s1[n + 64];
      yi[n + 64] = z1r * kT.s1[n + 64] + z1i * kT.c1[n + 64];
    }
    return;
  }
  // Two interleaved 128-coefficient transforms: the first from the even coefficients, the
  // second from the odd ones. As above, four groups at a time: group j reads the inputs
  // rev(j) + {0, 32, 16, 48} (rev the 4-bit reversal), coefficients 4k and 254 - 4k for the
  // first transform and 4k + 1 and 255 - 4k for the second.
  alignas(32) double re2[64], im2[64];
  constexpr int kPoint[4] = {0, 32, 16, 48};
  for (int q = 0; q < 16; q += 4) {
    V4 vr[4], vi[4], vr2[4], vi2[4];
    for (int m = 0; m < 4; ++m) {
      const int k = q + kPoint[m];
      // coef[4k .. 4k + 15] and coef[240 - 4k .. 255 - 4k], four values each.
      const double* up = coef + 4 * k;
      const double* down = coef + 240 - 4 * k;
      const V4 u01a = VANTRA_SHUFFLE(VANTRA_LOAD4(up), VANTRA_LOAD4(up + 4), 0, 4, 2, 6), u01b = VANTRA_SHUFFLE(VANTRA_LOAD4(up), VANTRA_LOAD4(up + 4), 1, 5, 3, 7);
      const V4 u23a = VANTRA_SHUFFLE(VANTRA_LOAD4(up + 8), VANTRA_LOAD4(up + 12), 0, 4, 2, 6);
      const V4 u23b = VANTRA_SHUFFLE(VANTRA_LOAD4(up + 8), VANTRA_LOAD4(up + 12), 1, 5, 3, 7);
      const V4 b = VANTRA_SHUFFLE(u01a, u23a, 0, 1, 4, 5);   // coef[4k]
      const V4 b2 = VANTRA_SHUFFLE(u01b, u23b, 0, 1, 4, 5);  // coef[4k + 1]
      const V4 d32a = VANTRA_SHUFFLE(VANTRA_LOAD4(down + 12), VANTRA_LOAD4(down + 8), 0, 4, 2, 6);
      const V4 d32b = VANTRA_SHUFFLE(VANTRA_LOAD4(down + 12), VANTRA_LOAD4(down + 8), 1, 5, 3, 7);
      const V4 d10a = VANTRA_SHUFFLE(VANTRA_LOAD4(down + 4), VANTRA_LOAD4(down), 0, 4, 2, 6);
      const V4 d10b = VANTRA_SHUFFLE(VANTRA_LOAD4(down + 4), VANTRA_LOAD4(down), 1, 5, 3, 7);
      const V4 a = VANTRA_SHUFFLE(d32a, d10a, 2, 3, 6, 7);   // coef[254 - 4k]
      const V4 a2 = VANTRA_SHUFFLE(d32b, d10b, 2, 3, 6, 7);  // coef[255 - 4k]
      const V4 c = VANTRA_LOAD4(kT.c2 + k), sn = VANTRA_LOAD4(kT.s2 + k);
      vr[m] = a * c - b * sn;
      vi[m] = a * sn + b * c;
      vr2[m] = a2 * c - b2 * sn;
      vi2[m] = a2 * sn + b2 * c;
    }
    const int at[4] = {4 * kT.rev64[4 * q], 4 * kT.rev64[4 * (q + 1)], 4 * kT.rev64[4 * (q + 2)],
                       4 * kT.rev64[4 * (q + 3)]};
    FirstStages4(vr, vi, re, im, at);
    FirstStages4(vr2, vi2, re2, im2, at);
  }
  MiddleStages(re, im, 64);
  MiddleStages(re2, im2, 64);
  for (int n = 0; n < 64; ++n) {
    // Layout of the long transform's values: yr = (y1r, y2r), yi = (y2i, y1i).
    yr[n] = re[n] * kT.c2[n] - im[n] * kT.s2[n];
    yi[64 + n] = re[n] * kT.s2[n] + im[n] * kT.c2[n];
    yr[64 + n] = re2[n] * kT.c2[n] - im2[n] * kT.s2[n];
    yi[n] = re2[n] * kT.s2[n] + im2[n] * kT.c2[n];
  }
}

typedef int32_t V4s __attribute__((vector_size(16)));
typedef int16_t V4h __attribute__((vector_size(8)));
typedef int16_t V8h __attribute__((vector_size(16)));

// Four samples of one row as 16-bit values, with the operations of ToPcm lane by lane.
[[gnu::always_inline]] inline V4h Pcm4(const double* p) {
  const V4 lo = {-32768.0, -32768.0, -32768.0, -32768.0}, hi = {32767.0, 32767.0, 32767.0, 32767.0};
  V4 t = VANTRA_LOAD4(p) * 32768.0 + 0.5;
  t = t > lo ? t : lo;  // the processor's maximum and minimum, as std::max and std::min
  t = t < hi ? t : hi;
  return __builtin_convertvector(__builtin_convertvector(t + 32768.0, V4s) - 32768, V4h);
}

VANTRA_AC3_CLONES
void PcmSix(const double (*rows)[256], int16_t* out) {
  for (int n = 0; n < 256; n += 4, out += 24) {
    // Rows two by two, then the sample frames picked out of them: frame f, slot s.
    const V8h a = __builtin_shufflevector(Pcm4(rows[0] + n), Pcm4(rows[1] + n), 0, 1, 2, 3, 4, 5, 6, 7);
    const V8h b = __builtin_shufflevector(Pcm4(rows[2] + n), Pcm4(rows[3] + n), 0, 1, 2, 3, 4, 5, 6, 7);
    const V8h c = __builtin_shufflevector(Pcm4(rows[4] + n), Pcm4(rows[5] + n), 0, 1, 2, 3, 4, 5, 6, 7);
    const V8h o0 = __builtin_shufflevector(__builtin_shufflevector(a, b, 0, 4, 8, 12, 0, 0, 1, 5), c, 0, 1, 2, 3, 8,
                                           12, 6, 7);
    const V8h o1 = __builtin_shufflevector(__builtin_shufflevector(a, b, 9, 13, 0, 0, 2, 6, 10, 14), c, 0, 1, 9, 13,
                                           4, 5, 6, 7);
    const V8h o2 = __builtin_shufflevector(__builtin_shufflevector(a, b, 0, 0, 3, 7, 11, 15, 0, 0), c, 10, 14, 2, 3,
                                           4, 5, 11, 15);
    std::memcpy(out, &o0, 16);
    std::memcpy(out + 8, &o1, 16);
    std::memcpy(out + 16, &o2, 16);
  }
}

VANTRA_AC3_CLONES
void WindowOverlap(const double* pre, double* delay, double* out, int stride) {
  const double* yr = pre;
  const double* yi = pre + 128;
  const double* dr = delay;       // previous yr[64..127]
  const double* di = delay + 64;  // previous yi[0..63]
  if (stride == 1) {
    // Four output pairs at once (two where the processor has no AVX), with the same
    // operations in the same order as below.
    for (int n = 0; n < 64; n += 4) {
      const V4 x0 = -VANTRA_LOAD4(yi + 64 + n) * VANTRA_LOAD4(kT.wo[0] + n) - VANTRA_LOAD4(dr + n) * VANTRA_LOAD4(kT.wo[1] + n);
      const V4 x1 = VANTRA_SHUFFLE(VANTRA_LOAD4(yr + 60 - n), VANTRA_LOAD4(yr + 60 - n), 3, 2, 1, 0) * VANTRA_LOAD4(kT.wo[2] + n) +
                    VANTRA_SHUFFLE(VANTRA_LOAD4(di + 60 - n), VANTRA_LOAD4(di + 60 - n), 3, 2, 1, 0) * VANTRA_LOAD4(kT.wo[3] + n);
      const V4 x2 = -VANTRA_LOAD4(yr + n) * VANTRA_LOAD4(kT.wo[4] + n) + VANTRA_LOAD4(di + n) * VANTRA_LOAD4(kT.wo[5] + n);
      const V4 x3 = VANTRA_SHUFFLE(VANTRA_LOAD4(yi + 124 - n), VANTRA_LOAD4(yi + 124 - n), 3, 2, 1, 0) * VANTRA_LOAD4(kT.wo[6] + n) -
                    VANTRA_SHUFFLE(VANTRA_LOAD4(dr + 60 - n), VANTRA_LOAD4(dr + 60 - n), 3, 2, 1, 0) * VANTRA_LOAD4(kT.wo[7] + n);
      VANTRA_STORE4(out + 2 * n, VANTRA_SHUFFLE(x0, x1, 0, 4, 1, 5));
      VANTRA_STORE4(out + 2 * n + 4, VANTRA_SHUFFLE(x0, x1, 2, 6, 3, 7));
      VANTRA_STORE4(out + 128 + 2 * n, VANTRA_SHUFFLE(x2, x3, 0, 4, 1, 5));
      VANTRA_STORE4(out + 132 + 2 * n, VANTRA_SHUFFLE(x2, x3, 2, 6, 3, 7));
    }
  } else {
    const double* w = kT.window2;
    for (int n = 0; n < 64; ++n) {
      double x0 = -yi[64 + n] * w[2 * n] - dr[n] * w[255 - 2 * n];
      double x1 = yr[63 - n] * w[2 * n + 1] + di[63 - n] * w[254 - 2 * n];
      double x2 = -yr[n] * w[128 + 2 * n] + di[n] * w[127 - 2 * n];
      double x3 = yi[127 - n] * w[129 + 2 * n] - dr[63 - n] * w[126 - 2 * n];
      out[(2 * n) * stride] = x0;
      out[(2 * n + 1) * stride] = x1;
      out[(128 + 2 * n) * stride] = x2;
      out[(129 + 2 * n) * stride] = x3;
    }
  }
  for (int n = 0; n < 64; ++n) {
    delay[n] = yr[64 + n];
    delay[64 + n] = yi[n];
  }
}

}  // namespace vantra::ac3::detail
