// The overlay strip's layout by picture width, button states, station label and the
// show/hide automation on the overlay timer.
#include <gtest/gtest.h>

#include "shell/overlay.h"

using namespace vantra::shell;

// Checks the overlay strip's geometry, button states, label and timing without drawing anything.
// The first three are functions of their arguments; the automation keeps state between cursor
// moves and timer ticks, so the order of calls in its test matters.
TEST(Overlay, LayoutByPictureWidth) {
  EXPECT_EQ(ArrangeOverlay(3, 319, 400).width, 0);
  // 522 and 523 are the two sides of the switch to the wide layout. In both, the bar is 52
  // narrower than the strip: 314 - 52 = 262 and 429 - 52 = 377.
  const OverlayLayout narrow = ArrangeOverlay(3, 522, 400);
  EXPECT_FALSE(narrow.wide);
  EXPECT_EQ(narrow.width, 314);
  EXPECT_EQ(narrow.barWidth, 262);
  EXPECT_EQ(narrow.ledX, 70);
  EXPECT_EQ(narrow.channelX, 199);
  EXPECT_EQ(narrow.exitX, 265);
  EXPECT_EQ(narrow.top, 365);
  const OverlayLayout wide = ArrangeOverlay(3, 523, 400);
  EXPECT_TRUE(wide.wide);
  EXPECT_EQ(wide.width, 429);
  EXPECT_EQ(wide.barWidth, 377);
  EXPECT_EQ(wide.recordX, 130);
  EXPECT_EQ(wide.muteX, 360);
  EXPECT_EQ(wide.left, 3);
}

TEST(Overlay, PlayFrameAndButtonStates) {
  OverlayInputs live;
  live.liveOnlyPreview = true;
  const struct {
    bool live, playing, paused, recording;
    int frame;
  } cases[] = {{true, true, false, false, 3},  {true, false, true, false, 4}, {true, false, false, false, 0},
               {false, true, false, false, 1}, {false, false, true, false, 2}, {true, true, false, true, 0}};
  for (const auto& c : cases) {
    OverlayInputs in;
    in.liveOnlyPreview = c.live;
    in.playing = c.playing;
    in.paused = c.paused;
    in.recording = c.recording;
    const OverlayStates s = OverlayButtonStates(in);
    // Live preview shifts the frames by two: playing is 3 instead of 1, paused 4 instead of 2.
    // Recording forces frame 0.
    EXPECT_EQ(s.playFrame, c.frame) << c.live << c.playing << c.paused << c.recording;
    EXPECT_EQ(s.timeShiftActivated, c.live && !c.recording);
    EXPECT_EQ(s.channelEnabled, !c.recording);
  }
  live.playing = true;
  // Still live and playing, which would give frame 3, but with both controls disabled the frame
  // falls back to 0.
  live.mainEnabled = live.mainPauseEnabled = false;
  EXPECT_EQ(OverlayButtonStates(live).playFrame, 0);
  live.filePlaying = true;
  EXPECT_FALSE(OverlayButtonStates(live).recordEnabled);
}

TEST(Overlay, StationLabel) {
  EXPECT_EQ(OverlayStationLabel(true, "news.ts", true, "ABC", 0, ""), "news.ts");
  EXPECT_EQ(OverlayStationLabel(false, "", true, "  ABC TV ", 0, ""), "ABC TV");
  EXPECT_EQ(OverlayStationLabel(false, "", false, "", 0, ""), "S-VIDEO");
  EXPECT_EQ(OverlayStationLabel(false, "", false, "", 5, ""), ">>>DVHS");
  // Source 2 has no label of its own here, so the text passed last is returned.
  EXPECT_EQ(OverlayStationLabel(false, "", false, "", 2, "kept"), "kept");
}

TEST(Overlay, ShowOnTheSecondTickHideOnTheSixth) {
  EXPECT_TRUE(InOverlayBand(10, 380, 640, 400));
  // Inside the 640-wide picture, yet too far right: the band does not span the full width.
  EXPECT_FALSE(InOverlayBand(470, 380, 640, 400));
  EXPECT_FALSE(InOverlayBand(250, 380, 400, 400));
  EXPECT_FALSE(InOverlayBand(10, 354, 640, 400));
  using A = TOverlayAutomation::Action;
  TOverlayAutomation a;
  a.CursorMoved(true, true, false, true);  // a zoom selection: nothing
  EXPECT_FALSE(a.ShowArmed());
  a.CursorMoved(true, false, false, true);
  EXPECT_EQ(a.Tick(true), A::None);
  EXPECT_EQ(a.Tick(true), A::Show);
  // Leaving the band with the strip shown starts the hide count: five ticks do nothing, the sixth
  // hides.
  a.CursorMoved(false, false, true, true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Tick(false), A::None) << i;
  EXPECT_EQ(a.Tick(false), A::Hide);
  a.CursorMoved(true, false, false, true);
  EXPECT_EQ(a.Tick(true), A::None);
  EXPECT_EQ(a.Tick(false), A::None);  // the cursor left before the show
  EXPECT_FALSE(a.ShowArmed());
}
