// The converter program's button and progress-bar rules, apart from drawing: which frame of its
// strip a button shows at rest, pressed, held outside and hovered, when it clicks and when its
// repeat runs; and where the progress bar puts its percent text.
//
// The caps use the frame count itself, not the last frame's index: a one-frame strip shows
// frame 1 when pressed or hovered, so the skin's strips carry that extra cell. The current
// frame takes any value (an index at or past the frame count draws the strip shifted that far).
#pragma once

#include <algorithm>

namespace cvtprogram {

class ButtonFrames {
 public:
  int TotalFrames() const { return total_; }
  void SetTotalFrames(int v) { total_ = v; }
  int CurrentFrame() const { return current_; }
  // The current and the drawn frame both take the value.
  void SetCurrentFrame(int v) { current_ = drawn_ = v; }
  int Drawn() const { return drawn_; }
  bool Pressed() const { return pressed_; }
  bool Inside() const { return inside_; }
  // Hover shows frame 1.
  bool MoveChange = false;

  // Left button pressed: frame 1, or the frame count when that is smaller.
  void Press() {
    pressed_ = inside_ = true;
    drawn_ = std::min(1, total_);
  }
  // Pointer at (x, y) of a w x h control while held; answers whether it is inside, borders
  // excluded (a repeat runs only then). Leaving or re-entering shows the current frame or the
  // one after it, capped at the frame count.
  bool Move(int x, int y, int w, int h) {
    const bool inside = 0 < x && x < w && 0 < y && y < h;
    if (pressed_ && inside != inside_) {
      inside_ = inside;
      drawn_ = std::min(current_ + (inside ? 1 : 0), total_);
    }
    return inside;
  }
  // Left button released: answers whether it clicks (released inside), then back to rest.
  bool Release() {
    const bool clicks = pressed_ && inside_;
    pressed_ = inside_ = false;
    drawn_ = current_;
    return clicks;
  }
  // The pointer came over the control: false when nothing happens at all (hover frame change
  // with a frame other than 0 already drawn); otherwise the enter event fires.
  bool Enter() {
    if (!MoveChange) return true;
    if (drawn_ != 0) return false;
    drawn_ = 1;
    return true;
  }
  // The pointer left: with the hover change, back to the current frame.
  void Leave() {
    if (MoveChange) drawn_ = current_;
  }

 private:
  int total_ = 1, current_ = 0, drawn_ = 0;
  bool pressed_ = false, inside_ = false;
};

// The first tick of a held button's repeat comes after this; the later ones every RepeatInterval.
inline constexpr int kFirstRepeatMs = 400;

struct TextPlace {
  int x, y;
};
// The progress bar's percent text: its right edge at the tail picture's width plus
// ProgressRight, its top at ProgressTop / 2 - text height / 2 (each half truncated toward zero).
inline TextPlace PercentTextPlace(int tailWidth, int progressRight, int progressTop, int textWidth, int textHeight) {
  const long long right = static_cast<long long>(tailWidth) + progressRight;
  const long long x = std::clamp<long long>(right - textWidth, -(1LL << 30), 1LL << 30);
  return {static_cast<int>(x), progressTop / 2 - textHeight / 2};
}

}  // namespace cvtprogram
