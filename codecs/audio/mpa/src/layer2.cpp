// Layer II base frame: allocations, scale factors, CRC and dequantised subband samples.
#include <cmath>
#include <cstring>

#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

double g_dequant[27][64];
uint8_t g_ungroup3[27][3], g_ungroup5[125][3], g_ungroup9[729][3];
double g_scale_mult[64];

namespace {

template <size_t N>
void build_ungroup(uint8_t (*table)[3], int levels, const uint8_t (&rows)[N]) {
  for (int c = 0; c < levels * levels * levels; ++c) {
    table[c][0] = rows[c % levels];
    table[c][1] = rows[(c / levels) % levels];
    table[c][2] = rows[c / (levels * levels)];
  }
}

}  // namespace

void build_tables() {
  double m[27];
  m[0] = 0;
  m[1] = -2.0 / 3;
  m[2] = 2.0 / 3;
  for (int r = 3; r <= 16; ++r) m[r] = 2.0 / ((1 << r) - 1);
  const double fifths[4] = {-4.0 / 5, -2.0 / 5, 2.0 / 5, 4.0 / 5};
  for (int i = 0; i < 4; ++i) m[17 + i] = fifths[i];
  const double ninths[6] = {-8.0 / 9, -4.0 / 9, -2.0 / 9, 2.0 / 9, 4.0 / 9, 8.0 / 9};
  for (int i = 0; i < 6; ++i) m[21 + i] = ninths[i];
  for (int r = 0; r < 27; ++r) {
    for (int i = 0; i < 63; ++i) g_dequant[r][i] = m[r] * std::exp2((3 - i) / 3.0);
    g_dequant[r][63] = 0;
  }
  static const uint8_t rows3[3] = {1, 0, 2};
  static const uint8_t rows5[5] = {17, 18, 0, 19, 20};
  static const uint8_t rows9[9] = {21, 1, 22, 23, 0, 24, 25, 2, 26};
  build_ungroup(g_ungroup3, 3, rows3);
  build_ungroup(g_ungroup5, 5, rows5);
  build_ungroup(g_ungroup9, 9, rows9);
  for (int i = 0; i < 63; ++i) g_scale_mult[i] = std::exp2(1 - i / 3.0);
  g_scale_mult[63] = 1e-20;
}

// Scale factors of one channel and subband by its selection information.
void read_scalefactors(FrameBits& b, int scfsi, int32_t* idx0, int32_t* idx1, int32_t* idx2) {
  switch (scfsi) {
    case 0:
      *idx0 = b.getbits(6);
      *idx1 = b.getbits(6);
      *idx2 = b.getbits(6);
      break;
    case 1:
      *idx0 = *idx1 = b.getbits(6);
      *idx2 = b.getbits(6);
      break;
    case 2:
      *idx0 = *idx1 = *idx2 = b.getbits(6);
      break;
    case 3:
      *idx0 = b.getbits(6);
      *idx1 = *idx2 = b.getbits(6);
      break;
    default:
      *idx0 = *idx1 = *idx2 = 63;
  }
}

// Dequantised samples of the twelve granules; `rowp` holds each channel's allocation row
// by subband (null: no allocation; the joint subbands use channel 0's).
template <typename Bits>
void read_samples(Bits& cb, const AllocRow* const (&rowp)[2][32], int sblimit, int jsbound, int nch) {
  MpegAudioState& s = state();
  for (int g = 0; g < 12; ++g) {
    int p = g >> 2;
    for (int sb = 0; sb < sblimit; ++sb) {
      if (sb < jsbound) {
        for (int ch = 0; ch < nch; ++ch) {
          double* out[1] = {&s.sample[g][ch][0][sb]};
          const AllocRow* row = rowp[ch][sb];
          if (!row) {
            out[0][0] = out[0][32] = out[0][64] = 0;
            continue;
          }
          int f[1] = {s.scf_index[ch][p][sb]};
          read_triplet(cb, *row, f, 1, out);
        }
      } else {
        double* out[2] = {&s.sample[g][0][0][sb], &s.sample[g][1][0][sb]};
        const AllocRow* row = rowp[0][sb];
        if (!row) {
          for (double* o : out) o[0] = o[32] = o[64] = 0;
          continue;
        }
        int f[2] = {s.scf_index[0][p][sb], s.scf_index[1][p][sb]};
        read_triplet(cb, *row, f, 2, out);
      }
    }
    for (int ch = 0; ch < nch; ++ch)
      for (int part = 0; part < 3; ++part)
        for (int sb = sblimit; sb < 32; ++sb) s.sample[g][ch][part][sb] = 0;
  }
}

int32_t DecodeLayer2(int16_t* pcm) {
  MpegAudioState& s = state();
  FrameHeader& h = s.hdr;
  FrameBits& b = s.bits;
  s.mc_error = 0;
  s.lfe_decoded = false;
  std::memset(pcm, 0, kPcmBufferBytes);
  const int nch = h.nch, sblimit = h.sblimit, jsbound = h.jsbound;

  // Allocation: row offset of each subband in the table.
  int row_of[32];
  const AllocRow* t = s.alloc;
  for (int sb = 0, off = 0; sb < sblimit; ++sb) {
    row_of[sb] = off;
    off += 1 << t[off].bits;
  }
  for (int sb = 0; sb < 32; ++sb) {
    if (sb >= sblimit) {
      s.bit_alloc[0][sb] = s.bit_alloc[1][sb] = 0;
      continue;
    }
    int nbal = t[row_of[sb]].bits;
    if (sb < jsbound) {
      for (int ch = 0; ch < nch; ++ch) s.bit_alloc[ch][sb] = b.getbits(nbal);
    } else {
      s.bit_alloc[0][sb] = s.bit_alloc[1][sb] = b.getbits(nbal);
    }
  }
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      s.scfsi[ch][sb] = (sb < sblimit && s.bit_alloc[ch][sb]) ? static_cast<int32_t>(b.getbits(2)) : 4;
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      read_scalefactors(b, sb < sblimit && s.bit_alloc[ch][sb] ? s.scfsi[ch][sb] : 4,
                        &s.scf_index[ch][0][sb], &s.scf_index[ch][1][sb], &s.scf_index[ch][2][sb]);

  if (h.error_protection) {
    uint32_t crc = 0xFFFF;
    crc = crc16_update(crc, h.bitrate_index, 4);
    crc = crc16_update(crc, h.sampling_frequency, 2);
    crc = crc16_update(crc, h.padding, 1);
    crc = crc16_update(crc, h.private_bit, 1);
    crc = crc16_update(crc, h.mode, 2);
    crc = crc16_update(crc, h.mode_extension, 2);
    crc = crc16_update(crc, h.copyright, 1);
    crc = crc16_update(crc, h.original, 1);
    crc = crc16_update(crc, h.emphasis, 2);
    for (int sb = 0; sb < sblimit; ++sb) {
      int nbal = t[row_of[sb]].bits;
      for (int ch = 0; ch < (sb < jsbound ? nch : 1); ++ch) crc = crc16_update(crc, s.bit_alloc[ch][sb], nbal);
    }
    for (int sb = 0; sb < sblimit; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (s.bit_alloc[ch][sb]) crc = crc16_update(crc, s.scfsi[ch][sb], 2);
    s.crc_computed = crc;
    if (crc != s.crc_received) return kDecodeCrcError;
  }

  // Bits of all sample codes of the frame: when they lie inside the frame, they are read
  // from a zero-padded copy without a bounds check per code; otherwise by the checked
  // reader, which reads zeros past the end.
  const AllocRow* rowp[2][32] = {};
  uint64_t code_bits = 0;
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < (sb < jsbound ? nch : 1); ++ch)
      if (int a = s.bit_alloc[ch][sb]) {
        const AllocRow& row = t[row_of[sb] + a];
        rowp[ch][sb] = &row;
        code_bits += row.d < 0 ? 3u * static_cast<unsigned>(row.bits) : static_cast<unsigned>(row.bits);
      }
  code_bits *= 12;
  const uint64_t start = b.r.bit_pos();
  if (start + code_bits <= b.r.bits_total() && b.r.size_bytes() <= 4096) {
    PaddedBits pb(s.frame_start, start, code_bits);
    read_samples(pb, rowp, sblimit, jsbound, nch);
    b.r.seek_bits(start + code_bits);
  } else {
    CachedBits cb(b.r);
    read_samples(cb, rowp, sblimit, jsbound, nch);
    cb.sync();
  }
  s.chan_config = nch;
  s.lfe_present = 0;
  DecodeMultichannel();
  output_frame(12, pcm);
  return kDecodeOk;
}

}  // namespace vantra::mpa
