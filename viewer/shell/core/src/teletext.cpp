/*
 * Turns digit keys into a three-digit teletext page number with a label that times out, and
 * computes rectangles for resizing and laying out the teletext window.
 */
#include "shell/teletext.h"

#include <cstdlib>

namespace vantra::shell {

std::optional<int32_t> TTeletextPageEntry::Key(char c) {
  if (c < '0' || c > '9') return std::nullopt;
  // Two digits are in once value_ passes 9, so leading zeros do not count: 0, 1, 0, 0 gives page
  // 100 on the fourth key.
  const bool third = value_ > 9;
  value_ = value_ * 10 + (c - '0');
  label_ = "TELETEXT PAGE : " + std::to_string(value_);
  if (third) {
    const int32_t page = value_;
    value_ = 0;
    count_ = 3;  // the label clears on the next tick
    timer_ = true;
    return page;
  }
  count_ = 0;
  timer_ = true;
  return std::nullopt;
}

bool TTeletextPageEntry::Tick() {
  if (!timer_) return false;
  if (++count_ < 4) return false;
  value_ = 0;
  timer_ = false;
  label_.clear();
  return true;
}

Rect TeletextResize(const Rect& r, int mode, int cx, int cy, int yInWindow) {
  Rect out = r;
  switch (mode) {
    case 0:
      if (std::abs(r.right - cx) > 8 && cx - r.left > 420) out.right = cx;
      break;
    case 1:
      if (std::abs(r.bottom - cy) > 8 && cy - r.top > 460) out.bottom = cy;
      break;
    case 2:
      if (yInWindow > 460) {
        // Whole steps keep the 21:23 shape: a height of 500 gives 21 steps, so 441 by 483.
        const int steps = (cy - r.top) / 23;
        out.right = r.left + steps * 21;
        out.bottom = r.top + steps * 23;
      }
      break;
    default:
      break;
  }
  return out;
}

TeletextLayout ArrangeTeletext(int w, int h) {
  return {{10, 10, 10 + w - 20, 10 + h - 60}, w - 100, h - 36, w - 195, h - 36, 16, h - 30};
}

}  // namespace vantra::shell
