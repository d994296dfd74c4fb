// The converter's skinned button and progress bar on Qt's offscreen platform: the frame each
// pointer event shows as painted, repeats on the virtual clock, the empty and the shifted
// strip, a strip loaded from the skin library keeping the form's size, and the percent text's
// place.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <filesystem>
#include <vector>

#include "bm_button.h"
#include "controls/picture.h"
#include "cvtprogram/skin_pictures.h"
#include "win/clock.h"
#include "win/module.h"

namespace fs = std::filesystem;
using namespace cvtprogram;
namespace skin = cvtprogram::skin;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "cvtbutton_qt_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_FONT_DPI", "96");
    return new QApplication(argc, argv);
  }();
  return *app;
}

void Send(QWidget* w, QEvent::Type t, QPoint p, Qt::MouseButton b, Qt::MouseButtons held) {
  QMouseEvent e(t, QPointF(p), QPointF(w->mapToGlobal(p)), b, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
void Press(QWidget* w, QPoint p) { Send(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
void Move(QWidget* w, QPoint p) { Send(w, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
void Release(QWidget* w, QPoint p) { Send(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }

QImage Shot(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Four 20 x 10 cells stacked, each its own grey (10, 20, 30, 40).
QImage Strip() {
  QImage img(20, 40, QImage::Format_RGB32);
  for (int f = 0; f < 4; ++f)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) img.setPixel(x, f * 10 + y, qRgb(10 * (f + 1), 10 * (f + 1), 10 * (f + 1)));
  return img;
}

// The cell a painted button shows (0-3), -1 for black past the strip, -2 for anything else.
int Cell(TBmButton& b) {
  const QRgb c = Shot(&b).pixel(b.width() / 2, b.height() / 2);
  if (c == qRgb(0, 0, 0)) return -1;
  const int v = qRed(c);
  return v % 10 == 0 && v >= 10 && v <= 40 ? v / 10 - 1 : -2;
}

class ConverterControls : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
  void Run(int ms) {
    for (int t = 0; t < ms; t += 10) {
      clock_.advance_ms(10);
      controls::RepeatTimer::RunDue();
    }
  }
  int Now() { return static_cast<int>((clock_.now() - start_) / 10000); }
  win::VirtualClock clock_;
  win::ScopedClock scoped_{clock_};
  int64_t start_ = clock_.now();
};

}  // namespace

TEST_F(ConverterControls, PaintedFramesFollowThePointer) {
  TBmButton b;
  b.SetTotalFrames(3);
  b.SetBitmap(Strip());
  EXPECT_EQ(b.size(), QSize(20, 13));  // 40 / 3 rows a frame
  b.resize(20, 10);
  int clicks = 0;
  b.OnClick = [&](QWidget*) { ++clicks; };
  EXPECT_EQ(Cell(b), 0);
  Press(&b, {5, 5});
  EXPECT_EQ(Cell(b), 1);
  Move(&b, {0, 5});  // column 0 is outside
  EXPECT_EQ(Cell(b), 0);
  Release(&b, {0, 5});
  EXPECT_EQ(clicks, 0);
  Press(&b, {5, 5});
  Release(&b, {5, 5});
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(Cell(b), 0);
  // A current frame at or past the count is taken and drawn shifted; past the strip, black.
  b.SetCurrentFrame(3);
  EXPECT_EQ(Cell(b), 3);
  b.SetCurrentFrame(5);
  EXPECT_EQ(Cell(b), -1);
  // Hover change: enter shows frame 1 and fires, leave goes back; a button already showing a
  // frame other than 0 ignores the enter.
  b.SetCurrentFrame(0);
  b.SetMoveChange(true);
  int enters = 0, leaves = 0;
  b.OnMouseEnter = [&](QWidget*) { ++enters; };
  b.OnMouseLeave = [&](QWidget*) { ++leaves; };
  QEnterEvent enter{QPointF(5, 5), QPointF(5, 5), QPointF(b.mapToGlobal(QPoint(5, 5)))};
  QApplication::sendEvent(&b, &enter);
  EXPECT_EQ(Cell(b), 1);
  QApplication::sendEvent(&b, &enter);
  EXPECT_EQ(enters, 1);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b, &leave);
  EXPECT_EQ(Cell(b), 0);
  EXPECT_EQ(leaves, 1);
}

TEST_F(ConverterControls, HeldButtonRepeatsOnlyWhileInside) {
  TBmButton b;
  b.SetTotalFrames(4);
  b.SetBitmap(Strip());
  b.Repeated = true;
  b.RepeatInterval = 100;
  std::vector<int> at;
  b.OnClick = [&](QWidget*) { at.push_back(Now()); };
  Press(&b, {5, 5});
  Run(700);
  EXPECT_EQ(at, (std::vector<int>{400, 500, 600, 700}));
  Move(&b, {30, 5});  // outside: paused
  Run(500);
  EXPECT_EQ(at.size(), 4u);
  Move(&b, {5, 5});  // inside again: a whole interval later
  Run(100);
  EXPECT_EQ(at.back(), 1300);
  Release(&b, {5, 5});  // the release clicks once more and ends the repeat
  EXPECT_EQ(at.size(), 6u);
  Run(500);
  EXPECT_EQ(at.size(), 6u);
  EXPECT_FALSE(b.RepeatRunning());
}

TEST_F(ConverterControls, EmptyStripIsYellowAndALoadedStripKeepsTheFormSize) {
  TBmButton b;
  EXPECT_EQ(b.size(), QSize(40, 40));
  const QImage empty = Shot(&b);
  EXPECT_EQ(empty.pixel(0, 0), qRgb(255, 255, 0));
  EXPECT_EQ(empty.pixel(39, 39), qRgb(255, 255, 0));
  win::Seam<std::vector<fs::path>()>::Scoped folders(win::seams::module_folders(),
                                                     [] { return std::vector<fs::path>{SKIN_FOLDER}; });
  HMODULE pack = LoadLibrary(skin::kLibrary);
  ASSERT_NE(pack, nullptr);
  const skin::Button& start = skin::kButtons[5];
  ASSERT_STREQ(start.name, "StartButton");
  b.SetTotalFrames(start.frames);
  b.setGeometry(1, 2, 30, 30);
  b.SetCurrentFrame(2);
  b.Load(pack, start.picture);
  EXPECT_EQ(b.geometry(), QRect(1, 2, 30, 30));
  EXPECT_EQ(b.CurrentFrame(), 0);
  EXPECT_EQ(b.Bitmap().size(), QSize(start.place.width, skin::StripCells(start) * start.place.height));
  // A missing picture keeps the strip.
  EXPECT_THROW(b.Load(pack, "no_such_picture"), controls::PictureError);
  EXPECT_FALSE(b.Bitmap().isNull());
  FreeLibrary(pack);
}

TEST_F(ConverterControls, PercentTextEndsAtTheTailsRightEdge) {
  TProgressCtrl bar;
  bar.resize(200, 30);
  QImage back(200, 30, QImage::Format_RGB32);
  back.fill(Qt::black);
  QImage tail(4, 20, QImage::Format_RGB32);
  tail.fill(Qt::black);
  bar.SetBkgndImage(back);
  bar.SetTailImage(tail);
  bar.ProgressTop = 30;
  bar.ProgressRight = 150;
  bar.SetTextColor(0xFFFFFF);
  bar.SetPercent(42);
  EXPECT_EQ(bar.Text(), "42 %");
  const QFontMetrics fm(bar.TextFont());
  const QPoint at = bar.PercentOrigin();
  EXPECT_EQ(at, QPoint(154 - fm.horizontalAdvance("42 %"), 15 - fm.height() / 2));
  // The text's ink lies within its place; hidden, nothing is drawn.
  auto ink = [&] {
    const QImage shot = Shot(&bar);
    QRect r;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (qRed(shot.pixel(x, y)) > 128) r |= QRect(x, y, 1, 1);
    return r;
  };
  const QRect drawn = ink();
  ASSERT_FALSE(drawn.isEmpty());
  EXPECT_TRUE(QRect(at, QSize(fm.horizontalAdvance("42 %"), fm.height())).adjusted(-1, -1, 1, 1).contains(drawn)) << drawn.x();
  EXPECT_GT(drawn.right(), 154 - 8);
  bar.IsVisiblePercent = false;
  bar.update();
  EXPECT_TRUE(ink().isEmpty());
}
