// MPEG-2 multichannel extension of layer II: header, extension frame, composite status,
// dynamic crosstalk, prediction, dematrixing and denormalisation.
#include <algorithm>
#include <cstring>

#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

namespace {

// Upper edge of each subband group: group l covers the subbands above entry l-1 up to and
// including entry l. Group 8 is therefore subbands 8 and 9, group 10 is 12 to 15. Groups 0 to 7
// hold a single subband each, which lets the prediction code index per-group arrays directly with
// sb.
const int kSbgrBounds[12] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 15, 26};

// Number of predictors in a subband group, by pred_row and dynamic crosstalk mode. Each count is
// twice the number of channels ApplyMcPrediction lists for the same mode, because a channel takes
// one predictor from each base channel. The two must change together, or the bit reader loses its
// place.
const int kNpred[6][16] = {
    {6, 4, 4, 4, 2, 2, 2, 0, 2, 2, 2, 0, 0, 0, 0, 0},
    {4, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {4, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Subband group of a subband: 0 for subband 0, 11 for every subband above 26.
int subband_group(int sb) {
  for (int l = 1; l < 12; ++l)
    if (kSbgrBounds[l - 1] < sb && sb <= kSbgrBounds[l]) return l;
  return sb > 26 ? 11 : 0;
}

struct GroupGroups {
  int of[32];
  GroupGroups() {
    for (int sb = 0; sb < 32; ++sb) of[sb] = subband_group(sb);
  }
};
// Filled once at start-up, so the per-sample loops look a group up instead of searching the
// bounds.
const GroupGroups kGroupOf;

// Reads through the frame reader and feeds what it reads into the multichannel CRC.
struct CrcReader {
  FrameBits& b;
  uint32_t crc = 0xFFFF;
  // Bits fetched here count towards the CRC, and bits fetched through b directly do not.
  // DecodeMultichannel chooses between the two to mark what the checksum covers.
  uint32_t operator()(int n) {
    uint32_t v = b.getbits(static_cast<unsigned>(n));
    crc = crc16_update(crc, v, n);
    return v;
  }
};

// Where the allocation and the samples of extra channel c (2..4) come from in a subband
// group: c itself (read from the stream), another channel (copied), or -1 (none).
struct CrossSources {
  // The two sources can differ: with an inherited allocation but samples of -1, the channel is
  // silent, yet its scfsi and scalefactors are still read from the stream, because its allocation
  // may be nonzero.
  int alloc[5];
  int samples[5];
};

// Starts with every channel as its own source, then redirects some by mode. A source always has a
// lower index than the channel it feeds, so loops that walk channels upwards find it already
// filled.
CrossSources cross_sources(const FrameHeader& h, int g) {
  CrossSources cs;
  for (int c = 0; c < 5; ++c) cs.alloc[c] = cs.samples[c] = c;
  int m = h.dyn_cross_on ? h.dyn_cross_mode[g] : 0;
  int tca = h.tc_allocation[g];
  int lr = h.dyn_cross_LR ? 1 : 0;
  auto copy = [&](int c, int src) { cs.alloc[c] = cs.samples[c] = src; };
  if (m != 0) {
    if (h.dyn_cross_bits == 1) {
      if (m == 1) {
        // The copy comes from the base channel that tc_allocation points to: 0 follows
        // dyn_cross_LR, 1 takes channel 0, 2 takes channel 1. Value 3 has no sample source, so the
        // group is silent while the allocation still comes from lr.
        int src = tca == 0 ? lr : tca == 1 ? 0 : tca == 2 ? 1 : -1;
        cs.alloc[2] = src < 0 ? lr : src;
        cs.samples[2] = src;
      }
    } else if (h.dyn_cross_bits == 3) {
      // Sources for channels 2 (a) and 3 (b) when two extra channels exist. With surround 2 they
      // are a left and right pair, so they copy from 0 and 1. Otherwise tc_allocation decides,
      // falling back to dyn_cross_LR.
      int a = h.surround == 2 ? 0 : (tca == 1 || tca == 5) ? 0 : tca == 2 ? 1 : lr;
      int b_samples, b_alloc;
      if (h.surround == 2) b_samples = b_alloc = 1;
      else if (tca == 4 || tca == 5) b_samples = b_alloc = 1;
      else if (tca == 3) b_samples = b_alloc = 0;
      else if (tca <= 2) b_samples = b_alloc = lr;
      else b_samples = lr, b_alloc = 0;
      switch (m) {
        case 1: cs.alloc[3] = b_alloc, cs.samples[3] = b_samples; break;
        case 2: copy(2, a); break;
        case 3: copy(2, a), cs.alloc[3] = b_alloc, cs.samples[3] = b_samples; break;
        case 4: copy(3, 2); break;
        // Modes 5 to 7 mute both channels but keep an inherited allocation, so the side
        // information that depends on it is still consumed.
        default:
          cs.alloc[2] = a, cs.samples[2] = -1;
          cs.alloc[3] = b_alloc, cs.samples[3] = -1;
      }
    } else if (h.dyn_cross_bits == 4) {
      int c = (tca == 1 || tca == 7) ? 0 : (tca == 2 || tca == 6) ? 1 : lr;
      // Sources of T2, T3, T4 by mode; 9 = read, 8 = rule C.
      static const int8_t kModes[15][3] = {
          {9, 9, 9}, {9, 9, 1}, {9, 0, 9}, {8, 9, 9}, {9, 0, 1}, {8, 9, 1}, {8, 0, 9}, {8, 0, 1},
          {9, 9, 3}, {9, 2, 9}, {9, 9, 2}, {9, 2, 1}, {9, 0, 2}, {8, 9, 3}, {9, 2, 2}};
      // Example: mode 7 is {8, 0, 1}, so with tca 2 channel 2 copies channel 1, channel 3 copies
      // channel 0 and channel 4 copies channel 1.
      if (m < 15) {
        for (int k = 0; k < 3; ++k) {
          int v = kModes[m][k];
          if (v == 8) copy(2 + k, c);
          else if (v != 9) copy(2 + k, v);
        }
      } else {
        // Mode 15 is not defined: the group's extra channels stay silent.
        for (int k = 2; k < 5; ++k) cs.alloc[k] = cs.samples[k] = -1;
      }
    }
  }
  // With surround 3 the last two extra channels form a pair, 3 and 4 with a centre or 2 and 3
  // without. The flag makes the second of the pair a copy of the first.
  if (h.dyn_cross_on && h.surround == 3 && h.dyn_second_stereo[g]) {
    if (h.center) copy(4, 3);
    else copy(3, 2);
  }
  return cs;
}

// Copies the extension frame's data behind the base frame's multichannel bytes into the
// private splice buffer and moves the reader onto it. Nothing changes when the extension
// frame is missing, damaged or does not fit what the caller holds.
bool splice_extension() {
  MpegAudioState& s = state();
  FrameHeader& h = s.hdr;
  const size_t base = static_cast<size_t>(h.frame_bytes);
  // Testing base first keeps the unsigned subtraction from wrapping. Five bytes are the extension
  // header that is read below.
  if (base > s.frame_avail || s.frame_avail - base < 5) return false;
  const uint8_t* e = s.frame_start + base;
  size_t ext_length = MpegExtensionFrameBytes(e, s.frame_avail - base);
  if (!ext_length || ext_length > s.frame_avail - base) return false;
  // The 16-bit checksum straddles bytes: the low nibble of e[1], all of e[2] and the high nibble
  // of e[3]. The 12 bits after it are the first ones the CRC covers.
  uint32_t crc_word = ((e[1] & 0x0Fu) << 12) | (uint32_t{e[2]} << 4) | (e[3] >> 4);
  uint32_t crc = crc16_update(0xFFFF, ((e[3] & 0x0Fu) << 8) | e[4], 12);
  const uint8_t* data = e + 5;
  size_t n = ext_length - 5;
  // The CRC reaches at most 156 bits into the frame: 40 header bits plus 116 data bits, which is
  // 14 bytes and a nibble. A 19-byte frame has 14 data bytes and all are summed; from 20 bytes on,
  // data[14] exists and gives its high nibble.
  if (ext_length * 8 < 156) {
    for (size_t i = 0; i < n; ++i) crc = crc16_update(crc, data[i], 8);
  } else {
    for (size_t i = 0; i < 14; ++i) crc = crc16_update(crc, data[i], 8);
    crc = crc16_update(crc, data[14] >> 4, 4);
  }
  if (crc != crc_word) return false;
  // The ancillary bytes at the end of the base frame must lie behind what is read so far.
  size_t read_bytes = static_cast<size_t>((s.bits.r.bit_pos() + 7) / 8);
  size_t ad = static_cast<size_t>(h.n_ad_bytes);
  if (ad > base || base - ad < read_bytes) return false;
  size_t keep = base - ad;
  if (keep + n > sizeof(s.splice)) return false;
  // The base frame is copied from its first byte, so bit positions mean the same in the splice
  // buffer and the saved position can be sought unchanged. With 1152 base bytes, 20 ancillary
  // bytes and a 105-byte extension, 1132 bytes are kept and 100 appended.
  std::memcpy(s.splice, s.frame_start, keep);
  std::memcpy(s.splice + keep, data, n);
  uint64_t pos = s.bits.r.bit_pos();
  s.bits.r = BitReader(s.splice, keep + n);
  s.bits.r.seek_bits(pos);
  s.ext_length = static_cast<int32_t>(ext_length);
  return true;
}

}  // namespace

// Expects the two base channels in s.sample and the reader at the multichannel header. Side
// information comes first, then the CRC verdict, then samples, prediction history, dematrixing and
// denormalisation. Both error exits come before any sample is written, so the base pair stays as
// it was.
void DecodeMultichannel() {
  MpegAudioState& s = state();
  FrameHeader& h = s.hdr;
  FrameBits& b = s.bits;
  // Only a two-channel base carries the Lo/Ro downmix the extension builds on.
  if (h.nch != 2) return;
  CrcReader rd{b};

  h.ext_bit_stream_present = rd(1);
  h.n_ad_bytes = h.ext_bit_stream_present ? rd(8) : 0;
  h.center = rd(2);
  h.surround = rd(2);
  h.lfe = rd(1);
  h.audio_mix = rd(1);
  h.dematrix_procedure = rd(2);
  h.no_of_multi_lingual_ch = rd(3);
  h.multi_lingual_fs = rd(1);
  h.multi_lingual_layer = rd(1);
  h.copyright_identification_bit = rd(1);
  h.copyright_identification_start = rd(1);
  const bool centre = h.center == 1 || h.center == 3;
  // Indexed by surround, then by whether a centre is present. Surround 2 with a centre gives {3,
  // 7, 3, 4, 0}: three extra channels, 3-bit tc_allocation, 4-bit crosstalk modes and predictor
  // row 0.
  static const int kDerived[4][2][5] = {
      // mc_channels, chan_config (0 = nch), tca_bits, dyn_cross_bits, pred_row
      {{0, 0, 0, 0, 5}, {1, 3, 2, 1, 2}},
      {{1, 4, 2, 1, 4}, {2, 5, 3, 3, 1}},
      {{2, 6, 2, 3, 3}, {3, 7, 3, 4, 0}},
      {{2, 6, 0, 0, 5}, {3, 7, 2, 1, 2}},
  };
  const int* d = kDerived[h.surround][centre ? 1 : 0];
  h.mc_channels = d[0];
  int mc_config = d[1] ? d[1] : h.nch;
  h.tca_bits = d[2];
  h.dyn_cross_bits = d[3];
  h.pred_row = d[4];
  int mc_table = h.sample_rate == 48000 ? 0 : 1;
  s.mc_alloc = kAllocTables[mc_table];
  h.mc_sblimit = kAllocSblimit[mc_table];
  // Cleared here because splice_extension sets it only on success.
  s.ext_length = 0;
  // Multichannel data that needs its extension frame is not decoded without it: the part
  // in the base frame may pass its own CRC while the samples behind it are missing.
  if (h.ext_bit_stream_present && !splice_extension()) {
    s.chan_config = h.mode == 3 ? 1 : 2;
    s.lfe_present = 0;
    s.mc_error = 1;
    return;
  }

  // Read through b, not rd, since the checksum must not cover itself.
  s.mc_crc_received = b.getbits(16);

  h.tc_sbgr_select = rd(1);
  h.dyn_cross_on = rd(1);
  h.mc_prediction_on = rd(1);
  if (h.tc_sbgr_select) {
    // One value is copied to all twelve groups so that cross_sources can look up any group without
    // checking the select flag.
    int v = static_cast<int>(rd(h.tca_bits));
    for (int& t : h.tc_allocation) t = v;
  } else {
    for (int& t : h.tc_allocation) t = static_cast<int>(rd(h.tca_bits));
  }
  if (h.dyn_cross_on) {
    h.dyn_cross_LR = rd(1);
    for (int g = 0; g < 12; ++g) {
      h.dyn_cross_mode[g] = static_cast<int>(rd(h.dyn_cross_bits));
      if (h.surround == 3) h.dyn_second_stereo[g] = rd(1);
    }
  } else {
    // The modes must be cleared even when crosstalk is off: they still index kNpred and select the
    // channel list in ApplyMcPrediction, and the state may hold values from an earlier frame.
    h.dyn_cross_LR = 0;
    for (int& m : h.dyn_cross_mode) m = 0;
  }
  if (h.mc_prediction_on) {
    for (int g = 0; g < 8; ++g) {
      h.mc_prediction[g] = rd(1);
      if (h.mc_prediction[g])
        for (int px = 0; px < kNpred[h.pred_row][h.dyn_cross_mode[g]]; ++px) h.predsi[g][px] = rd(2);
    }
  }

  const AllocRow* t = s.mc_alloc;
  // Start of each subband's rows in the allocation table. A subband with an n-bit allocation field
  // owns 1 << n rows, so a 4-bit field moves the next subband 16 rows on.
  int row_of[32];
  for (int sb = 0, off = 0; sb < h.mc_sblimit; ++sb) {
    row_of[sb] = off;
    off += 1 << t[off].bits;
  }
  if (h.lfe) s.lfe_alloc = static_cast<int>(rd(t[0].bits));
  CrossSources cs[12];
  for (int g = 0; g < 12; ++g) cs[g] = cross_sources(h, g);
  const int first = h.nch, last = h.nch + h.mc_channels;  // extra channels [first, last)
  // Center value 3 sends channel 2 without subbands 12 and up. Allocation and samples both test
  // this, so neither reads bits for them.
  auto no_t2 = [&](int c, int sb) { return c == 2 && h.center == 3 && sb >= 12; };
  for (int sb = 0; sb < 32; ++sb) {
    const int nbal = sb < h.mc_sblimit ? t[row_of[sb]].bits : 0;
    const CrossSources& x = cs[kGroupOf.of[sb]];
    for (int c = first; c < last; ++c) {
      if (sb >= h.mc_sblimit || no_t2(c, sb)) s.bit_alloc[c][sb] = 0;
      else if (x.alloc[c] == c) s.bit_alloc[c][sb] = static_cast<int32_t>(rd(nbal));
      else if (x.alloc[c] < 0) s.bit_alloc[c][sb] = 0;
      else s.bit_alloc[c][sb] = s.bit_alloc[x.alloc[c]][sb];
    }
  }
  // A channel with a copied, nonzero allocation reads its own scfsi here, which gives it its own
  // scalefactors for the rescaling below. The value 4 lies outside the 2-bit range and marks a
  // channel with nothing allocated.
  for (int sb = 0; sb < 32; ++sb)
    for (int c = first; c < last; ++c)
      s.scfsi[c][sb] = (sb < h.mc_sblimit && s.bit_alloc[c][sb]) ? static_cast<int32_t>(rd(2)) : 4;
  // The checksum ends here; prediction coefficients, scalefactors and samples are outside it.
  s.mc_crc_computed = rd.crc;

  if (h.mc_prediction_on) {
    for (int g = 0; g < 8; ++g) {
      if (!h.mc_prediction[g]) continue;
      for (int px = 0; px < kNpred[h.pred_row][h.dyn_cross_mode[g]]; ++px) {
        if (h.predsi[g][px]) {
          s.delay_comp[g][px] = static_cast<int32_t>(b.getbits(3));
          for (int i = 0; i < h.predsi[g][px]; ++i) s.pred_coef[g][px][i] = static_cast<int32_t>(b.getbits(8));
        } else {
          s.delay_comp[g][px] = 0;
          // 127 is the coded form of a zero coefficient, as PredictMcSample subtracts 127.
          s.pred_coef[g][px][0] = 127;
        }
      }
    }
  }
  if (h.lfe && s.lfe_alloc) s.lfe_scf = static_cast<int32_t>(b.getbits(6));
  for (int sb = 0; sb < 32; ++sb)
    for (int c = first; c < last; ++c)
      read_scalefactors(b, s.scfsi[c][sb], &s.scf_index[c][0][sb], &s.scf_index[c][1][sb],
                        &s.scf_index[c][2][sb]);

  if (s.mc_crc_computed != s.mc_crc_received) {
    s.chan_config = h.mode == 3 ? 1 : 2;
    s.lfe_present = 0;
    s.mc_error = 1;
    return;
  }
  s.chan_config = mc_config;
  s.lfe_present = h.lfe ? 1 : 0;

  for (int g = 0; g < 12; ++g) {
    // Scalefactors change every four granules: 0 to 3 use part 0, 4 to 7 part 1, 8 to 11 part 2.
    int p = g >> 2;
    if (h.lfe) {
      if (s.lfe_alloc) {
        int a = s.lfe_alloc;
        // Recentres an (a + 1)-bit code around zero. For a = 2, the 3-bit codes 0 to 7 become -3
        // to 4.
        int v = static_cast<int>(b.getbits(static_cast<unsigned>(a + 1))) - (1 << a) + 1;
        s.lfe_sample[g] = v;
        s.lfe[g] = v * g_dequant[a + 1][s.lfe_scf];
      } else {
        s.lfe[g] = 0;
      }
    }
    for (int sb = 0; sb < 32; ++sb) {
      const CrossSources& x = cs[kGroupOf.of[sb]];
      for (int c = first; c < last; ++c) {
        // The three samples of a granule lie 32 doubles apart, one row of subbands each, hence the
        // offsets 32 and 64.
        double* out = &s.sample[g][c][0][sb];
        int src = x.samples[c];
        if (sb >= h.mc_sblimit || no_t2(c, sb) || src < 0 || (src == c && !s.bit_alloc[c][sb])) {
          out[0] = out[32] = out[64] = 0;
        } else if (src == c) {
          int f[1] = {s.scf_index[c][p][sb]};
          double* o[1] = {out};
          read_triplet(b, t[row_of[sb] + s.bit_alloc[c][sb]], f, 1, o);
        } else {
          // The source samples already carry their own scalefactor, so dividing it out and
          // applying this channel's keeps the shared waveform at the right level. A multiplier of
          // 0.5 here against 1.0 at the source halves the samples.
          double ratio = g_scale_mult[s.scf_index[c][p][sb]] / g_scale_mult[s.scf_index[src][p][sb]];
          const double* in = &s.sample[g][src][0][sb];
          out[0] = in[0] * ratio;
          out[32] = in[32] * ratio;
          out[64] = in[64] * ratio;
        }
      }
    }
  }
  s.lfe_decoded = h.lfe != 0;

  // History must be taken before DematrixMcFrame, which overwrites channels 0 and 1, while
  // prediction works from the base signal as transmitted. The last 9 of 45 values move to the
  // front, then the 36 new ones follow.
  if (h.mc_prediction_on) {
    for (int c = 0; c < h.nch; ++c)
      for (int sb = 0; sb < 8; ++sb) {
        double* row = s.pred_history[c][sb];
        std::memmove(row, row + 36, 9 * sizeof(double));
        for (int g = 0; g < 12; ++g)
          for (int p = 0; p < 3; ++p) row[9 + 3 * g + p] = s.sample[g][c][p][sb];
      }
  }
  DematrixMcFrame();
  DenormaliseMcFrame();
}

double PredictMcSample(int set, int c, int sb, int g, int p) {
  MpegAudioState& s = state();
  int n = s.hdr.predsi[sb][set];
  int d = s.delay_comp[sb][set];
  int t = 3 * g + p;
  double sum = 0.0;
  // Coefficients are in steps of 1/32 around 127, so 159 means 1.0. The delay is at most 7 and i
  // at most 2, so the index reaches back no further than 9 values, exactly what the history
  // carries over. With n = 0 the result is 0.
  for (int i = 0; i < n; ++i)
    sum += static_cast<double>(s.pred_coef[sb][set][i] - 127) * s.pred_history[c][sb][9 + t - d - i] * 0.03125;
  return sum;
}

void ApplyMcPrediction(int g, int p, int sb) {
  MpegAudioState& s = state();
  const FrameHeader& h = s.hdr;
  int m = h.dyn_cross_mode[sb];
  // Collects the channels that get a prediction added. One that is copied from another channel, or
  // serves as the source for another extra channel, is left out.
  int list[3], count = 0;
  bool centre = h.center != 0;
  int surround = h.surround == 3 ? 0 : h.surround;
  if (centre && surround == 2) {
    switch (m) {
      case 0: list[0] = 2, list[1] = 3, list[2] = 4, count = 3; break;
      case 1: list[0] = 2, list[1] = 3, count = 2; break;
      case 2: list[0] = 2, list[1] = 4, count = 2; break;
      case 3: list[0] = 3, list[1] = 4, count = 2; break;
      case 4: case 8: list[0] = 2, count = 1; break;
      case 5: case 10: list[0] = 3, count = 1; break;
      case 6: case 9: list[0] = 4, count = 1; break;
      default: break;
    }
  } else if ((centre && surround == 1) || (!centre && surround == 2)) {
    switch (m) {
      case 0: list[0] = 2, list[1] = 3, count = 2; break;
      case 1: list[0] = 2, count = 1; break;
      case 2: list[0] = 3, count = 1; break;
      default: break;
    }
  } else if (centre || surround == 1) {
    if (m == 0) list[0] = 2, count = 1;
  }
  // Predictor sets go in pairs by list position: entry k uses set 2k on channel 0 and 2k + 1 on
  // channel 1, the order in which they were read.
  for (int k = 0; k < count; ++k)
    s.sample[g][list[k]][p][sb] += PredictMcSample(2 * k, 0, sb, g, p) + PredictMcSample(2 * k + 1, 1, sb, g, p);
}

void DematrixMcFrame() {
  MpegAudioState& s = state();
  const FrameHeader& h = s.hdr;
  const bool centre = h.center != 0;
  enum { k32, k31, k30_21, k22, kNone } config;
  if (h.surround == 2 && centre) config = k32;
  else if (h.surround == 1 && centre) config = k31;
  else if (h.surround == 1 || centre) config = k30_21;
  else if (h.surround == 2) config = k22;
  else config = kNone;
  const int proc = h.dematrix_procedure;
  for (int g = 0; g < 12; ++g)
    for (int p = 0; p < 3; ++p)
      for (int sb = 0; sb < 32; ++sb) {
        int tc = h.tc_sbgr_select ? h.tc_allocation[0] : h.tc_allocation[kGroupOf.of[sb]];
        // Prediction must complete the transmitted channels before the matrix is undone from them.
        // It also runs when procedure 3 skips the dematrixing.
        if (h.mc_prediction_on && sb < 8 && h.mc_prediction[sb]) ApplyMcPrediction(g, p, sb);
        if (proc == 3 || config == kNone) continue;
        double& c0 = s.sample[g][0][p][sb];
        double& c1 = s.sample[g][1][p][sb];
        double& c2 = s.sample[g][2][p][sb];
        double& c3 = s.sample[g][3][p][sb];
        double& c4 = s.sample[g][4][p][sb];
        // Copies of the transmitted values, since the formulas overwrite the slots they read.
        // Where a formula uses c2 or c3 instead of x2 or x3, it wants the value just recovered, so
        // the order of statements matters.
        const double x0 = c0, x1 = c1, x2 = c2, x3 = c3, x4 = c4;
        switch (config) {
          case k32:
            if (proc != 2) {
              switch (tc) {
                case 0: c0 = x0 - x2 - x3; c1 = x1 - x2 - x4; break;
                // Here slot 2 carried the left channel and the centre has to be recovered. With x0
                // = 7, x1 = 6, x2 = 4 and x3 = x4 = 1, c0 is 4, c2 is 7 - 4 - 1 = 2 and c1 is 6 -
                // 2 - 1 = 3.
                case 1: c0 = x2; c2 = x0 - x2 - x3; c1 = x1 - c2 - x4; break;
                case 2: c1 = x2; c2 = x1 - x2 - x4; c0 = x0 - c2 - x3; break;
                case 3: c0 = x3; c3 = x0 - x3 - x2; c1 = x1 - x2 - x4; break;
                case 4: c1 = x4; c0 = x0 - x2 - x3; c4 = x1 - x4 - x2; break;
                case 5: c0 = x3; c1 = x4; c3 = x0 - x3 - x2; c4 = x1 - x4 - x2; break;
                case 6: c1 = x2; c0 = x3; c2 = x1 - x2 - x4; c3 = x0 - x3 - c2; break;
                case 7: c0 = x2; c1 = x4; c2 = x0 - x2 - x3; c4 = x1 - x4 - c2; break;
                default: break;
              }
            } else {
              // Procedure 2 mixes the mean of both surrounds into the fronts, negative on the left
              // and positive on the right.
              const double m = 0.5 * (x3 + x4);
              switch (tc) {
                case 0: c0 = x0 - x2 + m; c1 = x1 - x2 - m; break;
                case 1: c0 = x2; c2 = x0 - x2 + m; c1 = x1 - c2 - m; break;
                case 2: c1 = x2; c2 = x1 - x2 - m; c0 = x0 - c2 + m; break;
                case 3: c0 = x3; c3 = -2 * (x0 - x2 - x3) - x4; c1 = x0 + x1 - 2 * x2 - x3; break;
                case 4: c1 = x4; c0 = x0 + x1 - 2 * x2 - x4; c4 = 2 * x1 - 2 * (x2 + x4) - x3; break;
                // Neither surround was sent, and the fronts hold only their mean, so both get the
                // same value. With x0 = 4, x1 = 7, x3 = 4 and x4 = 3 that is 0.5 * (4 + 7 - 4 - 3)
                // = 2.
                case 5: c0 = x3; c1 = x4; c3 = c4 = 0.5 * (x3 + x1 - x0 - x4); break;
                case 6: c1 = x2; c0 = x3; c2 = 0.5 * (x0 + x1 - x2 - x3); c3 = x1 - x0 - x2 + x3 - x4; break;
                case 7: c0 = x2; c1 = x4; c2 = 0.5 * (x0 + x1 - x2 - x4); c4 = x1 - x0 + x2 - x3 - x4; break;
                default: break;
              }
            }
            break;
          case k31:
            if (tc == 5) {
              // Both fronts were sent in the extra slots. The sum of the base channels then yields
              // the centre and their difference the surround.
              c0 = x2; c1 = x3; c2 = 0.5 * (x0 + x1 - x2 - x3); c3 = 0.5 * (x1 - x0 + x2 - x3);
            } else if (proc != 2) {
              switch (tc) {
                case 0: c0 = x0 - x2 - x3; c1 = x1 - x2 - x3; break;
                case 1: c0 = x2; c2 = x0 - x2 - x3; c1 = x1 - c2 - x3; break;
                case 2: c1 = x2; c2 = x1 - x2 - x3; c0 = x0 - c2 - x3; break;
                case 3: c0 = x3; c3 = x0 - x2 - x3; c1 = x1 - x2 - c3; break;
                case 4: c1 = x3; c3 = x1 - x2 - x3; c0 = x0 - x2 - c3; break;
                default: break;
              }
            } else {
              switch (tc) {
                case 0: c0 = x0 - x2 + x3; c1 = x1 - x2 - x3; break;
                case 1: c0 = x2; c2 = x0 - x2 + x3; c1 = x1 - c2 - x3; break;
                case 2: c1 = x2; c2 = x1 - x2 - x3; c0 = x0 - c2 + x3; break;
                case 3: c0 = x3; c3 = x2 - x0 + x3; c1 = x1 - x2 - c3; break;
                case 4: c1 = x3; c3 = x1 - x2 - x3; c0 = x0 - x2 + c3; break;
                default: break;
              }
            }
            break;
          case k30_21:
            switch (tc) {
              case 0: c0 = x0 - x2; c1 = x1 - x2; break;
              case 1: c0 = x2; c2 = x0 - x2; c1 = x1 - c2; break;
              case 2: c1 = x2; c2 = x1 - x2; c0 = x0 - c2; break;
              default: break;
            }
            break;
          // Each side has its own surround here, so left involves just x0 and x2, right just x1
          // and x3, and case 3 is cases 1 and 2 together.
          case k22:
            switch (tc) {
              case 0: c0 = x0 - x2; c1 = x1 - x3; break;
              case 1: c0 = x2; c2 = x0 - x2; c1 = x1 - x3; break;
              case 2: c1 = x3; c3 = x1 - x3; c0 = x0 - x2; break;
              case 3: c0 = x2; c1 = x3; c2 = x0 - x2; c3 = x1 - x3; break;
              default: break;
            }
            break;
          default:
            break;
        }
      }
}

// Undoes the attenuation applied before matrixing. It must follow dematrixing, because the
// subtractions hold between channels at their transmitted, still attenuated levels.
void DenormaliseMcFrame() {
  MpegAudioState& s = state();
  const FrameHeader& h = s.hdr;
  const int proc = h.dematrix_procedure;
  if (proc == 3) return;
  const bool centre = h.center != 0;
  // Nothing is matrixed into a plain two-front frame (with or without a second stereo
  // programme), so there is nothing to undo.
  if (!centre && (h.surround == 0 || h.surround == 3)) return;
  double front, ctr, sur;
  // Centre is the front factor times the square root of 2. Procedure 1 uses 1.5 + 0.5 * sqrt(2)
  // for the fronts and twice that for surrounds; otherwise the fronts use 1 + sqrt(2) and
  // surrounds match the centre.
  if (proc == 1) front = 2.2071067811865475, ctr = 3.1213203435596424, sur = 4.414213562373095;
  else front = 2.414213562373095, ctr = 3.4142135623730945, sur = 3.4142135623730945;
  double factor[6] = {1, 1, 1, 1, 1, 1};
  for (int c = 0; c < h.nch; ++c) factor[c] = front;
  // The second stereo pair is not part of the matrix and keeps factor 1.
  if (h.surround == 3) {
    if (centre) factor[2] = ctr;
  } else if (proc != 1) {
    for (int c = h.nch; c < h.nch + h.mc_channels; ++c) factor[c] = 3.4142135623730945;
  } else if (h.mc_channels == 3) {
    factor[2] = ctr, factor[3] = factor[4] = sur;
  } else if (h.mc_channels == 2) {
    if (h.surround == 2) factor[2] = factor[3] = sur;
    else factor[2] = ctr, factor[3] = sur;
  } else {
    factor[2] = centre ? ctr : sur;
  }
  for (int g = 0; g < 12; ++g)
    for (int c = 0; c < 5; ++c) {
      // An exact comparison works because untouched entries still hold the literal 1.
      if (factor[c] == 1) continue;
      for (int p = 0; p < 3; ++p)
        for (int sb = 0; sb < 32; ++sb) s.sample[g][c][p][sb] *= factor[c];
    }
}

}  // namespace vantra::mpa
