// Polyphase subband synthesis of layers I and II (single-precision DCT, double-precision
// windowing, 16-bit output) and the per-frame output driver that mixes the stream's channels
// to the speaker layout.
#include <cmath>
#include <cstring>

#include "synthesis_dct.h"
#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

namespace {

alignas(16) double g_window[544];
alignas(16) double g_window_rev[544];

// Window weights by ring position b (odd, index b / 2), history position k and history
// row: g_wa gives output samples 0..15 (row n feeds sample n), g_w16 sample 16 (row 16, even
// k only), g_wb output samples 17..31 (row r feeds sample 32 - r). Laid out so that the windowing
// runs down the rows of a position with the sums of different samples in different lanes;
// every sum still adds its products in the order of k.
alignas(64) double g_wa[8][16][16];
alignas(64) double g_w16[8][16];
alignas(64) double g_wb[8][16][16];

// The 64-byte vector helpers are only inlined into the clones below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v8d __attribute__((vector_size(64)));
typedef double v4d __attribute__((vector_size(32)));
typedef int32_t v8si __attribute__((vector_size(32)));
typedef int32_t v4si __attribute__((vector_size(16)));
typedef int16_t v8hi __attribute__((vector_size(16)));
typedef int16_t v4hi __attribute__((vector_size(8)));

// Eight lanes suit processors with 32 vector registers of 64 bytes; elsewhere four lanes
// keep the sums in registers.
template <typename V>
struct Lanes;
#if defined(VANTRA_MPA_WIDE_PAIR)
template <>
struct Lanes<v8d> {
  static constexpr int kWidth = 8;
  using Int = v8si;
  using Short = v8hi;
};
#endif
template <>
struct Lanes<v4d> {
  static constexpr int kWidth = 4;
  using Int = v4si;
  using Short = v4hi;
};

// Always inlined: a 64-byte vector passed across functions built for different processors
// changes calling convention, which an unoptimised build would otherwise do.
template <typename V>
__attribute__((always_inline)) inline V loadv(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Samples of a vector of sums: clipped to 16 bits, rounded to nearest (as round_to_s16).
template <typename V>
__attribute__((always_inline)) inline typename Lanes<V>::Short clipv(V v) {
  const V hi = V{} + 32767.0;
  const V lo = V{} - 32768.0;
  const V bias = V{} + kRoundBias;
  v = v > hi ? hi : v;
  v = v < lo ? lo : v;
  v = (v + bias) - bias;
  return __builtin_convertvector(__builtin_convertvector(v, typename Lanes<V>::Int), typename Lanes<V>::Short);
}

// Lane 0 from `next`'s lane 0, lanes 1.. from `v`'s last lanes in reverse order.
template <typename V>
__attribute__((always_inline)) inline void rev_shift(const V& v, const V& next, V& out) {
  if constexpr (Lanes<V>::kWidth == 8) out = __builtin_shufflevector(v, next, 8, 7, 6, 5, 4, 3, 2, 1);
  else out = __builtin_shufflevector(v, next, 4, 3, 2, 1);
}

// Output of one slot's window sums: `a` holds samples 0..15, `c` (lane r of the whole)
// sample 32 - r, `a16` sample 16.
template <typename V, int kN>
__attribute__((always_inline)) inline void finish_slot(const V (&a)[kN], const V (&c)[kN], double a16,
                                                       int16_t* pcm) {
  typename Lanes<V>::Short p[2 * kN];
  for (int j = 0; j < kN; ++j) p[j] = clipv(a[j]);
  const V s16 = {a16};
  for (int m = 0; m < kN; ++m) {
    V hi;
    rev_shift(c[kN - 1 - m], m == 0 ? s16 : c[kN - m], hi);
    p[kN + m] = clipv(hi);
  }
  __builtin_memcpy(pcm, p, sizeof p);
}

// Windowing of one slot's history half H0 (and of a second slot's H1 with kPair) at ring
// position b; every sum adds its products in the order of k.
template <typename V, bool kPair>
__attribute__((always_inline)) inline void window_body(const double* H0, const double* H1, int b,
                                                       int16_t* out0, int16_t* out1, int stride) {
  constexpr int kW = Lanes<V>::kWidth, kN = 16 / kW;
  const double(*wa)[16] = g_wa[b >> 1];
  const double(*wb)[16] = g_wb[b >> 1];
  const double* w16 = g_w16[b >> 1];
  V a[kN] = {}, c[kN] = {}, d[kN] = {}, e[kN] = {};
  for (int k = 0; k < 16; ++k) {
    const double* h = H0 + 24 * k;
#pragma GCC unroll 4
    for (int j = 0; j < kN; ++j) {
      V w = loadv<V>(wa[k] + kW * j), u = loadv<V>(wb[k] + kW * j);
      V hv = loadv<V>(h + kW * j);
      // In the two-slot form each weight and history vector is held in a register for all of
      // its sums rather than read from memory for each (the loads, not the arithmetic, bound
      // the loop).
      if constexpr (kPair) asm("" : "+v"(w), "+v"(u), "+v"(hv));
      a[j] += w * hv, c[j] += u * hv;
      if constexpr (kPair) {
        V gv = loadv<V>(H1 + 24 * k + kW * j);
        asm("" : "+v"(gv));
        d[j] += w * gv, e[j] += u * gv;
      }
    }
  }
  double a16 = 0.0, d16 = 0.0;
  for (int k = 0; k < 16; k += 2) {
    a16 += w16[k] * H0[24 * k + 16];
    if (kPair) d16 += w16[k] * H1[24 * k + 16];
  }
  int16_t pcm0[32], pcm1[32];
  finish_slot(a, c, a16, pcm0);
  if (!kPair) {
    for (int n = 0; n < 32; ++n) out0[n * stride] = pcm0[n];
    return;
  }
  finish_slot(d, e, d16, pcm1);
  if (stride == 2 && out1 == out0 + 1) {
    for (int n = 0; n < 32; ++n) out0[2 * n] = pcm0[n], out0[2 * n + 1] = pcm1[n];
  } else {
    for (int n = 0; n < 32; ++n) out0[n * stride] = pcm0[n], out1[n * stride] = pcm1[n];
  }
}

// Windowing of one or two slots' history halves (same ring position b) into 32 output
// samples each. The processor-specific clones are chosen at load time; they differ only in
// vector width. With 64-byte registers both slots run together in eight lanes; otherwise one
// after the other in four.
#if defined(VANTRA_MPA_WIDE_PAIR)
inline bool wide_vectors() { return __builtin_cpu_supports("avx512f"); }
// The two-slot form in eight lanes, built for processors with 64-byte registers alone: it runs
// only where they are present.
__attribute__((target("arch=x86-64-v4"))) void window_pair_wide(const double* H0, const double* H1, int b,
                                                                 int16_t* out0, int16_t* out1, int stride) {
  window_body<v8d, true>(H0, H1, b, out0, out1, stride);
}
#endif
VANTRA_MPA_WINDOW_CLONES
void window_slots(const double* H0, const double* H1, int b, int16_t* out0, int16_t* out1, int stride) {
#if defined(VANTRA_MPA_WIDE_PAIR)
  if (H1 && wide_vectors()) {
    window_pair_wide(H0, H1, b, out0, out1, stride);
    return;
  }
#endif
  {
    window_body<v4d, false>(H0, nullptr, b, out0, nullptr, stride);
    if (H1) window_body<v4d, false>(H1, nullptr, b, out1, nullptr, stride);
  }
}

#pragma GCC diagnostic pop

}  // namespace

void build_synthesis_tables() {
  build_dct_tables();
  std::memset(g_window, 0, sizeof(g_window));
  double scale = -kOutputScale;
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

  std::memset(g_wa, 0, sizeof(g_wa));
  std::memset(g_w16, 0, sizeof(g_w16));
  std::memset(g_wb, 0, sizeof(g_wb));
  for (int bi = 0; bi < 8; ++bi) {
    const int b = 2 * bi + 1;
    for (int k = 0; k < 16; ++k) {
      for (int n = 0; n < 16; ++n) g_wa[bi][k][n] = g_window[16 - b + 32 * n + k];
      if (k % 2 == 0) g_w16[bi][k] = g_window[528 - b + k];
      for (int r = 1; r < 16; ++r) g_wb[bi][k][r] = g_window_rev[48 - b + 32 * (15 - r) + k];
    }
  }
}

void SynthesisBank::begin(bool first_call) {
  if (reset_pending) {
    std::memset(history, 0, sizeof(history));
    ring_offset = 1;
    reset_pending = false;
  }
  if (first_call) ring_offset = (ring_offset + 15) & 15;
}

// Ring position p of a half is its rows at p * 24. The pair form keeps each lane on its own
// slot and performs the single form's operations in the same order.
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
    first = h1 + 24 * ((r + 1) & 15), second = h0 + 24 * r, B = h0, b = r;
  } else {
    first = h0 + 24 * r, second = h1 + 24 * (r + 1), B = h1, b = r + 1;
  }
  double X[32];
  dct32_one(x, X);
  for (int row = 0; row <= 16; ++row) first[row] = X[16 - row];
  for (int row = 0; row < 16; ++row) second[row] = X[16 + row];
  window_slots(B, nullptr, b, out, nullptr, stride);
}

void SynthesisBank::synthesize_pair(const double* x0, const double* x1, int slot0, int slot1,
                                    int16_t* out, int stride) {
  double X[64];
  dct32_pair(x0, x1, X);
  window_pair(X, X + 32, slot0, slot1, out, stride);
}

void SynthesisBank::window_pair(const double* X0, const double* X1, int slot0, int slot1, int16_t* out,
                                int stride) {
  begin(true);
  const int r = ring_offset;
  double* first[2];
  double* second[2];
  const double* B[2];
  for (int c = 0; c < 2; ++c) {
    double* h0 = history[c ? slot1 : slot0][0];
    double* h1 = history[c ? slot1 : slot0][1];
    if (r & 1) first[c] = h1 + 24 * ((r + 1) & 15), second[c] = h0 + 24 * r, B[c] = h0;
    else first[c] = h0 + 24 * r, second[c] = h1 + 24 * (r + 1), B[c] = h1;
  }
  const int b = (r & 1) ? r : r + 1;
  for (int row = 0; row <= 16; ++row) {
    first[0][row] = X0[16 - row];
    first[1][row] = X1[16 - row];
  }
  std::memcpy(second[0], X0 + 16, 16 * sizeof(double));
  std::memcpy(second[1], X1 + 16, 16 * sizeof(double));
  window_slots(B[0], B[1], b, out + slot0, out + slot1, stride);
}

void output_frame(int groups, int16_t* pcm) {
  MpegAudioState& s = state();
  const int cfg = s.chan_config, mode = s.output_mode, oc = s.output_channels;
  if (cfg > 8 || mode > 8) {
    std::memset(pcm, 0, kPcmBufferBytes);
    return;
  }
  auto slot = [&](int role) { return s.channel_map[role] < oc ? s.channel_map[role] : -1; };
  const int out_fronts = mode == 1 ? 1 : (mode % 2 == 0 ? 2 : 3);
  const int in_fronts = cfg == 1 ? 1 : (cfg % 2 == 0 ? 2 : 3);
  int left = slot(0), centre = slot(1), right = slot(2);
  // A one-slot layout has its centre in slot 0 whatever the map says.
  if (out_fronts == 1 && centre < 0) centre = 0;
  SynthesisBank& fb = s.front_bank;
  const double k707 = static_cast<double>(0.70710677f);
  const double k586 = static_cast<double>(0.5857864f);

  // First the inputs of every time slot (mixes in a buffer of their own), then, when two
  // of them go to a pair of slots, their DCTs eight at a time, then the windowing.
  const int nslots = groups * 3;
  const double* ins[MpegAudioState::kMaxTimeSlots][3];
  int to[3] = {-1, -1, -1};
  int n = 0;
  for (int t = 0; t < nslots; ++t) {
    const int g = t / 3, p = t % 3;
    const double* L = s.sample[g][0][p];
    const double* R = s.sample[g][1][p];
    const double* C = s.sample[g][2][p];
    double* m0 = s.mix[t][0];
    double* m1 = s.mix[t][1];
    const double** in = ins[t];
    n = 0;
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
  }
  const bool pair = n >= 2 && to[0] >= 0 && to[1] == to[0] + 1 && (to[0] & 1) == 0;
  if (pair) {
    static const double zeros[32] = {};
    for (int t = 0; t < nslots; t += 4) {
      const double* x[8];
      for (int j = 0; j < 4; ++j) {
        x[2 * j] = t + j < nslots ? ins[t + j][0] : zeros;
        x[2 * j + 1] = t + j < nslots ? ins[t + j][1] : zeros;
      }
      dct32_eight(x, s.dct_out[t / 4]);
    }
  }
  // Whatever the slots below leave unwritten is silence; two slots of two written as a
  // pair leave only the part of the buffer behind the frame.
  const size_t frame_bytes = static_cast<size_t>(nslots) * 32 * oc * sizeof(int16_t);
  const bool lfe_written = s.lfe_out && s.lfe_decoded && slot(5) >= 0;
  const bool all_written = pair && n == 2 && oc == 2 && !lfe_written && (cfg < 4 || mode < 4);
  if (all_written && frame_bytes <= kPcmBufferBytes) {
    std::memset(reinterpret_cast<uint8_t*>(pcm) + frame_bytes, 0, kPcmBufferBytes - frame_bytes);
  } else {
    std::memset(pcm, 0, kPcmBufferBytes);
  }
  for (int t = 0; t < nslots; ++t) {
    const int g = t / 3;
    int16_t* out = pcm + t * 32 * oc;
    int k = 0;
    if (pair) {
      const double* X = s.dct_out[t / 4] + 64 * (t % 4);
      fb.window_pair(X, X + 32, to[0], to[1], out, oc);
      k = 2;
    }
    bool first = k == 0;
    for (; k < n; ++k) {
      if (to[k] < 0) continue;
      fb.synthesize(ins[t][k], to[k], out + to[k], oc, first);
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
  double* m0 = s.mix[0][0];
  double* m1 = s.mix[0][1];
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
