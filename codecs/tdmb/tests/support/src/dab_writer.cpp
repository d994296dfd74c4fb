#include "tdmb/dab_writer.h"

#include <algorithm>
#include <stdexcept>

#include "tdmb/fib_builder.h"
#include "vantra/bits.h"

namespace tdmb::testing {

namespace {

// The sub-channel's bytes for one frame, its stream going on from where the last frame left.
class SubchannelFeed {
 public:
  explicit SubchannelFeed(const DabSubchannel& s) : s_(s) {}
  std::vector<uint8_t> Next() {
    size_t want = size_t(s_.kbps) * 3;  // bytes per 24 ms
    std::vector<uint8_t> out;
    while (out.size() < want) {
      if (s_.dmb) {
        while (coded_.size() - used_ < want) Code();
        out.assign(coded_.begin() + long(used_), coded_.begin() + long(used_ + want));
        used_ += want;
        coded_.erase(coded_.begin(), coded_.begin() + long(used_));
        used_ = 0;
      } else {
        size_t n = std::min(want, s_.payload.size() > pos_ ? s_.payload.size() - pos_ : 0);
        out.assign(s_.payload.begin() + long(pos_), s_.payload.begin() + long(pos_ + n));
        pos_ += n;
        out.resize(want, 0);
      }
    }
    return out;
  }

 private:
  void Code() {
    uint8_t ts[188] = {0x47, 0x1F, 0xFF, 0x10};  // null packet once the stream is used up
    if (pos_ + 188 <= s_.payload.size()) {
      std::copy_n(s_.payload.begin() + long(pos_), 188, ts);
      pos_ += 188;
    }
    uint8_t block[204];
    enc_.Packet(ts, block);
    coded_.insert(coded_.end(), block, block + 204);
  }
  const DabSubchannel& s_;
  size_t pos_ = 0, used_ = 0;
  std::vector<uint8_t> coded_;
  hw::OuterEncoder enc_;
};

// One Layer II frame's header fields and what its allocation table gives.
struct Layer2Frame {
  bool lsf = false, crc = false;
  int kbps = 0, rate = 0, nch = 2, sblimit = 0, jsbound = 0, table = 0;
  size_t bytes = 0;
};

const int kKbps[2][15] = {{0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                          {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};

// The allocation table (0-3 the MPEG-1 tables by rate per channel, 4 the half-rate one).
int AllocTable(bool lsf, int rate, int kbpsPerChannel) {
  if (lsf) return 4;
  if ((rate == 48000 && kbpsPerChannel >= 56) || (kbpsPerChannel >= 56 && kbpsPerChannel <= 80)) return 0;
  if (rate != 48000 && kbpsPerChannel >= 96) return 1;
  if (rate != 32000 && kbpsPerChannel <= 48) return 2;
  return 3;
}

// Bits of each subband's allocation field in a table.
int AllocBits(int table, int sb) {
  if (table <= 1) return sb < 11 ? 4 : sb < 23 ? 3 : 2;
  if (table <= 3) return sb < 2 ? 4 : 3;
  return sb < 4 ? 4 : sb < 11 ? 3 : 2;
}

bool ReadLayer2Header(const uint8_t* p, size_t n, Layer2Frame& f) {
  if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || ((p[1] >> 1) & 3) != 2) return false;
  const int version = (p[1] >> 3) & 3, rateIdx = (p[2] >> 2) & 3, brIdx = p[2] >> 4;
  if (version == 1 || rateIdx == 3 || brIdx == 0 || brIdx == 15) return false;
  static const int kRates[3] = {44100, 48000, 32000};
  f.lsf = version != 3;
  f.rate = kRates[rateIdx] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  f.crc = !(p[1] & 1);
  f.kbps = kKbps[f.lsf][brIdx];
  const int mode = p[3] >> 6;
  f.nch = mode == 3 ? 1 : 2;
  f.table = AllocTable(f.lsf, f.rate, f.kbps / f.nch);
  static const int kSblimit[5] = {27, 30, 8, 12, 30};
  f.sblimit = kSblimit[f.table];
  f.jsbound = mode == 1 ? std::min(f.sblimit, 4 * ((p[3] >> 4) & 3) + 4) : f.sblimit;
  f.bytes = size_t(144 * f.kbps * 1000 / f.rate + ((p[2] >> 1) & 1));
  return true;
}

// The DAB scale-factor CRC words of one frame: a CRC-8 (x^8 + x^4 + x^3 + x^2 + 1, from zero)
// per group of subbands (0-3, 4-7, 8-15, 16 up) over the upper three bits of each transmitted
// scale factor, in the frame's order (subband, then channel). Four words where the frame uses
// a full-band table (48 kHz at 56 kbit/s a channel and up), else the first two. `sideBits`
// gets where the allocation and selection information ends (the header CRC covers it).
int ScfCrc(const uint8_t* p, const Layer2Frame& f, uint8_t (&crc)[4], uint64_t& sideBits) {
  vantra::BitReader b(p, f.bytes);
  b.skip(32 + (f.crc ? 16 : 0));
  int alloc[2][32] = {}, scfsi[2][32] = {};
  for (int sb = 0; sb < f.sblimit; ++sb)
    for (int ch = 0; ch < f.nch; ++ch)
      alloc[ch][sb] = sb < f.jsbound || ch == 0 ? int(b.bits(unsigned(AllocBits(f.table, sb)))) : alloc[0][sb];
  for (int sb = 0; sb < f.sblimit; ++sb)
    for (int ch = 0; ch < f.nch; ++ch)
      if (alloc[ch][sb]) scfsi[ch][sb] = int(b.bits(2));
  sideBits = b.bit_pos();
  static const int kGroupEnd[4] = {4, 8, 16, 32};
  const int words = f.table <= 1 ? 4 : 2;
  for (int g = 0, sb = 0; g < words; ++g) {
    unsigned reg = 0;
    for (; sb < std::min(kGroupEnd[g], f.sblimit); ++sb)
      for (int ch = 0; ch < f.nch; ++ch) {
        if (!alloc[ch][sb]) continue;
        const int count = scfsi[ch][sb] == 0 ? 3 : scfsi[ch][sb] == 2 ? 1 : 2;
        for (int k = 0; k < count; ++k) {
          const unsigned data = b.bits(6) >> 3;
          for (int bit = 2; bit >= 0; --bit) {
            const bool in = ((data >> bit) & 1) != ((reg >> 7) & 1);
            reg = (reg << 1) & 0xFF;
            if (in) reg ^= 0x1D;
          }
        }
      }
    crc[g] = uint8_t(reg);
  }
  if (!b.ok()) throw std::invalid_argument("Layer II frame shorter than its side information");
  return words;
}

}  // namespace

std::vector<uint8_t> DabAudioFrames(const std::vector<uint8_t>& mp2, uint16_t kbps) {
  std::vector<std::vector<uint8_t>> frames, crcs;
  for (size_t pos = 0; pos < mp2.size();) {
    Layer2Frame f;
    if (!ReadLayer2Header(mp2.data() + pos, mp2.size() - pos, f) || f.bytes > mp2.size() - pos)
      throw std::invalid_argument("not a whole Layer II frame at byte " + std::to_string(pos));
    const int idx = int(std::find(std::begin(kKbps[f.lsf]), std::end(kKbps[f.lsf]), kbps) - std::begin(kKbps[f.lsf]));
    if (idx == 15 || kbps < f.kbps || AllocTable(f.lsf, f.rate, kbps / f.nch) != f.table)
      throw std::invalid_argument("the DAB rate needs another allocation table");
    if (f.crc) throw std::invalid_argument("protected Layer II input: its header CRC would change");
    std::vector<uint8_t> out(mp2.begin() + long(pos), mp2.begin() + long(pos + f.bytes));
    pos += f.bytes;
    // The new rate (no padding slot) and the header CRC a DAB receiver asks for: its two
    // bytes go in after the header, the audio bits move up with them.
    out[2] = uint8_t((out[2] & 0x0C) | idx << 4);
    out[1] &= 0xFE;
    out.insert(out.begin() + 4, 2, 0);
    Layer2Frame g;
    ReadLayer2Header(out.data(), out.size(), g);
    if (g.bytes < f.bytes + 2 + 4 + 2) throw std::invalid_argument("no room for the DAB tail");
    out.resize(g.bytes, 0);
    uint8_t crc[4];
    uint64_t side = 0;
    const int n = ScfCrc(out.data(), g, crc, side);
    // CRC-16 (x^16 + x^15 + x^2 + 1) from all ones over the header's last 16 bits and the
    // allocation and selection information.
    unsigned reg = 0xFFFF;
    for (uint64_t i = 16; i < side; i = i == 31 ? 48 : i + 1) {
      const bool in = ((out[i / 8] >> (7 - i % 8)) & 1) != ((reg >> 15) & 1);
      reg = (reg << 1) & 0xFFFF;
      if (in) reg ^= 0x8005;
    }
    out[4] = uint8_t(reg >> 8);
    out[5] = uint8_t(reg);
    frames.push_back(std::move(out));
    crcs.emplace_back(crc, crc + n);
  }
  // A frame's CRC words ride at the end of the frame before it, last group first, just ahead
  // of the F-PAD (type 00, no X-PAD: two zero bytes); the last frame's are zero.
  std::vector<uint8_t> all;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto& out = frames[i];
    if (i + 1 < frames.size()) {
      const auto& c = crcs[i + 1];
      std::reverse_copy(c.begin(), c.end(), out.end() - 2 - long(c.size()));
    }
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

std::vector<hw::EtiBytes> WriteEnsemble(const DabEnsemble& e, size_t frames) {
  using namespace fibtest;
  std::vector<SubchannelDef> subs;
  std::vector<uint16_t> starts;
  uint16_t at = 0;
  for (const auto& s : e.subchannels) {
    if (s.kbps % 8) throw std::invalid_argument("sub-channel rate not a multiple of 8 kbit/s");
    uint16_t size = uint16_t(s.kbps / 8 * 6);  // 3-A: 6n capacity units
    subs.push_back({s.id, at, 3, size});
    starts.push_back(at);
    at = uint16_t(at + size);
  }
  std::vector<Bytes> figs{Fig00(e.eId), Fig01(subs)};
  for (const auto& sv : e.services)
    figs.push_back(Fig02(false, {{sv.sId, {{uint8_t(sv.video ? 1 : 0), uint8_t(sv.video ? 24 : 0), sv.subChId, 0, true, false}}}}));
  figs.push_back(Fig1(0, e.eId, e.label));
  for (const auto& sv : e.services) figs.push_back(Fig1(1, sv.sId, sv.label));
  std::vector<Bytes> fibs = Fibs(figs);

  std::vector<SubchannelFeed> feeds;
  feeds.reserve(e.subchannels.size());
  for (const auto& s : e.subchannels) feeds.emplace_back(s);
  std::vector<hw::EtiBytes> out;
  for (size_t n = 0; n < frames; ++n) {
    Bytes fic;
    for (size_t b = 0; b < 3; ++b) {
      const Bytes& f = fibs[(3 * n + b) % fibs.size()];
      fic.insert(fic.end(), f.begin(), f.end());
    }
    std::vector<Bytes> data;
    std::vector<hw::EtiStreamIn> streams;
    for (size_t i = 0; i < feeds.size(); ++i) data.push_back(feeds[i].Next());
    for (size_t i = 0; i < feeds.size(); ++i)
      streams.push_back({e.subchannels[i].id, starts[i], 0x22, data[i].data(), data[i].size()});
    hw::EtiBytes f = hw::BuildEtiFrame(uint32_t(n), fic.data(), fic.size(), streams);
    if (f.empty()) throw std::invalid_argument("sub-channels do not fit an ETI frame");
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<uint8_t> JoinFrames(const std::vector<hw::EtiBytes>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<uint8_t> NumberedPackets(size_t n, uint16_t pid) {
  std::vector<uint8_t> ts(n * 188);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = ts.data() + i * 188;
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (i & 0x0F));
    p[4] = uint8_t(i >> 8);
    p[5] = uint8_t(i);
    for (size_t k = 6; k < 188; ++k) p[k] = uint8_t(i * 7 + k);
  }
  return ts;
}

}  // namespace tdmb::testing
