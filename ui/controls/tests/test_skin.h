// The test skin: pictures drawn by the strip kit put on the controls the way a program's skin
// loader would, shared by the tests, the showcase window and the benchmark.
#pragma once

#include <QImage>

#include "controls/progress.h"
#include "controls/strip_kit.h"
#include "controls/time_shift_bar.h"

namespace controls::test {

// A 390 x 50 bar: track 7..377, fill and marks at y 30, three pixels high, 20 minutes a track.
struct BarSkin {
  QImage bg = strip_kit::BarBackground(390, 50, 7, 377, 30, 3);
  QImage slider = strip_kit::BarSlider(10, 20);
};
void SkinBar(TTimeShiftBar& bar, const BarSkin& skin = {});

// A 230 x 40 bar from x 20 to 207 at y 24, with a white 9-point percentage above it.
void SkinProgress(TProgressCtrl& pc);

// A 72 x 14 display: pairs at 0, 25 and 50 (or 18 and 40 when `overlapping`), digits 9 x 14.
void SkinTime(TProgressTime& t, QColor back = Qt::black, bool overlapping = false);

}  // namespace controls::test
