#include "dmb_stamps.h"

#include <algorithm>
#include <optional>
#include <set>

#include "hw/si.h"
#include "ts_fields.h"
#include "vantra/bits.h"
#include "vantra/mp4_descriptors.h"

namespace hw {

using namespace ts;
using vantra::BitReader;
using vantra::ByteReader;

namespace {

constexpr size_t kPacket = 188;
// The description is read from the first 4 MiB of a pass: tables repeat far more often.
constexpr size_t kHeadBytes = 4u << 20;
// The last times of a longer pass come from up to its last 1-2 MiB (whole packets).
constexpr size_t kTailBytes = kPacket * 11155;
constexpr uint8_t kStreamSlPes = 0x12, kStreamSlSections = 0x13;
constexpr uint8_t kTagIod = 0x1D, kTagSl = 0x1E;                           // MPEG-2 descriptors
using vantra::mp4::kTagEsDescriptor;
using vantra::mp4::kTagInitialObjectDescriptor;
using vantra::mp4::kTagMp4Iod;
using vantra::mp4::kTagObjectDescriptor;
using vantra::mp4::kTagSlConfig;
using vantra::mp4::ReadDescriptor;
// 90 kHz ticks of one 24 ms ETI frame.
constexpr int64_t kFrame90 = 2160;

// Writes `n` bits of `v` at bit `pos` of `base`, most significant first.
void put_bits(uint8_t* base, uint64_t pos, unsigned n, uint64_t v) {
  for (unsigned i = 0; i < n; ++i, ++pos) {
    uint8_t mask = uint8_t(0x80u >> (pos & 7));
    uint8_t& byte = base[pos >> 3];
    byte = (v >> (n - 1 - i)) & 1 ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
  }
}

uint64_t width_mask(unsigned n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// `pass` loops of `loop90` 90 kHz ticks in units of 1/`resolution` s (rounded).
uint64_t loop_ticks(uint64_t loop90, uint64_t pass, uint32_t resolution) {
  unsigned __int128 t = (unsigned __int128)loop90 * pass * resolution;
  return uint64_t((t + 45000) / 90000);
}

// An SLConfigDescriptor's body: the layout, or nothing for a predefined form other than the
// null header (1) or a malformed body.
std::optional<SlLayout> read_sl_config(ByteReader r) {
  SlLayout l;
  if (!vantra::mp4::ReadSlConfig(r, l) || (l.predefined != 0 && l.predefined != 1)) return std::nullopt;
  return l;
}

// An ES_Descriptor's body: its ES_ID and SLConfig.
bool read_es(ByteReader r, std::map<int, SlLayout>& layouts) {
  vantra::mp4::EsHeader h;
  if (!vantra::mp4::ReadEsHeader(r, h)) return false;
  while (r.ok() && r.remaining() >= 2) {
    uint8_t tag = 0;
    ByteReader body;
    if (!ReadDescriptor(r, tag, body)) return false;
    if (tag != kTagSlConfig) continue;
    auto l = read_sl_config(body);
    if (!l) return false;
    layouts[h.ES_ID] = *l;
    return true;
  }
  return false;
}

// The ES_Descriptors of an object descriptor stream's access unit: ObjectDescriptors, alone
// or inside an update command.
void read_object_descriptors(ByteReader r, std::map<int, SlLayout>& layouts, int depth = 0) {
  while (r.remaining() >= 2) {
    uint8_t tag = 0;
    ByteReader body;
    if (!ReadDescriptor(r, tag, body)) return;
    if (tag == kTagEsDescriptor) {
      read_es(body, layouts);
    } else if (tag == kTagObjectDescriptor && depth < 2) {
      if (vantra::mp4::OnlyObjectDescriptors(body)) {
        read_object_descriptors(body, layouts, depth + 1);
        continue;
      }
      uint16_t w = body.u16be();
      if (body.ok() && !(w & 0x20)) read_object_descriptors(body, layouts, 2);  // not a URL
    }
  }
}

// A whole section of `want` with its CRC holding.
bool section_ok(const std::vector<uint8_t>& sec, uint8_t want) {
  return sec.size() >= 12 && sec[0] == want && si::crc32_mpeg(sec.data(), sec.size()) == 0;
}

// Where an SL header's clock reference and time stamps sit, in bits from its first byte.
struct SlFields {
  std::optional<uint64_t> ocr, dts, cts;
  size_t bytes = 0;  // the header's length: the payload follows
};

std::optional<SlFields> read_sl_header(const uint8_t* p, size_t n, const SlLayout& c) {
  BitReader b(p, n);
  SlFields f;
  bool start = !c.useAccessUnitStartFlag && !c.useAccessUnitEndFlag;  // each packet a whole unit
  if (c.useAccessUnitStartFlag) start = b.bit();
  if (c.useAccessUnitEndFlag) b.skip(1);
  bool ocr = c.OCRLength > 0 && b.bit();
  bool idle = c.useIdleFlag && b.bit();
  bool padding = c.usePaddingFlag && b.bit();
  unsigned paddingBits = padding ? b.bits(3) : 0;
  if (!idle && (!padding || paddingBits != 0)) {
    b.skip(c.packetSeqNumLength);
    if (c.degradationPriorityLength > 0 && b.bit()) b.skip(c.degradationPriorityLength);
    if (ocr) {
      f.ocr = b.bit_pos();
      b.skip(c.OCRLength);
    }
    if (start) {
      if (c.useRandomAccessPointFlag) b.skip(1);
      b.skip(c.AU_seqNumLength);
      bool dts = false, cts = false;
      if (c.useTimeStampsFlag) {
        dts = b.bit();
        cts = b.bit();
      }
      if (c.instantBitrateLength > 0) b.skip(1);
      if (dts) {
        f.dts = b.bit_pos();
        b.skip(c.timeStampLength);
      }
      if (cts) {
        f.cts = b.bit_pos();
        b.skip(c.timeStampLength);
      }
    }
  }
  if (!b.ok()) return std::nullopt;
  b.align();
  f.bytes = b.byte_pos();
  return f;
}

// Where the SL packet of a PES packet starts: right after the PES header, in the packet
// that starts the PES packet (nothing when this packet starts none or the header fills it).
std::optional<size_t> sl_packet_at(const uint8_t* p) {
  const int off = payload_offset(p);
  if (!(p[1] & 0x40) || off < 0 || size_t(off) + 9 > kPacket) return std::nullopt;
  const uint8_t* h = p + off;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[6] & 0xC0) != 0x80) return std::nullopt;
  const size_t at = size_t(off) + 9 + h[8];
  if (at >= kPacket) return std::nullopt;
  return at;
}

}  // namespace

void DmbLoopStamps::Learner::Add(const uint8_t* ts, size_t n) {
  for (size_t at = 0; at + kPacket <= n; at += kPacket) {
    const uint8_t* p = ts + at;
    if (p[0] != 0x47 || (p[1] & 0x80)) continue;
    if (head_.size() + kPacket <= kHeadBytes) {
      head_.insert(head_.end(), p, p + kPacket);
    } else {
      if (tail_.size() >= kTailBytes) tail_.erase(tail_.begin(), tail_.begin() + std::ptrdiff_t(kTailBytes / 2));
      tail_.insert(tail_.end(), p, p + kPacket);
    }
    int pid = pid_of(p);
    if (pid == kPidNull || !(p[3] & 0x10)) continue;
    auto [it, fresh] = cc_.try_emplace(pid, p[3] & 15, p[3] & 15);
    if (!fresh) it->second.second = p[3] & 15;
  }
}

std::shared_ptr<const DmbLoopStamps> DmbLoopStamps::Learner::Finish() const {
  std::shared_ptr<DmbLoopStamps> s(new DmbLoopStamps);
  for (const auto& [pid, fl] : cc_) s->cc_step_[pid] = uint8_t((fl.second + 1 - fl.first) & 15);
  s->Describe(head_.data(), head_.size() / kPacket);
  s->loop90_ = uint64_t(kFrame90) * frames_;
  if (!s->usable_) return s;
  // Each clock's first time, and its last two.
  struct Track {
    uint64_t first = 0, prev = 0, last = 0;
    size_t count = 0;
    Time clock;
  };
  const auto track = [&](const std::vector<uint8_t>& buf) {
    std::map<int, Track> tracks;
    std::vector<Time> times;
    for (size_t at = 0; at + kPacket <= buf.size(); at += kPacket) {
      times.clear();
      s->Times(buf.data() + at, times);
      for (const Time& t : times) {
        Track& k = tracks[t.key];
        if (k.count++ == 0) k.first = t.value, k.clock = t;
        k.prev = k.last;
        k.last = t.value;
      }
    }
    return tracks;
  };
  const auto firsts = track(head_);
  const auto lasts = tail_.empty() ? firsts : track(tail_);
  for (const auto& [key, f] : firsts) {
    auto it = lasts.find(key);
    if (it == lasts.end() || it->second.count < 2 || f.clock.resolution == 0) continue;
    const Track& l = it->second;
    const uint64_t mask = width_mask(f.clock.width);
    const uint64_t run = (l.last - f.first) & mask, step = (l.last - l.prev) & mask;
    if (step == 0 || step > mask / 2 || run > mask / 2) continue;  // not rising: no measure
    const unsigned __int128 need = (unsigned __int128)(run + step) * 90000;
    s->loop90_ = std::max(s->loop90_, uint64_t((need + f.clock.resolution - 1) / f.clock.resolution));
  }
  return s;
}

void DmbLoopStamps::Describe(const uint8_t* buf, size_t packets) {
  // The programme map of the PAT's first programme. Without a PAT the stream is taken as a
  // plain transport stream (its PCRs, PES times and counters move).
  std::optional<int> pmt;
  bool pat = false;
  for (const auto& site : find_sections(buf, packets, {0})) {
    auto sec = gather(buf, site);
    if (!section_ok(sec, 0x00)) continue;
    pat = true;
    for (size_t i = 8; i + 4 <= sec.size() - 4; i += 4)
      if (sec[i] << 8 | sec[i + 1]) {
        pmt = (sec[i + 2] & 0x1F) << 8 | sec[i + 3];
        break;
      }
    break;
  }
  usable_ = true;
  if (!pat || !pmt) return;
  usable_ = false;

  struct Stream {
    uint8_t type = 0;
    int pid = 0;
    std::optional<uint16_t> esId;
  };
  std::vector<Stream> streams;
  std::map<int, SlLayout> layouts;  // ES_ID -> its SLConfig
  bool pmt_read = false;
  for (const auto& site : find_sections(buf, packets, {*pmt})) {
    auto sec = gather(buf, site);
    if (!section_ok(sec, 0x02)) continue;
    ByteReader r(sec.data(), sec.size() - 4);
    r.skip(10);
    ByteReader info = r.sub(r.u16be() & 0x0FFF);
    while (r.ok() && r.remaining() >= 5) {
      Stream st;
      st.type = r.u8();
      st.pid = r.u16be() & 0x1FFF;
      ByteReader es = r.sub(r.u16be() & 0x0FFF);
      while (es.ok() && es.remaining() >= 2) {
        uint8_t tag = es.u8();
        ByteReader body = es.sub(es.u8());
        if (es.ok() && tag == kTagSl && body.remaining() >= 2) st.esId = body.u16be();
      }
      streams.push_back(st);
    }
    while (info.ok() && info.remaining() >= 2) {
      uint8_t tag = info.u8();
      ByteReader body = info.sub(info.u8());
      if (!info.ok() || tag != kTagIod) continue;
      body.skip(2);  // Scope_of_IOD_label, IOD_label
      uint8_t odTag = 0;
      ByteReader od;
      if (!ReadDescriptor(body, odTag, od) || (odTag != kTagInitialObjectDescriptor && odTag != kTagMp4Iod)) continue;
      uint16_t w = od.u16be();
      if (w & 0x20) continue;  // URL: described elsewhere
      od.skip(5);              // profile and level indications
      while (od.ok() && od.remaining() >= 2) {
        uint8_t t = 0;
        ByteReader d;
        if (!ReadDescriptor(od, t, d)) break;
        if (t == kTagEsDescriptor) read_es(d, layouts);
      }
    }
    pmt_read = r.ok();
    break;
  }
  if (!pmt_read) return;

  // Object descriptor streams first (their layouts come from the IOD), then what their
  // sections describe.
  std::set<int> odPids;
  for (const Stream& st : streams)
    if (st.type == kStreamSlSections && st.esId && layouts.count(*st.esId)) {
      od_[st.pid] = layouts[*st.esId];
      odPids.insert(st.pid);
    }
  for (const auto& site : find_sections(buf, packets, odPids)) {
    auto sec = gather(buf, site);
    if (sec.size() < 12 || si::crc32_mpeg(sec.data(), sec.size()) != 0) continue;
    const uint8_t* body = sec.data() + 8;
    const size_t n = sec.size() - 12;
    auto fields = read_sl_header(body, n, od_[site.pid]);
    if (fields) read_object_descriptors(ByteReader(body + fields->bytes, n - fields->bytes), layouts);
  }
  for (const Stream& st : streams) {
    if (st.type != kStreamSlPes && st.type != kStreamSlSections) continue;
    if (!st.esId || !layouts.count(*st.esId)) return;  // a stream no descriptor describes
    (st.type == kStreamSlPes ? sl_ : od_)[st.pid] = layouts[*st.esId];
  }
  usable_ = true;
}

void DmbLoopStamps::Times(const uint8_t* p, std::vector<Time>& out) const {
  if (p[0] != 0x47 || (p[1] & 0x80)) return;
  const int pid = pid_of(p);
  if (auto t = decode_time(p)) out.push_back({pid | 0x20000, uint64_t(*t), 33, 90000});
  auto it = sl_.find(pid);
  if (it == sl_.end()) return;
  const auto start = sl_packet_at(p);
  if (!start) return;
  const size_t at = *start;
  const SlLayout& l = it->second;
  auto f = read_sl_header(p + at, kPacket - at, l);
  if (!f || !(f->dts || f->cts) || l.timeStampLength == 0) return;
  BitReader b(p + at, kPacket - at);
  b.skip(f->dts ? *f->dts : *f->cts);
  const uint64_t v = b.bits64(l.timeStampLength);
  if (b.ok()) out.push_back({pid | 0x30000, v, l.timeStampLength, l.timeStampResolution});
}

void DmbLoopStamps::MoveSlHeader(uint8_t* p, size_t at, size_t end, const SlLayout& l, uint64_t pass) const {
  if (at >= end) return;
  auto f = read_sl_header(p + at, end - at, l);
  if (!f) return;
  const auto move = [&](std::optional<uint64_t> bit, unsigned width, uint32_t resolution) {
    if (!bit || width == 0) return;
    BitReader b(p + at, end - at);
    b.skip(*bit);
    const uint64_t mask = width_mask(width);
    const uint64_t v = b.bits64(width);
    if (!b.ok()) return;
    put_bits(p + at, *bit, width, (v + loop_ticks(loop90_, pass, resolution)) & mask);
  };
  move(f->ocr, l.OCRLength, l.OCRResolution);
  move(f->dts, l.timeStampLength, l.timeStampResolution);
  move(f->cts, l.timeStampLength, l.timeStampResolution);
}

void DmbLoopStamps::MoveOdSection(uint8_t* p, const SlLayout& l, uint64_t pass) const {
  // Only a section wholly in this packet whose CRC holds: its CRC is made again after.
  int off = payload_offset(p);
  if (off < 0 || !(p[1] & 0x40)) return;
  const size_t start = size_t(off) + 1 + p[off];
  if (start + 3 > kPacket) return;
  const size_t total = 3 + ((size_t(p[start + 1]) << 8 | p[start + 2]) & 0x0FFF);
  if (total < 12 || start + total > kPacket || si::crc32_mpeg(p + start, total) != 0) return;
  MoveSlHeader(p, start + 8, start + total - 4, l, pass);
  const uint32_t crc = si::crc32_mpeg(p + start, total - 4);
  for (int i = 0; i < 4; ++i) p[start + total - 4 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
}

void DmbLoopStamps::Apply(uint8_t* ts, size_t n, uint64_t pass) const {
  if (pass == 0 || !usable_) return;
  const int64_t shift90 = int64_t((unsigned __int128)loop90_ * pass % uint64_t(kPtsModulus));
  const int64_t shift27 = shift90 * 300;
  const unsigned turns = unsigned(pass % 16);
  for (size_t at = 0; at + kPacket <= n; at += kPacket) {
    uint8_t* p = ts + at;
    if (p[0] != 0x47 || (p[1] & 0x80)) continue;
    const int pid = pid_of(p);
    if (auto it = cc_step_.find(pid); it != cc_step_.end() && it->second && (p[3] & 0x10))
      p[3] = uint8_t((p[3] & 0xF0) | ((p[3] + turns * it->second) & 15));
    timestamp_fields(p, [&](int f, bool pcr) {
      if (pcr)
        put_pcr(p + f, mod(get_pcr_field(p + f) + shift27, kPcrModulus));
      else
        put_ts(p + f, mod(get_ts(p + f) + shift90, kPtsModulus));
    });
    if (!(p[1] & 0x40)) continue;
    if (auto it = sl_.find(pid); it != sl_.end()) {
      if (auto sl = sl_packet_at(p)) MoveSlHeader(p, *sl, kPacket, it->second, pass);
    } else if (auto od = od_.find(pid); od != od_.end()) {
      MoveOdSection(p, od->second, pass);
    }
  }
}

}  // namespace hw
