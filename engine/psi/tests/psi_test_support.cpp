/*
 * Cuts complete sections out of 188-byte packets and, in the other direction, builds sections and
 * packs them into packets. Cutting keeps one buffer per PID for a section that runs over several
 * packets, and widens its PID set while it reads, so a PMT is collected only from packets behind
 * the PAT that names its PID. Building goes from Put, which appends the fields, through
 * BuildSection, which reserves four bytes at the end, to FixCrc, which overwrites them with the
 * checksum.
 */
#include "psi_test_support.h"

#include <map>
#include <set>

#include "psi/psi_util.h"

namespace vantra::psi::testing {

namespace {
struct PidState {
  std::vector<uint8_t> buf;
  bool active = false;
};

// The length field counts the bytes behind itself, hence the 3: a header 00 B0 0D gives 3 + 13 =
// 16. It reads b[1] and b[2], so callers make sure of three bytes first.
size_t SectionTotal(const std::vector<uint8_t>& b) { return 3 + (((b[1] & 0x0Fu) << 8) | b[2]); }
}  // namespace

std::vector<CutSection> CutSections(const std::vector<uint8_t>& ts) {
  std::vector<CutSection> out;
  std::set<uint16_t> pids = {0x00, 0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x1FFB};
  std::map<uint16_t, PidState> states;
  auto emit = [&](uint16_t pid, std::vector<uint8_t> s) {
    if (pid == 0 && s.size() >= 12 && s[0] == 0) {  // learn the PMT PIDs
      // Programme entries lie between the 8 header bytes and the CRC; programme number 0 gives the
      // network PID, not a PMT, and is passed over.
      size_t end = s.size() - 4;
      for (size_t i = 8; i + 4 <= end; i += 4)
        if (((s[i] << 8) | s[i + 1]) != 0) pids.insert(static_cast<uint16_t>(((s[i + 2] & 0x1F) << 8) | s[i + 3]));
    }
    out.push_back({pid, std::move(s)});
  };
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = &ts[at];
    if (p[0] != 0x47) continue;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    if (!pids.count(pid)) continue;
    const bool pusi = p[1] & 0x40;
    const int afc = (p[3] >> 4) & 3;
    if (!(afc & 1)) continue;
    size_t off = 4;
    // The adaptation field's length byte does not count itself, hence the extra 1.
    if (afc & 2) off += 1 + p[4];
    if (off >= 188) continue;
    const uint8_t* pay = p + off;
    size_t len = 188 - off;
    PidState& st = states[pid];
    size_t pos = 0;
    if (pusi) {
      size_t ptr = pay[0];
      pos = 1;
      // The bytes the pointer field skips are the tail of the section begun earlier, so they are
      // joined before the buffer is given up below.
      if (st.active && pos + ptr <= len) {
        st.buf.insert(st.buf.end(), pay + pos, pay + pos + ptr);
        if (st.buf.size() >= 3 && st.buf.size() >= SectionTotal(st.buf)) {
          st.buf.resize(SectionTotal(st.buf));
          emit(pid, st.buf);
        }
      }
      st.active = false;
      pos += ptr;
      // Several sections may follow each other in one payload; 0xFF in place of a table id means
      // stuffing up to the packet's end.
      while (pos + 3 <= len && pay[pos] != 0xFF) {
        std::vector<uint8_t> b(pay + pos, pay + len);
        size_t total = SectionTotal(b);
        if (b.size() >= total) {
          b.resize(total);
          emit(pid, b);
          pos += total;
        } else {
          st.buf = std::move(b);
          st.active = true;
          break;
        }
      }
    } else if (st.active) {
      st.buf.insert(st.buf.end(), pay, pay + len);
      if (st.buf.size() >= 3 && st.buf.size() >= SectionTotal(st.buf)) {
        st.buf.resize(SectionTotal(st.buf));
        st.active = false;
        emit(pid, st.buf);
      }
    }
  }
  return out;
}

std::vector<CutSection> UniqueSections(const std::vector<uint8_t>& ts) {
  std::vector<CutSection> out;
  // Only the bytes are compared, so equal sections on two PIDs count as one and the first PID
  // stays.
  std::set<std::vector<uint8_t>> seen;
  for (auto& s : CutSections(ts))
    if (seen.insert(s.bytes).second) out.push_back(std::move(s));
  return out;
}

void Put(std::vector<uint8_t>& v, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutText(std::vector<uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

void FixCrc(std::vector<uint8_t>& s) {
  uint32_t crc = Crc32Mpeg(s.data(), s.size() - 4);
  for (int i = 0; i < 4; ++i) s[s.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

std::vector<uint8_t> BuildSection(uint8_t table_id, uint16_t ext, uint8_t version, uint8_t sn, uint8_t lsn,
                                  const std::vector<uint8_t>& body, bool current_next) {
  std::vector<uint8_t> s;
  // Five header bytes follow the length field and four CRC bytes end the section: a 4-byte body
  // gives 13. The field has 12 bits, so a body may hold at most 4086 bytes.
  size_t section_length = 5 + body.size() + 4;
  s.push_back(table_id);
  Put(s, 0xB000 | section_length, 2);
  Put(s, ext, 2);
  s.push_back(static_cast<uint8_t>(0xC0 | (version << 1) | (current_next ? 1 : 0)));
  s.push_back(sn);
  s.push_back(lsn);
  s.insert(s.end(), body.begin(), body.end());
  Put(s, 0, 4);
  FixCrc(s);
  return s;
}

std::vector<uint8_t> Packetize(uint16_t pid, const std::vector<std::vector<uint8_t>>& sections) {
  std::vector<uint8_t> out;
  uint8_t cc = 0;
  for (const auto& sec : sections) {
    size_t pos = 0;
    bool first = true;
    while (pos < sec.size()) {
      uint8_t pkt[188];
      std::fill(pkt, pkt + 188, 0xFF);
      pkt[0] = 0x47;
      pkt[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
      pkt[2] = static_cast<uint8_t>(pid);
      pkt[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0F));
      size_t off = 4;
      // The pointer field 0 takes one byte, so a first packet carries 183 section bytes and later
      // ones 184: 200 bytes go out as 183 + 17, the rest staying 0xFF.
      if (first) pkt[off++] = 0;
      size_t n = std::min(sec.size() - pos, size_t{188} - off);
      std::copy(sec.begin() + static_cast<long>(pos), sec.begin() + static_cast<long>(pos + n), pkt + off);
      pos += n;
      first = false;
      out.insert(out.end(), pkt, pkt + 188);
    }
  }
  return out;
}

}  // namespace vantra::psi::testing
