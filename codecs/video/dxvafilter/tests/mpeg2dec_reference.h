// libmpeg2's decoder program as a second reference beside ffmpeg: the pictures of an MPEG-2
// elementary stream as planar 4:2:0 frames cropped to the display size, in display order.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantra/testing.h"

namespace vantra::testing {

// `mpeg2dec -c -o pgmpipe` (the portable C paths, so the result does not depend on the
// processor) writes one P5 image per picture: the coded-size luma, then Cb and Cr side by side
// under it. A sequence end code is appended so that the last reference picture comes out too.
// Empty when mpeg2dec is missing or fails.
inline std::vector<std::vector<uint8_t>> Mpeg2decFrames(const std::vector<uint8_t>& es, int w, int h) {
  std::vector<std::vector<uint8_t>> frames;
  if (!have_program("mpeg2dec")) return frames;
  TempDir dir;
  std::vector<uint8_t> in = es;
  in.insert(in.end(), {0x00, 0x00, 0x01, 0xB7});
  write_file(dir / "in.m2v", in);
  if (run("mpeg2dec -c -o pgmpipe " + shell_quote((dir / "in.m2v").string()) + " > " +
          shell_quote((dir / "out.pgm").string()) + " 2>/dev/null") != 0)
    return frames;
  const std::vector<uint8_t> all = read_file(dir / "out.pgm");
  size_t at = 0;
  // Reads one whitespace-ended decimal header field.
  auto field = [&](int& v) {
    while (at < all.size() && (all[at] == ' ' || all[at] == '\n')) ++at;
    v = 0;
    bool any = false;
    while (at < all.size() && all[at] >= '0' && all[at] <= '9') v = v * 10 + (all[at++] - '0'), any = true;
    return any && v > 0 && v < 1 << 14;
  };
  while (at + 2 < all.size() && all[at] == 'P' && all[at + 1] == '5') {
    at += 2;
    int cw = 0, ch = 0, max = 0;
    if (!field(cw) || !field(ch) || !field(max)) break;
    ++at;  // the single white-space byte before the samples
    const int coded_h = ch * 2 / 3;
    if (cw < w || coded_h < h || at + size_t(cw) * ch > all.size()) break;
    const uint8_t* img = all.data() + at;
    std::vector<uint8_t> f;
    f.reserve(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y) f.insert(f.end(), img + size_t(y) * cw, img + size_t(y) * cw + w);
    for (int half = 0; half < 2; ++half)
      for (int y = 0; y < h / 2; ++y) {
        const uint8_t* row = img + size_t(coded_h + y) * cw + size_t(half) * (cw / 2);
        f.insert(f.end(), row, row + w / 2);
      }
    frames.push_back(std::move(f));
    at += size_t(cw) * ch;
  }
  return frames;
}

}  // namespace vantra::testing
