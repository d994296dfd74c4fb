// Audio-block decoding: side-information parse with every field checked against the frame
// and against what A/52 allows, exponents, bit allocation, mantissas, coupling, rematrixing
// and the gain of each channel; then each channel's transform is mixed into the output
// channels (ac3_output.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ac3_dsp.h"
#include "ac3_internal.h"

namespace vantra::ac3 {

namespace {

// Mantissa levels of the symmetric quantizers; invalid codes read as 0.
constexpr double kQ3[3] = {-2.0 / 3, 0.0, 2.0 / 3};
constexpr double kQ5[5] = {-4.0 / 5, -2.0 / 5, 0.0, 2.0 / 5, 4.0 / 5};
constexpr double kQ11[11] = {-10.0 / 11, -8.0 / 11, -6.0 / 11, -4.0 / 11, -2.0 / 11, 0.0,
                             2.0 / 11,   4.0 / 11,  6.0 / 11,  8.0 / 11,  10.0 / 11};

// Skip-field extension: channel masks and coefficients by acmod (2..7) and configuration.
constexpr uint8_t kExtMask[8][7] = {
    {}, {},
    {0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x1C, 0x1C, 0x1C, 0x00, 0x1C, 0x00, 0x1C},
    {0x1C, 0x1C, 0x1C, 0x1C, 0x00, 0x00, 0x00},
    {0x1E, 0x1E, 0x1E, 0x16, 0x1C, 0x00, 0x1C},
    {0x1E, 0x1E, 0x1E, 0x1E, 0x06, 0x06, 0x00},
    {0x1F, 0x1F, 0x1F, 0x17, 0x1F, 0x03, 0x1C}};
constexpr double kExtA[8][7] = {
    {}, {},
    {0, 1, 0, 0, 0, 0, 0},
    {0.611282, 1, 0.577852, 0, 0.577852, 0, 0.577852},
    {0.633795, 1, 0.511944, 0.511944, 0, 0, 0},
    {0.805288, 1, 0.731344, 0.404238, 0.472722, 0, 0.472722},
    {0.811531, 1, 0.474093, 0.474093, 0.525907, 0.525907, 0},
    {0.889881, 1, 0.670906, 0.408953, 0.432121, 0.453469, 0.410774}};
constexpr double kExtB[8][7] = {
    {}, {}, {}, {},
    {0.958144, 1, 0, 0, 0, 0, 0},
    {0.98448, 1, 0.577852, 0, 0.577852, 0, 0.577852},
    {1, 1, 0, 0, 1, 1, 0},
    {1, 1, 0.577852, 0, 0.607919, 0.637986, 0.577852}};

double ExtCoefficient(const Ac3State& s, int config, int ch) {
  const unsigned acmod = s.bsi.acmod;
  if (config >= 7 || config < 0 || acmod < 2) return 0.0;
  if (!(kExtMask[acmod][config] & (0x10 >> ch))) return 0.0;
  if (s.bsi.surmixlev == 2 && acmod > 3) return kExtB[acmod][config];
  return kExtA[acmod][config];
}

// The three exponent differences (each -2..2) of each 7-bit group code below 125.
struct ExpGroupTable {
  int8_t d[125][3];
  constexpr ExpGroupTable() : d{} {
    for (int c = 0; c < 125; ++c) {
      d[c][0] = static_cast<int8_t>(c / 25 - 2);
      d[c][1] = static_cast<int8_t>((c % 25) / 5 - 2);
      d[c][2] = static_cast<int8_t>(c % 5 - 2);
    }
  }
};
constexpr ExpGroupTable kExpGroups;

// Reads ngrps groups of three differential exponents after `prev`, each repeated grp times,
// into out[0..]. Fails on a group code above 124, an exponent outside 0..24 or more values
// than `room`.
bool ReadExponents(BitReader& r, int prev, int grp, int ngrps, uint8_t* out, int room) {
  if (ngrps * 3 * grp > room) return false;
  for (int g = 0; g < ngrps; ++g) {
    const unsigned code = r.bits(7);
    if (code > 124) return false;
    const int8_t* d = kExpGroups.d[code];
    const int e0 = prev + d[0], e1 = e0 + d[1], e2 = e1 + d[2];
    if (static_cast<unsigned>(e0) > 24 || static_cast<unsigned>(e1) > 24 || static_cast<unsigned>(e2) > 24)
      return false;
    prev = e2;
    if (grp == 1) {
      out[0] = static_cast<uint8_t>(e0);
      out[1] = static_cast<uint8_t>(e1);
      out[2] = static_cast<uint8_t>(e2);
      out += 3;
    } else {
      for (int i = 0; i < grp; ++i) {
        out[i] = static_cast<uint8_t>(e0);
        out[grp + i] = static_cast<uint8_t>(e1);
        out[2 * grp + i] = static_cast<uint8_t>(e2);
      }
      out += 3 * grp;
    }
  }
  return true;
}

bool ReadDelta(BitReader& r, Ac3Channel& c) {
  c.nseg = static_cast<int>(r.bits(3)) + 1;
  for (int s = 0; s < c.nseg; ++s) {
    c.deltoffst[s] = static_cast<uint8_t>(r.bits(5));
    c.deltlen[s] = static_cast<uint8_t>(r.bits(4));
    c.deltba[s] = static_cast<uint8_t>(r.bits(3));
  }
  c.baDirty = true;
  return detail::DeltaSegmentsValid(c.nseg, c.deltoffst, c.deltlen);
}

// Cuts mantissa fields (at most 16 bits) straight from the frame buffer: each field is taken
// from an eight-byte load at its own bit position, so no refill decision sits between fields
// and the only chain from field to field is the position's addition. A block reads at most
// kAc3MantissaReach bytes of mantissas from a position inside the syncframe, and the frame
// buffer has that much room behind the largest frame, so no load leaves it. A field running past
// the syncframe reads whatever the buffer holds there; Finish then fails the reader, and the
// block with it.
class Cutter {
 public:
  Cutter(BitReader& r, const uint8_t* frame) : r_(r), frame_(frame), pos_(r.bit_pos()) {}
  uint32_t bits(unsigned n) {  // n may be 0
    uint64_t w;
    std::memcpy(&w, frame_ + (pos_ >> 3), 8);
    const uint32_t top = static_cast<uint32_t>((__builtin_bswap64(w) << (pos_ & 7)) >> 48);
    pos_ += n;
    return top >> (16 - n);
  }
  // Moves the shared reader past the fields cut; false when they ran past the syncframe.
  bool Finish() { return r_.seek_bits(pos_); }

 private:
  BitReader& r_;
  const uint8_t* frame_;
  uint64_t pos_;
};

// The quantizers of bap 1..5 as rows of levels by code: the grouped ones (bap 1 and 2: three
// mantissas to a code, bap 4: two), where an invalid code reads as a row of zeros, and bap 3
// and 5 as rows of one level, their invalid code reading 0. One path for all five leaves the
// branch between it and the rarer two's-complement quantizers (bap 6..15) well predicted.
// Each row takes 32 bytes with its members at its end, so the pointer to a quantizer's next
// member falls on a row boundary exactly when its last row is used up and a new code is due.
struct alignas(32) GroupRows {
  double g1[32][4];
  double g2[128][4];
  double b3[8][4];
  double g4[128][4];
  double b5[16][4];
  constexpr GroupRows() : g1{}, g2{}, b3{}, g4{}, b5{} {
    for (int c = 0; c < 32; ++c) {
      const int k = c > 26 ? 13 : c;
      g1[c][1] = kQ3[k / 9];
      g1[c][2] = kQ3[(k % 9) / 3];
      g1[c][3] = kQ3[k % 3];
    }
    for (int c = 0; c < 128; ++c) {
      const int k = c > 124 ? 62 : c;
      g2[c][1] = kQ5[k / 25];
      g2[c][2] = kQ5[(k % 25) / 5];
      g2[c][3] = kQ5[k % 5];
      const int m = c > 120 ? 60 : c;
      g4[c][2] = kQ11[m / 11];
      g4[c][3] = kQ11[m % 11];
    }
    for (int c = 0; c < 7; ++c) b3[c][3] = (c - 3) * (2.0 / 7);
    for (int c = 0; c < 15; ++c) b5[c][3] = (c - 7) * (2.0 / 15);
  }
};
constexpr GroupRows kGroupRows;
struct GroupCode {
  const double* rows;  // the first member of row 0
  unsigned bits;       // bits of a code
};
constexpr GroupCode kGroupCodes[6] = {{},
                                      {&kGroupRows.g1[0][1], 5},
                                      {&kGroupRows.g2[0][1], 7},
                                      {&kGroupRows.b3[0][3], 3},
                                      {&kGroupRows.g4[0][2], 7},
                                      {&kGroupRows.b5[0][3], 4}};

// Where each row quantizer takes its next member, carried from bin to bin and channel to
// channel; a row boundary (at the start, the table's own) asks for a new code.
struct Groups {
  const double* next[6] = {kGroupRows.g1[0], kGroupRows.g1[0], kGroupRows.g1[0],
                           kGroupRows.g1[0], kGroupRows.g1[0], kGroupRows.g1[0]};
};

// Two's-complement quantizers (bap 6..15) as one affine map of the code:
// ((code ^ flip) - centre) x step.
struct Linear {
  uint8_t bits;
  uint32_t flip;
  double centre;
  double step;
};
constexpr Linear kLinear[16] = {
    {}, {}, {}, {}, {}, {},
    {5, 16, 16, 1.0 / 16}, {6, 32, 32, 1.0 / 32}, {7, 64, 64, 1.0 / 64},
    {8, 128, 128, 1.0 / 128}, {9, 256, 256, 1.0 / 256}, {10, 512, 512, 1.0 / 512},
    {11, 1024, 1024, 1.0 / 1024}, {12, 2048, 2048, 1.0 / 2048},
    {14, 8192, 8192, 1.0 / 8192}, {16, 32768, 32768, 1.0 / 32768}};

// bap 1..5: a new code when the last row is used up (always, for bap 3 and 5), else its next
// member.
inline double ReadGrouped(Cutter& r, int bap, Groups& g) {
  const GroupCode& q = kGroupCodes[bap];
  const double* next = g.next[bap];
  const bool need = (reinterpret_cast<uintptr_t>(next) & 31) == 0;
  const uint32_t code = r.bits(need ? q.bits : 0);
  const double* row = need ? q.rows + code * 4 : next;
  g.next[bap] = row + 1;
  return row[0];
}

inline double ReadLinear(Cutter& r, int bap) {
  const Linear& q = kLinear[bap];
  const uint32_t code = r.bits(q.bits);
  return (static_cast<double>(code ^ q.flip) - q.centre) * q.step;
}

// Any bap but 0.
inline double ReadValue(Cutter& r, int bap, Groups& g) {
  if (bap < 6) return ReadGrouped(r, bap, g);
  return ReadLinear(r, bap);
}

// The readers below are always inlined, so that each processor-specific form of
// ReadCoefficients carries its own copy of the loops that cut the fields.
[[gnu::always_inline]] inline void ReadMantissas(Cutter& r, const uint8_t* bap, int start, int end, double* out,
                                                 Groups& g) {
  for (int bin = start; bin < end; ++bin) out[bin] = bap[bin] == 0 ? 0.0 : ReadValue(r, bap[bin], g);
}

// Dither: 0.707106781 x (r1 + r2) / 65536 from two successive states of the 16-bit generator
// s = s x 47989 (read as signed); the seed starts at 1, so the sequence of values repeats every
// 8192 draws (47989 has order 16384 modulo 65536) and is kept as a table. The table runs 256
// values past the period, so that a channel's draws (at most one per bin) need the index
// brought back into the period only once, after the channel.
struct DitherTable {
  double v[8192 + 256];
  DitherTable() {
    uint16_t seed = 1;
    for (int i = 0; i < 8192; ++i) {
      const uint16_t a = static_cast<uint16_t>(seed * 47989u);
      const uint16_t b = static_cast<uint16_t>(a * 47989u);
      seed = b;
      v[i] = 0.707106781 * (static_cast<int16_t>(a) + static_cast<int16_t>(b)) / 65536.0;
    }
    for (int i = 8192; i < 8192 + 256; ++i) v[i] = v[i - 8192];
  }
};
const DitherTable kDither;

// Gain of one programme from its dynrng and compr words.
double ProgrammeGain(const Ac3State& s, int16_t dynrng, int16_t compr, unsigned compre, unsigned dialnorm) {
  const double d = dynrng / 32768.0;
  const double c = compr / 32768.0;
  const double k = 7509.0 / 32768.0;
  double v;
  switch (s.compression) {
    case 3:
      if (!compre) v = s.overload ? d - k : d;
      else v = (compr != 0 ? c : d) + k;
      break;
    case 2:
      if (d > 0) v = d * s.boost;
      else v = s.overload ? d : d * s.cut;
      break;
    default:
      v = d > 0 ? d * s.boost : d * s.cut;
      if (s.overload) v -= k;
      break;
  }
  const int64_t b = static_cast<int64_t>(std::trunc(v * 8388608.0));
  const int x = static_cast<int>(b >> 20);
  const double f = static_cast<double>(b & 0xFFFFF) / 1048576.0;
  double gain = std::ldexp(1.0 + f, x);
  if (s.compression != 0 && dialnorm != 0 && dialnorm != 31) gain *= std::exp2(-(31.0 - dialnorm) / 6.0);
  return gain * s.pcmScale;
}

// Per-exponent scale: gain x 2^-e, and 0 where the exponent passes the gain's by more than 31.
void ScaleTable(double gain, int shift, double* table) {
  int gexp = 0;
  std::frexp(gain, &gexp);
  gexp += std::clamp(shift, 0, 3);
  double v = gain;
  for (int e = 0; e < 25; ++e, v *= 0.5) table[e] = e > gexp + 31 ? 0.0 : v;
}

}  // namespace

// Parses the audio block's side information. Returns false when the block cannot be decoded.
VANTRA_AC3_CLONES
bool ParseAudioBlock(Ac3State& s, int blk) {
  BitReader& r = s.reader;
  const int nf = s.nfchans;
  const unsigned acmod = s.bsi.acmod;
  const bool lfeon = s.bsi.lfeon;

  for (int c = 0; c < nf; ++c) s.blksw[c] = static_cast<int>(r.bits(1));
  for (int c = 0; c < nf; ++c) {
    if (s.ditherCount < 30) s.ditherPos[s.ditherCount++] = static_cast<uint32_t>(r.bit_pos());
    s.dithflag[c] = static_cast<int>(r.bits(1));
  }
  if (r.bits(1)) s.dynrng = static_cast<int16_t>(static_cast<int8_t>(r.bits(8)) * 128);
  if (acmod == 0 && r.bits(1)) s.dynrng2 = static_cast<int16_t>(static_cast<int8_t>(r.bits(8)) * 128);

  // Coupling strategy.
  if (r.bits(1)) {
    const int oldBeg = s.cplbegf, oldEnd = s.cplendf, oldInu = s.cplinu;
    s.cplinu = static_cast<int>(r.bits(1));
    if (s.cplinu) {
      if (acmod < 2) return false;  // no coupling in mono or dual mono
      for (int c = 0; c < nf; ++c) {
        int in = static_cast<int>(r.bits(1));
        if (in && !s.chincpl[c]) s.haveCplco[c] = false;
        s.chincpl[c] = in;
      }
      s.phsflginu = acmod == 2 ? static_cast<int>(r.bits(1)) : 0;
      s.cplbegf = static_cast<int>(r.bits(4));
      s.cplendf = static_cast<int>(r.bits(4));
      s.ncplsubnd = 3 + s.cplendf - s.cplbegf;
      if (s.ncplsubnd < 1) return false;
      s.cplbndstrc[0] = 0;
      for (int b = 1; b < s.ncplsubnd; ++b) s.cplbndstrc[b] = static_cast<int>(r.bits(1));
      if (!oldInu || oldBeg != s.cplbegf || oldEnd != s.cplendf) s.ch[kCplCh].haveExps = false;
    } else {
      for (int c = 0; c < nf; ++c) s.chincpl[c] = 0;
    }
    s.haveCplStrategy = true;
  } else if (!s.haveCplStrategy) {
    return false;
  }
  const int cplstart = s.cplbegf * 12 + 37;
  const int cplend = s.cplendf * 12 + 73;

  // Coupling coordinates and phase flags.
  if (s.cplinu) {
    bool anyNew = false;
    for (int c = 0; c < nf; ++c) {
      if (!s.chincpl[c]) continue;
      if (r.bits(1)) {
        anyNew = true;
        s.haveCplco[c] = true;
        const int mstr = static_cast<int>(r.bits(2));
        double value = 0;
        for (int b = 0; b < s.ncplsubnd; ++b) {
          if (!s.cplbndstrc[b]) {
            const int e = static_cast<int>(r.bits(4));
            const int m = static_cast<int>(r.bits(4));
            const double mant = e < 15 ? (m + 16) / 32.0 : m / 16.0;
            value = std::ldexp(mant, -(3 * mstr + e));
          }
          s.cplco[c][b] = value;
        }
      } else if (!s.haveCplco[c]) {
        return false;
      }
    }
    if (acmod == 2 && s.phsflginu && anyNew) {
      int flag = 0;
      for (int b = 0; b < s.ncplsubnd; ++b) {
        if (!s.cplbndstrc[b]) flag = static_cast<int>(r.bits(1));
        s.cplco[1][b] = flag ? -std::fabs(s.cplco[1][b]) : std::fabs(s.cplco[1][b]);
      }
    }
  }

  // Rematrixing.
  if (acmod == 2) {
    if (r.bits(1)) {
      int nbands = 4;
      if (s.cplinu) nbands = s.cplbegf == 0 ? 2 : (s.cplbegf <= 2 ? 3 : 4);
      s.rematActive = 0;
      for (int b = 0; b < 4; ++b) {
        s.rematflg[b] = b < nbands ? static_cast<int>(r.bits(1)) : 0;
        s.rematActive |= s.rematflg[b];
      }
    } else if (blk == 0) {
      return false;
    }
  }

  // Exponent strategies and bandwidth.
  int cplexpstr = 0, chexpstr[5] = {}, lfeexpstr = 0;
  if (s.cplinu) cplexpstr = static_cast<int>(r.bits(2));
  for (int c = 0; c < nf; ++c) chexpstr[c] = static_cast<int>(r.bits(2));
  if (lfeon) lfeexpstr = static_cast<int>(r.bits(1));
  for (int c = 0; c < nf; ++c) {
    Ac3Channel& ch = s.ch[c];
    if (chexpstr[c]) {
      if (s.chincpl[c]) {
        ch.end = cplstart;
      } else {
        unsigned chbwcod = r.bits(6);
        if (chbwcod > 60) return false;
        ch.end = static_cast<int>(chbwcod) * 3 + 73;
      }
      ch.start = 0;
    } else {
      // Reused exponents must still describe the channel's bins.
      if (!ch.haveExps) return false;
      if (s.chincpl[c] ? ch.end != cplstart : ch.coupledAtExps) return false;
    }
  }
  if (s.cplinu) {
    Ac3Channel& cc = s.ch[kCplCh];
    if (cplexpstr) {
      cc.start = cplstart;
      cc.end = cplend;
      const int grp = 1 << (cplexpstr - 1);
      const int absexp = static_cast<int>(r.bits(4)) << 1;
      const int ngrps = (cplend - cplstart) / (3 * grp);
      if (!ReadExponents(r, absexp, grp, ngrps, cc.exps + cplstart, 256 - cplstart)) return false;
      cc.haveExps = true;
      cc.baDirty = true;
    } else if (!cc.haveExps) {
      return false;
    }
  }
  for (int c = 0; c < nf; ++c) {
    if (!chexpstr[c]) continue;
    Ac3Channel& ch = s.ch[c];
    const int grp = 1 << (chexpstr[c] - 1);
    const int ngrps = (ch.end - 1 + 3 * grp - 1) / (3 * grp);
    const int absexp = static_cast<int>(r.bits(4));
    ch.exps[0] = static_cast<uint8_t>(absexp);
    if (!ReadExponents(r, absexp, grp, ngrps, ch.exps + 1, 255)) return false;
    ch.gainrng = static_cast<int>(r.bits(2));
    ch.haveExps = true;
    ch.coupledAtExps = s.chincpl[c] != 0;
    ch.baDirty = true;
  }
  if (lfeon) {
    Ac3Channel& lf = s.ch[kLfeCh];
    if (lfeexpstr) {
      lf.start = 0;
      lf.end = 7;
      const int absexp = static_cast<int>(r.bits(4));
      lf.exps[0] = static_cast<uint8_t>(absexp);
      if (!ReadExponents(r, absexp, 1, 2, lf.exps + 1, 255)) return false;
      lf.haveExps = true;
      lf.baDirty = true;
    } else if (!lf.haveExps) {
      return false;
    }
  }

  // Bit-allocation parameters and SNR offsets.
  if (r.bits(1)) {
    s.sdcycod = static_cast<int>(r.bits(2));
    s.fdcycod = static_cast<int>(r.bits(2));
    s.sgaincod = static_cast<int>(r.bits(2));
    s.dbpbcod = static_cast<int>(r.bits(2));
    s.floorcod = static_cast<int>(r.bits(3));
    for (auto& c : s.ch) c.baDirty = true;
  } else if (blk == 0) {
    return false;
  }
  if (r.bits(1)) {
    s.csnroffst = static_cast<int>(r.bits(6));
    if (s.cplinu) {
      s.ch[kCplCh].fsnroffst = static_cast<int>(r.bits(4));
      s.ch[kCplCh].fgaincod = static_cast<int>(r.bits(3));
    }
    for (int c = 0; c < nf; ++c) {
      s.ch[c].fsnroffst = static_cast<int>(r.bits(4));
      s.ch[c].fgaincod = static_cast<int>(r.bits(3));
    }
    if (lfeon) {
      s.ch[kLfeCh].fsnroffst = static_cast<int>(r.bits(4));
      s.ch[kLfeCh].fgaincod = static_cast<int>(r.bits(3));
    }
    for (auto& c : s.ch) c.baDirty = true;
  } else if (blk == 0) {
    return false;
  }
  if (s.cplinu) {
    if (r.bits(1)) {
      s.cplfleak = (static_cast<int>(r.bits(3)) + 3) << 8;
      s.cplsleak = (static_cast<int>(r.bits(3)) + 3) << 8;
      s.haveCplLeak = true;
      s.ch[kCplCh].baDirty = true;
    } else if (!s.haveCplLeak) {
      return false;
    }
  }

  // Delta bit allocation.
  if (r.bits(1)) {
    int cplbae = 0, bae[5] = {};
    if (s.cplinu) cplbae = static_cast<int>(r.bits(2));
    for (int c = 0; c < nf; ++c) bae[c] = static_cast<int>(r.bits(2));
    if (s.cplinu) {
      if (cplbae == 1) {
        if (!ReadDelta(r, s.ch[kCplCh])) return false;
      } else if (cplbae >= 2) {
        s.ch[kCplCh].nseg = 0;
        s.ch[kCplCh].baDirty = true;
      }
    }
    for (int c = 0; c < nf; ++c) {
      if (bae[c] == 1) {
        if (!ReadDelta(r, s.ch[c])) return false;
      } else if (bae[c] >= 2) {
        s.ch[c].nseg = 0;
        s.ch[c].baDirty = true;
      }
    }
  }

  // Skip field, which may open with the coupling-coordinate extension.
  if (r.bits(1)) {
    const unsigned skipl = r.bits(9);
    const uint64_t from = r.bit_pos();
    const uint64_t to = from + uint64_t{skipl} * 8;
    if (to > r.bits_total()) return false;
    if (skipl >= 1 && s.cplinu) {
      // The extension is taken only when it fills the skip field exactly (to the byte):
      // anything else is dummy data.
      BitReader x = r;  // the field need not start on a byte
      int target = s.extTarget;
      int values[18];
      std::copy(std::begin(s.extValue), std::end(s.extValue), values);
      bool present = x.bits(1) != 0;
      if (present) {
        target = static_cast<int>(x.bits(3));
        if (x.bits(1)) {
          int v = 0;
          for (int b = 0; b < s.ncplsubnd; ++b) {
            if (!s.cplbndstrc[b] || b == 0) v = static_cast<int>(x.bits(4));
            values[b] = v;
          }
        } else {
          const int v = static_cast<int>(x.bits(4));
          for (int b = 0; b < 18; ++b) values[b] = v;
        }
      }
      const uint64_t used = x.bit_pos() - from;
      if (present && x.ok() && x.bit_pos() <= to && (used + 7) / 8 == skipl) {
        s.extTarget = target;
        std::copy(values, values + 18, s.extValue);
      }
    }
    r.seek_bits(to);
  }
  return r.ok();
}

// Bit allocation for the channels whose inputs changed.
void AllocateBits(Ac3State& s) {
  const int nf = s.nfchans;
  bool allZero = s.csnroffst == 0;
  if (allZero) {
    for (int c = 0; c < nf; ++c) allZero &= s.ch[c].fsnroffst == 0;
    if (s.cplinu) allZero &= s.ch[kCplCh].fsnroffst == 0;
    if (s.bsi.lfeon) allZero &= s.ch[kLfeCh].fsnroffst == 0;
  }
  auto run = [&](int c) {
    Ac3Channel& ch = s.ch[c];
    if (!ch.baDirty) return;
    ch.baDirty = false;
    if (allZero) {
      std::memset(ch.bap, 0, sizeof ch.bap);
      return;
    }
    detail::BitAllocParams p;
    p.start = ch.start;
    p.end = ch.end;
    p.fscod = static_cast<int>(s.bsi.fscod);
    p.sdcycod = s.sdcycod;
    p.fdcycod = s.fdcycod;
    p.sgaincod = s.sgaincod;
    p.dbpbcod = s.dbpbcod;
    p.floorcod = s.floorcod;
    p.snroffset = (((s.csnroffst - 15) << 4) + ch.fsnroffst) << 2;
    p.fgaincod = ch.fgaincod;
    p.coupling = c == kCplCh;
    p.fastleak = s.cplfleak;
    p.slowleak = s.cplsleak;
    p.lfe = c == kLfeCh;
    p.nseg = ch.nseg;
    p.deltoffst = ch.deltoffst;
    p.deltlen = ch.deltlen;
    p.deltba = ch.deltba;
    detail::BitAllocate(p, ch.exps, ch.bap);
  };
  for (int c = 0; c < nf; ++c) run(c);
  if (s.cplinu) run(kCplCh);
  if (s.bsi.lfeon) run(kLfeCh);
}

namespace {

// Reads channel c's own bins (0..end) into coefficients: mantissa x 2^-exponent x gain, or a
// dither value where the bin has no bits and the channel asks for dither.
template <bool kDraw>
[[gnu::always_inline]] inline void ReadChannelBins(Ac3State& s, Cutter& r, int c, const double* scale, Groups& g,
                                                   double* out) {
  const Ac3Channel& ch = s.ch[c];
  const int end = c == kLfeCh ? 7 : ch.end;
  unsigned index = s.ditherIndex;
  for (int bin = 0; bin < end; ++bin) {
    const int bap = ch.bap[bin];
    double v = 0.0;  // no bits, and no dither: as the linear path would read it
    // The row quantizers (most bins) first, with one test; bins without bits come in runs (the
    // upper bins mostly) and the two's-complement quantizers are rare, so both predict well.
    if (static_cast<unsigned>(bap - 1) < 5) {
      v = ReadGrouped(r, bap, g);
    } else if (bap == 0) {
      if (kDraw) v = kDither.v[index++];
    } else {
      v = ReadLinear(r, bap);
    }
    out[bin] = v * scale[ch.exps[bin]];
  }
  s.ditherIndex = index & 8191;
}

[[gnu::always_inline]] inline void ReadChannelBins(Ac3State& s, Cutter& r, int c, const double* scale, bool dither,
                                                   Groups& g, double* out) {
  if (dither) ReadChannelBins<true>(s, r, c, scale, g, out);
  else ReadChannelBins<false>(s, r, c, scale, g, out);
}

// Coupling bins of coupled channel c from the coupling channel's mantissas.
[[gnu::always_inline]] inline void CouplingBins(Ac3State& s, int c, const double* scale, bool dither, double* out) {
  const Ac3Channel& cc = s.ch[kCplCh];
  const double* cm = s.mant[kCplCh];
  double coord[18];
  const double ct[2] = {ExtCoefficient(s, s.extTarget, c), ExtCoefficient(s, s.outputConfig, c)};
  for (int b = 0; b < s.ncplsubnd; ++b) {
    double co = s.cplco[c][b];
    const int f = s.extValue[b];
    if (f && (ct[0] != 0 || ct[1] != 0)) {
      const int a = static_cast<int>(f * ct[0] + 0.5);
      const int bb = static_cast<int>(f * ct[1] + 0.5);
      co *= std::exp2((bb - a) / 12.0);
      if (co >= 1.0) co = 0.999999999;
      if (co <= -1.0) co = -1.0;
    }
    coord[b] = co * 8.0;
  }
  unsigned index = s.ditherIndex;
  for (int b = 0, bin = cc.start; bin < cc.end; ++b) {
    const double co = coord[b];
    for (const int stop = bin + 12; bin < stop; ++bin) {
      double v = cm[bin];
      if (dither) {
        const bool draw = cc.bap[bin] == 0;
        const double d = kDither.v[index];
        index += draw;
        v = draw ? d : v;
      }
      out[bin] = v * scale[cc.exps[bin]] * co;
    }
  }
  s.ditherIndex = index & 8191;
}

}  // namespace

// Reads every mantissa of the block in stream order (the coupling channel's where the first
// coupled channel ends) and forms each channel's transform coefficients, drawing dither in
// channel order. False when the reads run past the frame.
// The BMI2 form cuts fields with one instruction for each variable shift.
VANTRA_AC3_CLONES
bool ReadCoefficients(Ac3State& s) {
  Cutter r(s.reader, s.frame);
  const unsigned acmod = s.bsi.acmod;
  const double gain1 = ProgrammeGain(s, s.dynrng, s.bsi.compre ? s.bsi.compr : 0, s.bsi.compre, s.bsi.dialnorm);
  const double gain2 = acmod == 0 ? ProgrammeGain(s, s.dynrng2, s.bsi.compr2e ? s.bsi.compr2 : 0,
                                                  s.bsi.compr2e, s.bsi.dialnorm2)
                                  : gain1;
  Groups g;
  bool cplDone = false;
  double scale[25];
  for (int c = 0; c < s.nfchans; ++c) {
    const Ac3Channel& ch = s.ch[c];
    const int shift = s.rematActive && c < 2 ? std::min(s.ch[0].gainrng, s.ch[1].gainrng) : ch.gainrng;
    ScaleTable((acmod == 0 && c == 1) ? gain2 : gain1, shift, scale);
    double* out = s.coef[c];
    ReadChannelBins(s, r, c, scale, s.dithflag[c] != 0, g, out);
    int end = ch.end;
    if (s.chincpl[c]) {
      const Ac3Channel& cc = s.ch[kCplCh];
      if (!cplDone) {
        ReadMantissas(r, cc.bap, cc.start, cc.end, s.mant[kCplCh], g);
        cplDone = true;
      }
      CouplingBins(s, c, scale, s.dithflag[c] != 0, out);
      end = cc.end;
    }
    std::memset(out + end, 0, sizeof(double) * static_cast<size_t>(256 - end));  // all-zero bits: 0.0
  }
  if (s.bsi.lfeon) {
    ScaleTable(gain1, 0, scale);
    ReadChannelBins(s, r, kLfeCh, scale, false, g, s.coef[kLfeCh]);
    std::memset(s.coef[kLfeCh] + 7, 0, sizeof(double) * (256 - 7));
  }
  return r.Finish() && s.reader.ok();
}

void Rematrix(const Ac3State& s, double* left, double* right) {
  static constexpr int kBounds[5] = {13, 25, 37, 61, 253};
  const int end = std::min(s.ch[0].end, s.ch[1].end);
  for (int b = 0; b < 4; ++b) {
    if (!s.rematflg[b]) continue;
    const int hi = std::min(kBounds[b + 1], end);
    for (int i = kBounds[b]; i < hi; ++i) {
      const double l = left[i], rr = right[i];
      left[i] = l + rr;
      right[i] = l - rr;
    }
  }
}

// Transforms every channel of the block and mixes it into the output channels.
void DecodeChannels(Ac3State& s) {
  const int* canon = kAcmodCanonical[s.bsi.acmod];
  if (s.bsi.acmod == 2 && s.rematActive) Rematrix(s, s.coef[0], s.coef[1]);
  for (int c = 0; c < s.nfchans; ++c) MixChannel(s, s.coef[c], s.blksw[c], canon[c]);
  if (s.bsi.lfeon) MixChannel(s, s.coef[kLfeCh], 0, kAc3Lfe);
}

}  // namespace vantra::ac3
