// The teletext window's logic without its widgets: page numbers typed with the digit keys
// (three digits choose a page; an unfinished number clears itself on the fourth tick of the
// one-second page-key timer), the click value the engine selects by position, the resize that
// keeps the page's proportion 21 : 23, and the layout of the panel and buttons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/display.h"

namespace vantra::shell {

class TTeletextPageEntry {
 public:
  // A key typed; the page chosen when the number has three digits. Keys other than digits
  // are ignored (nullopt, nothing changes).
  std::optional<int32_t> Key(char c);
  // One tick of the page-key timer; true when it cleared the entry.
  bool Tick();
  bool TimerRunning() const { return timer_; }
  // "TELETEXT PAGE : " and the number, or empty.
  const std::string& Label() const { return label_; }

 private:
  int32_t value_ = 0;
  int count_ = 0;
  bool timer_ = false;
  std::string label_;
};

// The value of a click at panel point (x, y): x in the high 16 bits, y in the low.
inline int32_t TeletextClickValue(int x, int y) {
  return static_cast<int32_t>((static_cast<uint32_t>(x) & 0xFFFF) << 16 | (static_cast<uint32_t>(y) & 0xFFFF));
}

// Resize modes: 0 width, 1 height, 2 both (21 : 23 in steps of 23 pixels of height).
// The rectangle after a move of the cursor to (cx, cy) on the screen; `yInWindow` is the
// pointer's y in the window.
Rect TeletextResize(const Rect& r, int mode, int cx, int cy, int yInWindow);

struct TeletextLayout {
  Rect panel;
  int exitX, exitY, indexX, indexY, labelX, labelY;
};
TeletextLayout ArrangeTeletext(int w, int h);

}  // namespace vantra::shell
