#include "stream_writer.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vantra::mpa::testkit {

namespace {

// Bits most significant first, packed at the end.
struct Bits {
  // One element per bit, each 0 or 1, so that parts of a frame can be measured, joined and fed to
  // the CRC at any bit position.
  std::vector<uint8_t> v;
  void put(unsigned n, uint32_t value) {
    for (unsigned i = n; i-- > 0;) v.push_back(static_cast<uint8_t>((value >> i) & 1));
  }
  void append(const Bits& o) { v.insert(v.end(), o.v.begin(), o.v.end()); }
  size_t size() const { return v.size(); }
  // Bits beyond the requested bytes are cut off and a short source is filled up with zeros; this
  // is how frames get their fixed length.
  std::vector<uint8_t> bytes(size_t from, size_t count_bytes) const {
    std::vector<uint8_t> out(count_bytes, 0);
    for (size_t i = 0; i < count_bytes * 8 && from + i < v.size(); ++i)
      if (v[from + i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }
};

// Feeds the low n bits of value, most significant first, into a 16-bit CRC with polynomial 0x8005.
// Callers start from 0xFFFF and can chain calls over successive fields.
uint32_t crc_bits(uint32_t crc, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    uint32_t top = (crc >> 15) & 1;
    crc = (crc << 1) & 0xFFFF;
    if (top ^ ((value >> i) & 1)) crc ^= 0x8005;
  }
  return crc;
}

const int kBitrateL1[2][15] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                               {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}};
const int kRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};

// 16-bit quantisation of one value with a scale-factor index, as a decoder dequantises it.
struct Quantised {
  int scf = 63;
  uint32_t code = 32767;
  double value = 0;
};

// Code 32767 is zero and the step is 2/65535 of the scale factor 2^(1 - scf/3). With scf 3 the
// factor is 1, so code 65534 gives 65534/65535, just under 1.
double dequant16(uint32_t code, int scf) {
  return (static_cast<int>(code) - 32767) * (2.0 / 65535 * std::exp2((3 - scf) / 3.0));
}

// Factors fall as the index rises, so the last index that still covers maxabs gives the finest
// step. For 0.05 that is 15, whose factor is 2^-4 = 0.0625. Silence gives 62, and a peak above 2
// gives 0.
int scf_for(double maxabs) {
  int idx = 0;
  for (int i = 0; i < 63; ++i)
    if (std::exp2(1 - i / 3.0) >= maxabs) idx = i;
  return idx;
}

uint32_t code16(double v, int scf) {
  double x = v / std::exp2(1 - scf / 3.0) * 65535.0 / 2.0;
  long c = std::lround(x) + 32767;
  // A value equal to the scale factor rounds to 32768 + 32767 = 65535, and its negative to -1; the
  // clamp brings them to 65534 and 0, which also keeps the all-ones code out.
  return static_cast<uint32_t>(std::clamp(c, 0L, 65534L));
}

// One channel's quantised frame: scale factors per part and subband, codes per value.
struct QChannel {
  int scf[3][32];
  uint32_t code[1152];
  // What a decoder gets back from the code; the matrixing works on these values, not on the
  // unquantised input.
  double value[1152];
};

// Each scale factor covers 12 values: four granules of three samples in one subband. Index 400,
// for example, is subband 400 % 32 = 16 in granule 400 / 96 = 4, so it uses part 1. Subbands from
// nsb up are silent, with code 32767 and value 0.
QChannel quantise(const Subbands& s, int nsb) {
  QChannel q{};
  for (int p = 0; p < 3; ++p)
    for (int sb = 0; sb < 32; ++sb) {
      double m = 0;
      for (int g = 4 * p; g < 4 * p + 4; ++g)
        for (int k = 0; k < 3; ++k) m = std::max(m, std::abs(s[(g * 3 + k) * 32 + sb]));
      q.scf[p][sb] = sb < nsb ? scf_for(m) : 63;
    }
  for (int i = 0; i < 1152; ++i) {
    int sb = i % 32, g = i / 96;
    int f = q.scf[g / 4][sb];
    q.code[i] = sb < nsb ? code16(s[i], f) : 32767;
    q.value[i] = sb < nsb ? dequant16(q.code[i], f) : 0.0;
  }
  return q;
}

// nbal of table 0 (48 kHz, 27 subbands); code 15 is the 16-bit class in subbands 0..10.
int nbal48(int sb) { return sb <= 10 ? 4 : sb <= 22 ? 3 : 2; }

// Allocations, scale-factor selections, scale factors and samples of `chs` (all with the
// 16-bit class in the first nsb subbands), in layer II order, for `sblimit` subbands.
void put_layer2_channels(Bits& b, const std::vector<const QChannel*>& chs, int nsb, int sblimit) {
  for (int sb = 0; sb < sblimit; ++sb)
    for (size_t c = 0; c < chs.size(); ++c) {
      b.put(static_cast<unsigned>(nbal48(sb)), sb < nsb ? 15 : 0);
    }
  for (int sb = 0; sb < nsb; ++sb)
    for (size_t c = 0; c < chs.size(); ++c) {
      b.put(2, 0);
    }
}

// Must be called with the same channels and nsb as the allocations, because a decoder derives the
// field widths from those. The three samples of a subband stay together before the next channel's.
void put_layer2_scf_and_samples(Bits& b, const std::vector<const QChannel*>& chs, int nsb) {
  for (int sb = 0; sb < nsb; ++sb)
    for (const QChannel* q : chs)
      for (int p = 0; p < 3; ++p) b.put(6, static_cast<uint32_t>(q->scf[p][sb]));
  for (int g = 0; g < 12; ++g) {
    for (int sb = 0; sb < nsb; ++sb)
      for (const QChannel* q : chs)
        for (int k = 0; k < 3; ++k) b.put(16, q->code[(g * 3 + k) * 32 + sb]);
  }
}

constexpr uint32_t kHeader48k384 = 0xFFFDE400u;  // MPEG-1 layer II, no CRC, 384 kbit/s, 48 kHz, stereo
// In bytes: 144 * 384000 / 48000. It equals the number of samples per frame only by coincidence of
// rate.
constexpr size_t kFrame48k384 = 1152;

// The frame needs 208 + 1192 * nsb bits out of 9216, so at most 7 subbands fit before the tail is
// cut.
std::vector<uint8_t> plain_frame(const QChannel& a, const QChannel& b, int nsb) {
  Bits bits;
  bits.put(32, kHeader48k384);
  put_layer2_channels(bits, {&a, &b}, nsb, 27);
  put_layer2_scf_and_samples(bits, {&a, &b}, nsb);
  return bits.bytes(0, kFrame48k384);
}

// Bits of the composite status and of everything after the allocations' first bit, for
// deciding whether a frame needs its extension frame.
size_t status_bits_estimate(const McOptions& o) {
  return 6 + (o.copy_ls_from_c ? 1 + 12 * 4 : 0) + (o.predict_c ? 8 + static_cast<size_t>(o.nsb) * 12 : 0) +
         (o.lfe ? 4 : 0);
}

size_t side_rest_bits_estimate(const McOptions& o) {
  size_t alloc = 0;
  for (int sb = 0; sb < 27; ++sb) alloc += static_cast<size_t>(nbal48(sb));
  // A copied Ls saves its allocation and samples but keeps its selections and scale factors, so
  // those two terms stay at three channels.
  const size_t sent = o.copy_ls_from_c ? 2 : 3;
  const size_t nsb = static_cast<size_t>(o.nsb);
  return alloc * sent + nsb * 3 * 2 + (o.predict_c ? nsb * 11 : 0) + (o.lfe ? 6 + 12 * 7 : 0) + nsb * 3 * 18 +
         12 * nsb * sent * 48;
}

}  // namespace

std::vector<uint8_t> write_layer1(const Layer1Options& o) {
  std::mt19937 rng(o.seed);
  std::vector<uint8_t> out;
  const int bitrate = kBitrateL1[o.lsf][o.bitrate_index];
  const int rate = kRates[o.lsf][o.sampling_frequency];
  // Bitrates are in kbit/s and a slot is 4 bytes: 448 at 32 kHz gives 12000 * 448 / 32000 = 168
  // slots, or 672 bytes. bitrate_index must be 1 to 14, as index 0 leaves no room for a frame.
  const size_t frame_bytes = static_cast<size_t>((12000 * bitrate / rate + o.padding) * 4);
  const int nch = o.mode == 3 ? 1 : 2;
  // First subband whose samples both channels share: 4, 8, 12 or 16 in joint stereo, and 32,
  // meaning none, in the other modes.
  const int jsbound = o.mode == 1 ? 4 * o.mode_extension + 4 : 32;
  for (int f = 0; f < o.frames; ++f) {
    uint32_t header = 0xFFF00000u | (o.lsf ? 0 : 1u << 19) | (3u << 17) | (o.crc ? 0 : 1u << 16) |
                      (static_cast<uint32_t>(o.bitrate_index) << 12) | (static_cast<uint32_t>(o.sampling_frequency) << 10) |
                      (static_cast<uint32_t>(o.padding) << 9) | (static_cast<uint32_t>(o.mode) << 6) |
                      (static_cast<uint32_t>(o.mode_extension) << 4);
    // Bits left for scale factors and samples. Allocations are charged at full width even in joint
    // stereo, so the estimate errs towards zero padding at the end.
    long budget = static_cast<long>(frame_bytes * 8) - 32 - (o.crc ? 16 : 0) - 32 * 4 * nch;
    int alloc[2][32] = {};
    for (int sb = 0; sb < 32; ++sb) {
      int shared = sb >= jsbound;
      for (int ch = 0; ch < (shared ? 1 : nch); ++ch) {
        int a = static_cast<int>(rng() % 15);
        if (rng() % 4 == 0) a = 0;
        // Allocation a means twelve codes of a + 1 bits plus a 6-bit scale factor; a = 14 costs 6
        // + 180 = 186 bits. A shared subband sends its codes once but a scale factor for each
        // channel.
        long cost = a ? (shared ? 6 * nch : 6) + 12 * (a + 1) : 0;
        if (cost > budget) a = 0, cost = 0;
        budget -= cost;
        alloc[ch][sb] = a;
        // Mirrored so that the scale-factor loop below also finds the second channel active.
        if (shared) alloc[1][sb] = a;
      }
    }
    Bits body;
    // The CRC covers the second half of the header and the allocations, not the scale factors or
    // samples.
    uint32_t crc = crc_bits(0xFFFF, header & 0xFFFF, 16);
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < (sb < jsbound ? nch : 1); ++ch) {
        body.put(4, static_cast<uint32_t>(alloc[ch][sb]));
        crc = crc_bits(crc, static_cast<uint32_t>(alloc[ch][sb]), 4);
      }
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (alloc[ch][sb]) body.put(6, 24 + rng() % 39);
    for (int m = 0; m < 12; ++m)
      for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < jsbound ? nch : 1); ++ch) {
          int a = alloc[ch][sb];
          // The modulus leaves out the all-ones code: two-bit codes run from 0 to 2.
          if (a) body.put(static_cast<unsigned>(a + 1), rng() % ((1u << (a + 1)) - 1));
        }
    Bits frame;
    frame.put(32, header);
    if (o.crc) frame.put(16, crc);
    frame.append(body);
    auto bytes = frame.bytes(0, frame_bytes);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A 576-byte frame has room for 3 subbands in stereo or 7 in mono; more would be cut off.
std::vector<uint8_t> write_layer2_simple(bool mono, bool crc, int frames, uint32_t seed, int nsb) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  const int nch = mono ? 1 : 2;
  // 48 kHz, 192 kbit/s: table 0 either way (27 subbands); frame of 576 bytes.
  const uint32_t header = 0xFFF00000u | (1u << 19) | (2u << 17) | (crc ? 0 : 1u << 16) | (10u << 12) | (1u << 10) |
                          (mono ? 3u << 6 : 0u);
  for (int f = 0; f < frames; ++f) {
    // Split because the CRC covers the allocations and selections in side but not the scale
    // factors and samples in rest.
    Bits side, rest;
    for (int sb = 0; sb < 27; ++sb)
      for (int ch = 0; ch < nch; ++ch) side.put(static_cast<unsigned>(nbal48(sb)), sb < nsb ? 15 : 0);
    for (int sb = 0; sb < nsb; ++sb)
      for (int ch = 0; ch < nch; ++ch) side.put(2, 0);
    for (int sb = 0; sb < nsb; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        for (int p = 0; p < 3; ++p) rest.put(6, 8 + rng() % 20);
    for (int g = 0; g < 12; ++g)
      for (int sb = 0; sb < nsb; ++sb)
        for (int ch = 0; ch < nch; ++ch)
          for (int k = 0; k < 3; ++k) rest.put(16, rng() % 65535);
    uint32_t c = crc_bits(0xFFFF, header & 0xFFFF, 16);
    for (uint8_t bit : side.v) c = crc_bits(c, bit, 1);
    Bits frame;
    frame.put(32, header);
    if (crc) frame.put(16, c);
    frame.append(side);
    frame.append(rest);
    auto bytes = frame.bytes(0, 576);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// The front factor is 1 plus the mixing weights: 1 + 0.7071 + 0.5 = 2.2071 for procedure 1, with
// centre and surround equal to it divided by their weights. Procedures 0 and 2 share factors and
// differ only in how the surrounds are mixed.
std::array<double, 3> dematrix_factors(int procedure) {
  switch (procedure) {
    case 1: return {2.2071067811865475, 3.1213203435596424, 4.414213562373095};
    case 3: return {1, 1, 1};
    default: return {2.414213562373095, 3.4142135623730945, 3.4142135623730945};
  }
}

McStreams write_multichannel(const McOptions& o, int frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(-o.amplitude, o.amplitude);
  McStreams out;
  const auto k = dematrix_factors(o.dematrix);
  for (int f = 0; f < frames; ++f) {
    Subbands src[5] = {};  // L, R, C, Ls, Rs
    for (auto& s : src)
      for (int i = 0; i < 1152; ++i) s[static_cast<size_t>(i)] = i % 32 < o.nsb ? uni(rng) : 0.0;
    QChannel ql = quantise(src[0], o.nsb), qr = quantise(src[1], o.nsb), qc = quantise(src[2], o.nsb);
    QChannel qls = quantise(src[3], o.nsb), qrs = quantise(src[4], o.nsb);
    if (o.copy_ls_from_c)
      for (size_t i = 0; i < 1152; ++i) src[3][i] = src[2][i] * 0.5 * k[2] / k[1];
    qls = quantise(src[3], o.nsb);
    Subbands zero{};
    QChannel qz = quantise(zero, o.nsb);
    auto add = [](std::vector<uint8_t>& to, const std::vector<uint8_t>& b) { to.insert(to.end(), b.begin(), b.end()); };
    add(out.ref_lr, plain_frame(ql, qr, o.nsb));
    add(out.ref_c_ls, plain_frame(qc, qls, o.nsb));
    add(out.ref_rs, plain_frame(qrs, qz, o.nsb));

    // Transmission channels T2..T4, then the compatible Lo/Ro built on their quantised values.
    Subbands t2, t3, t4, t0, t1;
    for (size_t i = 0; i < 1152; ++i) t2[i] = src[2][i] / k[1], t3[i] = src[3][i] / k[2], t4[i] = src[4][i] / k[2];
    QChannel q2 = quantise(t2, o.nsb), q3 = quantise(t3, o.nsb), q4 = quantise(t4, o.nsb);
    if (o.copy_ls_from_c) {
      // T3 is T2 at three scale-factor steps down: exactly half.
      for (int p = 0; p < 3; ++p)
        for (int sb = 0; sb < o.nsb; ++sb) q3.scf[p][sb] = q2.scf[p][sb] + 3;
      for (size_t i = 0; i < 1152; ++i) q3.value[i] = q2.value[i] * 0.5;
    }
    QChannel q0p;
    if (o.predict_c) {
      // Lo is L itself here (procedure 3); T2 carries C less half of Lo.
      q0p = quantise(src[0], o.nsb);
      Subbands res;
      // The prediction uses the quantised Lo because that is what a decoder has when it adds half
      // of it back.
      for (size_t i = 0; i < 1152; ++i) res[i] = t2[i] - 0.5 * q0p.value[i];
      q2 = quantise(res, o.nsb);
    }
    // A decoder subtracts the same dequantised T2 to T4 from Lo/Ro, so their quantisation errors
    // cancel in L and R, leaving just that of T0 and T1. Procedure 2 mixes the mean of the
    // surrounds with opposite signs.
    for (size_t i = 0; i < 1152; ++i) {
      if (o.dematrix == 3) {
        t0[i] = src[0][i], t1[i] = src[1][i];
      } else if (o.dematrix == 2) {
        double m = 0.5 * (q3.value[i] + q4.value[i]);
        t0[i] = src[0][i] / k[0] + q2.value[i] - m;
        t1[i] = src[1][i] / k[0] + q2.value[i] + m;
      } else {
        t0[i] = src[0][i] / k[0] + q2.value[i] + q3.value[i];
        t1[i] = src[1][i] / k[0] + q2.value[i] + q4.value[i];
      }
    }
    QChannel q0 = quantise(t0, o.nsb), q1 = quantise(t1, o.nsb);

    Bits base;
    base.put(32, kHeader48k384);
    put_layer2_channels(base, {&q0, &q1}, o.nsb, 27);
    put_layer2_scf_and_samples(base, {&q0, &q1}, o.nsb);

    // Multichannel part: header, CRC word, composite status, allocations and the rest.
    Bits crc_part, head, status, side, rest;
    const int lfe_alloc = o.lfe ? 6 : 0;
    // Without room for everything in the base frame the rest goes to an extension frame.
    const size_t keep = kFrame48k384 - static_cast<size_t>(o.n_ad_bytes);
    // The 25 bits cover the header at its longest, 24 bits, so a frame declared to need no
    // extension really fits. With default options the sum is 3784 + 25 + 16 + 6 + 5628 = 9459
    // against 9200, so an extension frame is used.
    const bool use_ext = base.size() + 25 + 16 + status_bits_estimate(o) + side_rest_bits_estimate(o) > keep * 8;
    head.put(1, use_ext ? 1 : 0);  // ext_bit_stream_present
    if (use_ext) head.put(8, static_cast<uint32_t>(o.n_ad_bytes));
    head.put(2, 1);  // center
    head.put(2, 2);  // surround
    head.put(1, o.lfe ? 1 : 0);
    head.put(1, 0);  // audio_mix
    head.put(2, static_cast<uint32_t>(o.dematrix));
    head.put(3, 0);
    head.put(1, 0);
    head.put(1, 0);
    head.put(1, 0);
    head.put(1, 0);
    status.put(1, 1);  // tc_sbgr_select
    status.put(1, o.copy_ls_from_c ? 1 : 0);  // dyn_cross_on
    status.put(1, o.predict_c ? 1 : 0);       // mc_prediction_on
    status.put(3, 0);  // tc_allocation: C, Ls, Rs transmitted
    if (o.copy_ls_from_c) {
      status.put(1, 0);  // dyn_cross_LR
      for (int g = 0; g < 12; ++g) status.put(4, 9);  // T3 from T2
    }
    if (o.predict_c) {
      for (int g = 0; g < 8; ++g) {
        status.put(1, g < o.nsb ? 1 : 0);
        // Only the first of the six predictor fields is set, which matches the single delay and
        // tap sent later for each subband.
        if (g < o.nsb)
          for (int px = 0; px < 6; ++px) status.put(2, px == 0 ? 1 : 0);
      }
    }
    if (o.lfe) status.put(4, static_cast<uint32_t>(lfe_alloc));
    const QChannel* tc[3] = {&q2, &q3, &q4};
    const bool sent[3] = {true, !o.copy_ls_from_c, true};
    for (int sb = 0; sb < 27; ++sb)
      for (int c = 0; c < 3; ++c)
        if (sent[c]) side.put(static_cast<unsigned>(nbal48(sb)), sb < o.nsb ? 15 : 0);
    for (int sb = 0; sb < o.nsb; ++sb)
      for (int c = 0; c < 3; ++c) side.put(2, 0);
    // The CRC word is placed between head and status in the stream but is not part of its own
    // input; rest is not covered either.
    crc_part.append(head);
    crc_part.append(status);
    crc_part.append(side);
    uint32_t crc = 0xFFFF;
    for (uint8_t bit : crc_part.v) crc = crc_bits(crc, bit, 1);
    if (o.break_mc_crc) crc ^= 0x0100;
    if (o.predict_c)
      for (int g = 0; g < o.nsb; ++g) rest.put(3, 0), rest.put(8, 127 + 16);  // delay 0, tap 0.5
    if (o.lfe && lfe_alloc) rest.put(6, 20);  // lfe_scf
    std::vector<uint32_t> lfe_codes(12);
    // Without LFE the modulus is 1 and all codes are 0, but the twelve draws still happen, so
    // later frames get the same source values either way.
    for (auto& c : lfe_codes) c = rng() % ((1u << (lfe_alloc + 1)) - 1);
    for (int sb = 0; sb < o.nsb; ++sb)
      for (const QChannel* q : tc)
        for (int p = 0; p < 3; ++p) rest.put(6, static_cast<uint32_t>(q->scf[p][sb]));
    for (int g = 0; g < 12; ++g) {
      if (o.lfe) rest.put(static_cast<unsigned>(lfe_alloc + 1), lfe_codes[static_cast<size_t>(g)]);
      for (int sb = 0; sb < o.nsb; ++sb)
        for (int c = 0; c < 3; ++c)
          if (sent[c])
            for (int i = 0; i < 3; ++i) rest.put(16, tc[c]->code[(g * 3 + i) * 32 + sb]);
    }

    Bits all = base;
    all.append(head);
    all.put(16, crc);
    all.append(status);
    all.append(side);
    all.append(rest);

    // The base frame ends with the ancillary bytes, so the multichannel data stops at keep and
    // continues in the extension frame at exactly that bit.
    std::vector<uint8_t> frame = all.bytes(0, keep);
    for (int i = 0; i < o.n_ad_bytes; ++i) frame.push_back(0x5A);
    size_t rem_bits = all.size() > keep * 8 ? all.size() - keep * 8 : 0;
    size_t data_bytes = (rem_bits + 7) / 8;
    std::vector<uint8_t> data = all.bytes(keep * 8, data_bytes);
    // The extension header is 12 + 16 + 11 + 1 = 40 bits, hence 5 bytes; the total must fit the
    // 11-bit length field.
    const uint32_t ext_length = static_cast<uint32_t>(5 + data_bytes);
    uint32_t ecrc = crc_bits(0xFFFF, (ext_length << 1) | 0, 12);
    // The CRC covers at most 128 bits after the CRC word: 12 of length and flag, then 116 of data.
    // From 20 bytes on there are at least 15 data bytes, so data[14] exists; shorter frames are
    // covered whole.
    if (ext_length * 8 < 156) {
      for (uint8_t b : data) ecrc = crc_bits(ecrc, b, 8);
    } else {
      for (size_t i = 0; i < 14; ++i) ecrc = crc_bits(ecrc, data[i], 8);
      ecrc = crc_bits(ecrc, data[14] >> 4, 4);
    }
    if (o.break_ext_crc) ecrc ^= 1;
    Bits ext;
    ext.put(12, 0x7FF);
    ext.put(16, ecrc);
    ext.put(11, ext_length);
    ext.put(1, 0);
    std::vector<uint8_t> ext_bytes = ext.bytes(0, 5);
    ext_bytes.insert(ext_bytes.end(), data.begin(), data.end());
    add(out.mc, frame);
    if (use_ext) add(out.mc, ext_bytes);
  }
  return out;
}

}  // namespace vantra::mpa::testkit
