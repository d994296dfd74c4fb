// The gfx raster operations on a window's device context: the context's pixels (the window's
// offscreen store, see win/window.h) taken as a Surface to draw on, and copies of a window's
// pixels for whatever shows or checks them.
#pragma once

#include "gfx/surface.h"
#include "win/window.h"

namespace vantra::gfx {

// A context's pixels as a Surface: copied in when made, written back by commit() and when the
// object goes. Use it on the thread that holds the context, before releasing it. An unknown
// context gives an empty surface that writes nothing back.
class DcSurface {
 public:
  explicit DcSurface(HDC dc);
  ~DcSurface() { commit(); }
  DcSurface(const DcSurface&) = delete;
  DcSurface& operator=(const DcSurface&) = delete;

  bool valid() const { return valid_; }
  Surface& surface() { return surface_; }
  // Writes the surface back, clipped to the context's size.
  void commit();

 private:
  HDC dc_;
  bool valid_ = false;
  Surface surface_;
};

// A copy of the context's pixels (empty for an unknown context).
Surface copy_of(HDC dc);
// A copy of the window's pixels, through a context of its own (empty when the window gives
// none).
Surface window_pixels(HWND hwnd);

}  // namespace vantra::gfx
