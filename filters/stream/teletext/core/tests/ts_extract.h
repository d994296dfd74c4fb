// Test-side transport stream reader: the complete PES packets of one PID, in stream order
// (a packet cut off by the end of the capture is left out, stuffing after one is cut away).
#pragma once

#include <cstdint>
#include <vector>

namespace vantra::teletext::testing {

inline std::vector<std::vector<uint8_t>> extract_pes(const std::vector<uint8_t>& ts, uint16_t pid) {
  std::vector<std::vector<uint8_t>> out;
  auto keep = [&](std::vector<uint8_t>& pes) {
    if (pes.size() < 6) return;
    size_t length = static_cast<size_t>(pes[4] << 8 | pes[5]);
    if (length == 0) {
      out.push_back(pes);
    } else if (pes.size() >= length + 6) {
      pes.resize(length + 6);
      out.push_back(pes);
    }
  };
  std::vector<uint8_t> cur;
  bool started = false;
  size_t i = 0;
  while (i + 188 <= ts.size()) {
    if (ts[i] != 0x47) {
      ++i;
      continue;
    }
    const uint8_t* p = &ts[i];
    i += 188;
    if ((((p[1] & 0x1F) << 8) | p[2]) != pid || (p[3] & 0x10) == 0) continue;
    size_t off = 4;
    if (p[3] & 0x20) off += 1 + p[4];
    if (off >= 188) continue;
    if (p[1] & 0x40) {
      if (started) keep(cur);
      cur.clear();
      started = true;
    }
    if (started) cur.insert(cur.end(), p + off, p + 188);
  }
  if (started) keep(cur);
  return out;
}

}  // namespace vantra::teletext::testing
