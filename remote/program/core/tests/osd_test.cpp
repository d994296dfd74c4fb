// The OSD window's corner at its five places on a desktop, the font sizes and the text anchor.
#include <gtest/gtest.h>

#include "remote/osd.h"

namespace vantra::remote {
namespace {

TEST(Osd, FivePlacesSizesAndAnchors) {
  const RECT desktop{0, 0, 1920, 1080};
  // With an 800 wide window, x is 1920 - 800 = 1120 at the right-hand places and half of that,
  // 560, in the middle. Position 9 is none of the five places and gets the same corner as 0.
  const struct {
    int position, x, y;
  } corners[] = {{0, 0, 0}, {1, 1120, 0}, {2, 560, 505}, {3, 0, 960}, {4, 1120, 960}, {9, 0, 0}};
  for (const auto& c : corners) {
    const auto k = OsdWindowCorner(desktop, 800, c.position);
    EXPECT_EQ(k.x, c.x) << c.position;
    EXPECT_EQ(k.y, c.y) << c.position;
  }
  EXPECT_EQ(OsdWindowCorner({0, 0, 1025, 769}, 801, 2).x, 112) << "halves round toward zero";
  EXPECT_EQ(OsdFontSize(0), 25);
  EXPECT_EQ(OsdFontSize(1), 35);
  EXPECT_EQ(OsdFontSize(2), 45);
  // An index past the last size gets the largest font, as 2 does.
  EXPECT_EQ(OsdFontSize(7), 45);

  // The anchors sit 15 in from either side, 0 + 15 and 800 - 15 = 785, or halfway at 400; y is the
  // rectangle's top.
  const RECT text{0, 15, 800, 85};
  EXPECT_EQ(OsdTextAnchor(text, 0).x, 15);
  EXPECT_EQ(OsdTextAnchor(text, 3).align, OsdAlign::kLeft);
  EXPECT_EQ(OsdTextAnchor(text, 1).x, 785);
  EXPECT_EQ(OsdTextAnchor(text, 4).align, OsdAlign::kRight);
  EXPECT_EQ(OsdTextAnchor(text, 2).x, 400);
  EXPECT_EQ(OsdTextAnchor(text, 2).align, OsdAlign::kCentre);
  EXPECT_EQ(OsdTextAnchor(text, 2).y, 15);
}

}  // namespace
}  // namespace vantra::remote
