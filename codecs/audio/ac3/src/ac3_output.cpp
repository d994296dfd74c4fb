// Mixing matrix and the mixing of transformed channels into the output channels: every stream
// channel is transformed on its own and summed with its matrix weights, so that windowing and
// overlap run only for the output channels.
#include <cmath>
#include <cstring>

#include "ac3_dsp.h"
#include "ac3_internal.h"

namespace vantra::ac3 {

namespace {

constexpr double k3dB = 0.707106781;
constexpr double kPi = 3.14159265358979323846;

// Stream acmods and output configurations index the same tables, so this answers both what the
// stream carries and what the output has. config must be 0..7.
bool HasCanonical(int config, int canonical) {
  for (int i = 0; i < kFullChannels[config]; ++i)
    if (kAcmodCanonical[config][i] == canonical) return true;
  return false;
}

// Places the melody (C), V1 (Ls) and V2 (Rs) by level and pan, where pan 1 is fully left and -1
// fully right. Entries not set here keep the zeros written by BuildMatrix.
void KaraokeMatrix(double (*m)[6], int fronts, const double* p) {
  const double a = p[0], b = p[1], c = p[2], d = p[3], e = p[4], f = p[5];
  if (fronts == 1) {
    m[kAc3C][kAc3L] = m[kAc3C][kAc3R] = k3dB;
    m[kAc3C][kAc3Ls] = a * k3dB;
    m[kAc3C][kAc3Rs] = c * k3dB;
    m[kAc3C][kAc3C] = e;
    return;
  }
  m[kAc3L][kAc3L] = m[kAc3R][kAc3R] = 1;
  if (fronts == 2) {
    // The squares of each left and right pair sum to the level squared. Pan 0 gives cos(pi/4) =
    // 0.707 on both sides; pan 1 gives 1 left and about 0 right.
    m[kAc3L][kAc3C] = e * std::cos((1 - f) * kPi / 4);
    m[kAc3R][kAc3C] = e * std::cos((1 + f) * kPi / 4);
    m[kAc3L][kAc3Ls] = a * std::cos((1 - b) * kPi / 4);
    m[kAc3R][kAc3Ls] = a * std::cos((1 + b) * kPi / 4);
    m[kAc3L][kAc3Rs] = c * std::cos((1 - d) * kPi / 4);
    m[kAc3R][kAc3Rs] = c * std::cos((1 + d) * kPi / 4);
    return;
  }
  const struct {
    int col;
    double level, pan;
  } parts[3] = {{kAc3C, e, f}, {kAc3Ls, a, b}, {kAc3Rs, c, d}};
  for (const auto& q : parts) {
    // With three fronts a part lies between C and the side its pan points to. Pan 0.5 gives L and
    // C 0.707 each and leaves R at 0.
    if (q.pan >= 0) {
      m[kAc3L][q.col] = q.level * std::cos((1 - q.pan) * kPi / 2);
    } else {
      m[kAc3R][q.col] = q.level * std::cos((1 + q.pan) * kPi / 2);
    }
    m[kAc3C][q.col] = q.level * std::cos(q.pan * kPi / 2);
  }
}

}  // namespace

// Writes up to six entries, so out needs room for six; the LFE, when output, comes last.
int OutputCanonicals(const Ac3State& s, int* out) {
  int n = 0;
  for (int i = 0; i < kFullChannels[s.outputConfig]; ++i) out[n++] = kAcmodCanonical[s.outputConfig][i];
  if (s.lfeOutput) out[n++] = kAc3Lfe;
  return n;
}

// matrix[o][i] weighs input i in output o. A caller's matrix bypasses every rule here except the
// overload test.
void BuildMatrix(Ac3State& s, const double (*caller)[6], const double* karaoke) {
  double(*m)[6] = s.matrix;
  std::memset(s.matrix, 0, sizeof s.matrix);
  if (caller) {
    std::memcpy(s.matrix, caller, sizeof s.matrix);
  } else {
    const unsigned acmod = s.bsi.acmod;
    const int cfg = s.outputConfig;
    const int outFront = kFrontChannels[cfg], outSur = kSurroundChannels[cfg];
    const int inFront = kFrontChannels[acmod], inSur = kSurroundChannels[acmod];
    if (acmod == 0) {
      const int mode = s.dualMono;
      // A centre output takes the selected channel whole, or both at 0.5, which keeps the row sum
      // at 1 and so below overload.
      if (outFront == 1 || (outFront == 3 && mode != 0)) {
        if (mode == 1) m[kAc3C][kAc3L] = 1;
        else if (mode == 2) m[kAc3C][kAc3R] = 1;
        else m[kAc3C][kAc3L] = m[kAc3C][kAc3R] = 0.5;
      } else if (outFront == 2) {
        if (mode == 0) {
          m[kAc3L][kAc3L] = m[kAc3R][kAc3R] = 1;
        } else if (mode == 1) {
          m[kAc3L][kAc3L] = m[kAc3R][kAc3L] = k3dB;
        } else if (mode == 2) {
          m[kAc3L][kAc3R] = m[kAc3R][kAc3R] = k3dB;
        } else {
          m[kAc3L][kAc3L] = m[kAc3L][kAc3R] = m[kAc3R][kAc3L] = m[kAc3R][kAc3R] = 0.5;
        }
      } else {
        m[kAc3L][kAc3L] = m[kAc3R][kAc3R] = 1;
      }
    } else if (s.karaoke) {
      KaraokeMatrix(m, outFront, karaoke ? karaoke : kKaraokePresets[s.karaokePreset]);
    } else {
      for (int x = 0; x < 5; ++x)
        if (HasCanonical(static_cast<int>(acmod), x) && HasCanonical(cfg, x)) m[x][x] = 1;
      const double clev = detail::kClev[s.bsi.cmixlev];
      const double slev = detail::kSlev[s.bsi.surmixlev];
      // Configuration 0 has the same two outputs as 2, but puts the surrounds in L and R with
      // opposite signs and uses fixed weights instead of clev and slev.
      if (cfg == 0) {
        if (HasCanonical(static_cast<int>(acmod), kAc3C)) m[kAc3L][kAc3C] = m[kAc3R][kAc3C] = k3dB;
        if (inSur == 1) {
          m[kAc3L][kAc3Ls] = -k3dB;
          m[kAc3R][kAc3Ls] = k3dB;
        } else if (inSur == 2) {
          m[kAc3L][kAc3Ls] = m[kAc3L][kAc3Rs] = -k3dB;
          m[kAc3R][kAc3Ls] = m[kAc3R][kAc3Rs] = k3dB;
        }
      } else if (cfg == 1) {
        if (inFront >= 2) m[kAc3C][kAc3L] = m[kAc3C][kAc3R] = k3dB;
        // Equals a stereo fold followed by 0.707 (L + R): C arrives twice, 2 x 0.707 x clev. This
        // replaces the 1 set on the diagonal.
        if (inFront == 3) m[kAc3C][kAc3C] = clev * 1.414213562;
        if (inSur == 1) m[kAc3C][kAc3Ls] = slev * k3dB;
        if (inSur == 2) m[kAc3C][kAc3Ls] = m[kAc3C][kAc3Rs] = slev * k3dB;
      } else {
        if (outFront == 2) {
          if (inFront == 1) m[kAc3L][kAc3C] = m[kAc3R][kAc3C] = k3dB;
          if (inFront == 3) m[kAc3L][kAc3C] = m[kAc3R][kAc3C] = clev;
        }
        if (inSur == 1) {
          if (outSur == 0) m[kAc3L][kAc3Ls] = m[kAc3R][kAc3Ls] = slev * k3dB;
          if (outSur == 2) m[kAc3Ls][kAc3Ls] = m[kAc3Rs][kAc3Ls] = k3dB;
        } else if (inSur == 2) {
          if (outSur == 0) {
            m[kAc3L][kAc3Ls] = slev;
            m[kAc3R][kAc3Rs] = slev;
          }
          if (outSur == 1) m[kAc3Ls][kAc3Ls] = m[kAc3Ls][kAc3Rs] = k3dB;
        }
      }
    }
    if (s.bsi.lfeon && s.lfeOutput) m[kAc3Lfe][kAc3Lfe] = 1;
  }
  // A row whose absolute weights exceed 1 can clip on full-scale input: 1 + 0.707 + 0.707 = 2.414
  // for 3/2 to stereo. Karaoke counts as overloaded whatever its weights.
  bool over = s.karaoke != 0;
  for (int o = 0; o < 6 && !over; ++o) {
    double sum = 0;
    for (int i = 0; i < 6; ++i) sum += std::fabs(m[o][i]);
    over = sum > 1.0;
  }
  s.overload = over;
}

// The written flags must be false before a block's first channel, because they decide whether a
// row is overwritten or added to.
void MixChannel(Ac3State& s, const double* coef, int blksw, int canonical) {
  int outs[6];
  const int n = OutputCanonicals(s, outs);
  bool transformed = false;
  for (int k = 0; k < n; ++k) {
    const int o = outs[k];
    const double x = s.matrix[o][canonical];
    if (x == 0.0) continue;
    double* w = s.work[o];
    if (!transformed) {
      // A channel that lands whole in an empty output channel is transformed straight into it.
      if (x == 1.0 && !s.written[o]) {
        detail::InverseTransform(coef, blksw != 0 && canonical != kAc3Lfe, w);
        s.written[o] = true;
        // s.pre was not filled here, so transformed stays false and a later output with a nonzero
        // weight runs the transform again.
        continue;
      }
      detail::InverseTransform(coef, blksw != 0 && canonical != kAc3Lfe, s.pre);
      transformed = true;
    }
    const double* p = s.pre;
    // The first contribution must store, not add, since the row may still hold old samples.
    if (!s.written[o]) {
      if (x == 1.0) std::memcpy(w, p, sizeof s.pre);
      else for (int i = 0; i < 256; ++i) w[i] = p[i] * x;
      s.written[o] = true;
    } else {
      for (int i = 0; i < 256; ++i) w[i] += p[i] * x;
    }
  }
}

}  // namespace vantra::ac3
