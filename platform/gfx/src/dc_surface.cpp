/*
 * Copies pixels row by row between a device context and a Surface, in on construction and back in
 * commit(). When GetDCPixels fails, reading gives an empty surface and commit() writes nothing.
 */
#include "gfx/dc_surface.h"

#include <algorithm>

namespace vantra::gfx {

DcSurface::DcSurface(HDC dc) : dc_(dc) {
  surface_ = copy_of(dc);
  DC_PIXELS p{};
  valid_ = GetDCPixels(dc, &p) != FALSE;
}

void DcSurface::commit() {
  DC_PIXELS p{};
  if (!valid_ || !GetDCPixels(dc_, &p)) return;
  // The context is asked for its size again here, so the smaller of both sizes bounds the copy.
  const int w = std::min<int>(p.width, surface_.width()), h = std::min<int>(p.height, surface_.height());
  for (int y = 0; y < h; ++y) std::copy_n(surface_.row(y), w, p.bits + static_cast<size_t>(y) * p.stride);
}

Surface copy_of(HDC dc) {
  DC_PIXELS p{};
  if (!GetDCPixels(dc, &p)) return Surface();
  Surface s(p.width, p.height);
  for (int y = 0; y < s.height(); ++y) std::copy_n(p.bits + static_cast<size_t>(y) * p.stride, s.width(), s.row(y));
  return s;
}

Surface window_pixels(HWND hwnd) {
  HDC dc = GetDC(hwnd);
  if (!dc) return Surface();
  Surface s = copy_of(dc);
  ReleaseDC(hwnd, dc);
  return s;
}

}  // namespace vantra::gfx
