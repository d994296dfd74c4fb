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

// The chroma's part of each of B, G and R for one chroma pair.
struct Terms {
  int32_t b, g, r;
};
inline Terms TermsOf(int32_t cb, int32_t cr) {
  return {16591 * (cb - 128), -3218 * (cb - 128) - 6686 * (cr - 128), 13123 * (cr - 128)};
}
inline void Pixel(uint8_t* out, int32_t y, const Terms& t) {
  const int32_t l = (y - 16) * 9576;
  out[0] = Clamp((l + t.b) >> 13);
  out[1] = Clamp((l + t.g) >> 13);
  out[2] = Clamp((l + t.r) >> 13);
}

// Output rows from one or two luma rows sharing the chroma of their pixel pairs: the chroma of
// pair k at cb[k * Step], cr[k * Step].
template <size_t Step, bool Two>
void PlanarRows(uint8_t* out0, uint8_t* out1, const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
                int32_t w) {
  int32_t x = 0;
  for (; x + 1 < w; x += 2, cb += Step, cr += Step) {
    const Terms t = TermsOf(*cb, *cr);
    Pixel(out0 + 3 * x, y0[x], t);
    Pixel(out0 + 3 * x + 3, y0[x + 1], t);
    if constexpr (Two) {
      Pixel(out1 + 3 * x, y1[x], t);
      Pixel(out1 + 3 * x + 3, y1[x + 1], t);
    }
  }
  if (x < w) {
    const Terms t = TermsOf(*cb, *cr);
    Pixel(out0 + 3 * x, y0[x], t);
    if constexpr (Two) Pixel(out1 + 3 * x, y1[x], t);
  }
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
      for (; x + 1 < w; x += 2, s += 4, d += 6) {
        const Terms t = TermsOf(s[1], s[3]);
        Pixel(d, s[0], t);
        Pixel(d + 3, s[2], t);
      }
      if (x < w) Pixel(d, s[0], TermsOf(s[1], s[3]));
    }
    return ConvertResult::Ok;
  }
  ChromaOf(in.fourcc, p, size_t(h), &c);
  // Two rows at a time, as they share their chroma row.
  for (int32_t y = 0; y < h; y += 2) {
    const size_t crow = size_t(y / 2) * c.pitch;
    uint8_t* d0 = out.data() + size_t(h - 1 - y) * row;
    const uint8_t *l0 = in.data + size_t(y) * p, *cb = in.data + c.cb + crow, *cr = in.data + c.cr + crow;
    const bool two = y + 1 < h;
    uint8_t* d1 = two ? d0 - row : nullptr;
    const uint8_t* l1 = two ? l0 + p : nullptr;
    if (c.step == 2) {
      if (two) PlanarRows<2, true>(d0, d1, l0, l1, cb, cr, w);
      else PlanarRows<2, false>(d0, d1, l0, l1, cb, cr, w);
    } else {
      if (two) PlanarRows<1, true>(d0, d1, l0, l1, cb, cr, w);
      else PlanarRows<1, false>(d0, d1, l0, l1, cb, cr, w);
    }
  }
  return ConvertResult::Ok;
}

}  // namespace graph
