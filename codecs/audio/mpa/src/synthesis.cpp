// Polyphase subband synthesis of layers I and II (double precision, 16-bit output) and the
// per-frame output driver that mixes the stream's channels to the speaker layout.
#include <cmath>
#include <cstring>

#include "dct32.h"
#include "state.h"

namespace vantra::mpa {

namespace {

alignas(16) double g_window[544];
alignas(16) double g_window_rev[544];
DctConstants<double> g_dct;

typedef double v2d __attribute__((vector_size(16)));

inline int16_t to_pcm(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

// The 32-byte vector helpers are only inlined into the clones below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v8d __attribute__((vector_size(64)));

inline v8d load8(const double* p) {
  v8d v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline double dot16(const double* w, const double* v) {
  v8d acc = load8(w) * load8(v) + load8(w + 8) * load8(v + 8);
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}
#pragma GCC diagnostic pop

// Windowing of one slot's history half B at ring position b into 32 output samples. The
// processor-specific clones are chosen at load time; they differ only in vector width.
#if defined(__clang__)
#define VANTRA_MPA_WINDOW_CLONES
#else
#define VANTRA_MPA_WINDOW_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("fp-contract=fast")))
#endif
VANTRA_MPA_WINDOW_CLONES
void window_slot(const double* B, int b, int16_t* out, int stride) {
  const double* W = g_window;
  const double* R = g_window_rev;
  double sums[32];
  for (int n = 0; n < 16; ++n) sums[n] = dot16(W + 16 - b + 32 * n, B + 16 * n);
  double sum = 0.0;
  for (int m = 0; m < 8; ++m) sum += W[528 - b + 2 * m] * B[256 + 2 * m];
  sums[16] = sum;
  for (int q = 0; q < 15; ++q) sums[17 + q] = dot16(R + 48 - b + 32 * q, B + 240 - 16 * q);
  // Clipping and truncation apart from the sums, so that they run without branches.
  int32_t pcm[32];
  for (int n = 0; n < 32; ++n) {
    double v = sums[n] > 32767.0 ? 32767.0 : sums[n];
    pcm[n] = static_cast<int32_t>(v < -32768.0 ? -32768.0 : v);
  }
  for (int n = 0; n < 32; ++n) out[n * stride] = static_cast<int16_t>(pcm[n]);
}

}  // namespace

void build_synthesis_tables() {
  g_dct = make_dct_constants<double>();
  std::memset(g_window, 0, sizeof(g_window));
  double scale = -32767.0;
  int t = 0;
  for (int i = 0; i < 512; ++i) {
    int j = i < 256 ? i : 512 - i;
    if (t < 528) g_window[t] = g_window[t + 16] = kHalfWindow[j] * scale / 65536.0;
    if (i % 32 == 31) t -= 1023;
    if (i % 64 == 63) scale = -scale;
    t += 32;
  }
  for (int i = 0; i < 544; ++i) g_window_rev[i] = -g_window[543 - i];
  for (int i = 0; i < 544; i += 2) g_window[i] = -g_window[i];
}

void SynthesisBank::begin(bool first_call) {
  if (reset_pending) {
    std::memset(history, 0, sizeof(history));
    ring_offset = 1;
    reset_pending = false;
  }
  if (first_call) ring_offset = (ring_offset + 15) & 15;
}

// History layout: history[slot][half][row * 16 + position]. The pair form keeps each lane
// on its own slot and performs the single form's operations in the same order.
void SynthesisBank::synthesize(const double* x, int slot, int16_t* out, int stride, bool first_call) {
  begin(first_call);
  const int r = ring_offset;
  double* h0 = history[slot][0];
  double* h1 = history[slot][1];
  double* first;
  double* second;
  const double* B;
  int b;
  if (r & 1) {
    first = h1 + ((r + 1) & 15), second = h0 + r, B = h0, b = r;
  } else {
    first = h0 + r, second = h1 + r + 1, B = h1, b = r + 1;
  }
  double X[32];
  dct<32>(g_dct, x, X, [](double c) { return c; });
  for (int row = 0; row <= 16; ++row) first[row * 16] = X[16 - row];
  for (int row = 0; row < 16; ++row) second[row * 16] = X[16 + row];

  window_slot(B, b, out, stride);
}

void SynthesisBank::synthesize_pair(const double* x0, const double* x1, int slot0, int slot1,
                                    int16_t* out, int stride) {
  begin(true);
  const int r = ring_offset;
  double* h0[2] = {history[slot0][0], history[slot1][0]};
  double* h1[2] = {history[slot0][1], history[slot1][1]};
  double* first[2];
  double* second[2];
  const double* B[2];
  int b;
  for (int c = 0; c < 2; ++c) {
    if (r & 1) first[c] = h1[c] + ((r + 1) & 15), second[c] = h0[c] + r, B[c] = h0[c];
    else first[c] = h0[c] + r, second[c] = h1[c] + r + 1, B[c] = h1[c];
  }
  b = (r & 1) ? r : r + 1;
  v2d xin[32], X[32];
  for (int i = 0; i < 32; ++i) xin[i] = v2d{x0[i], x1[i]};
  dct<32>(g_dct, xin, X, [](double c) { return v2d{c, c}; });
  for (int row = 0; row <= 16; ++row) {
    first[0][row * 16] = X[16 - row][0];
    first[1][row * 16] = X[16 - row][1];
  }
  for (int row = 0; row < 16; ++row) {
    second[0][row * 16] = X[16 + row][0];
    second[1][row * 16] = X[16 + row][1];
  }
  window_slot(B[0], b, out + slot0, stride);
  window_slot(B[1], b, out + slot1, stride);
}

void output_frame(int groups, int16_t* pcm) {
  MpegAudioState& s = state();
  const int cfg = s.chan_config, mode = s.output_mode, oc = s.output_channels;
  if (cfg > 8 || mode > 8) return;
  auto slot = [&](int role) { return s.channel_map[role] < oc ? s.channel_map[role] : -1; };
  const int out_fronts = mode == 1 ? 1 : (mode % 2 == 0 ? 2 : 3);
  const int in_fronts = cfg == 1 ? 1 : (cfg % 2 == 0 ? 2 : 3);
  int left = slot(0), centre = slot(1), right = slot(2);
  // A one-slot layout has its centre in slot 0 whatever the map says.
  if (out_fronts == 1 && centre < 0) centre = 0;
  SynthesisBank& fb = s.front_bank;
  double* m0 = s.mix[0];
  double* m1 = s.mix[1];
  const double k707 = static_cast<double>(0.70710677f);
  const double k586 = static_cast<double>(0.5857864f);

  for (int g = 0; g < groups; ++g)
    for (int p = 0; p < 3; ++p) {
      int16_t* out = pcm + (g * 3 + p) * 32 * oc;
      const double* L = s.sample[g][0][p];
      const double* R = s.sample[g][1][p];
      const double* C = s.sample[g][2][p];
      // Collect up to three (input, slot) pairs for this time slot.
      const double* in[3];
      int to[3];
      int n = 0;
      if (out_fronts == 1) {
        if (in_fronts == 1) {
          in[n] = L, to[n++] = centre;
        } else if (in_fronts == 2) {
          for (int i = 0; i < 32; ++i) m0[i] = (L[i] + R[i]) * 0.5;
          in[n] = m0, to[n++] = centre;
        } else {
          for (int i = 0; i < 32; ++i) m0[i] = (L[i] + R[i] + C[i]) * 0.3333333333;
          in[n] = m0, to[n++] = centre;
        }
      } else if (in_fronts == 1) {
        in[n] = L, to[n++] = out_fronts == 3 ? centre : left;
        if (out_fronts == 2) in[n] = L, to[n++] = right;
      } else if (in_fronts == 2 || out_fronts == 3) {
        in[n] = L, to[n++] = left;
        in[n] = R, to[n++] = right;
        if (in_fronts == 3) in[n] = C, to[n++] = centre;
      } else {
        for (int i = 0; i < 32; ++i) {
          m0[i] = (L[i] + k707 * C[i]) * k586;
          m1[i] = (R[i] + k707 * C[i]) * k586;
        }
        in[n] = m0, to[n++] = left;
        in[n] = m1, to[n++] = right;
      }
      int k = 0;
      if (n >= 2 && to[0] >= 0 && to[1] == to[0] + 1 && (to[0] & 1) == 0) {
        fb.synthesize_pair(in[0], in[1], to[0], to[1], out, oc);
        k = 2;
      }
      bool first = k == 0;
      for (; k < n; ++k) {
        if (to[k] < 0) continue;
        fb.synthesize(in[k], to[k], out + to[k], oc, first);
        first = false;
      }
      // Nothing synthesised in this slot: the ring still moves on for the next one.
      if (first) fb.begin(true);
      int lfe = slot(5);
      if (s.lfe_out && s.lfe_decoded && lfe >= 0) {
        double x[32] = {};
        x[0] = s.lfe[g];
        fb.synthesize(x, lfe, out + lfe, oc, false);
      }
    }

  if (cfg < 4 || mode < 4) return;
  const double gain = (in_fronts == 3 && out_fronts == 2) ? k586 : 1.0;
  const int in_sur = (cfg & 2) ? 2 : 1;
  const int out_sur = (mode & 2) ? 2 : 1;
  const int ls = slot(3), rs = slot(4);
  const int s_ch = cfg - 2, ls_ch = cfg - 4, rs_ch = cfg - 3;
  if ((in_sur == 1 && s_ch > 4) || (in_sur == 2 && rs_ch > 4)) return;
  SynthesisBank& sb = s.surround_bank;
  for (int g = 0; g < groups; ++g)
    for (int p = 0; p < 3; ++p) {
      int16_t* out = pcm + (g * 3 + p) * 32 * oc;
      const double* in[2];
      int to[2];
      int n = 0;
      if (in_sur == 1) {
        const double* S = s.sample[g][s_ch][p];
        double f = out_sur == 1 ? gain : gain * k707;
        for (int i = 0; i < 32; ++i) m0[i] = S[i] * f;
        in[n] = m0, to[n++] = ls;
        if (out_sur == 2) in[n] = m0, to[n++] = rs;
      } else {
        const double* LS = s.sample[g][ls_ch][p];
        const double* RS = s.sample[g][rs_ch][p];
        if (out_sur == 1) {
          for (int i = 0; i < 32; ++i) m0[i] = (LS[i] + RS[i]) * gain * 0.5;
          in[n] = m0, to[n++] = ls;
        } else {
          for (int i = 0; i < 32; ++i) m0[i] = LS[i] * gain, m1[i] = RS[i] * gain;
          in[n] = m0, to[n++] = ls;
          in[n] = m1, to[n++] = rs;
        }
      }
      bool first = true;
      for (int k = 0; k < n; ++k) {
        if (to[k] < 0) continue;
        sb.synthesize(in[k], to[k], out + to[k], oc, first);
        first = false;
      }
      if (first) sb.begin(true);
    }
}

}  // namespace vantra::mpa
