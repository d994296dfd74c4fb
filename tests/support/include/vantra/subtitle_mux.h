// Adds a DVB subtitle stream to a transport stream for tests: the first programme's PMT gets
// the subtitle PID with its subtitling descriptor, and each display set goes in as a PES
// packet stamped on the stream's own programme clock (PTS across the 33-bit wrap where the
// clock crosses it), placed a lead time before it is due.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tsutil/tsutil.h"
#include "vantra/ts_packets.h"

namespace vantra::testing {

struct SubtitleSet {
  int64_t due_ms = 0;            // after the stream's first PCR
  std::vector<uint8_t> payload;  // the PES data field: data identifier, segments, end marker
  uint64_t pts = 0;              // filled in: the 33-bit PTS the set was stamped with
  uint64_t first_pcr = 0;        // filled in: the stream's first PCR base
};

struct SubtitleService {
  uint16_t pid = 0x0500;
  char language[3] = {'e', 'n', 'g'};
  uint8_t type = 0x10;  // normal subtitles, no aspect ratio given
  uint16_t composition_page = 1, ancillary_page = 1;
  int64_t lead_ms = 300;  // how long before it is due a set is in the stream
};

namespace subtitle_mux_detail {

inline uint16_t PidOf(const uint8_t* p) { return uint16_t((p[1] & 0x1F) << 8 | p[2]); }

// Offset of the payload in a packet, or 188 when it has none.
inline size_t PayloadOffset(const uint8_t* p) {
  const uint8_t afc = p[3] >> 4 & 3;
  if (!(afc & 1)) return 188;
  const size_t off = afc == 3 ? 5 + size_t(p[4]) : 4;
  return off < 188 ? off : 188;
}

inline std::optional<uint64_t> Pcr(const uint8_t* p) {
  if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return std::nullopt;
  return uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 | p[10] >> 7;
}

// The section that starts in the packet's payload (pointer field followed), bounded by it.
inline uint8_t* SectionIn(uint8_t* p, size_t* room) {
  if (!(p[1] & 0x40)) return nullptr;
  size_t off = PayloadOffset(p);
  if (off >= 188) return nullptr;
  off += 1 + size_t(p[off]);
  if (off + 3 > 188) return nullptr;
  *room = 188 - off;
  return p + off;
}

}  // namespace subtitle_mux_detail

// `ts` with the subtitle service added. The PMT must sit in one packet with room for the
// new entry (15 bytes); throws std::runtime_error on a stream it cannot add to.
inline std::vector<uint8_t> MuxSubtitles(const std::vector<uint8_t>& ts, const SubtitleService& svc,
                                         std::vector<SubtitleSet>& sets) {
  namespace d = subtitle_mux_detail;
  constexpr uint64_t kWrap = uint64_t{1} << 33;
  if (ts.size() % 188) throw std::runtime_error("not whole 188-byte packets");
  std::vector<uint8_t> out;
  out.reserve(ts.size() + sets.size() * 188 * 8);
  int pmt_pid = -1, pcr_pid = -1;
  std::optional<uint64_t> first;
  uint64_t last = 0, carried = 0;  // 33-bit last PCR and the clock carried on past wraps
  size_t next = 0;
  uint8_t cc = 0;
  for (size_t pos = 0; pos < ts.size(); pos += 188) {
    uint8_t pk[188];
    std::memcpy(pk, ts.data() + pos, 188);
    if (pk[0] != 0x47) throw std::runtime_error("lost packet sync");
    const uint16_t pid = d::PidOf(pk);
    size_t room = 0;
    if (uint8_t* s = pid == 0 && pmt_pid < 0 ? d::SectionIn(pk, &room) : nullptr; s && s[0] == 0) {
      const size_t len = size_t(s[1] & 0x0F) << 8 | s[2];
      for (size_t i = 8; i + 4 <= len + 3 - 4 && i + 4 <= room; i += 4)
        if ((s[i] << 8 | s[i + 1]) != 0) {
          pmt_pid = (s[i + 2] & 0x1F) << 8 | s[i + 3];
          break;
        }
    } else if (uint8_t* s = pid == pmt_pid ? d::SectionIn(pk, &room) : nullptr; s && s[0] == 2) {
      const size_t len = size_t(s[1] & 0x0F) << 8 | s[2];
      if (len + 3 + 15 > room || len < 13) throw std::runtime_error("PMT does not leave room in its packet");
      pcr_pid = (s[8] & 0x1F) << 8 | s[9];
      const size_t end = len + 3 - 4;  // the CRC's place: the new entry goes there
      const uint8_t entry[15] = {0x06, uint8_t(0xE0 | svc.pid >> 8), uint8_t(svc.pid), 0xF0, 10, 0x59, 8,
                                 uint8_t(svc.language[0]), uint8_t(svc.language[1]), uint8_t(svc.language[2]), svc.type,
                                 uint8_t(svc.composition_page >> 8), uint8_t(svc.composition_page),
                                 uint8_t(svc.ancillary_page >> 8), uint8_t(svc.ancillary_page)};
      std::memcpy(s + end, entry, sizeof entry);
      const size_t new_len = len + 15;
      s[1] = uint8_t((s[1] & 0xF0) | new_len >> 8);
      s[2] = uint8_t(new_len);
      const uint32_t crc = tsutil::Crc32(s, new_len + 3 - 4);
      for (int i = 0; i < 4; ++i) s[new_len - 1 + i] = uint8_t(crc >> (24 - 8 * i));
    }
    out.insert(out.end(), pk, pk + 188);
    if (pid != pcr_pid) continue;
    const auto pcr = d::Pcr(pk);
    if (!pcr) continue;
    if (!first) first = last = *pcr;
    carried += (*pcr + kWrap - last) % kWrap;
    last = *pcr;
    const int64_t now_ms = int64_t(carried / 90);
    for (; next < sets.size() && now_ms + svc.lead_ms >= sets[next].due_ms; ++next) {
      SubtitleSet& set = sets[next];
      set.first_pcr = *first;
      set.pts = (*first + uint64_t(set.due_ms) * 90) % kWrap;
      for (auto& p : Packetise(svc.pid, PesPacket(set.payload, true, set.pts))) {
        p[3] = uint8_t((p[3] & 0xF0) | (cc++ & 0x0F));
        out.insert(out.end(), p.begin(), p.end());
      }
    }
  }
  if (pcr_pid < 0 || next < sets.size()) throw std::runtime_error("no PMT, or the stream ends before every set is due");
  return out;
}

}  // namespace vantra::testing
