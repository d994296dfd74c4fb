/*
 * Places the on-screen text window by a position number: 1 is top right, 2 centre, 3 bottom left,
 * 4 bottom right, and any other value top left.
 */
#include "remote/osd.h"

#include <algorithm>

namespace vantra::remote {

OsdCorner OsdWindowCorner(const RECT& d, int width, int position) {
  switch (position) {
    case 1: return {int(d.right) - width, int(d.top)};
    case 2: return {int(d.right) / 2 - width / 2, int(d.bottom) / 2 - 35};
    case 3: return {int(d.left), int(d.bottom) - 120};
    case 4: return {int(d.right) - width, int(d.bottom) - 120};
    default: return {int(d.left), int(d.top)};
  }
}

// Sizes 0, 1 and 2 give 25, 35 and 45; a 7 is clamped to 2 and gives 45.
int OsdFontSize(int size) { return 25 + 10 * std::clamp(size, 0, 2); }

OsdAnchor OsdTextAnchor(const RECT& r, int position) {
  switch (position) {
    case 1:
    case 4: return {OsdAlign::kRight, int(r.right) - 15, int(r.top)};
    case 2: return {OsdAlign::kCentre, int(r.right) / 2 + int(r.left), int(r.top)};
    default: return {OsdAlign::kLeft, int(r.left) + 15, int(r.top)};
  }
}

}  // namespace vantra::remote
