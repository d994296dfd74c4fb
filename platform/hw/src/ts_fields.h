// Transport-packet fields the broadcast models read and move: PIDs, payloads, PCR and PES
// time stamps, sections gathered across packets. Everything is read within the 188 bytes of
// a packet or the buffer of packets given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace hw::ts {

inline constexpr int64_t kPcrModulus = (int64_t(1) << 33) * 300;  // 27 MHz
inline constexpr int64_t kPtsModulus = int64_t(1) << 33;           // 90 kHz
inline constexpr int64_t k27MHz = 27000000;
inline constexpr int kPidNull = 0x1FFF;

inline int pid_of(const uint8_t* p) { return (p[1] & 0x1F) << 8 | p[2]; }

// Offset of the payload in a packet, or -1 without one.
inline int payload_offset(const uint8_t* p) {
  int afc = (p[3] >> 4) & 3;
  if (!(afc & 1)) return -1;
  int off = 4;
  if (afc & 2) off = 5 + p[4];
  return off < 188 ? off : -1;
}

// PCR of a packet (27 MHz), if it carries one.
inline std::optional<int64_t> pcr_of(const uint8_t* p) {
  if (!((p[3] >> 4) & 2) || p[4] < 7 || !(p[5] & 0x10)) return std::nullopt;
  int64_t base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | (p[10] >> 7);
  int64_t ext = (int64_t(p[10]) & 1) << 8 | p[11];
  return base * 300 + ext;
}

inline void put_pcr(uint8_t* f, int64_t v) {
  int64_t base = v / 300, ext = v % 300;
  f[0] = uint8_t(base >> 25);
  f[1] = uint8_t(base >> 17);
  f[2] = uint8_t(base >> 9);
  f[3] = uint8_t(base >> 1);
  f[4] = uint8_t((base & 1) << 7 | 0x7E | (ext >> 8));
  f[5] = uint8_t(ext);
}

inline int64_t get_pcr_field(const uint8_t* f) {
  int64_t base = int64_t(f[0]) << 25 | int64_t(f[1]) << 17 | int64_t(f[2]) << 9 | int64_t(f[3]) << 1 | (f[4] >> 7);
  return base * 300 + ((int64_t(f[4]) & 1) << 8 | f[5]);
}

inline int64_t get_ts(const uint8_t* t) {
  return (int64_t(t[0]) >> 1 & 7) << 30 | int64_t(t[1]) << 22 | (int64_t(t[2]) >> 1) << 15 | int64_t(t[3]) << 7 |
         (t[4] >> 1);
}

// DTS of a PES start in this packet, else its PTS.
inline std::optional<int64_t> decode_time(const uint8_t* p) {
  int off = payload_offset(p);
  if (off < 0 || !(p[1] & 0x40) || off + 19 > 188) return std::nullopt;
  const uint8_t* h = p + off;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[6] & 0xC0) != 0x80) return std::nullopt;
  int flags = h[7] >> 6;
  if (flags == 3) return get_ts(h + 14);
  if (flags == 2) return get_ts(h + 9);
  return std::nullopt;
}

inline void put_ts(uint8_t* t, int64_t v) {
  t[0] = uint8_t((t[0] & 0xF0) | ((v >> 30) & 7) << 1 | 1);
  t[1] = uint8_t(v >> 22);
  t[2] = uint8_t(((v >> 15) & 0x7F) << 1 | 1);
  t[3] = uint8_t(v >> 7);
  t[4] = uint8_t((v & 0x7F) << 1 | 1);
}

inline int64_t mod(int64_t v, int64_t m) {
  v %= m;
  return v < 0 ? v + m : v;
}

// The timestamp fields of one packet a shift moves: PCR and OPCR (6 bytes each) and the PTS
// and DTS of a PES header (5 bytes each), as offsets in the packet, each with whether it is a
// PCR field. A packet's headers do not change with its timestamps, so a capture is read once.
template <typename F>
inline void timestamp_fields(const uint8_t* p, F&& field) {
  int afc = (p[3] >> 4) & 3;
  if ((afc & 2) && p[4] >= 1) {
    int al = p[4];
    uint8_t flags = p[5];
    int at = 6;
    if ((flags & 0x10) && at + 6 <= 5 + al) {
      field(at, true);
      at += 6;
    }
    if ((flags & 0x08) && at + 6 <= 5 + al) field(at, true);
  }
  int off = payload_offset(p);
  if (off < 0 || !(p[1] & 0x40) || off + 9 > 188) return;
  const uint8_t* h = p + off;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1) return;
  uint8_t sid = h[3];
  if (sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 || sid == 0xFF || sid == 0xF2 ||
      sid == 0xF8)
    return;
  if ((h[6] & 0xC0) != 0x80) return;  // not an MPEG-2 PES header
  int flags = h[7] >> 6;
  if ((flags & 2) && off + 14 <= 188) field(off + 9, false);
  if (flags == 3 && off + 19 <= 188) field(off + 14, false);
}

// Sections of some PIDs gathered across packets, with where each byte sits in the buffer.
struct SectionSite {
  int pid = 0;
  size_t first_packet = 0;
  std::vector<size_t> pos;
};

inline std::vector<SectionSite> find_sections(const uint8_t* buf, size_t npackets, const std::set<int>& pids) {
  std::vector<SectionSite> out;
  std::map<int, SectionSite> cur;
  // Several sections may follow each other in one packet; stuffing ends the packet.
  auto feed = [&](SectionSite& s, size_t from, size_t to, size_t k) {
    for (size_t i = from; i < to; ++i) {
      if (s.pos.empty()) {
        if (buf[i] == 0xFF) return;
        s.first_packet = k;
      }
      s.pos.push_back(i);
      if (s.pos.size() >= 3) {
        size_t total = 3 + ((size_t(buf[s.pos[1]]) << 8 | buf[s.pos[2]]) & 0x0FFF);
        if (s.pos.size() == total) {
          out.push_back(s);
          s.pos.clear();
        }
      }
    }
  };
  for (size_t k = 0; k < npackets; ++k) {
    const uint8_t* p = buf + 188 * k;
    int pid = pid_of(p);
    if (!pids.count(pid)) continue;
    auto& s = cur[pid];
    s.pid = pid;
    if (p[1] & 0x80) {  // transport error: what was gathered is lost
      s.pos.clear();
      continue;
    }
    int off = payload_offset(p);
    if (off < 0) continue;
    size_t base = 188 * k;
    if (p[1] & 0x40) {
      size_t ptr = p[off];
      size_t start = size_t(off) + 1 + ptr;
      if (start > 188) {
        s.pos.clear();
        continue;
      }
      if (!s.pos.empty()) feed(s, base + size_t(off) + 1, base + start, k);
      s.pos.clear();
      feed(s, base + start, base + 188, k);
    } else if (!s.pos.empty()) {
      feed(s, base + size_t(off), base + 188, k);
    }
  }
  return out;
}

inline std::vector<uint8_t> gather(const uint8_t* buf, const SectionSite& s) {
  std::vector<uint8_t> v(s.pos.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = buf[s.pos[i]];
  return v;
}

inline void scatter(uint8_t* buf, const SectionSite& s, const std::vector<uint8_t>& v) {
  for (size_t i = 0; i < v.size() && i < s.pos.size(); ++i) buf[s.pos[i]] = v[i];
}

}  // namespace hw::ts
