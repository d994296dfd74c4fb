// The controls' arithmetic without windows: frame choice of the strip button, slider, fill and
// cut marks of the time-shift bar, the cutter's segment block, the scroll bar's layout, thumb,
// hit test and coordinate snapping (worked by hand), the progress width, the time display's
// digits and clock, the label's fit and the on-screen box's rectangle; and bad values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "controls/models.h"

namespace controls {
namespace {

// ---- Strip button ----

struct ButtonSteps {
  BmButtonFrames f;
  int Enter() { f.MouseEnter(); return f.Display(); }
  int Leave() { f.MouseLeave(); return f.Display(); }
  int Down() { f.MouseDown(); return f.Display(); }
  int Up() { f.FinishMouseUp(); return f.Display(); }
};

TEST(BmButtonFrames, RolesByFrameCount) {
  struct Case {
    int total, columns, column;
    int normal, hover, pressed, released, disabled, activated;
  };
  // Activated is shown latched (pointer outside); "released" is after a press and release.
  const Case cases[] = {
      {3, 1, 0, 0, 1, 1, 1, 2, 0},  // n = 3: no pressed frame, no release frame, no activated frame
      {4, 1, 0, 0, 1, 2, 1, 3, 2},  // a = 4 + 0 - 2
      {5, 1, 0, 0, 1, 2, 1, 4, 3},
      {2, 1, 0, 0, 1, 1, 1, 0, 0},  // fewer than 3: disabled look is the normal frame
      {1, 1, 0, 0, 0, 0, 0, 0, 0},  // one frame: hover clamps to it
      {6, 3, 2, 4, 5, 5, 5, 4, 4},  // two frames a set; release shows 5 since TotalFrames > 3
      {10, 2, 1, 5, 6, 7, 6, 9, 8}, // second set of five: a = 5 + 5 - 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " frames, " << c.columns << " columns, set " << c.column);
    ButtonSteps b;
    b.f.SetTotalFrames(c.total);  // a form applies Columns after TotalFrames
    b.f.SetColumns(c.columns);
    b.f.SetColumnIndex(c.column);
    EXPECT_EQ(b.f.Display(), c.normal);
    EXPECT_EQ(b.Enter(), c.hover);
    EXPECT_EQ(b.Down(), c.pressed);
    EXPECT_EQ(b.Up(), c.released);
    EXPECT_EQ(b.Leave(), c.normal);
    b.f.SetShowEnabled(false);
    EXPECT_EQ(b.f.Display(), c.disabled);
    b.f.SetShowEnabled(true);
    b.f.SetActivated(true);
    EXPECT_EQ(b.f.Display(), c.activated);
  }
}

TEST(BmButtonFrames, PressMovesOutAndBack) {
  ButtonSteps b;
  b.f.SetTotalFrames(5);
  b.Enter();
  EXPECT_EQ(b.Down(), 2);
  EXPECT_FALSE(b.f.MouseMove(40, 5, 32, 20));
  EXPECT_EQ(b.f.Display(), 0);  // outside while held: normal frame
  EXPECT_FALSE(b.f.MouseUpClicks());
  EXPECT_TRUE(b.f.MouseMove(10, 5, 32, 20));
  EXPECT_EQ(b.f.Display(), 1);  // back inside: hover frame
  EXPECT_TRUE(b.f.MouseUpClicks());
  EXPECT_FALSE(b.f.MouseMove(0, 5, 32, 20));  // the edges count as outside
}

TEST(BmButtonFrames, ShowOnlyKeepsItsFrame) {
  ButtonSteps b;
  b.f.SetShowOnly(true);
  b.f.SetTotalFrames(14);
  b.f.SetCurrentFrame(13);
  EXPECT_EQ(b.Enter(), 13);
  EXPECT_EQ(b.Down(), 13);
  EXPECT_EQ(b.Up(), 13);
  b.f.SetShowEnabled(false);
  EXPECT_EQ(b.f.Display(), 13);
}

TEST(BmButtonFrames, BadCountsNeverLeaveTheStrip) {
  for (int total : {0, -3, 1, 7}) {
    for (int columns : {0, -1, 1, 3, 100}) {
      for (int frame : {-5, 0, 6, 1000}) {
        ButtonSteps b;
        b.f.SetTotalFrames(total);
        b.f.SetColumns(columns);
        b.f.SetColumnIndex(1);
        b.f.SetCurrentFrame(frame);
        for (int d : {b.f.Display(), b.Enter(), b.Down(), b.Up(), b.Leave()}) {
          EXPECT_GE(d, 0);
          EXPECT_LE(d, std::max(total - 1, 0) + std::max(total, 0));
        }
      }
    }
  }
  BmButtonFrames f;
  int w = 0, h = 0;
  f.SetTotalFrames(3);
  EXPECT_TRUE(f.FitSize(TDirection::_Vertical, 60, 60, &w, &h));
  EXPECT_EQ(w, 60);
  EXPECT_EQ(h, 20);
  EXPECT_TRUE(f.FitSize(TDirection::_Horizontal, 61, 20, &w, &h));
  EXPECT_EQ(w, 20);
  EXPECT_FALSE(f.FitSize(TDirection::_Vertical, 60, 2, &w, &h));  // a frame of height 0
  f.SetTotalFrames(0);
  EXPECT_FALSE(f.FitSize(TDirection::_Vertical, 60, 60, &w, &h));
}

// ---- Time-shift bar ----

TimeShiftModel Bar() {
  TimeShiftModel m;
  m.TrackLeft = 7;
  m.TrackRight = 377;
  m.SetInnerWidth(5);
  m.SetPauseSeconds(1200);
  m.InnerHeight = 30;
  m.SetVisibility();
  return m;
}

TEST(TimeShiftModel, SliderAndFill) {
  struct Case {
    int pause, position, length;
    bool file;
    int slider_left, fill_right;
  };
  const Case cases[] = {
      {1200, 600, 600, false, 185, 190},    // centre at 500 * 370 div 1000 + 5 = 190
      {1200, 0, 1200, false, 0, 377},       // q = 1000 fills to TrackRight
      {1200, 2400, 5000, false, 372, 377},  // past the end: slider at TrackRight - h
      {1200, -600, 10, false, -185, 7},     // negative position: left of the origin
      {1200, 100, 10, true, 30, 377},       // file play fills the whole track
      {0, 600, 600, false, 0, 0},           // PauseSeconds 0: nothing recomputed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pause << " " << c.position << " " << c.length);
    TimeShiftModel m = Bar();
    m.IsFilePlayMode = c.file;
    m.SetPauseSeconds(c.pause);
    m.SetStreamPosition(c.position);
    m.SetStreamLength(c.length);
    EXPECT_EQ(m.Slider().left, c.slider_left);
    EXPECT_EQ(m.Slider().width(), 10);
    EXPECT_EQ(m.Fill().right, c.fill_right);
    EXPECT_EQ(m.Slider().top, 25);
    EXPECT_EQ(m.Fill().top, 30);
    EXPECT_EQ(m.Fill().bottom, 31);
  }
  TimeShiftModel m = Bar();
  m.SetPauseMinutes(7);
  EXPECT_EQ(m.PauseSeconds(), 420);
  m.RefreshAll();
  EXPECT_EQ(m.PauseSeconds(), 300);
  EXPECT_EQ(m.StreamPosTime(), 0);
}

TEST(TimeShiftModel, DragStaysInTheFill) {
  TimeShiftModel m = Bar();
  m.SetStreamLength(600);  // fill 5 .. 190
  m.SetStreamPosition(300);
  const IRect s = m.Slider();
  EXPECT_FALSE(m.Press(s.right + 1, 30));
  EXPECT_FALSE(m.Release());  // a click without a drag
  ASSERT_TRUE(m.Press(s.right, s.top));  // edges included
  EXPECT_TRUE(m.Move(1000, 30));
  EXPECT_EQ(m.Slider().left, 185);  // fill right - h
  EXPECT_EQ(m.StreamPosition(), 600);
  EXPECT_TRUE(m.Move(-50, 30));
  EXPECT_EQ(m.Slider().left, 0);
  EXPECT_EQ(m.StreamPosition(), 0);
  EXPECT_TRUE(m.Move(97, 30));  // centre 97: (92 * 1000 div 185) * 600 div 1000
  EXPECT_EQ(m.StreamPosition(), 497 * 600 / 1000);
  EXPECT_TRUE(m.Release());
  EXPECT_FALSE(m.Move(120, 30));
}

TEST(TimeShiftModel, RepaintOnlyForMovesOverTwoPixels) {
  TimeShiftModel m = Bar();
  m.SetStreamLength(600);
  m.SetStreamPosition(300);
  m.Painted();
  m.SetStreamPosition(306);  // 2 px: 306 * 1000 div 1200 = 255 * 370 div 1000 = 94 vs 92
  EXPECT_FALSE(m.NeedsRedraw(true, true));
  m.SetStreamLength(609);  // fill right moves 2 px
  EXPECT_FALSE(m.NeedsRedraw(true, true));
  m.SetStreamPosition(310);  // 3 px
  EXPECT_TRUE(m.NeedsRedraw(true, true));
  EXPECT_FALSE(m.NeedsRedraw(false, false));
  m.Painted();
  m.SetStreamLength(640);  // fill right 7 px: only with a slider picture
  EXPECT_TRUE(m.NeedsRedraw(true, true));
  EXPECT_FALSE(m.NeedsRedraw(true, false));
}

TEST(TimeShiftModel, MarksThroughTheirStates) {
  TimeShiftModel m = Bar();
  EXPECT_TRUE(m.SetMarkIn(10, 1000));
  EXPECT_EQ(m.GetMarkState(0), 1);
  EXPECT_EQ(m.GetMarkName(0), "Cut_00");
  EXPECT_TRUE(m.SetMarkIn(12, 1200));  // a second start replaces the first
  int64_t in = 0, out = 0;
  m.GetMarkPositions(0, &in, &out);
  EXPECT_EQ(in, 1200);
  EXPECT_FALSE(m.SetMarkOut(11, 1100));  // an end before the start is ignored
  EXPECT_EQ(m.GetMarkState(0), 1);
  EXPECT_TRUE(m.SetMarkOut(20, 2000));
  EXPECT_EQ(m.GetMarkState(0), 3);
  EXPECT_EQ(m.CurrentMark(), 1);
  int32_t xi = 0, xo = 0;
  m.GetMarkPixels(0, &xi, &xo);
  EXPECT_EQ(xi, m.PositionToX(12));
  EXPECT_EQ(xo, 12 * 1000 / 1200 * 370 / 1000 + 5 + (20 * 1000 / 1200 * 370 / 1000 - 12 * 1000 / 1200 * 370 / 1000));
  // A position inside a complete mark moves its start.
  EXPECT_TRUE(m.SetMarkIn(15, 1500));
  m.GetMarkPositions(0, &in, &out);
  EXPECT_EQ(in, 1500);
  EXPECT_EQ(m.GetMarkCount(), 1);
  // Missing indexes read as zeros and take no writes.
  EXPECT_EQ(m.GetMarkState(5), 0);
  EXPECT_EQ(m.GetMarkName(-1), "");
  m.SetMarkName(7, "x");
  m.GetMarkPositions(3, &in, &out);
  EXPECT_EQ(in, 0);
  EXPECT_FALSE(m.DeleteMark(9));
}

TEST(TimeShiftModel, CompletingAWideMarkPrunesAndRenames) {
  TimeShiftModel m = Bar();
  for (int k = 0; k < 3; ++k) {
    m.SetMarkIn(100 * k + 10, 10000 * (k + 1));
    m.SetMarkOut(100 * k + 20, 10000 * (k + 1) + 500);
  }
  ASSERT_EQ(m.GetMarkCount(), 3);
  m.SetMarkName(2, "Keep");
  // A new mark from before the second to after the third covers both.
  m.SetMarkIn(5, 15000);
  EXPECT_EQ(m.GetMarkState(3), 1);
  EXPECT_TRUE(m.SetMarkOut(400, 40000));
  ASSERT_EQ(m.GetMarkCount(), 2);
  EXPECT_EQ(m.GetMarkName(0), "Cut_00");
  EXPECT_EQ(m.GetMarkName(1), "Cut_01");
  int64_t in = 0, out = 0;
  m.GetMarkPositions(1, &in, &out);
  EXPECT_EQ(in, 15000);
  EXPECT_EQ(out, 40000);
  EXPECT_EQ(m.CurrentMark(), 2);
}

TEST(TimeShiftModel, TimeOriginDeletesEarlierMarks) {
  TimeShiftModel m = Bar();
  const int32_t starts[] = {50, 150, 90, 300};
  for (int k = 0; k < 4; ++k) {
    m.SetMarkIn(starts[k], 1000 * (k + 1));
    m.SetMarkOut(starts[k] + 5, 1000 * (k + 1) + 100);
  }
  ASSERT_EQ(m.GetMarkCount(), 4);
  EXPECT_EQ(m.SetTimeOrigin(100), 3);  // two deletions, then one more update
  ASSERT_EQ(m.GetMarkCount(), 2);
  int32_t in = 0, out = 0;
  m.GetMarkSeconds(0, &in, &out);
  EXPECT_EQ(in, 150);
  EXPECT_EQ(m.TimeOriginX(), m.PositionToX(100));
  // From an origin of 3 seconds on, x counts InnerWidth once more.
  EXPECT_EQ(m.PositionToX(0), 10);
  m.ResetMarks();
  EXPECT_EQ(m.GetMarkCount(), 0);
  EXPECT_EQ(m.PositionToX(0), 5);
}

TEST(TimeShiftModel, SegmentBlockForTheCutter) {
  std::vector<uint8_t> block(kSegmentBlockSize, 0xEE);
  TimeShiftModel m = Bar();
  m.GetCompleteMarks(block);
  EXPECT_EQ(block[0], 0xEE);  // no marks: the block stays as the caller gave it
  m.SetMarkIn(1, 100);
  m.GetCompleteMarks(block);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 0}));

  const int64_t big = int64_t{5} << 32;  // past 4 GiB
  m.SetMarkOut(2, big);
  std::string long_name(236, 'a');
  long_name += "\xC3\xA9\xC3\xA9";  // two two-byte characters: 240 bytes
  m.SetMarkName(0, long_name);
  m.GetCompleteMarks(block);
  uint32_t count = 0;
  std::memcpy(&count, block.data(), 4);
  EXPECT_EQ(count, 1u);
  int64_t in = 0, out = 0;
  std::memcpy(&in, block.data() + 8, 8);
  std::memcpy(&out, block.data() + 16, 8);
  EXPECT_EQ(in, 100);
  EXPECT_EQ(out, big);
  EXPECT_EQ(block[8 + 16], 0xEE);  // byte 16 left to the caller
  const char* name = reinterpret_cast<const char*>(block.data() + 8 + 17);
  EXPECT_EQ(std::string(name), long_name.substr(0, 238));  // cut before the second é
  EXPECT_EQ(std::strlen(name), 238u);

  // More than 256 complete marks: 256 entries.
  TimeShiftModel many = Bar();
  for (int k = 0; k < 300; ++k) {
    many.SetMarkIn(k, int64_t{k} * 1000);
    many.SetMarkOut(k, int64_t{k} * 1000 + 10);
  }
  ASSERT_EQ(many.GetMarkCount(), 300);
  many.GetCompleteMarks(block);
  std::memcpy(&count, block.data(), 4);
  EXPECT_EQ(count, 256u);
  // A short block takes only the entries that fit.
  std::vector<uint8_t> small(8 + 256 * 2 + 100, 0);
  many.GetCompleteMarks(small);
  std::memcpy(&count, small.data(), 4);
  EXPECT_EQ(count, 2u);
}

TEST(TimeShiftModel, ExtremeTimesAndNoSpan) {
  TimeShiftModel m = Bar();
  for (int64_t t : {INT64_MIN, int64_t{-1} << 40, int64_t{-2000}, int64_t{1} << 40, INT64_MAX}) {
    const int x = m.PositionToX(t);
    EXPECT_EQ(x >= 5, t >= 0) << t;
  }
  m.SetPauseSeconds(0);
  EXPECT_EQ(m.PositionToX(1234), 5);
  EXPECT_TRUE(m.SetMarkIn(10, 10));  // no division by zero on the way
  m.SetStreamPosition(INT_MAX);
  m.SetStreamLength(INT_MIN);
  m.SetPauseSeconds(1);
  m.SetStreamPosition(INT_MAX);
  m.SetStreamLength(INT_MAX);
  EXPECT_EQ(m.Fill().right, 377);
  EXPECT_EQ(CutUtf8("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(CutUtf8("abc", 3), "abc");
}

// ---- Scroll bar ----

struct ScrollCase {
  int length, min, max, page, thumb;
  std::vector<std::pair<int, int>> starts;    // position -> thumb top
  std::vector<std::pair<int, int>> snapping;  // coordinate -> position
};

TEST(ScrollBarModel, HandWorkedThumbAndSnapping) {
  // Vertical bars 20 wide; the last is the default horizontal 150 x 20. Halves go to the even
  // neighbour: 102 / 4 = 25.5 gives a thumb of 26 and a top of 16 + 26 = 42 for position 1,
  // 306 / 4 = 76.5 a top of 92 for position 3.
  const ScrollCase cases[] = {
      {132, 0, 9, 0, 16, {{0, 16}, {4, 56}, {5, 66}, {9, 100}}, {{16, 0}, {41, 2}, {61, 4}, {66, 5}, {100, 9}, {116, 9}}},
      {134, 0, 3, 1, 26, {{0, 16}, {1, 42}, {2, 67}, {3, 92}},
       {{16, 0}, {28, 0}, {29, 0}, {41, 1}, {54, 1}, {67, 2}, {80, 3}, {92, 3}, {118, 3}}},
      {150, 5, 20, 4, 30, {{5, 16}, {6, 23}, {12, 68}, {13, 75}, {20, 104}},
       {{16, 5}, {20, 6}, {24, 6}, {60, 11}, {61, 11}, {99, 16}, {117, 18}, {134, 20}}},
      {150, 0, 100, 0, 16, {{0, 16}, {1, 17}, {50, 74}, {99, 118}, {100, 118}},
       {{0, 0}, {16, 0}, {17, 1}, {75, 50}, {76, 51}, {117, 86}, {118, 87}, {150, 100}}},
  };
  for (const ScrollCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " " << c.min << ".." << c.max << " page " << c.page);
    ScrollBarModel m;
    const bool horizontal = &c == &cases[3];
    if (!horizontal) m.SetKind(TDrawScrollBarKind::askVertical);
    m.SetMax(c.max);
    m.SetMin(c.min);
    m.SetPageSize(c.page);
    horizontal ? m.Layout(c.length, 20) : m.Layout(20, c.length);
    EXPECT_EQ(m.ThumbLength(), c.thumb);
    for (auto [p, top] : c.starts) EXPECT_EQ(m.ThumbStart(p), top) << "position " << p;
    for (auto [coord, p] : c.snapping) EXPECT_EQ(m.CoordToPosition(coord), p) << "coordinate " << coord;
  }
}

TEST(ScrollBarModel, HitTestAndParts) {
  ScrollBarModel m;
  m.SetKind(TDrawScrollBarKind::askVertical);
  m.SetMax(9);
  m.Layout(20, 132);
  m.SetPosition(4);  // thumb 56 .. 72
  const std::pair<std::pair<int, int>, int> cases[] = {
      {{5, 0}, mpFirstButton}, {{5, 16}, mpFirstButton}, {{5, 17}, mpTrackBefore}, {{5, 56}, mpTrackBefore},
      {{5, 57}, mpThumb},      {{5, 72}, mpThumb},       {{5, 73}, mpTrackAfter},  {{5, 115}, mpTrackAfter},
      {{5, 116}, mpLastButton}, {{20, 131}, mpLastButton}, {{21, 60}, mpNone},   {{5, -1}, mpNone}};
  for (auto [pt, part] : cases) EXPECT_EQ(m.HitTest(pt.first, pt.second), part) << pt.first << "," << pt.second;
  // A drag moves the thumb by the pointer's travel and snaps.
  m.StartDrag(60);
  EXPECT_EQ(m.DragTo(70), 5);  // top 66
  EXPECT_EQ(m.Thumb().top, 66);
  EXPECT_EQ(m.DragTo(0), 0);   // never above the first button
  EXPECT_EQ(m.Thumb().top, 16);
  m.SetPageSize(3);
  EXPECT_EQ(m.DragTo(500), 7);  // Max - PageSize + 1
}

TEST(ScrollBarModel, PropertyWrites) {
  ScrollBarModel m;
  int calls = 0;
  auto changed = [&](int& p) { ++calls; p = p + 1000; };  // an OnScroll that overshoots
  EXPECT_TRUE(m.SetPosition(50, changed));
  EXPECT_EQ(m.Position(), 100);  // clamped once more
  EXPECT_FALSE(m.SetPosition(500, changed));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(m.SetMax(40));
  EXPECT_EQ(m.Position(), 40);  // lowered without events
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(m.SetPageSize(1000));
  EXPECT_EQ(m.PageSize(), 41);
  EXPECT_FALSE(m.Visible());  // the page covers the range
  m.SetPageSize(10);
  EXPECT_TRUE(m.Visible());
  EXPECT_TRUE(m.SetMin(35));
  EXPECT_EQ(m.Min(), 30);  // Max - PageSize
  EXPECT_FALSE(m.SetMax(-5) && m.Max() < 0);
  EXPECT_EQ(m.Max(), 0);
}

TEST(ScrollBarModel, DegenerateRangesAndSizes) {
  ScrollBarModel m;
  m.SetMax(0);
  m.Layout(150, 20);
  EXPECT_EQ(m.ThumbLength(), 0);  // Max = Min
  EXPECT_EQ(m.CoordToPosition(80), 0);
  EXPECT_EQ(m.HitTest(80, 10), mpNone);
  for (auto [w, h] : {std::pair{0, 0}, {10, 5}, {32, 20}, {33, 1}, {-4, -4}}) {
    ScrollBarModel s;
    s.SetPageSize(5);
    s.Layout(w, h);
    for (int c : {-100, 0, 16, 40, 1000}) {
      const int p = s.CoordToPosition(c);
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 100);
    }
    EXPECT_GE(s.ThumbLength(), 8);
  }
  ScrollBarModel wide;
  wide.SetMax(INT_MAX);
  wide.SetPageSize(INT_MAX);
  wide.Layout(INT_MAX / 2, 20);
  EXPECT_GE(wide.CoordToPosition(INT_MAX / 4), 0);
}

// ---- Progress, time, label, box ----

TEST(ProgressWidth, FromPercentAndRange) {
  EXPECT_EQ(ProgressWidth(50, 0, 100, 20, 207), 94);  // 500 * 188 div 1000
  EXPECT_EQ(ProgressWidth(100, 0, 100, 20, 207), 188);
  EXPECT_EQ(ProgressWidth(0, 0, 100, 20, 207), 0);
  EXPECT_EQ(ProgressWidth(50, 7, 7, 20, 207), 0);  // Max = Min
  EXPECT_EQ(ProgressWidth(INT_MAX, 0, 1, 0, INT_MAX), INT_MAX);
}

TEST(ProgressTimeModel, DigitsAndClock) {
  ProgressTimeModel m;
  m.IsStop = false;
  ASSERT_TRUE(m.SetStreamPosition(3 * 3600 + 25 * 60 + 7, 0));
  EXPECT_EQ(m.Hours(), 3);
  EXPECT_EQ(m.Minutes(), 25);
  EXPECT_EQ(m.Seconds(), 7);
  EXPECT_FALSE(m.SetStreamPosition(3 * 3600 + 25 * 60 + 7, 0));  // same position
  m.SetStreamPosition(500 * 3600, 0);
  EXPECT_EQ(m.Hours(), 99);  // capped
  m.IsShowMinus = true;
  EXPECT_TRUE(m.SetStreamPosition(-75, 0));  // again, and a negative offset shows its size
  EXPECT_EQ(m.Minutes(), 1);
  EXPECT_EQ(m.Seconds(), 15);

  ProgressTimeModel clock;
  clock.IsStop = false;
  clock.IsShowAsHMS = false;
  clock.StreamLength = 100;
  struct Case { int now, position, h, m; bool morning; };
  const Case cases[] = {
      {13 * 3600 + 5 * 60 + 9, 100, 1, 5, false},  // no delay
      {30 * 60, 101, 0, 30, true},                 // hour 0 shows 00
      {12 * 3600, 102, 12, 0, false},
      {60, -20, 11, 59, false},                    // a 120 s delay back over midnight
      {100, INT_MIN, 8, 45, false},                // a delay of days still names a time of day
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(clock.SetStreamPosition(c.position, c.now));
    EXPECT_EQ(clock.Hours(), c.h) << c.now;
    EXPECT_EQ(clock.Minutes(), c.m) << c.now;
    EXPECT_EQ(clock.Morning(), c.morning) << c.now;
  }
  ProgressTimeModel stopped;
  stopped.SetStreamPosition(4000, 0);
  EXPECT_EQ(stopped.Hours() + stopped.Minutes() + stopped.Seconds(), 0);
}

TEST(ScrollLabelFit, CharactersTimesPoints) {
  EXPECT_TRUE(ScrollLabelFits(10, 9, 99));
  EXPECT_FALSE(ScrollLabelFits(11, 9, 99));
  EXPECT_TRUE(ScrollLabelFits(0, 9, 1));
}

TEST(OsdRect, NegativeEdgesBoundByTheOwner) {
  struct Case { int x, y, w, h, owner_left, owner_top; IRect r; };
  const Case cases[] = {
      {10, 20, 300, 40, 100, 100, {10, 20, 310, 60}},
      {-50, 20, 300, 40, 100, 100, {110, 20, 250, 60}},
      {-50, 20, 300, 40, -200, 100, {-50, 20, 250, 60}},
      {-400, -100, 100, 50, -1000, -1000, {-400, -100, -310, -60}},
      {-400, -100, 100, 50, -300, -60, {-290, -50, -300, -50}},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}},
  };
  for (const Case& c : cases) EXPECT_EQ(GetOsdRect(c.x, c.y, c.w, c.h, c.owner_left, c.owner_top), c.r) << c.x;
}

TEST(RoundHalfEven, Halves) {
  EXPECT_EQ(RoundHalfEven(5, 2), 2);
  EXPECT_EQ(RoundHalfEven(7, 2), 4);
  EXPECT_EQ(RoundHalfEven(-5, 2), -2);
  EXPECT_EQ(RoundHalfEven(-7, 2), -4);
  EXPECT_EQ(RoundHalfEven(10, 4), 2);
  EXPECT_EQ(RoundHalfEven(11, 4), 3);
  EXPECT_EQ(RoundHalfEven(1, 0), 1);
}

}  // namespace
}  // namespace controls
