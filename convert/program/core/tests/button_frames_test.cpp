// The converter buttons' frame rules as event sequences, and the percent text's place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvtprogram/button_frames.h"

using namespace cvtprogram;

namespace {

// One run: a button of `total` frames at rest on `current` (hover change or not) takes the
// events of `script`: p press at (5, 5), o move outside, i move inside, r release, e enter,
// l leave. After each event the drawn frame is noted, and '!' where it clicked or the enter
// event fired.
struct Case {
  const char* what;
  int total, current;
  bool moveChange;
  const char* script;
  const char* drawn;
};

std::string Play(const Case& c) {
  ButtonFrames f;
  f.SetTotalFrames(c.total);
  f.SetCurrentFrame(c.current);
  f.MoveChange = c.moveChange;
  std::string out;
  for (const char* s = c.script; *s; ++s) {
    bool fired = false;
    switch (*s) {
      case 'p': f.Press(); break;
      case 'o': f.Move(0, 5, 20, 10); break;  // column 0 counts as outside
      case 'i': f.Move(5, 5, 20, 10); break;
      case 'r': fired = f.Release(); break;
      case 'e': fired = f.Enter(); break;
      case 'l': f.Leave(); break;
    }
    out += std::to_string(f.Drawn());
    if (fired) out += '!';
    out += ' ';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(ConverterButton, FramesAndClicksThroughPointerEvents) {
  const Case cases[] = {
      {"pressed, out, released outside: no click", 3, 0, false, "por", "1 0 0"},
      {"pressed and released inside clicks", 3, 0, false, "pr", "1 0!"},
      {"out and back in while held", 3, 0, false, "poir", "1 0 1 0!"},
      {"a one-frame strip shows its extra cell", 1, 0, false, "pr", "1 0!"},
      {"no frames: pressed shows frame 0", 0, 0, false, "p", "0"},
      {"converting start button, pressed at frame 2", 4, 2, false, "poi", "1 2 3"},
      {"the cap is the frame count", 3, 2, false, "poi", "1 2 3"},
      {"current past the count, shown shifted", 3, 7, false, "poir", "1 3 3 7!"},
      {"hover change: enter shows 1, leave the current frame", 3, 0, true, "el", "1! 0"},
      {"hover change: enter while a frame is drawn does nothing", 3, 2, true, "el", "2 2"},
      {"no hover change: enter fires, the frame stays", 3, 0, false, "el", "0! 0"},
      {"a move without a press changes nothing", 3, 0, false, "oi", "0 0"},
      {"a release without a press does not click", 3, 0, false, "r", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Play(c), c.drawn) << c.what;
}

TEST(ConverterButton, InsideExcludesTheBordersAndAnswersWhileNotPressed) {
  ButtonFrames f;
  const struct {
    int x, y;
    bool inside;
  } points[] = {{0, 5, false}, {5, 0, false}, {19, 5, true}, {20, 5, false}, {5, 10, false}, {-3, 5, false}, {5, 9, true}};
  for (const auto& p : points) EXPECT_EQ(f.Move(p.x, p.y, 20, 10), p.inside) << p.x << "," << p.y;
}

TEST(ConverterProgress, PercentTextRightEdgeAtTheTailAndTopHalved) {
  const struct {
    int tail, right, top, w, h, x, y;
  } cases[] = {
      {3, 180, 0, 20, 11, 163, -5},   // -11 / 2 truncates toward zero
      {0, 50, 9, 10, 10, 40, -1},     // 9 / 2 = 4, 10 / 2 = 5
      {6, 0, 31, 30, 12, -24, 9},
      {3, 2147483647, 0, 5, 4, 1 << 30, -2},  // a far right edge stays a coordinate
  };
  for (const auto& c : cases) {
    const TextPlace at = PercentTextPlace(c.tail, c.right, c.top, c.w, c.h);
    EXPECT_EQ(at.x, c.x) << c.right;
    EXPECT_EQ(at.y, c.y) << c.top;
  }
}
