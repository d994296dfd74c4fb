/*
 * Reads and changes a block of 32-bit pixels in memory: single pixels, filled rectangles, copies
 * and nearest-pixel scaling. The rectangle operations first cut their target, and the source if
 * there is one, to the surface bounds, so their row loops need no check per pixel. Alpha mixing
 * goes through blend_over, one pixel at a time.
 */
#include "gfx/surface.h"

#include <algorithm>

namespace vantra::gfx {

// A negative size counts as 0. The pixel count is built from w_ and h_, so both must be declared
// before px_.
Surface::Surface(int width, int height)
    : w_(std::max(width, 0)), h_(std::max(height, 0)), px_(static_cast<size_t>(w_) * h_, 0) {}

Color Surface::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
  return row(y)[x];
}

void Surface::set_pixel(int x, int y, Color c) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  row(y)[x] = c;
}

void Surface::fill(Color c) { std::fill(px_.begin(), px_.end(), c); }

// Rectangles that don't meet give left > right or top > bottom, so callers test empty() before
// looping.
static Rect clip(Rect r, Rect to) {
  return {std::max(r.left, to.left), std::max(r.top, to.top), std::min(r.right, to.right),
          std::min(r.bottom, to.bottom)};
}

Color blend_over(Color dst, Color src) {
  uint32_t a = alpha_of(src);
  if (a == 0xFF) return src;
  if (a == 0) return dst;
  uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
    // Adding 127 rounds to nearest: s = 3, d = 0, a = 128 gives 384 / 255, about 1.5, stored as 2.
    uint32_t v = (s * a + d * (255 - a) + 127) / 255;
    out |= v << shift;
  }
  uint32_t da = alpha_of(dst);
  uint32_t oa = a + (da * (255 - a) + 127) / 255;
  return out | (oa << 24);
}

void Surface::fill_rect(Rect r, Color c, Blend mode) {
  Rect k = clip(r, bounds());
  if (k.empty()) return;
  for (int y = k.top; y < k.bottom; ++y) {
    uint32_t* p = row(y);
    if (mode == Blend::Copy) {
      std::fill(p + k.left, p + k.right, c);
    } else {
      for (int x = k.left; x < k.right; ++x) p[x] = blend_over(p[x], c);
    }
  }
}

void Surface::blit(const Surface& src, Rect from, int dx, int dy, Blend mode) {
  from = clip(from, src.bounds());
  if (from.empty()) return;
  Rect to{dx, dy, dx + from.width(), dy + from.height()};
  Rect k = clip(to, bounds());
  if (k.empty()) return;
  // Moves the source start by as much as clipping cut off the target: with dy = -2 the first two
  // source rows are skipped.
  int sx = from.left + (k.left - dx), sy = from.top + (k.top - dy);
  for (int y = k.top; y < k.bottom; ++y) {
    const uint32_t* s = src.row(sy + (y - k.top)) + sx;
    uint32_t* d = row(y) + k.left;
    int n = k.width();
    if (mode == Blend::Copy) {
      std::copy(s, s + n, d);
    } else {
      for (int i = 0; i < n; ++i) d[i] = blend_over(d[i], s[i]);
    }
  }
}

void Surface::stretch(const Surface& src, Rect from, Rect to) {
  from = clip(from, src.bounds());
  if (from.empty() || to.empty()) return;
  Rect k = clip(to, bounds());
  if (k.empty()) return;
  const int64_t tw = to.width(), th = to.height();
  for (int y = k.top; y < k.bottom; ++y) {
    // Measured from the unclipped target, so clipping doesn't change the scale. Two rows onto four
    // pick rows 0, 0, 1, 1; the 64-bit product can't overflow.
    int sy = from.top + static_cast<int>((int64_t{y - to.top} * from.height()) / th);
    const uint32_t* s = src.row(sy);
    uint32_t* d = row(y);
    for (int x = k.left; x < k.right; ++x) {
      d[x] = s[from.left + static_cast<int>((int64_t{x - to.left} * from.width()) / tw)];
    }
  }
}

}  // namespace vantra::gfx
