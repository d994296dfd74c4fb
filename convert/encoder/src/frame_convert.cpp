/*
 * Brings an input picture to the 4:2:0 planes the encoder reads and prepares the encoder's
 * settings record. ConvertToYuv420 unpacks a picture at its own size; when the encoder's size
 * differs, ScaleToEncoder takes the planes on through a fixed decimation or ResamplePlane, with a
 * second PlaneSet as working memory for deinterlacing. The plane functions trust the sizes in
 * their views, so the caller has to allocate to match. FillEncoderParams lays out the record by
 * position, and EncodingCore::Init reads it by the same positions.
 */
#include "mpeg2enc/frame_convert.h"

#include <algorithm>
#include <cmath>

namespace mpeg2enc {

namespace {

uint8_t* Align16Above(uint8_t* p) {
  // Strictly above the allocation's start, on the next 16-byte boundary.
  const auto a = reinterpret_cast<uintptr_t>(p);
  // Moves on by 1 to 16 bytes: an address ending in hex 9 moves 7, an aligned one a full 16.
  // Allocate adds 16 bytes to each plane to make room for this.
  return p + (16 - (a & 15));
}

uint8_t Avg(int a, int b) { return uint8_t((a + b + 1) >> 1); }

uint8_t Clip(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Every 6 samples to 4 on each line of a plane: luma by line parity, chroma one pattern.
void SixToFourLuma(const uint8_t* s, uint8_t* d, int groups, bool odd) {
  // Even lines keep samples 0 and 3 of each six and blend the pairs 1-2 and 4-5; odd lines keep 2
  // and 5 and blend 0-1 and 3-4. The blended columns thus alternate from line to line.
  for (int g = 0; g < groups; ++g, s += 6, d += 4) {
    if (!odd) {
      d[0] = s[0], d[1] = Avg(s[1], s[2]), d[2] = s[3], d[3] = Avg(s[4], s[5]);
    } else {
      d[0] = Avg(s[0], s[1]), d[1] = s[2], d[2] = Avg(s[3], s[4]), d[3] = s[5];
    }
  }
}
// Samples 1 and 4 of each six go into two outputs each, so every output is a blend and the pattern
// is the same on all lines.
void SixToFourChroma(const uint8_t* f, uint8_t* d, int groups) {
  for (int g = 0; g < groups; ++g, f += 6, d += 4)
    d[0] = Avg(f[0], f[1]), d[1] = Avg(f[1], f[2]), d[2] = Avg(f[3], f[4]), d[3] = Avg(f[4], f[5]);
}

// Fixed to lines of 720: 120 groups of 6 luma samples become 480, and 60 groups of chroma turn 360
// into 240. Only the number of lines varies.
void Decimate720To480(const PlaneView& src, const PlaneView& dst, int lumaLines) {
  for (int r = 0; r < lumaLines; ++r)
    SixToFourLuma(src.y + size_t(r) * src.yStride, dst.y + size_t(r) * dst.yStride, 120, r & 1);
  for (int r = 0; r < lumaLines / 2; ++r) {
    SixToFourChroma(src.u + size_t(r) * src.cStride, dst.u + size_t(r) * dst.cStride, 60);
    SixToFourChroma(src.v + size_t(r) * src.cStride, dst.v + size_t(r) * dst.cStride, 60);
  }
}

// Chroma sizes are half of the source view's, and the destination's own size is not looked at, so
// it must be at least as large.
template <class F>
void EachPlane(const PlaneView& src, const PlaneView& dst, F f) {
  f(src.y, src.yStride, dst.y, dst.yStride, src.width, src.height);
  f(src.u, src.cStride, dst.u, dst.cStride, src.width / 2, src.height / 2);
  f(src.v, src.cStride, dst.v, dst.cStride, src.width / 2, src.height / 2);
}

}  // namespace

bool PlaneSet::Allocate(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  // Allocating again may move the memory, so views taken earlier must not be used afterwards.
  const size_t w = size_t(width) + 2, h = size_t(height);
  y_.assign(w * h + 16, 0);
  u_.assign(w * h / 4 + 16, 0);
  v_.assign(w * h / 4 + 16, 0);
  ya_ = Align16Above(y_.data());
  ua_ = Align16Above(u_.data());
  va_ = Align16Above(v_.data());
  width_ = width;
  height_ = height;
  return true;
}

PlaneView PlaneSet::View(int width, int height) {
  PlaneView p;
  // A picture that does not fit gives a view with null planes and zero sizes, which callers have
  // to expect.
  if (width > width_ || height > height_ || width <= 0 || height <= 0) return p;
  p.y = ya_, p.u = ua_, p.v = va_;
  // The strides follow the requested width, not the allocated one, so lines are packed. Views of
  // different widths therefore lay out the same memory differently, and only one of them can hold
  // a picture at a time.
  p.yStride = width, p.cStride = width / 2;
  p.width = width, p.height = height;
  return p;
}

void PlaneSet::Free() {
  y_ = {}, u_ = {}, v_ = {};
  ya_ = ua_ = va_ = nullptr;
  width_ = height_ = 0;
}

size_t InputFrameBytes(InputKind kind, int width, int height) {
  const size_t w = size_t(width), h = size_t(height);
  switch (kind) {
    case InputKind::Yv12: return w * h + 2 * ((w / 2) * (h / 2));
    case InputKind::Yuy2: return w * h * 2;
    // Rounds the line up to a multiple of 4 bytes: a width of 322 takes 966 bytes and is stored in
    // 968. ConvertToYuv420 steps by the same formula, so the two must change together.
    case InputKind::Rgb24: return ((w * 3 + 3) & ~size_t(3)) * h;
  }
  return 0;
}

void ConvertToYuv420(InputKind kind, const uint8_t* src, bool bottomUp, const PlaneView& d) {
  const int w = d.width, h = d.height, cw = w / 2, ch = h / 2;
  switch (kind) {
    case InputKind::Yv12: {
      // Y, then V, then U.
      const uint8_t* vsrc = src + size_t(w) * h;
      const uint8_t* usrc = vsrc + size_t(cw) * ch;
      for (int r = 0; r < h; ++r) std::copy_n(src + size_t(r) * w, w, d.y + size_t(r) * d.yStride);
      for (int r = 0; r < ch; ++r) {
        std::copy_n(usrc + size_t(r) * cw, cw, d.u + size_t(r) * d.cStride);
        std::copy_n(vsrc + size_t(r) * cw, cw, d.v + size_t(r) * d.cStride);
      }
      break;
    }
    case InputKind::Yuy2: {
      const size_t line = size_t(w) * 2;
      for (int r = 0; r < h; ++r) {
        const uint8_t* s = src + r * line;
        uint8_t* y = d.y + size_t(r) * d.yStride;
        for (int x = 0; x < w; ++x) y[x] = s[2 * x];
      }
      // YUY2 stores Y U Y V for two pixels, so U is at byte 4x + 1 and V at 4x + 3. It has chroma
      // on every line, and each pair of lines is averaged to reach the half height of 4:2:0.
      for (int r = 0; r < ch; ++r) {
        const uint8_t* a = src + size_t(2 * r) * line;
        const uint8_t* b = a + line;
        uint8_t* u = d.u + size_t(r) * d.cStride;
        uint8_t* v = d.v + size_t(r) * d.cStride;
        for (int x = 0; x < cw; ++x) {
          u[x] = Avg(a[4 * x + 1], b[4 * x + 1]);
          v[x] = Avg(a[4 * x + 3], b[4 * x + 3]);
        }
      }
      break;
    }
    case InputKind::Rgb24: {
      const size_t line = (size_t(w) * 3 + 3) & ~size_t(3);
      auto row = [&](int r) { return src + size_t(bottomUp ? h - 1 - r : r) * line; };
      for (int r = 0; r < h; ++r) {
        const uint8_t* s = row(r);
        uint8_t* y = d.y + size_t(r) * d.yStride;
        for (int x = 0; x < w; ++x) {
          const int B = s[3 * x], G = s[3 * x + 1], R = s[3 * x + 2];
          // The weights add up to 220: white gives (220 x 255 + 128) >> 8 = 219, plus 16 = 235,
          // and black gives 16.
          y[x] = Clip(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
        }
      }
      for (int r = 0; r < ch; ++r) {
        const uint8_t* a = row(2 * r);
        const uint8_t* b = row(2 * r + 1);
        for (int x = 0; x < cw; ++x) {
          int R = 0, G = 0, B = 0;
          // Sums a 2 x 2 block of pixels, from which the next line takes the rounded mean. The
          // chroma weights below add up to 0, so any grey comes out as 128.
          for (const uint8_t* p : {a + 6 * x, a + 6 * x + 3, b + 6 * x, b + 6 * x + 3}) B += p[0], G += p[1], R += p[2];
          R = (R + 2) >> 2, G = (G + 2) >> 2, B = (B + 2) >> 2;
          d.u[size_t(r) * d.cStride + x] = Clip(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
          d.v[size_t(r) * d.cStride + x] = Clip(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
        }
      }
      break;
    }
  }
}

void Deinterlace(const PlaneView& src, const PlaneView& dst) {
  EachPlane(src, dst, [](const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
    for (int r = 0; r < h; ++r) {
      const uint8_t* cur = s + size_t(r) * ss;
      uint8_t* out = d + size_t(r) * ds;
      if (!(r & 1) || r + 1 >= h) {
        std::copy_n(r & 1 ? cur - ss : cur, w, out);
        continue;
      }
      for (int x = 0; x < w; ++x) out[x] = Avg(cur[x - ss], cur[x + ss]);
    }
  });
}

void DeinterlaceVertical(const PlaneView& src, const PlaneView& dst) {
  EachPlane(src, dst, [](const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
    for (int r = 0; r < h; ++r) {
      // The first and last lines stand in for their missing neighbours. Line r - 1 is read after
      // its output was written, so src and dst must not share memory.
      const uint8_t* up = s + size_t(std::max(r - 1, 0)) * ss;
      const uint8_t* cur = s + size_t(r) * ss;
      const uint8_t* dn = s + size_t(std::min(r + 1, h - 1)) * ss;
      uint8_t* out = d + size_t(r) * ds;
      for (int x = 0; x < w; ++x) out[x] = uint8_t((up[x] + 2 * cur[x] + dn[x] + 2) >> 2);
    }
  });
}

void Decimate720x480To352x240(const PlaneView& src, const PlaneView& dst) {
  for (int r = 0; r < 240; ++r) {
    // Skips 8 pixels at each side, since 720 - 16 = 704 = 2 x 352, and reads only the even lines.
    // Chroma skips 4 samples for the same reason: 360 - 8 = 2 x 176.
    const uint8_t* s = src.y + size_t(2 * r) * src.yStride + 8;
    uint8_t* d = dst.y + size_t(r) * dst.yStride;
    // Each sample is halved before the sum, which drops the odd bits: 3 and 5 give 1 + 2 = 3,
    // where the rounding average used for chroma gives 4.
    for (int k = 0; k < 352; ++k) d[k] = uint8_t((s[2 * k] >> 1) + (s[2 * k + 1] >> 1));
  }
  for (int r = 0; r < 120; ++r) {
    const uint8_t* su = src.u + size_t(2 * r) * src.cStride + 4;
    const uint8_t* sv = src.v + size_t(2 * r) * src.cStride + 4;
    uint8_t* du = dst.u + size_t(r) * dst.cStride;
    uint8_t* dv = dst.v + size_t(r) * dst.cStride;
    for (int k = 0; k < 176; ++k) du[k] = Avg(su[2 * k], su[2 * k + 1]), dv[k] = Avg(sv[2 * k], sv[2 * k + 1]);
  }
}

void Decimate720x480To480x480(const PlaneView& src, const PlaneView& dst) { Decimate720To480(src, dst, 480); }
void Decimate720x576To480x576(const PlaneView& src, const PlaneView& dst) { Decimate720To480(src, dst, 576); }

void ResamplePlane(const uint8_t* src, int srcStride, int srcW, int srcH, uint8_t* dst, int dstStride, int dstW,
                   int dstH) {
  if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return;
  std::vector<int> cols(static_cast<size_t>(dstW));
  // The source columns are the same for every line, so they are worked out once. From 720 to 352,
  // the last pixel, 351, takes column 717, so reads stay inside the line.
  for (int j = 0; j < dstW; ++j) cols[size_t(j)] = int(int64_t(j) * srcW / dstW);
  for (int i = 0; i < dstH; ++i) {
    const uint8_t* s = src + size_t(int64_t(i) * srcH / dstH) * srcStride;
    uint8_t* d = dst + size_t(i) * dstStride;
    for (int j = 0; j < dstW; ++j) d[j] = s[cols[size_t(j)]];
  }
}

void ScaleToEncoder(const PlaneView& set1, PlaneSet& set2, bool deinterlace, const PlaneView& core) {
  const int W = set1.width, H = set1.height, w = core.width, h = core.height;
  const bool from720x480 = W == 720 && H == 480;
  auto resample = [&](const PlaneView& s) {
    ResamplePlane(s.y, s.yStride, W, H, core.y, core.yStride, w, h);
    ResamplePlane(s.u, s.cStride, W / 2, H / 2, core.u, core.cStride, w / 2, h / 2);
    ResamplePlane(s.v, s.cStride, W / 2, H / 2, core.v, core.cStride, w / 2, h / 2);
  };
  // Used only when deinterlacing; set2 must then be allocated for at least the input size, or this
  // view has null planes.
  const PlaneView two = set2.View(W, H);
  if (from720x480 && w == 352 && h == 240) {
    if (deinterlace) DeinterlaceVertical(set1, two);
    Decimate720x480To352x240(deinterlace ? two : set1, core);
  } else if (from720x480 && w == 480 && h == 480) {
    if (!deinterlace) return Decimate720x480To480x480(set1, core);
    // This branch decimates first and filters afterwards, so it needs set2 at 480 x 480. That view
    // overlays the same memory as `two`, which is not used here.
    const PlaneView small = set2.View(480, 480);
    Decimate720x480To480x480(set1, small);
    DeinterlaceVertical(small, core);
  } else if (W == 720 && H == 576 && w == 480 && h == 576) {
    // The 720 x 576 decimation makes 480 x 576 pictures, so it serves only that size.
    if (deinterlace) Deinterlace(set1, two);
    Decimate720x576To480x576(deinterlace ? two : set1, core);
  } else {
    if (deinterlace) Deinterlace(set1, two);
    resample(deinterlace ? two : set1);
  }
}

int FrameRateCode(int64_t duration) {
  static constexpr int64_t kTable[8] = {417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666};
  // Beyond a second a picture no table rate is near (and the rounding below stays in range).
  if (duration <= 0 || duration > 10'000'000) return 4;
  const double rate = 10'000'000.0 / double(duration);
  const auto rounded = int64_t(std::trunc(10'000'000.0 / rate + 0.5));
  // The match is exact, not nearest: 400000 gives code 3 and 417083 code 1, but 417084 fits no
  // entry and ends as 4.
  for (int i = 0; i < 8; ++i)
    if (kTable[i] == rounded) return i + 1;
  return 4;
}

double FrameRateOfCode(int code) {
  static constexpr double kRates[8] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  return code >= 1 && code <= 8 ? kRates[code - 1] : kRates[3];
}

EncoderParams FillEncoderParams(const EncoderSettings& s) {
  EncoderParams p{};
  // Any mode other than 0 and 1 counts as 1, which the encoding core treats as progressive.
  const int32_t mode = s.encodeMode == 0 || s.encodeMode == 1 ? s.encodeMode : 1;
  const int32_t head[] = {15, 3, 12, 0, s.width, s.height, s.aspect, s.frameRate, s.bitRate,
                          // The buffer word in 64 bits: the 32-bit product wraps above 19 Mbit/s.
                          int32_t(int64_t(s.bitRate) * 112 / 4'000'000), 0, 0, 4, 8, mode, 2, 5, 5, 5, s.width,
                          s.height, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, mode};
  // These 40 values fill words 0 to 39 exactly and the tail starts at 40, so a value added or
  // removed here would shift every later word. Init reads the size from words 4 and 5, the bit
  // rate from 8 and the mode from 14.
  std::copy(std::begin(head), std::end(head), p.begin());
  const int32_t tail[] = {4, 4, 31, 31, 2, 2, 15, 15, 2, 2, 11, 11, 2, 2, 11, 11, 2, 2, 15, 15, 0, 4};
  // 22 values reach word 61; word 62 keeps the zero from the initialisation of p.
  std::copy(std::begin(tail), std::end(tail), p.begin() + 40);
  p[63] = 0;  // deinterlace switch
  p[64] = 1;
  return p;
}

}  // namespace mpeg2enc
