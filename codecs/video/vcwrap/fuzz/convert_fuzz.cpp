// Picture output on random sizes, rules, pitches and sample sizes: every write stays inside
// the sample and every read inside the source planes (each allocated to its exact size).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture_out.h"

using namespace vantra::vcwrap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const int w = 1 + data[0] % 80, h = 1 + data[1] % 60;
  const bool interleaved = data[2] & 1;
  const int y_stride = w + data[3] % 5, cw = (w + 1) / 2;
  // An interleaved chroma row holds a Cb and a Cr byte per sample: with w = 5 it needs 2 * 3 = 6
  // bytes, a planar row 3. Up to two bytes of padding follow.
  const int c_stride = (interleaved ? 2 * cw : cw) + data[4] % 3;
  const int ch = (h + 1) / 2;
  // The last row of a plane gets no padding: w = 5, h = 3 and a stride of 7 give 7 * 2 + 5 = 19
  // bytes, so reading even the padding after the final row leaves the allocation.
  std::vector<uint8_t> y(static_cast<size_t>(y_stride) * (h - 1) + w), cb(static_cast<size_t>(c_stride) * (ch - 1) + (interleaved ? 2 * cw : cw)),
      cr(static_cast<size_t>(c_stride) * (ch - 1) + cw);
  for (size_t i = 0; i < y.size(); ++i) y[i] = data[(12 + i) % size];
  for (size_t i = 0; i < cb.size(); ++i) cb[i] = data[(7 + i) % size];
  for (size_t i = 0; i < cr.size(); ++i) cr[i] = data[(5 + i) % size];
  SourcePicture src;
  src.y = y.data();
  src.cb = cb.data();
  src.cr = interleaved ? nullptr : cr.data();
  src.width = w;
  src.height = h;
  src.y_stride = y_stride;
  src.c_stride = c_stride;
  LineRule rule;
  rule.decimate = 1 + (data[5] & 1);
  rule.row_step = 1 + ((data[5] >> 1) & 1);
  rule.blend = data[5] & 4;
  rule.five_tap = data[5] & 8;
  // The output size runs from 1 to two more than the source, so a rule may ask for more than the
  // planes hold.
  rule.out_width = 1 + data[6] % (w + 2);
  rule.out_height = 1 + data[7] % (h + 2);
  // Pitches run from -16 to 239, which takes in negative ones, zero and ones shorter than a line.
  const int64_t pitch = static_cast<int64_t>(data[8]) - 16;
  std::vector<uint8_t> sample(static_cast<size_t>(data[9]) * 16 + data[10]);
  const Destination dst{sample.empty() ? nullptr : sample.data(), pitch, sample.size()};
  WritePicture(src, rule, (data[11] & 1) ? OutFormat::kYuy2 : OutFormat::kYv12, dst);
  PackedYv12 packed, scaled;
  if (WritePackedYv12(src, rule, packed)) {
    ConvertToRgb(packed, data[11] % 6, dst, data[11] & 8);
    ScaleYv12(packed, 1 + data[2] % 40, 1 + data[3] % 40, scaled);
    ConvertToRgb(scaled, data[11] % 5, dst, false);
  }
  return 0;
}
