// Raw access to the planes of a decode surface for the accelerator's own code: where each
// plane's samples lie, so that whole rows are read and written without per-sample lookups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dxva/surface.h"

namespace vantra::dxva {

// One plane of a surface, whole (parity -1) or one field of it, as raw memory: `step` bytes
// between neighbouring samples of a row, `pitch` bytes between rows of the view, and `twin` the
// distance to the copy of each row a YUY2 chroma plane keeps (0 when there is none).
struct PlaneView {
  uint8_t* base;
  int step;
  ptrdiff_t pitch;
  ptrdiff_t twin;
  int width, height;
  // NV12 chroma taken as one plane of Cb/Cr pairs: each sample is two bytes, predicted and
  // written together.
  bool pair = false;
  uint8_t* row(int y) const { return base + y * pitch; }
};

inline PlaneView plane_view(Surface& s, int plane, int parity) {
  // The surface owns its bytes as a non-const vector and hands them out read-only; the executor
  // rebuilds surfaces in place through the same storage.
  uint8_t* bytes = const_cast<uint8_t*>(s.bytes().data());
  const ptrdiff_t w = s.width(), h = s.height();
  PlaneView v{};
  if (s.format() == SurfaceFormat::NV12) {
    if (plane == 0)
      v = PlaneView{bytes, 1, w, 0, s.width(), s.height()};
    else
      v = PlaneView{bytes + w * h + (plane - 1), 2, w, 0, s.width() / 2, s.height() / 2};
  } else if (plane == 0) {
    v = PlaneView{bytes, 2, 2 * w, 0, s.width(), s.height()};
  } else {
    // Chroma row y covers lines 2y and 2y+1; Cb sits at byte 1 of each pair, Cr at byte 3.
    v = PlaneView{bytes + (plane == 1 ? 1 : 3), 4, 4 * w, 2 * w, s.width() / 2, s.height() / 2};
  }
  if (parity >= 0) {
    v.base += parity * v.pitch;
    v.pitch *= 2;
    v.height /= 2;
  }
  return v;
}

}  // namespace vantra::dxva
