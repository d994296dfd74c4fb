// Transport packets that tests build by hand: PES packets with or without a PTS, cut into
// 188-byte packets of a PID, and packets whose adaptation field carries only a PCR.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantra::testing {

// Writes a 188-byte packet of `pid` at `p`: adaptation field only, with the PCR base `base`
// (33 bits, 90 kHz; higher bits are dropped), extension 0 and stuffing after it.
inline void WritePcrPacket(uint8_t* p, uint16_t pid, uint64_t base) {
  base &= (uint64_t{1} << 33) - 1;
  std::memset(p, 0xFF, 188);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(pid >> 8 & 0x1F);
  p[2] = static_cast<uint8_t>(pid);
  p[3] = 0x20;
  p[4] = 183;
  p[5] = 0x10;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E);
  p[11] = 0;
}

inline std::vector<uint8_t> PcrPacket(uint16_t pid, uint64_t base) {
  std::vector<uint8_t> p(188);
  WritePcrPacket(p.data(), pid, base);
  return p;
}

// A private-stream-1 PES packet around `data`, with the PTS `pts` when `has_pts`.
inline std::vector<uint8_t> PesPacket(const std::vector<uint8_t>& data, bool has_pts, uint64_t pts) {
  std::vector<uint8_t> pes{0, 0, 1, 0xBD, 0, 0, 0x80, static_cast<uint8_t>(has_pts ? 0x80 : 0), 0};
  if (has_pts) {
    pes[8] = 5;
    for (uint8_t b : {static_cast<uint8_t>(0x21 | (pts >> 29 & 0x0E)), static_cast<uint8_t>(pts >> 22),
                      static_cast<uint8_t>(pts >> 14 | 1), static_cast<uint8_t>(pts >> 7),
                      static_cast<uint8_t>(pts << 1 | 1)})
      pes.push_back(b);
  }
  for (uint8_t b : data) pes.push_back(b);
  size_t len = pes.size() - 6;
  pes[4] = static_cast<uint8_t>(len >> 8);
  pes[5] = static_cast<uint8_t>(len);
  return pes;
}

// The PES packet cut into 188-byte packets of `pid` (the last one padded by stuffing).
inline std::vector<std::vector<uint8_t>> Packetise(uint16_t pid, const std::vector<uint8_t>& pes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos < pes.size();) {
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pos == 0 ? 0x40 : 0) | (pid >> 8 & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    size_t n = std::min<size_t>(184, pes.size() - pos);
    if (n == 184) {
      p[3] = 0x10;
      std::memcpy(p.data() + 4, pes.data() + pos, n);
    } else {
      p[3] = 0x30;
      p[4] = static_cast<uint8_t>(183 - n);
      if (p[4] > 0) p[5] = 0;
      std::memcpy(p.data() + 188 - n, pes.data() + pos, n);
    }
    out.push_back(p);
    pos += n;
  }
  return out;
}

}  // namespace vantra::testing
