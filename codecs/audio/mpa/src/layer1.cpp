// Layer I: one frame of 384 sample frames per call.
#include <cstring>

#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

void decode_layer1(int16_t* pcm) {
  MpegAudioState& s = state();
  const FrameHeader& h = s.hdr;
  FrameBits& b = s.bits;
  s.mc_error = 0;
  s.lfe_decoded = false;
  std::memset(pcm, 0, kPcmBufferBytes);
  const int nch = h.nch, jsbound = h.jsbound;

  for (int sb = 0; sb < 32; ++sb) {
    if (sb < jsbound) {
      for (int ch = 0; ch < nch; ++ch) s.l1_bit_alloc[ch][sb] = static_cast<int32_t>(b.getbits(4));
    } else {
      // From jsbound up, both channels share one allocation and one code, yet each keeps its own
      // scale factor.
      s.l1_bit_alloc[0][sb] = s.l1_bit_alloc[1][sb] = static_cast<int32_t>(b.getbits(4));
    }
  }
  // Index 63 marks an absent factor; its column in g_dequant is 0.
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      s.l1_scf_index[ch][sb] = s.l1_bit_alloc[ch][sb] ? static_cast<int32_t>(b.getbits(6)) : 63;

  for (int m = 0; m < 12; ++m) {
    const int g = m / 3, p = m % 3;
    for (int sb = 0; sb < 32; ++sb) {
      if (sb < jsbound) {
        for (int ch = 0; ch < nch; ++ch) {
          int a = s.l1_bit_alloc[ch][sb];
          double v = 0.0;
          if (a) {
            int code = static_cast<int>(b.getbits(static_cast<unsigned>(a + 1)));
            // Allocation a means a + 1 bits, centred on 0: with a = 2, code 6 becomes 6 - 4 + 1 =
            // 3, and at scale index 3 (factor 1) the sample is 3 * 2/7 = 6/7.
            v = (code - (1 << a) + 1) * g_dequant[a + 1][s.l1_scf_index[ch][sb]];
          }
          s.sample[g][ch][p][sb] = v;
        }
      } else {
        int a = s.l1_bit_alloc[0][sb];
        int code = a ? static_cast<int>(b.getbits(static_cast<unsigned>(a + 1))) - (1 << a) + 1 : 0;
        for (int ch = 0; ch < 2; ++ch)
          s.sample[g][ch][p][sb] = a ? code * g_dequant[a + 1][s.l1_scf_index[ch][sb]] : 0.0;
      }
    }
  }
  s.chan_config = nch;
  s.lfe_present = 0;

  const int oc = s.output_channels;
  SynthesisBank& fb = s.front_bank;
  for (int g = 0; g < 4; ++g)
    for (int p = 0; p < 3; ++p) {
      int16_t* out = pcm + (g * 3 + p) * 32 * oc;
      const double* L = s.sample[g][0][p];
      if (nch == 1) {
        if (s.output_mode == 1 || oc < 2) {
          fb.synthesize(L, 0, out, oc, true);
        } else {
          fb.synthesize_pair(L, L, 0, 1, out, oc);
        }
      } else if (oc < 2) {
        // One output slot: the two channels are mixed rather than spilling into the next
        // sample frame.
        double* m = s.mix[0][0];
        const double* R = s.sample[g][1][p];
        for (int i = 0; i < 32; ++i) m[i] = (L[i] + R[i]) * 0.5;
        fb.synthesize(m, 0, out, oc, true);
      } else {
        fb.synthesize_pair(L, s.sample[g][1][p], 0, 1, out, oc);
      }
    }
}

}  // namespace vantra::mpa
