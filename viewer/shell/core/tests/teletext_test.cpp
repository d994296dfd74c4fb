// Teletext page entry, click values, the proportional resize and the layout.
#include <gtest/gtest.h>

#include "shell/teletext.h"

using namespace vantra::shell;

TEST(Teletext, PageEntryChoosesOnTheThirdDigitAndClearsAfterFourTicks) {
  TTeletextPageEntry e;
  EXPECT_FALSE(e.Key('1'));
  EXPECT_FALSE(e.Key('0'));
  EXPECT_EQ(e.Label(), "TELETEXT PAGE : 10");
  EXPECT_EQ(e.Key('0'), 100);
  EXPECT_EQ(e.Label(), "TELETEXT PAGE : 100");
  EXPECT_TRUE(e.Tick());  // cleared on the next tick
  EXPECT_EQ(e.Label(), "");

  // 1, 0 and four seconds: cleared, no page.
  e.Key('1');
  e.Key('0');
  EXPECT_FALSE(e.Tick());
  EXPECT_FALSE(e.Tick());
  EXPECT_FALSE(e.Tick());
  EXPECT_TRUE(e.Tick());
  EXPECT_FALSE(e.TimerRunning());
  EXPECT_FALSE(e.Key('5'));  // a fresh number
  EXPECT_EQ(e.Label(), "TELETEXT PAGE : 5");

  // A leading zero is absorbed; other keys change nothing.
  TTeletextPageEntry z;
  EXPECT_FALSE(z.Key('0'));
  EXPECT_FALSE(z.Key('1'));
  EXPECT_FALSE(z.Key('x'));
  EXPECT_FALSE(z.Key('2'));
  EXPECT_EQ(z.Key('3'), 123);
}

TEST(Teletext, ClickValueResizeAndLayout) {
  EXPECT_EQ(TeletextClickValue(120, 45), 120 * 65536 + 45);
  const Rect r{100, 50, 551, 529};  // 451 x 479
  struct Case {
    int mode, cx, cy, yInWindow;
    Rect want;
  } cases[] = {
      {2, 0, 50 + 483, 483, {100, 50, 541, 533}},  // 441 x 483
      {2, 0, 50 + 450, 450, r},                    // not below 460: nothing
      {0, 100 + 420, 0, 0, r},                     // 420 wide or narrower: ignored
      {0, 100 + 500, 0, 0, {100, 50, 600, 529}},
      {0, 555, 0, 0, r},                           // within 8 pixels of the edge: ignored
      {1, 0, 50 + 460, 0, r},
      {1, 0, 50 + 600, 0, {100, 50, 551, 650}},
  };
  for (const auto& c : cases) EXPECT_EQ(TeletextResize(r, c.mode, c.cx, c.cy, c.yInWindow), c.want) << c.mode << " " << c.cy;
  const auto l = ArrangeTeletext(451, 479);
  EXPECT_EQ(l.panel, (Rect{10, 10, 441, 429}));
  EXPECT_EQ(l.exitX, 351);
  EXPECT_EQ(l.indexX, 256);
  EXPECT_EQ(l.labelY, 449);
}
