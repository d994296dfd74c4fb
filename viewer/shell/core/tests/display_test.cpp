// Display window geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "shell/display.h"
#include "vantra/testing.h"

using namespace vantra::shell;

// Checks the arithmetic behind the display window: frame drags, edge snapping, on-screen text
// sizes, the mirrored text record, a change of screen size and the zoom band. The tests pass fixed
// sizes to the functions of shell/display.h and compare the results with literal numbers, short
// formulas or python3's rounding. The dragged rectangles and the EdgeSnap object carry state from
// one call to the next, so the order of those checks matters.
TEST(Display, FrameDragKeepsAspectAndMinimum) {
  // The frame takes 8 + 8 = 16 off the width and 20 + 12 = 32 off the height; the aspect applies
  // only to the area left inside.
  const FramePieces p{8, 8, 20, 12};
  // Bottom-right drag: the height follows, the width is recomputed from the height (16:9).
  Rect r{100, 100, 100 + 16 + 640, 100 + 32 + 360};
  ResizeStep(r, 8, 100 + 16 + 800, 100 + 32 + 450, ratio16x9Fixed, p);
  EXPECT_EQ(r.Width() - 16, (450 / 9) * 16);
  EXPECT_EQ(r.Height() - 32, 450);
  // A drag far inside keeps 180 x 90.
  ResizeStep(r, 8, 110, 110, ratio16x9Fixed, p);
  EXPECT_EQ(r.Width(), kMinWindowWidth);
  EXPECT_EQ(r.Height(), kMinWindowHeight);
  // Right edge: only while wider than 180; height from the width.
  Rect s{0, 0, 400, 300};
  ResizeStep(s, 2, 100, 0, ratio4x3Fixed, p);
  EXPECT_EQ(s.right, 400);
  ResizeStep(s, 2, 500, 0, ratio4x3Fixed, p);
  EXPECT_EQ(s.right, 500);
  EXPECT_EQ(s.Height() - 32, ((500 - 16) / 4) * 3);
  // Top-left drag on 16:10 moves the left edge from the height.
  Rect t{0, 0, 400, 300};
  // The inside height is 300 - 40 - 32 = 228. Integer division makes that 22 steps of 10, so the
  // inside width is 22 * 16 = 352 and the remainder of 8 is dropped.
  ResizeStep(t, 5, 50, 40, ratio16x10Fixed, p);
  EXPECT_EQ(t.top, 40);
  EXPECT_EQ(t.right - t.left - 16, ((300 - 40 - 32) / 10) * 16);
  // Stretched leaves the rectangle as dragged.
  Rect u{0, 0, 400, 300};
  ResizeStep(u, 8, 333, 222, ratioStretched, p);
  EXPECT_EQ(u, (Rect{0, 0, 333, 222}));
}

// One object runs through the whole sequence. 15 from the edge snaps to it; once snapped, 5 away
// still holds and 6 away lets go, placing the window 20 off the edge. The far edge mirrors this:
// 1914 is 6 short of 1920 and gives 1900.
TEST(Display, EdgesSnapAndRelease) {
  EdgeSnap e;
  EXPECT_EQ(e.Apply(25, 0), 25);
  EXPECT_EQ(e.Apply(15, 0), 0);
  EXPECT_EQ(e.Apply(5, 0), 0);
  EXPECT_EQ(e.Apply(6, 0), 20);
  EXPECT_FALSE(e.snapped);
  EXPECT_EQ(e.Apply(1930, 1920), 1920);
  EXPECT_EQ(e.Apply(1914, 1920), 1900);
}

// The diagonal rounded as Python's round() rounds it (half to even), asked of python3 itself.
int32_t PythonDiagonal(int w, int h) {
  std::string said;
  const std::string line = "python3 -c 'import math; print(round(math.hypot(" + std::to_string(w) + ", " +
                           std::to_string(h) + ")))'";
  // A failed run gives -1, which the caller's check for a positive diagonal turns into a test
  // failure.
  if (vantra::testing::run(line, &said) != 0) return -1;
  return std::stoi(said);
}

TEST(Display, OsdSizesFollowTheDiagonal) {
  if (!vantra::testing::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  for (auto [w, h] : {std::pair{960, 540}, std::pair{640, 480}, std::pair{3, 4}, std::pair{1920, 1080},
                      std::pair{1279, 719}, std::pair{181, 91}}) {
    // For 181 x 91 the diagonal is 202.59, rounded to 203, so channelW is 203 / 7 + 10 = 39;
    // cutting it to 202 would give 38.
    const int32_t d = PythonDiagonal(w, h);
    ASSERT_GT(d, 0);
    const OsdSizes local = ScaleOsd(w, h, true, true, false, false, 0);
    EXPECT_EQ(local.font, d / 50);
    EXPECT_EQ(local.channelW, d / 7 + 10);
    EXPECT_EQ(local.stationW, d / 6);
    EXPECT_EQ(local.signalW, local.font * 10);
    const OsdSizes remote = ScaleOsd(w, h, false, true, false, true, 50);
    EXPECT_EQ(remote.font, d / 25);
    EXPECT_EQ(remote.channelH, 10 + remote.font + 10);
    EXPECT_EQ(remote.stationW, remote.channelW);  // Korean layout
    EXPECT_EQ(remote.signalW, remote.font * 17);
  }
  EXPECT_EQ(ScaleOsd(500, 0, true, true, true, false, 0).font, 13);  // T-DMB: 10 becomes 13
}

TEST(Display, MirrorRecordLayout) {
  const VideoBlock41E r = OsdMirrorRecord(0, false, std::string(70, 'x'), Rect{1, 2, 3, 4}, 9, 65280);
  // Builds the word byte by byte, lowest first, so the check doesn't depend on the host's byte
  // order. The cast on the top byte keeps its shift out of the sign bit.
  auto word = [&](size_t off) { return uint32_t(r.bytes[off]) | r.bytes[off + 1] << 8 | r.bytes[off + 2] << 16 | uint32_t(r.bytes[off + 3]) << 24; };
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(word(4), 0u);
  EXPECT_EQ(r.bytes[8 + 62], 'x');
  EXPECT_EQ(r.bytes[8 + 63], 0);
  EXPECT_EQ(word(72), 63u);
  EXPECT_EQ(word(76), 1u);
  EXPECT_EQ(word(88), 4u);
  EXPECT_EQ(word(92), 9u);
  EXPECT_EQ(word(96), 65280u);
  // With the flag set only the first two words are filled: text, rectangle and the last two values
  // stay zero although they are passed in.
  const VideoBlock41E c = OsdMirrorRecord(2, true, "abc", Rect{1, 2, 3, 4}, 9, 1);
  EXPECT_EQ(c.bytes[0], 2);
  EXPECT_EQ(c.bytes[4], 1);
  for (size_t i = 8; i < 100; ++i) EXPECT_EQ(c.bytes[i], 0) << i;
}

TEST(Display, DisplayChangeShrinksTheVideoInItsShape) {
  EXPECT_FALSE(PlanDisplayChange(1920, 1080, 1920, 1080, 480, 270, 1280, 0, 400, 80).changed);
  const DisplayChangePlan same = PlanDisplayChange(1920, 1080, 1600, 1200, 480, 270, 960, 0, 400, 80);
  EXPECT_TRUE(same.changed);
  EXPECT_FALSE(same.resize);  // the video still fits
  // The controller is centred under the video: (1024 - 400) / 2 = 312 across, and 100 + 576 = 676
  // down.
  const DisplayChangePlan p = PlanDisplayChange(1920, 1080, 1024, 768, 480, 270, 1280, 100, 400, 80);
  ASSERT_TRUE(p.resize);
  EXPECT_EQ(p.videoW, 1024);
  EXPECT_EQ(p.videoH, 576);  // 16:9 step
  EXPECT_EQ(p.controllerLeft, 312);
  EXPECT_EQ(p.controllerTop, 676);
  // Below the video would be 100 + 600 = 700, so the top is held at 480 - 80 = 400.
  const DisplayChangePlan low = PlanDisplayChange(1920, 1080, 800, 480, 320, 240, 1024, 100, 400, 80);
  EXPECT_EQ(low.videoH, 600);  // 4:3 step 12
  EXPECT_EQ(low.controllerTop, 400);  // kept on the screen
}

TEST(DisplayZoom, BandKeepsTheDestinationShapeAndMapsIntoTheSource) {
  const Rect dest{0, 0, 960, 540};
  struct Case {
    int32_t sx, sy, cx, cy;
    std::optional<Rect> band;
  };
  const Case cases[] = {
      {100, 100, 420, 300, Rect{100, 100, 420, 280}},  // 320 wide: 180 high, downwards
      {420, 300, 100, 50, Rect{100, 120, 420, 300}},   // leftwards and upwards
      {800, 500, 900, 520, std::nullopt},              // would reach below the destination
  };
  for (const auto& c : cases) EXPECT_EQ(ZoomBand(dest, c.sx, c.sy, c.cx, c.cy), c.band) << c.sx << "," << c.sy;
  // The source is 1920 x 1080: the band's edges scale by two.
  EXPECT_EQ(ZoomSource(Rect{100, 100, 420, 280}, dest, Rect{0, 0, 1920, 1080}), (Rect{200, 200, 840, 560}));
  // Source and destination are both 960 x 540 here, so only the source's offset of 10, 20 is
  // added.
  EXPECT_EQ(ZoomSource(Rect{0, 0, 480, 270}, dest, Rect{10, 20, 970, 560}), (Rect{10, 20, 490, 290}));
}
