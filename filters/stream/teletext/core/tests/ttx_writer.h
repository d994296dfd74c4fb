// Test-side teletext writer: EBU teletext data units in a PES payload, as a broadcaster
// inserts them, so the decoder can be fed pages with known contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "teletext/hamming.h"
#include "teletext/page.h"

namespace vantra::teletext::testing {

inline uint8_t odd_parity(uint8_t c) {
  c &= 0x7F;
  return (__builtin_popcount(c) & 1) ? c : static_cast<uint8_t>(c | 0x80);
}

struct HeaderFields {
  uint8_t page = 0x00;  // BCD byte
  Subcode subcode{};
  uint16_t control = 0;  // bits Cn at n
  uint8_t national = 0;  // 0..7 as C12 C13 C14
};

class TtxWriter {
 public:
  explicit TtxWriter(uint8_t data_identifier = 0x10) { pes_.push_back(data_identifier); }

  // One data unit carrying packet (magazine, packet) with 40 bytes already coded.
  void packet(uint8_t magazine, uint8_t packet, const std::vector<uint8_t>& data40, uint8_t unit_id = 0x02,
              uint8_t line = 0xC8, uint8_t framing = 0xE4) {
    uint8_t address = static_cast<uint8_t>((packet << 3) | (magazine & 7));
    std::vector<uint8_t> b{ham84(address & 15), ham84(address >> 4)};
    b.insert(b.end(), data40.begin(), data40.end());
    b.resize(42, 0x20);
    pes_.push_back(unit_id);
    pes_.push_back(0x2C);
    pes_.push_back(line);
    pes_.push_back(framing);
    for (uint8_t v : b) pes_.push_back(reverse_bits(v));
  }
  void header(uint8_t magazine, const HeaderFields& h, const std::string& text32) {
    const uint16_t c = h.control;
    uint8_t c12_14 = static_cast<uint8_t>(((h.national >> 2) & 1) << 1 | ((h.national >> 1) & 1) << 2 | (h.national & 1) << 3);
    std::vector<uint8_t> d{ham84(h.page & 15),
                           ham84(h.page >> 4),
                           ham84(h.subcode[3]),
                           ham84(static_cast<uint8_t>((h.subcode[2] & 7) | ((c >> 4) & 1) << 3)),
                           ham84(h.subcode[1]),
                           ham84(static_cast<uint8_t>((h.subcode[0] & 3) | ((c >> 5) & 3) << 2)),
                           ham84(static_cast<uint8_t>((c >> 7) & 15)),
                           ham84(static_cast<uint8_t>(((c >> 11) & 1) | c12_14))};
    append_text(d, text32, 32);
    packet(magazine, 0, d);
  }
  void row(uint8_t magazine, uint8_t row, const std::string& text40) {
    std::vector<uint8_t> d;
    append_text(d, text40, 40);
    packet(magazine, row, d);
  }
  // Any packet from nibbles coded with Hamming 8/4.
  void nibbles(uint8_t magazine, uint8_t packet_number, const std::vector<uint8_t>& nibbles) {
    std::vector<uint8_t> d;
    for (uint8_t n : nibbles) d.push_back(ham84(n));
    d.resize(40, ham84(0));
    packet(magazine, packet_number, d);
  }
  void raw(const std::vector<uint8_t>& bytes) { pes_.insert(pes_.end(), bytes.begin(), bytes.end()); }

  const std::vector<uint8_t>& payload() const { return pes_; }

 private:
  static void append_text(std::vector<uint8_t>& d, const std::string& text, size_t n) {
    for (size_t i = 0; i < n; ++i) d.push_back(odd_parity(i < text.size() ? static_cast<uint8_t>(text[i]) : ' '));
  }
  std::vector<uint8_t> pes_;
};

}  // namespace vantra::teletext::testing
