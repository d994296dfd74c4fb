// MPEG-1 layer II decoder of the MP2 filter: subband objects per channel mode, dequantisation
// to single precision and the direct-form synthesis filter bank at a gain of 32768.
#include <cmath>
#include <cstring>
#include <memory>

#include "dct32.h"
#include "tables.h"
#include "vantra/bits.h"
#include "vantra/mpa/mp2_decoder.h"

namespace vantra::mpa {

namespace {

// Finds and decodes MPEG-1 layer II frames into 1152 stereo sample frames of PCM held in the
// decoder. Searching, decoding and resetting work on the thread's scoped Decoder or, without one,
// on the default made by mp2_init. mp2_decode_frame locates a header, copies the frame body and
// picks an object per subband by channel mode. These objects read the fields in bitstream order,
// and put_sample scales the codes into the synthesis inputs. The synthesis history carries over
// from frame to frame until mp2_reset.
constexpr size_t kBodyCapacity = 3464;

struct Mp2Header {
  int32_t layer = 0, protection_bit = 1, bitrate_index = 0, sampling_frequency = 0, padding = 0,
          mode = 0, mode_extension = 0, copyright = 0, original = 0;
  bool sync_found = false, valid = false;
  uint32_t header_word = 0;
  int32_t body_bytes = 0, sblimit = 0, jsbound = 0, alloc_table = 0;
};

struct Mp2BitReader {
  uint8_t body[kBodyCapacity];
  BitReader r;
  uint32_t get(int n) { return n ? r.bits(static_cast<unsigned>(n)) : 0; }
};

// The subband objects feed reg through crc_feed as they read; it must equal received before any
// scale factor is read.
struct Mp2Crc16 {
  bool active = false;
  uint32_t reg = 0xFFFF;
  uint32_t received = 0;
};

// Quantisation class of an allocation code.
struct Quant {
  int bits = 0;        // code length
  int levels = 0;      // 3, 5, 9 when grouped, else 0
  double step = 0;     // 2 / (2^bits - 1): the distance of two levels of a separate code
  int middle = 0;      // code of the level 0: 2^(bits - 1) - 1
};

struct Tables {
  // Scale factors and levels exactly (in double): a sample is their product rounded to
  // single precision once, as the reference decoders' float dequantisation gives it.
  double scale[64];
  double ungroup3[27][3], ungroup5[125][3], ungroup9[729][3];
  float window[512];
  DctConstants<float> dct;
};

struct Decoder;

// One subband's reader. The calls must follow the bitstream: allocation, scfsi and scale factors
// once per frame, then for each granule read_samples once and put_sample for its three parts.
class Mp2Subband {
 public:
  virtual ~Mp2Subband() = default;
  virtual void read_allocation(Decoder& d) = 0;
  virtual void read_scfsi(Decoder& d) = 0;
  virtual void read_scalefactors(Decoder& d) = 0;
  virtual void read_samples(Decoder& d) = 0;
  virtual void put_sample(Decoder& d, int part, float* out0, float* out1) = 0;
  int sb = 0;
};

// One channel's filter bank: v is a ring of the last 16 vectors, newest marks the latest, and
// input collects the next 32 subband samples.
struct Mp2Synthesis {
  float v[16][64];
  int newest = 15;
  float input[32];
  int16_t* out = nullptr;
  void reset() {
    std::memset(v, 0, sizeof v);
    std::memset(input, 0, sizeof input);
    newest = 15;
  }
  void run(const Tables& t, int16_t* pcm, int stride);
};

struct Decoder {
  Mp2Header hdr;
  Mp2BitReader bits;
  Mp2Crc16 crc;
  Tables tables;
  Mp2Synthesis synth[2];
  int16_t pcm[1152 * 2];
  int group = 0;  // 0..11, the granule being decoded
  void crc_feed(uint32_t v, int n) {
    if (crc.active) crc.reg = crc16_update(crc.reg, v, n);
  }
};

// The process's decoder of mp2_init, and the one a scope made current on this thread.
std::unique_ptr<Decoder> g_default;
thread_local Decoder* t_current = nullptr;

// Null when there is neither a scoped decoder nor a default one; the public functions test for
// that.
Decoder* current() { return t_current ? t_current : g_default.get(); }

// Each subband's block opens with a row whose bits field is the allocation width, and has 2^width
// rows: a width of 4 moves 16 rows on. Reaching a subband means walking over those before it.
const AllocRow* subband_rows(int table, int sb) {
  const AllocRow* t = kAllocTables[table];
  int off = 0;
  for (int i = 0; i < sb; ++i) off += 1 << t[off].bits;
  return t + off;
}

// Code 0 means no samples and gives the empty Quant. For a separate 3-bit code the step is 2/7 and
// the middle 3, so code 6 stands for (6 - 3) * 2/7 = 6/7.
Quant quant_of(int table, int sb, int code) {
  Quant q;
  if (!code) return q;
  const AllocRow& row = subband_rows(table, sb)[code];
  q.bits = row.bits;
  if (row.d > 0) {
    q.levels = row.d;
  } else {
    q.step = 2.0 / (std::ldexp(1.0, row.bits) - 1);
    q.middle = (1 << (row.bits - 1)) - 1;
  }
  return q;
}

// One channel's part of a subband.
struct ChannelPart {
  int alloc = 0, scfsi = 0;
  double scf[3] = {0, 0, 0};
  Quant q;
  double samples[3] = {0, 0, 0};

  void read_alloc(Decoder& d, int sb) {
    int nbal = subband_rows(d.hdr.alloc_table, sb)[0].bits;
    alloc = static_cast<int>(d.bits.get(nbal));
    d.crc_feed(static_cast<uint32_t>(alloc), nbal);
    q = quant_of(d.hdr.alloc_table, sb, alloc);
  }
  // scfsi tells which of the three parts share a factor: 0 sends three, 1 shares the first two, 2
  // sends one for all, 3 shares the last two. Without an allocation the stream holds no factors,
  // so nothing may be read.
  void read_scf(Decoder& d) {
    if (!alloc) return;
    const double* t = d.tables.scale;
    uint32_t a, b;
    switch (scfsi) {
      case 0: scf[0] = t[d.bits.get(6)], scf[1] = t[d.bits.get(6)], scf[2] = t[d.bits.get(6)]; break;
      case 1: a = d.bits.get(6), b = d.bits.get(6), scf[0] = scf[1] = t[a], scf[2] = t[b]; break;
      case 2: scf[0] = scf[1] = scf[2] = t[d.bits.get(6)]; break;
      default: a = d.bits.get(6), b = d.bits.get(6), scf[0] = t[a], scf[1] = scf[2] = t[b]; break;
    }
  }
  void read_codes(Decoder& d) {
    if (!alloc) return;
    if (q.levels) {
      uint32_t code = d.bits.get(q.bits);
      const double* v;
      // A 5-bit code can reach 31 but the table has 27 rows, so larger codes are held to the last
      // row; the 125 and 729 row tables are guarded the same way.
      if (q.levels == 3) v = d.tables.ungroup3[code < 27 ? code : 26];
      else if (q.levels == 5) v = d.tables.ungroup5[code < 125 ? code : 124];
      else v = d.tables.ungroup9[code < 729 ? code : 728];
      samples[0] = v[0], samples[1] = v[1], samples[2] = v[2];
    } else {
      for (double& s : samples) s = (static_cast<int>(d.bits.get(q.bits)) - q.middle) * q.step;
    }
  }
};

class Mp2SubbandMono : public Mp2Subband {
 public:
  ChannelPart ch;
  void read_allocation(Decoder& d) override { ch.read_alloc(d, sb); }
  void read_scfsi(Decoder& d) override {
    if (ch.alloc) ch.scfsi = static_cast<int>(d.bits.get(2)), d.crc_feed(static_cast<uint32_t>(ch.scfsi), 2);
  }
  void read_scalefactors(Decoder& d) override { ch.read_scf(d); }
  void read_samples(Decoder& d) override { ch.read_codes(d); }
  void put_sample(Decoder& d, int part, float* out0, float* out1) override {
    // Four granules share a scale factor, so group / 4 picks part 0, 1 or 2.
    float v = ch.alloc ? static_cast<float>(ch.samples[part] * ch.scf[d.group / 4]) : 0.0f;
    // Both outputs get the one channel, so mono frames also come out as two channels.
    out0[sb] = v;
    out1[sb] = v;
  }
};

class Mp2SubbandStereo : public Mp2Subband {
 public:
  ChannelPart ch[2];
  void read_allocation(Decoder& d) override {
    for (ChannelPart& c : ch) c.read_alloc(d, sb);
  }
  void read_scfsi(Decoder& d) override {
    for (ChannelPart& c : ch)
      if (c.alloc) c.scfsi = static_cast<int>(d.bits.get(2)), d.crc_feed(static_cast<uint32_t>(c.scfsi), 2);
  }
  void read_scalefactors(Decoder& d) override {
    for (ChannelPart& c : ch) c.read_scf(d);
  }
  void read_samples(Decoder& d) override {
    for (ChannelPart& c : ch) c.read_codes(d);
  }
  void put_sample(Decoder& d, int part, float* out0, float* out1) override {
    out0[sb] = ch[0].alloc ? static_cast<float>(ch[0].samples[part] * ch[0].scf[d.group / 4]) : 0.0f;
    out1[sb] = ch[1].alloc ? static_cast<float>(ch[1].samples[part] * ch[1].scf[d.group / 4]) : 0.0f;
  }
};

class Mp2SubbandJoint : public Mp2Subband {
 public:
  ChannelPart shared;  // allocation and samples of both channels
  int scfsi[2] = {0, 0};
  double scf[2][3] = {};
  void read_allocation(Decoder& d) override { shared.read_alloc(d, sb); }
  void read_scfsi(Decoder& d) override {
    if (!shared.alloc) return;
    for (int& s : scfsi) s = static_cast<int>(d.bits.get(2)), d.crc_feed(static_cast<uint32_t>(s), 2);
  }
  void read_scalefactors(Decoder& d) override {
    for (int c = 0; c < 2; ++c) {
      // read_scf works on shared, so each channel's selection is lent to it and the factors are
      // copied out before the next channel overwrites them. With no allocation, the initial zeros
      // are copied.
      shared.scfsi = scfsi[c];
      shared.read_scf(d);
      std::memcpy(scf[c], shared.scf, sizeof scf[c]);
    }
  }
  void read_samples(Decoder& d) override { shared.read_codes(d); }
  void put_sample(Decoder& d, int part, float* out0, float* out1) override {
    double v = shared.alloc ? shared.samples[part] : 0.0;
    out0[sb] = static_cast<float>(v * scf[0][d.group / 4]);
    out1[sb] = static_cast<float>(v * scf[1][d.group / 4]);
  }
};

bool parse(Mp2Header& h, uint32_t w) {
  h.header_word = w;
  h.layer = 4 - static_cast<int>((w >> 17) & 3);
  h.protection_bit = static_cast<int>((w >> 16) & 1);
  h.bitrate_index = static_cast<int>((w >> 12) & 15);
  h.sampling_frequency = static_cast<int>((w >> 10) & 3);
  h.padding = static_cast<int>((w >> 9) & 1);
  h.mode = static_cast<int>((w >> 6) & 3);
  h.mode_extension = static_cast<int>((w >> 4) & 3);
  h.copyright = static_cast<int>((w >> 3) & 1);
  h.original = static_cast<int>((w >> 2) & 1);
  // Only MPEG-1 layer II with a listed bitrate and rate has a frame this decoder can read.
  h.valid = ((w >> 19) & 1) == 1 && h.layer == 2 && h.bitrate_index != 0 && h.bitrate_index != 15 &&
            h.sampling_frequency != 3;
  if (!h.valid) return false;
  const int bitrate = kBitrateKbps[0][1][h.bitrate_index] * 1000;
  const int rate = kSampleRateHz[0][h.sampling_frequency];
  // Turns the bitrate index into that of the rate per channel: stereo index 10 (192 kbit/s)
  // becomes 6 (96 kbit/s). Index 4 (64 kbit/s) is the exception and becomes 1 (32 kbit/s), not 0.
  int b = h.mode == 3 ? h.bitrate_index : (h.bitrate_index == 4 ? 1 : h.bitrate_index - 4);
  if (b == 1 || b == 2) h.alloc_table = rate == 32000 ? 3 : 2;
  else if (rate == 48000 || (b >= 3 && b <= 5)) h.alloc_table = 0;
  else h.alloc_table = 1;
  h.sblimit = kAllocSblimit[h.alloc_table];
  h.jsbound = h.mode == 1 ? 4 * h.mode_extension + 4 : 0;
  if (h.jsbound > h.sblimit) h.jsbound = h.sblimit;
  // The header's 4 bytes are taken off, but a CRC word stays part of the body: 192 kbit/s at 44100
  // Hz, unpadded, gives 626 - 4 = 622.
  h.body_bytes = static_cast<int32_t>(144u * static_cast<unsigned>(bitrate) / static_cast<unsigned>(rate)) +
                 h.padding - 4;
  return true;
}

void Mp2Synthesis::run(const Tables& t, int16_t* pcm, int stride) {
  float X[32];
  // The 32 DCT outputs hold all 64 values of the vector through the symmetry of the cosine, and
  // the loops below unfold them. V[16] would be output 32, where every cosine is 0.
  dct<32>(t.dct, input, X, [](float c) { return c; });
  // Moving the ring index overwrites the oldest vector and saves shifting the whole history.
  newest = (newest + 1) & 15;
  float* V = v[newest];
  for (int i = 0; i < 16; ++i) V[i] = X[16 + i];
  V[16] = 0.0f;
  for (int i = 17; i < 48; ++i) V[i] = -X[48 - i];
  for (int i = 48; i < 64; ++i) V[i] = -X[i - 48];
  for (int j = 0; j < 32; ++j) {
    double sum = 0.0;
    for (int i = 0; i < 8; ++i) {
      // Even steps back in the ring supply the first half of a vector, odd steps the second half:
      // i = 1 uses the vectors 2 and 3 back.
      const float* a = v[(newest - 2 * i) & 15];
      const float* b = v[(newest - 2 * i - 1) & 15];
      sum += static_cast<double>(t.window[j + 64 * i]) * a[j];
      sum += static_cast<double>(t.window[j + 64 * i + 32]) * b[j + 32];
    }
    pcm[j * stride] = round_to_s16(sum * kOutputScale);
  }
  // put_sample writes only below sblimit, so without this the higher subbands would keep old
  // samples when a later frame has a smaller sblimit.
  std::memset(input, 0, sizeof input);
}

void build(Tables& t) {
  for (int i = 0; i < 63; ++i) t.scale[i] = std::exp2(1.0 - i / 3.0);
  t.scale[63] = 0.0;
  // Level k of `levels` is (2k - (levels - 1)) / levels.
  auto fill = [](double (*tab)[3], int levels) {
    auto level = [levels](int k) { return (2.0 * k - (levels - 1)) / levels; };
    // The first sample is the lowest digit of the code in base levels: code 5 with 3 levels has
    // the digits 2, 1, 0 and gives 2/3, 0, -2/3.
    for (int c = 0; c < levels * levels * levels; ++c) {
      tab[c][0] = level(c % levels);
      tab[c][1] = level((c / levels) % levels);
      tab[c][2] = level(c / (levels * levels));
    }
  };
  fill(t.ungroup3, 3);
  fill(t.ungroup5, 5);
  fill(t.ungroup9, 9);
  for (int i = 0; i < 512; ++i) t.window[i] = static_cast<float>(synthesis_window_d(i));
  t.dct = make_dct_constants<float>();
}

}  // namespace

bool mp2_init() {
  g_default = std::make_unique<Decoder>();
  build(g_default->tables);
  // mp2_reset acts on the current decoder, so without this scope it could clear another one that
  // is current on the thread.
  Mp2Scope scope(reinterpret_cast<Mp2Decoder*>(g_default.get()));
  mp2_reset();
  return true;
}

void mp2_release() { g_default.reset(); }

Mp2Decoder* mp2_create() {
  auto* d = new Decoder();
  build(d->tables);
  Mp2Scope scope(reinterpret_cast<Mp2Decoder*>(d));
  mp2_reset();
  return reinterpret_cast<Mp2Decoder*>(d);
}

// Any scope on d must have ended before, as t_current would still point at it.
void mp2_destroy(Mp2Decoder* d) { delete reinterpret_cast<Decoder*>(d); }

Mp2Scope::Mp2Scope(Mp2Decoder* d) : previous_(t_current) { t_current = reinterpret_cast<Decoder*>(d); }
Mp2Scope::~Mp2Scope() { t_current = static_cast<Decoder*>(previous_); }

void mp2_reset() {
  if (!current()) return;
  Decoder& d = *current();
  d.hdr.sync_found = d.hdr.valid = false;
  d.hdr.body_bytes = 0;
  d.hdr.header_word = 0;
  d.bits.r = BitReader();
  for (Mp2Synthesis& s : d.synth) s.reset();
}

int32_t mp2_find_frame(const uint8_t* buf, size_t len) {
  if (!current() || !buf || len < 4) return -1;
  Mp2Header& h = current()->hdr;
  for (size_t i = 0; i + 4 <= len; ++i) {
    if (buf[i] != 0xFF || (buf[i + 1] & 0xF0) != 0xF0) continue;
    uint32_t w = (uint32_t{buf[i]} << 24) | (uint32_t{buf[i + 1]} << 16) | (uint32_t{buf[i + 2]} << 8) | buf[i + 3];
    // A sync pattern can also turn up inside other data; a word that does not parse moves the
    // search on by one byte.
    if (!parse(h, w)) continue;
    h.sync_found = true;
    return static_cast<int32_t>(i);
  }
  h.sync_found = false;
  h.valid = false;
  return -1;
}

int32_t mp2_body_bytes() { return current() ? current()->hdr.body_bytes : 0; }

Mp2Result mp2_decode_frame(const uint8_t* frame, size_t len) {
  Mp2Result res;
  if (!current()) return res;
  Decoder& d = *current();
  int32_t off = mp2_find_frame(frame, len);
  if (off < 0) return res;
  const Mp2Header& h = d.hdr;
  size_t body = static_cast<size_t>(h.body_bytes);
  // The subtraction cannot wrap, since mp2_find_frame returns only offsets with at least 4 bytes
  // behind them. A frame cut short is refused while only the header fields have changed.
  if (len - static_cast<size_t>(off) - 4 < body || body > kBodyCapacity) return res;
  std::memcpy(d.bits.body, frame + off + 4, body);
  d.bits.r = BitReader(d.bits.body, body);

  if (h.protection_bit == 0) {
    d.crc.received = d.bits.get(16);
    d.crc.active = true;
    // The CRC starts with the header's last 16 bits; allocation and scfsi follow as they are read.
    d.crc.reg = crc16_update(0xFFFF, h.header_word & 0xFFFF, 16);
  } else {
    d.crc.active = false;
  }

  // The subband objects of this frame, by channel mode.
  Mp2SubbandMono mono[32];
  Mp2SubbandStereo stereo[32];
  Mp2SubbandJoint joint[32];
  Mp2Subband* sbs[32];
  for (int sb = 0; sb < h.sblimit; ++sb) {
    if (h.mode == 3) sbs[sb] = &mono[sb];
    else if (h.mode == 1 && sb >= h.jsbound) sbs[sb] = &joint[sb];
    else sbs[sb] = &stereo[sb];
    sbs[sb]->sb = sb;
  }
  for (int sb = 0; sb < h.sblimit; ++sb) sbs[sb]->read_allocation(d);
  for (int sb = 0; sb < h.sblimit; ++sb) sbs[sb]->read_scfsi(d);
  if (d.crc.active) {
    // Compared before any synthesis runs, so a frame with a mismatch leaves the filter history as
    // it was.
    bool match = d.crc.reg == d.crc.received;
    d.crc.reg = 0xFFFF;
    if (!match) return res;
  }
  for (int sb = 0; sb < h.sblimit; ++sb) sbs[sb]->read_scalefactors(d);

  int16_t* out = d.pcm;
  for (d.group = 0; d.group < 12; ++d.group) {
    for (int sb = 0; sb < h.sblimit; ++sb) sbs[sb]->read_samples(d);
    for (int part = 0; part < 3; ++part) {
      for (int sb = 0; sb < h.sblimit; ++sb) sbs[sb]->put_sample(d, part, d.synth[0].input, d.synth[1].input);
      d.synth[0].run(d.tables, out, 2);
      d.synth[1].run(d.tables, out + 1, 2);
      // 32 sample frames of two channels; 12 * 3 * 64 fills the 2304 values of pcm.
      out += 64;
    }
  }
  res.ok = true;
  res.channels = 2;
  res.bytes = 4608;
  // Points into the decoder: the next decoded frame overwrites it, and destroying the decoder
  // frees it.
  res.pcm = d.pcm;
  return res;
}

}  // namespace vantra::mpa
