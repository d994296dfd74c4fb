// Where the remote program's on-screen text goes: the OSD window's corner on the desktop for
// each of the five positions, the font size of each size setting, and the text's anchor inside
// the window (left, right or centre of its rectangle, 15 pixels in from the sides).
#pragma once

#include <cstdint>

#include "win/types.h"

namespace vantra::remote {

inline constexpr uint32_t kOsdKeyColour = 0x212121;  // the see-through colour of the OSD window
inline constexpr int kOsdHeight = 85;

struct OsdCorner {
  int x, y;
};
// 0 left top, 1 right top, 2 centre, 3 left bottom, 4 right bottom; `width`: the window's.
OsdCorner OsdWindowCorner(const RECT& desktop, int width, int position);
// 25, 35 or 45 points for small, normal and large.
int OsdFontSize(int size);

enum class OsdAlign { kLeft, kRight, kCentre };
struct OsdAnchor {
  OsdAlign align;
  int x, y;
};
// The text's reference point in `rect` for the position's alignment.
OsdAnchor OsdTextAnchor(const RECT& rect, int position);

}  // namespace vantra::remote
