/*
 * Gives a decode surface its memory and converts whole pictures between that memory and planar
 * 4:2:0 or BGRA. Filling and the planar conversions walk the planes through each_row, which takes
 * the layout from plane_view, so one loop serves NV12 and YUY2 alike. YUY2 holds each chroma row
 * twice: the writers store the second copy as well, while to_yuv420p reads the first alone. The
 * BGRA conversion looks up single samples instead.
 */
#include "dxva/surface.h"

#include "plane_view.h"

namespace vantra::dxva {

Surface::Surface(SurfaceFormat format, int width, int height) : format_(format), width_(width), height_(height) {
  // Widened before multiplying, so the byte count is not computed in int. A 32x32 surface takes
  // 1536 bytes as NV12 and 2048 as YUY2.
  size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  bytes_.assign(format == SurfaceFormat::NV12 ? w * h * 3 / 2 : w * h * 2, 0);
  fill();
}

namespace {

// Calls f(row, step, twin, width) for each row of plane p, top to bottom.
template <typename F>
void each_row(const Surface& s, int p, F f) {
  // Only read here unless the caller writes through a non-const surface.
  const PlaneView v = plane_view(const_cast<Surface&>(s), p, -1);
  for (int r = 0; r < v.height; ++r) f(v.row(r), v.step, v.twin, v.width);
}

}  // namespace

void Surface::fill(uint8_t y, uint8_t cb, uint8_t cr) {
  for (int p = 0; p < 3; ++p) {
    const uint8_t v = p == 0 ? y : p == 1 ? cb : cr;
    each_row(*this, p, [&](uint8_t* row, int step, ptrdiff_t twin, int width) {
      for (int c = 0; c < width; ++c) row[c * step] = v;
      if (twin)
        for (int c = 0; c < width; ++c) row[twin + c * step] = v;
    });
  }
}

std::vector<uint8_t> Surface::to_yuv420p() const {
  std::vector<uint8_t> out(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3 / 2);
  uint8_t* o = out.data();
  for (int p = 0; p < 3; ++p)
    each_row(*this, p, [&](const uint8_t* row, int step, ptrdiff_t, int width) {
      // The output pointer runs on across rows and planes, so the result is packed Y, Cb, Cr
      // without padding.
      for (int c = 0; c < width; ++c) *o++ = row[c * step];
    });
  return out;
}

std::vector<uint8_t> Surface::to_bgra() const {
  std::vector<uint8_t> out(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
  auto clip = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  size_t i = 0;
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      // Fixed point with 16 fractional bits: 1.164 (Y - 16), 1.596 Cr, 0.391 Cb, 0.813 Cr, 2.018 Cb.
      const int l = 76309 * (get(0, x, y) - 16), cb = get(1, x / 2, y / 2) - 128, cr = get(2, x / 2, y / 2) - 128;
      const int round = 1 << 15;
      out[i++] = clip((l + 132201 * cb + round) >> 16);
      out[i++] = clip((l - 25624 * cb - 53279 * cr + round) >> 16);
      out[i++] = clip((l + 104597 * cr + round) >> 16);
      out[i++] = 255;
    }
  return out;
}

bool Surface::from_yuv420p(const std::vector<uint8_t>& yuv) {
  // A wrong size is refused before the first write, so the surface keeps its old picture.
  if (yuv.size() != static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3 / 2) return false;
  const uint8_t* in = yuv.data();
  for (int p = 0; p < 3; ++p)
    each_row(*this, p, [&](uint8_t* row, int step, ptrdiff_t twin, int width) {
      for (int c = 0; c < width; ++c) row[c * step] = in[c];
      if (twin)
        for (int c = 0; c < width; ++c) row[twin + c * step] = in[c];
      in += width;
    });
  return true;
}

}  // namespace vantra::dxva
