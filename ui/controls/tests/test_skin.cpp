/*
 * Puts strip-kit pictures on a control together with the positions and colours that belong to
 * them.
 */
#include "test_skin.h"

namespace controls::test {

namespace kit = strip_kit;

void SkinBar(TTimeShiftBar& bar, const BarSkin& skin) {
  bar.SetBgImage(skin.bg);
  bar.SetSliderImage(skin.slider);
  bar.SetTrackLeft(7);
  bar.SetTrackRight(377);
  bar.SetInnerWidth(5);
  bar.SetInnerHeight(30);
  bar.SetLineSize(3);
  bar.SetPauseSeconds(1200);
  // Red is the lowest byte: this paints as red 255, green 192, blue 0.
  bar.SetBgColor(0x00C0FF);
  bar.SetMarkColor(0x0000FF);
  bar.SetVisibility(true);
}

void SkinProgress(TProgressCtrl& pc) {
  // The groove is drawn into the picture at y 24 from x 20 to 207; ProgressTop, ProgressLeft and
  // ProgressRight below must repeat these numbers.
  pc.SetBkgndImage(kit::ProgressBackground(230, 40, 24, 20, 207, 8));
  pc.SetHeadImage(kit::ProgressHead(4, 8));
  pc.SetBodyImage(kit::ProgressBody(3, 8));
  pc.SetTailImage(kit::ProgressTail(5, 8));
  pc.ProgressTop = 24;
  pc.ProgressLeft = 20;
  pc.ProgressRight = 207;
  pc.SetFontSize(9);
  pc.SetTextColor(0xFFFFFF);
}

void SkinTime(TProgressTime& t, QColor back, bool overlapping) {
  QImage bg(72, 14, QImage::Format_RGB32);
  bg.fill(back);
  t.SetBackgroundImage(bg);
  t.SetDigitImage(kit::DigitStrip(9, 14));
  t.MinPosition = overlapping ? 18 : 25;
  t.SecPosition = overlapping ? 40 : 50;
  // With -2 the second digit starts at x 7 and covers the first one's last two columns.
  t.DigitGap = overlapping ? -2 : 1;
  t.SetIsStop(false);
}

}  // namespace controls::test
