// The stick tests' check of captured UYVY frames against the analog source: what the stick's
// capture window makes of the source's lines at each width, and the frame numbers a frame's
// top line can carry.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hw/analog.h"

namespace stick_testing {

// What the stick sends of a 1,440-byte UYVY line: all of it at 720, the 640 pixels from pixel
// 40, or every other pixel pair's first luma and chroma with the next pair's first luma (360).
inline std::vector<uint8_t> through_window(const uint8_t* uyvy, uint32_t width) {
  if (width == 720) return {uyvy, uyvy + 1440};
  if (width == 640) return {uyvy + 80, uyvy + 80 + 1280};
  std::vector<uint8_t> out(720);
  for (size_t o = 0; o < out.size(); o += 4) {
    const uint8_t* a = uyvy + 2 * o;
    out[o] = a[0], out[o + 1] = a[1], out[o + 2] = a[2], out[o + 3] = a[5];
  }
  return out;
}

inline std::vector<uint8_t> expected_frame(const hw::AnalogProgramme& p, uint64_t frame, uint32_t width) {
  const std::vector<uint8_t> yuy2 = hw::AnalogSource::render_frame(p, frame);
  std::vector<uint8_t> out;
  for (size_t at = 0; at < yuy2.size(); at += 1440) {
    uint8_t uyvy[1440];
    for (size_t i = 0; i < 1440; i += 2) uyvy[i] = yuy2[at + i + 1], uyvy[i + 1] = yuy2[at + i];
    const auto line = through_window(uyvy, width);
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

// The frame numbers a delivered frame's top line can carry: the marks of the frame count
// that the window shows, the hidden ones either way.
inline std::vector<uint64_t> frame_candidates(const std::vector<uint8_t>& frame, uint32_t width) {
  auto luma_at = [&](int x) -> std::optional<uint8_t> {
    if (width == 720) return frame[size_t(2 * x + 1)];
    if (width == 640) return x >= 40 && x < 680 ? std::optional<uint8_t>(frame[size_t(2 * (x - 40) + 1)]) : std::nullopt;
    return frame[size_t(2 * (x / 2) + 1)];
  };
  uint32_t known = 0, bits = 0;
  for (int m = 11; m < hw::AnalogSource::kMarks; ++m) {
    const auto y = luma_at(m * hw::AnalogSource::kMarkSamples + 14);
    if (!y) continue;
    known |= 1u << (m - 11);
    if (*y >= 150) bits |= 1u << (m - 11);
  }
  std::vector<uint64_t> out;
  for (uint32_t n = 0; n < 8192; ++n)
    if ((n & known) == bits) out.push_back(n);
  return out;
}

}  // namespace stick_testing
