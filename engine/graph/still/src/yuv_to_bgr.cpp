// The snapshot's colour conversion: ITU-R BT.601 studio range to 24-bit BGR in fixed point
// over 8192, rows written bottom row first, for the YUV layouts display surfaces come in.
#include <algorithm>
#include <cstring>

#include "graph/still_cap.h"

namespace graph {
namespace {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kYuy2 = Fourcc('Y', 'U', 'Y', '2'), kYv12 = Fourcc('Y', 'V', '1', '2'), kIyuv = Fourcc('I', 'Y', 'U', 'V'),
                   kI420 = Fourcc('I', '4', '2', '0'), kNv12 = Fourcc('N', 'V', '1', '2'), kNv21 = Fourcc('N', 'V', '2', '1'),
                   kUyvy = Fourcc('U', 'Y', 'V', 'Y'), kImc1 = Fourcc('I', 'M', 'C', '1'), kImc2 = Fourcc('I', 'M', 'C', '2'),
                   kImc3 = Fourcc('I', 'M', 'C', '3'), kImc4 = Fourcc('I', 'M', 'C', '4');

inline uint8_t Clamp(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Two horizontal pixels sharing one chroma pair.
inline void Pair(uint8_t* out, int32_t y0, int32_t y1, int32_t cb, int32_t cr, bool both) {
  const int32_t r = 13123 * (cr - 128), g = -3218 * (cb - 128) - 6686 * (cr - 128), b = 16591 * (cb - 128);
  const int32_t l0 = (y0 - 16) * 9576;
  out[0] = Clamp((l0 + b) >> 13);
  out[1] = Clamp((l0 + g) >> 13);
  out[2] = Clamp((l0 + r) >> 13);
  if (!both) return;
  const int32_t l1 = (y1 - 16) * 9576;
  out[3] = Clamp((l1 + b) >> 13);
  out[4] = Clamp((l1 + g) >> 13);
  out[5] = Clamp((l1 + r) >> 13);
}

// One output row from a luma row and the chroma of its pixel pairs: chroma sample k of pair
// k at cb[k * step], cr[k * step].
inline void PlanarRow(uint8_t* out, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, size_t step, int32_t w) {
  int32_t x = 0;
  for (; x + 1 < w; x += 2, out += 6) {
    const size_t k = size_t(x / 2) * step;
    Pair(out, y[x], y[x + 1], cb[k], cr[k], true);
  }
  if (x < w) Pair(out, y[x], 0, cb[size_t(x / 2) * step], cr[size_t(x / 2) * step], false);
}

// Where the chroma planes lie for the 4:2:0 layouts: offsets from the start and the pitch.
struct Chroma {
  size_t cb, cr, pitch, step;
};

bool ChromaOf(uint32_t fourcc, size_t p, size_t h, Chroma* c) {
  const size_t ch = (h + 1) / 2, luma = p * h;
  switch (fourcc) {
    case kYv12: *c = {luma + (p / 2) * ch, luma, p / 2, 1}; return true;
    case kIyuv: case kI420: *c = {luma, luma + (p / 2) * ch, p / 2, 1}; return true;
    case kNv12: *c = {luma, luma + 1, p, 2}; return true;
    case kImc1: *c = {luma + p * ch, luma, p, 1}; return true;
    case kImc3: *c = {luma, luma + p * ch, p, 1}; return true;
    case kImc2: *c = {luma + p / 2, luma, p, 1}; return true;
    case kImc4: *c = {luma, luma + p / 2, p, 1}; return true;
    default: return false;
  }
}

}  // namespace

size_t StillPictureBytes(uint32_t fourcc, int32_t width, int32_t height, int64_t pitch) {
  if (width <= 0 || height <= 0 || width > kStillMaxSide || height > kStillMaxSide || pitch <= 0 || pitch > 4 * kStillMaxSide)
    return 0;
  const size_t w = size_t(width), h = size_t(height), p = size_t(pitch), ch = (h + 1) / 2, cw = (w + 1) / 2;
  switch (fourcc) {
    case kYuy2: return p >= cw * 4 ? p * h : 0;
    case kYv12: case kIyuv: case kI420: return p / 2 >= cw ? p * h + 2 * (p / 2) * ch : 0;
    case kNv12: return p >= cw * 2 ? p * h + p * ch : 0;
    case kImc1: case kImc3: return p >= w ? p * h + 2 * p * ch : 0;
    case kImc2: case kImc4: return p / 2 >= cw && p >= w ? p * h + p * ch : 0;
    default: return 0;
  }
}

ConvertResult YuvToBgr24(const StillPicture& in, std::vector<uint8_t>& out) {
  if (in.fourcc == kNv21) return ConvertResult::Nv21;
  if (in.fourcc == kUyvy) return ConvertResult::Uyvy;
  Chroma c{};
  if (in.fourcc != kYuy2 && !ChromaOf(in.fourcc, 0, 0, &c)) return ConvertResult::Unsupported;
  const size_t need = StillPictureBytes(in.fourcc, in.width, in.height, in.pitch);
  if (need == 0 || !in.data || in.size < need) return ConvertResult::BadPicture;
  const int32_t w = in.width, h = in.height;
  const size_t p = size_t(in.pitch), row = size_t(w) * 3;
  out.resize(row * size_t(h));
  if (in.fourcc == kYuy2) {
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = in.data + size_t(y) * p;
      uint8_t* d = out.data() + size_t(h - 1 - y) * row;
      int32_t x = 0;
      for (; x + 1 < w; x += 2, s += 4, d += 6) Pair(d, s[0], s[2], s[1], s[3], true);
      if (x < w) Pair(d, s[0], 0, s[1], s[3], false);
    }
    return ConvertResult::Ok;
  }
  ChromaOf(in.fourcc, p, size_t(h), &c);
  for (int32_t y = 0; y < h; ++y) {
    const size_t crow = size_t(y / 2) * c.pitch;
    PlanarRow(out.data() + size_t(h - 1 - y) * row, in.data + size_t(y) * p, in.data + c.cb + crow, in.data + c.cr + crow,
              c.step, w);
  }
  return ConvertResult::Ok;
}

}  // namespace graph
