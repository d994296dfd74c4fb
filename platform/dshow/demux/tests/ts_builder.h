// Builds transport streams for the demultiplexer tests: PES and sections (with CRC) packed
// into packets with continuity counters, PCRs and pointer fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tsutil/tsutil.h"

namespace demuxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// A long-form section (CRC appended) with `body` bytes after the 8-byte header, or a
// short-form one without CRC.
inline Bytes MakeSection(uint8_t tableId, uint16_t ext, size_t body, bool syntax = true, uint8_t seed = 1) {
  Bytes s;
  size_t len = syntax ? 5 + body + 4 : body;
  s.push_back(tableId);
  s.push_back(uint8_t((syntax ? 0xB0 : 0x30) | ((len >> 8) & 0x0F)));
  s.push_back(uint8_t(len));
  if (syntax) {
    s.push_back(uint8_t(ext >> 8));
    s.push_back(uint8_t(ext));
    s.push_back(0xC1);
    s.push_back(0);
    s.push_back(0);
  }
  Bytes b = Pattern(body, seed);
  for (auto& x : b)
    if (x == 0xFF) x = 0xFE;
  s.insert(s.end(), b.begin(), b.end());
  if (syntax) {
    uint32_t crc = tsutil::Crc32(s.data(), s.size());
    for (int i = 3; i >= 0; --i) s.push_back(uint8_t(crc >> (8 * i)));
  }
  return s;
}

inline void PutTs(Bytes& b, uint64_t ts, uint8_t prefix) {
  b.push_back(uint8_t(prefix << 4 | ((ts >> 29) & 0x0E) | 1));
  b.push_back(uint8_t(ts >> 22));
  b.push_back(uint8_t(((ts >> 14) & 0xFE) | 1));
  b.push_back(uint8_t(ts >> 7));
  b.push_back(uint8_t(((ts << 1) & 0xFE) | 1));
}

// PES with an optional PTS; bounded: PES_packet_length set, else 0.
inline Bytes MakePes(uint8_t sid, const Bytes& payload, std::optional<uint64_t> pts, bool bounded = true) {
  Bytes p{0, 0, 1, sid, 0, 0, 0x80, uint8_t(pts ? 0x80 : 0), uint8_t(pts ? 5 : 0)};
  if (pts) PutTs(p, *pts, 2);
  p.insert(p.end(), payload.begin(), payload.end());
  if (bounded) {
    size_t len = p.size() - 6;
    p[4] = uint8_t(len >> 8);
    p[5] = uint8_t(len);
  }
  return p;
}

class TsWriter {
 public:
  Bytes out;

  // Cuts `payload` into packets of `pid`, the first with payload_unit_start; a PCR goes into
  // the first packet's adaptation field.
  void Write(uint16_t pid, const Bytes& payload, bool start = true, std::optional<uint64_t> pcr = {}) {
    size_t pos = 0;
    bool first = true;
    do {
      uint8_t pkt[188];
      size_t room = 184;
      size_t af = 0;
      if (first && pcr) af = 8;
      size_t left = payload.size() - pos;
      if (left < room - af) af = room - left;  // stuffing
      if (payload.empty()) af = 184;
      pkt[0] = 0x47;
      pkt[1] = uint8_t((first && start ? 0x40 : 0) | (pid >> 8));
      pkt[2] = uint8_t(pid);
      pkt[3] = uint8_t((payload.empty() ? 0x20 : af ? 0x30 : 0x10) | (cc_[pid] & 15));
      if (!payload.empty()) ++cc_[pid];
      size_t o = 4;
      if (af) {
        pkt[o++] = uint8_t(af - 1);
        if (af > 1) {
          size_t afEnd = o + af - 1;
          pkt[o++] = (first && pcr) ? 0x10 : 0x00;
          if (first && pcr && af >= 8) {
            uint64_t b = *pcr;
            pkt[o++] = uint8_t(b >> 25);
            pkt[o++] = uint8_t(b >> 17);
            pkt[o++] = uint8_t(b >> 9);
            pkt[o++] = uint8_t(b >> 1);
            pkt[o++] = uint8_t((b << 7) | 0x7E);
            pkt[o++] = 0;
          }
          while (o < afEnd) pkt[o++] = 0xFF;
        }
      }
      size_t take = 188 - o;
      for (size_t i = 0; i < take; ++i) pkt[o + i] = payload[pos + i];
      pos += take;
      out.insert(out.end(), pkt, pkt + 188);
      first = false;
    } while (pos < payload.size());
  }

  // Packs sections back to back on `pid` with pointer fields; the last packet is stuffed.
  void Sections(uint16_t pid, const std::vector<Bytes>& sections) {
    Bytes stream;
    std::vector<size_t> starts;
    for (auto& s : sections) {
      starts.push_back(stream.size());
      stream.insert(stream.end(), s.begin(), s.end());
    }
    size_t pos = 0;
    while (pos < stream.size()) {
      std::optional<size_t> next;
      for (size_t st : starts)
        if (st >= pos && st < pos + 183) {
          next = st;
          break;
        }
      Bytes pl;
      if (next) pl.push_back(uint8_t(*next - pos));
      size_t take = std::min(stream.size() - pos, 184 - pl.size());
      pl.insert(pl.end(), stream.begin() + long(pos), stream.begin() + long(pos + take));
      pos += take;
      while (pl.size() < 184) pl.push_back(0xFF);
      uint8_t hdr[4] = {0x47, uint8_t((next ? 0x40 : 0) | (pid >> 8)), uint8_t(pid), uint8_t(0x10 | (cc_[pid]++ & 15))};
      out.insert(out.end(), hdr, hdr + 4);
      out.insert(out.end(), pl.begin(), pl.end());
    }
  }

  void SetCc(uint16_t pid, int cc) { cc_[pid] = cc; }

 private:
  std::map<uint16_t, int> cc_;
};

// Payloads of every packet of `pid` in `ts` (aligned packets).
inline std::vector<Bytes> PacketsOf(const Bytes& ts, uint16_t pid) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if (ts[i] == 0x47 && tsutil::Pid(&ts[i]) == pid) out.emplace_back(ts.begin() + long(i), ts.begin() + long(i + 188));
  return out;
}

}  // namespace demuxtest
