// Layer II base frame: allocations, scale factors, CRC and dequantised subband samples.
#include <cmath>
#include <cstring>

#include "state.h"
#include "vantra/mpa/mpeg_audio_decoder.h"

namespace vantra::mpa {

double g_dequant[27][64];
double g_grouped_sample[27][64];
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
    for (int i = 0; i < 63; ++i) {
      g_dequant[r][i] = m[r] * std::exp2((3 - i) / 3.0);
      g_grouped_sample[r][i] = static_cast<float>(g_dequant[r][i]);
    }
    g_dequant[r][63] = g_grouped_sample[r][63] = 0;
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
// by subband (null: no allocation; the joint subbands use channel 0's). What stays the same
// for the whole frame (rows, factors, where the samples go) is worked out once; the codes
// are then read and dequantised as read_triplet does.
template <typename Bits>
void read_samples(Bits& cb, const AllocRow* const (&rowp)[2][32], int sblimit, int jsbound, int nch) {
  MpegAudioState& s = state();
  enum Kind { kShort, kLong, kGrouped };
  struct Entry {
    Kind kind;
    int count;  // output channels sharing the codes
    unsigned bits;
    int d;
    const uint8_t (*ungroup)[3];
    uint32_t last;  // highest valid grouped code
    int sb;
    int ch[2];  // output channels
    double q[3][2];  // by part and channel: factor of a separately coded sample
    int f[3][2];     // by part and channel: scale factor index
  };
  Entry entries[64];
  int ne = 0;
  for (int g = 0; g < 12; ++g)
    for (int ch = 0; ch < nch; ++ch)
      for (int part = 0; part < 3; ++part)
        for (int sb = sblimit; sb < 32; ++sb) s.sample[g][ch][part][sb] = 0;
  for (int sb = 0; sb < sblimit; ++sb) {
    const bool joint = sb >= jsbound;
    for (int ch = 0; ch < (joint ? 1 : nch); ++ch) {
      Entry& e = entries[ne++];
      const AllocRow* row = rowp[ch][sb];
      e.count = joint ? 2 : 1;
      e.sb = sb;
      for (int c = 0; c < e.count; ++c) e.ch[c] = joint ? c : ch;
      if (!row) {
        // The same zeros in every granule: written here, and the entry dropped.
        for (int c = 0; c < e.count; ++c)
          for (int g = 0; g < 12; ++g)
            for (int part = 0; part < 3; ++part) s.sample[g][e.ch[c]][part][sb] = 0;
        --ne;
        continue;
      }
      e.bits = static_cast<unsigned>(row->bits);
      e.d = row->d;
      if (row->d < 0) {
        e.kind = row->bits <= 10 ? kShort : kLong;
      } else {
        e.kind = kGrouped;
        e.ungroup = row->d == 3 ? g_ungroup3 : row->d == 5 ? g_ungroup5 : g_ungroup9;
        e.last = row->d == 3 ? 26 : row->d == 5 ? 124 : 728;
      }
      for (int part = 0; part < 3; ++part)
        for (int c = 0; c < e.count; ++c) {
          const int f = s.scf_index[joint ? c : ch][part][sb];
          e.q[part][c] = row->d < 0 ? g_dequant[row->bits][f] : 0.0;
          e.f[part][c] = f;
        }
    }
  }
  // Every sample rounded to single precision once, as read_triplet gives it.
  for (int g = 0; g < 12; ++g) {
    const int p = g >> 2;
    for (int i = 0; i < ne; ++i) {
      const Entry& e = entries[i];
      int v0, v1, v2;
      switch (e.kind) {
        case kShort: {
          const unsigned n = e.bits;
          const uint32_t all = cb.getbits(3 * n), mask = (1u << n) - 1;
          v0 = static_cast<int>(all >> (2 * n)) + e.d;
          v1 = static_cast<int>((all >> n) & mask) + e.d;
          v2 = static_cast<int>(all & mask) + e.d;
          break;
        }
        case kLong:
          v0 = static_cast<int>(cb.getbits(e.bits)) + e.d;
          v1 = static_cast<int>(cb.getbits(e.bits)) + e.d;
          v2 = static_cast<int>(cb.getbits(e.bits)) + e.d;
          break;
        default: {
          const uint32_t code = cb.getbits(e.bits);
          const uint8_t* rows = e.ungroup[code < e.last ? code : e.last];
          for (int c = 0; c < e.count; ++c) {
            double* o = &s.sample[g][e.ch[c]][0][e.sb];
            const int f = e.f[p][c];
            o[0] = g_grouped_sample[rows[0]][f];
            o[32] = g_grouped_sample[rows[1]][f];
            o[64] = g_grouped_sample[rows[2]][f];
          }
          continue;
        }
      }
      for (int c = 0; c < e.count; ++c) {
        double* o = &s.sample[g][e.ch[c]][0][e.sb];
        const double q = e.q[p][c];
        o[0] = static_cast<float>(v0 * q);
        o[32] = static_cast<float>(v1 * q);
        o[64] = static_cast<float>(v2 * q);
      }
    }
  }
}

int32_t DecodeLayer2(int16_t* pcm) {
  MpegAudioState& s = state();
  FrameHeader& h = s.hdr;
  FrameBits& b = s.bits;
  s.mc_error = 0;
  s.lfe_decoded = false;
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
    if (crc != s.crc_received) {
      std::memset(pcm, 0, kPcmBufferBytes);
      return kDecodeCrcError;
    }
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
