// The controls as widgets on the offscreen platform, with a skin drawn by the strip kit: the
// frames they paint, their events, the repeats on the virtual clock, the clock display from the
// platform clock, the on-screen box on a platform window, and bad skin pictures.
#include <gtest/gtest.h>

#include <QPainter>
#include <cstdlib>
#include <memory>
#include <ctime>
#include <vector>

#include "controls/bm_button.h"
#include "controls/draw_scroll_bar.h"
#include "controls/osd.h"
#include "controls/picture.h"
#include "controls/progress.h"
#include "controls/strip_kit.h"
#include "controls/time_shift_bar.h"
#include "gfx/dc_surface.h"
#include "test_skin.h"
#include "test_support.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/module.h"
#include "win/pack.h"

namespace controls {
namespace {

namespace kit = strip_kit;
using test::Enter;
using test::Leave;
using test::Move;
using test::Press;
using test::Release;
using test::Shot;

class Controls : public ::testing::Test {
 protected:
  void SetUp() override { test::App(); }
  // Moves the virtual clock in 10 ms steps, firing due timers after each.
  void Run(int ms) {
    for (int t = 0; t < ms; t += 10) {
      clock_.advance_ms(10);
      RepeatTimer::RunDue();
    }
  }
  int Now() { return static_cast<int>((clock_.now() - start_) / 10000); }
  win::VirtualClock clock_;
  win::ScopedClock scoped_{clock_};
  int64_t start_ = clock_.now();
};

QImage Frame(const QImage& strip, TDirection dir, int i, QSize size) {
  return dir == TDirection::_Vertical ? strip.copy(0, i * size.height(), size.width(), size.height())
                                      : strip.copy(i * size.width(), 0, size.width(), size.height());
}

// ---- Strip button ----

TEST_F(Controls, ButtonPaintsTheFrameOfEachRole) {
  for (TDirection dir : {TDirection::_Vertical, TDirection::_Horizontal}) {
    kit::ButtonArt art;
    art.width = 40;
    art.height = 24;
    art.frames_per_set = 5;
    art.columns = 2;
    art.direction = dir;
    art.glyph = kit::Glyph::Play;
    const QImage strip = kit::ButtonStrip(art);
    TBmButton b;
    b.SetDirection(dir);
    b.SetBitmap(strip);
    b.SetTotalFrames(10);
    EXPECT_EQ(b.size(), QSize(40, 24));
    b.SetColumns(2);
    b.SetColumnIndex(1);
    auto expect_frame = [&](int i) { EXPECT_EQ(Shot(&b), Frame(strip, dir, i, b.size())) << "frame " << i; };
    expect_frame(5);
    Enter(&b, {5, 5});
    expect_frame(6);
    Press(&b, {5, 5});
    expect_frame(7);
    Release(&b, {5, 5});
    expect_frame(6);
    Leave(&b);
    b.SetActivated(true);
    expect_frame(8);
    b.SetActivated(false);
    b.SetEnabled(false);
    expect_frame(9);
    b.SetEnabled(true);
    expect_frame(5);
  }
}

TEST_F(Controls, ButtonClickRulesAndPressedState) {
  TBmButton b;
  b.SetBitmap(kit::ButtonStrip({}));
  b.SetTotalFrames(5);
  int clicks = 0;
  std::vector<bool> pressed_in_handler;
  b.OnClick = [&](QWidget*) {
    ++clicks;
    pressed_in_handler.push_back(b.MousePresse());
  };
  Press(&b, {5, 5});
  Release(&b, {5, 5});
  EXPECT_EQ(clicks, 1);
  Press(&b, {5, 5});
  Move(&b, {50, 5});
  Release(&b, {50, 5});  // released outside: no click
  EXPECT_EQ(clicks, 1);
  Press(&b, {5, 5});
  Move(&b, {50, 5});
  Move(&b, {6, 6});
  Release(&b, {6, 6});  // back inside before the release
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(pressed_in_handler, (std::vector<bool>{true, true}));
  EXPECT_FALSE(b.MousePresse());
}

TEST_F(Controls, ButtonRepeatsOnThePlatformClock) {
  TBmButton b;
  b.SetBitmap(kit::ButtonStrip({}));
  b.SetTotalFrames(5);
  b.Repeated = true;
  b.RepeatInterval = 100;
  std::vector<int> at;
  b.OnClick = [&](QWidget*) { at.push_back(Now()); };
  Press(&b, {5, 5});
  Run(1000);
  EXPECT_EQ(at, (std::vector<int>{400, 500, 600, 700, 800, 900, 1000}));
  Move(&b, {60, 5});  // outside: paused
  Run(500);
  EXPECT_EQ(at.size(), 7u);
  Move(&b, {5, 5});  // inside again: a whole interval later
  Run(100);
  EXPECT_EQ(at.back(), 1600);
  Release(&b, {5, 5});  // the release clicks once more and ends the repeat
  EXPECT_EQ(at.size(), 9u);
  Run(500);
  EXPECT_EQ(at.size(), 9u);
}

TEST_F(Controls, ButtonSizesAndEmptyStrip) {
  TBmButton b;
  EXPECT_EQ(b.size(), QSize(32, 20));
  const QImage yellow = Shot(&b);
  EXPECT_EQ(yellow.pixel(0, 0), qRgb(255, 255, 0));
  EXPECT_EQ(yellow.pixel(31, 19), qRgb(255, 255, 0));
  QImage strip(90, 30, QImage::Format_RGB32);
  strip.fill(Qt::blue);
  b.SetTotalFrames(3);
  b.SetBitmap(strip);
  EXPECT_EQ(b.size(), QSize(90, 10));
  b.SetDirection(TDirection::_Horizontal);
  EXPECT_EQ(b.size(), QSize(30, 30));
  b.SetTotalFrames(0);  // nothing to fit
  EXPECT_EQ(b.size(), QSize(30, 30));
  b.SetTotalFrames(-2);
  b.SetColumns(0);
  b.SetCurrentFrame(50);  // past the strip: painted without reading outside it
  Shot(&b);
  b.SetTotalFrames(7);  // 90 does not divide by 7
  EXPECT_EQ(b.size(), QSize(12, 30));
  b.SetCurrentFrame(6);
  const QImage last = Shot(&b);
  EXPECT_EQ(last.pixel(0, 0), qRgb(0, 0, 255));
}

TEST_F(Controls, BadPicturesRaiseAndKeepTheOldStrip) {
  TBmButton b;
  const QImage strip = kit::ButtonStrip({});
  b.SetBitmap(strip);
  b.SetTotalFrames(5);
  const QByteArray jpeg = kit::ToJpeg(strip);
  auto bytes = [](const QByteArray& a) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), static_cast<size_t>(a.size()));
  };
  // A BMP header that claims 20000 x 20000 pixels.
  QByteArray huge = kit::ToBmp(QImage(4, 4, QImage::Format_RGB32));
  const int32_t side = 20000;
  memcpy(huge.data() + 18, &side, 4);
  memcpy(huge.data() + 22, &side, 4);
  QByteArray corrupt = jpeg;
  for (qsizetype i = 2; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(0xFF);
  for (const QByteArray& bad : {QByteArray(), QByteArray("not a picture"), corrupt, huge, jpeg.left(20)}) {
    EXPECT_THROW(b.LoadJpegData(bytes(bad), "MAIN_BTN_PLAY"), PictureError);
    EXPECT_EQ(b.Bitmap(), strip.convertToFormat(QImage::Format_RGB32));
  }
  // A JPEG cut in the middle of its data decodes what it has, or fails cleanly.
  try {
    b.LoadJpegData(bytes(jpeg.left(jpeg.size() / 2)));
    EXPECT_EQ(b.Bitmap().size(), strip.size());
  } catch (const PictureError&) {
  }
  b.LoadBitmapData(bytes(kit::ToBmp(strip)));
  EXPECT_EQ(b.Bitmap(), strip.convertToFormat(QImage::Format_RGB32));
  EXPECT_EQ(b.CurrentFrame(), 0);
}

TEST_F(Controls, ButtonLoadsFromAResourcePack) {
  vantra::testing::TempDir dir;
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders(
      win::seams::module_folders(), [&] { return std::vector<std::filesystem::path>{dir.path()}; });
  kit::ButtonArt art;
  art.glyph = kit::Glyph::Record;
  const QImage strip = kit::ButtonStrip(art);
  const QByteArray jpeg = kit::ToJpeg(strip), bmp = kit::ToBmp(strip);
  const auto pack = win::pack::write({{win::pack::kJpeg, 0, 0, "MAIN_BTN_REC", {jpeg.begin(), jpeg.end()}},
                                      {win::pack::kBitmap, 0, 0, "MAIN_BMP_REC", {bmp.begin(), bmp.end()}}});
  vantra::testing::write_file(dir / "TestSkin.pack", pack);
  HMODULE skin = LoadLibrary("TestSkin.dll");
  ASSERT_NE(skin, nullptr);
  TBmButton b;
  b.SetTotalFrames(5);
  b.LoadDllJpeg(skin, "main_btn_rec");  // names match without regard to case
  EXPECT_EQ(b.size(), QSize(32, 20));
  const QImage from_jpeg = b.Bitmap();
  EXPECT_EQ(from_jpeg, DecodePicture({reinterpret_cast<const uint8_t*>(jpeg.data()), static_cast<size_t>(jpeg.size())}));
  // A missing picture raises and keeps the old one; so does a name of the other type.
  EXPECT_THROW(b.LoadDllJpeg(skin, "MAIN_BTN_MISSING"), ResourceNotFound);
  EXPECT_THROW(b.LoadDllJpeg(skin, "MAIN_BMP_REC"), ResourceNotFound);
  EXPECT_THROW(b.Load(nullptr, "MAIN_BMP_REC"), ResourceNotFound);
  EXPECT_EQ(b.Bitmap(), from_jpeg);
  b.SetCurrentFrame(3);
  b.Load(skin, "MAIN_BMP_REC");
  EXPECT_EQ(b.Bitmap(), strip.convertToFormat(QImage::Format_RGB32));
  EXPECT_EQ(b.CurrentFrame(), 0);
  FreeLibrary(skin);
}

// ---- Time-shift bar ----

using test::BarSkin;

void SetUpBar(TTimeShiftBar& bar, const BarSkin& skin) { test::SkinBar(bar, skin); }

TEST_F(Controls, TimeShiftBarPicture) {
  BarSkin skin;
  TTimeShiftBar bar;
  SetUpBar(bar, skin);
  EXPECT_EQ(bar.size(), QSize(390, 50));
  bar.SetStreamLength(600);
  bar.SetStreamPosition(600);
  bar.SetMarkIn(100, 1000);
  bar.SetMarkOut(200, 2000);
  QImage expect = skin.bg.convertToFormat(QImage::Format_RGB32);
  {
    QPainter p(&expect);
    p.fillRect(QRect(5, 30, 185, 3), QColor(0xFF, 0xC0, 0x00));  // fill to 600 * 1000 div 1200 * 370 div 1000 + 5
    const int in = bar.PositionToX(100), out = bar.PositionToX(200);
    p.fillRect(QRect(in, 30, out - in, 3), QColor(0xFF, 0, 0));
    p.drawImage(185, 25, skin.slider);
  }
  EXPECT_EQ(Shot(&bar), expect);
}

TEST_F(Controls, TimeShiftBarDragAndClick) {
  BarSkin skin;
  TTimeShiftBar bar;
  SetUpBar(bar, skin);
  bar.SetStreamLength(600);  // fill 5 .. 190
  bar.SetStreamPosition(0);  // slider 0 .. 10
  std::vector<std::string> events;
  bar.OnPositionMove = [&](QWidget*) { events.push_back("move " + std::to_string(bar.StreamPosition())); };
  bar.ChangePos = [&](QWidget*) { events.push_back("end"); };
  bar.OnClick = [&](QWidget*) { events.push_back("click"); };
  Press(&bar, {100, 40});
  Release(&bar, {100, 40});
  Press(&bar, {5, 30});
  Move(&bar, {97, 30});
  Move(&bar, {300, 30});  // past the fill: held at its end
  Release(&bar, {300, 30});
  EXPECT_EQ(events, (std::vector<std::string>{"click", "move 298", "move 600", "end"}));
  EXPECT_EQ(bar.Model().Slider().left, 185);
}

TEST_F(Controls, TimeShiftBarRecomposesOnlyForVisibleMoves) {
  BarSkin skin;
  TTimeShiftBar bar;
  SetUpBar(bar, skin);
  bar.SetStreamLength(600);
  bar.SetStreamPosition(300);
  Shot(&bar);
  const int composed = bar.ComposeCount();
  bar.SetStreamPosition(306);  // 2 pixels
  Shot(&bar);
  EXPECT_EQ(bar.ComposeCount(), composed);
  bar.SetStreamPosition(310);  // 3 pixels
  Shot(&bar);
  EXPECT_EQ(bar.ComposeCount(), composed + 1);
  // Without a background the bar is its colour.
  TTimeShiftBar plain;
  plain.SetBgColor(0x00FF00);
  EXPECT_EQ(Shot(&plain).pixel(150, 25), qRgb(0, 0xFF, 0));
}

TEST_F(Controls, TimeShiftBarMarkEvents) {
  TTimeShiftBar bar;
  int updates = 0;
  bar.OnMarkUpdate = [&](QWidget*) { ++updates; };
  bar.SetMarkOut(5, 50);  // no mark to end: nothing
  EXPECT_EQ(updates, 0);
  bar.SetMarkIn(10, 100);
  bar.SetMarkOut(20, 200);
  bar.SetMarkIn(30, 300);
  bar.SetMarkOut(40, 400);
  EXPECT_EQ(updates, 4);
  bar.SetTimeOrigin(25);  // deletes the first: one deletion, one more update
  EXPECT_EQ(updates, 6);
  bar.DeleteMark(0);
  EXPECT_EQ(updates, 7);
  EXPECT_EQ(bar.GetMarkCount(), 0);
}

// ---- Scroll bar ----

TEST_F(Controls, ScrollBarPressHoldAndRelease) {
  TDrawScrollBar sb;
  sb.SetKind(TDrawScrollBarKind::askVertical);
  EXPECT_EQ(sb.size(), QSize(20, 150));
  sb.resize(20, 132);
  sb.SetMax(50);
  sb.SetPageSize(5);
  sb.SetLargeChange(2);
  sb.SetSmallChange(0);  // steps by 1
  std::vector<std::pair<int, int>> changes;
  sb.OnChange = [&](QWidget*) { changes.emplace_back(Now(), sb.Position()); };
  const QPoint down(10, 125);
  Press(&sb, down);
  EXPECT_EQ(sb.Position(), 1);
  Run(700);  // 600, 650, 700
  EXPECT_EQ(sb.Position(), 4);
  Move(&sb, {10, 60});  // off the arrow: the repeat stops
  Run(200);
  EXPECT_EQ(sb.Position(), 4);
  Release(&sb, {10, 60});
  EXPECT_EQ((std::vector<std::pair<int, int>>(changes.begin(), changes.begin() + 4)),
            (std::vector<std::pair<int, int>>{{0, 1}, {600, 2}, {650, 3}, {700, 4}}));
  // The track steps by LargeChange first, then by PageSize.
  const QPoint track(10, 110);
  ASSERT_EQ(sb.Model().HitTest(track.x(), track.y()), mpTrackAfter);
  Press(&sb, track);
  EXPECT_EQ(sb.Position(), 6);
  Run(600);
  EXPECT_EQ(sb.Position(), 11);
  Release(&sb, track);
  Run(600);
  EXPECT_EQ(sb.Position(), 11);
}

TEST_F(Controls, ScrollBarOwnerTakesOverAndDrags) {
  TDrawScrollBar sb;
  sb.SetMax(9);
  sb.resize(132, 20);
  bool take = true;
  std::vector<int> parts;
  sb.OnMouseDownPosition = [&](QWidget*, int part, bool& handled) {
    parts.push_back(part);
    handled = take;
  };
  Press(&sb, {125, 10});
  Run(1000);
  Release(&sb, {125, 10});
  EXPECT_EQ(sb.Position(), 0);  // no change, no repeat
  take = false;
  // Drag the thumb (16 .. 32) by 50 pixels: its left snaps to position 5 (66).
  Press(&sb, {20, 10});
  Move(&sb, {70, 10});
  EXPECT_EQ(sb.Position(), 5);
  Move(&sb, {71, 10});  // not more than 2 pixels: no step
  Release(&sb, {71, 10});
  EXPECT_EQ(parts, (std::vector<int>{mpLastButton, mpThumb}));
  // Max below the position: moved there without OnChange.
  int changes = 0;
  sb.OnChange = [&](QWidget*) { ++changes; };
  sb.SetMax(3);
  EXPECT_EQ(sb.Position(), 3);
  EXPECT_EQ(changes, 0);
  sb.SetPageSize(4);
  EXPECT_TRUE(sb.isHidden());  // the page covers 0..3
  sb.SetMax(10);
  EXPECT_FALSE(sb.isHidden());
}

TEST_F(Controls, ScrollBarColoursPerPartAndState) {
  TDrawScrollBar sb;
  sb.resize(132, 20);
  sb.SetMax(9);
  sb.ColorButtonOff = 0x000010;
  sb.ColorButtonOn = 0x000020;
  sb.ColorButtonDown = 0x000030;
  sb.ColorThumbOff = 0x001000;
  sb.ColorThumbOn = 0x002000;
  sb.ColorThumbDown = 0x003000;
  sb.ColorTrackOn = 0x100000;
  sb.ColorTrackOff = 0x200000;
  sb.ColorOutLineLT = 0x0000FF;
  sb.ColorOutLineRB = 0x00FF00;
  auto at = [&](int x, int y) { return Shot(&sb).pixel(x, y) & 0xFFFFFF; };
  EXPECT_EQ(at(2, 10), 0x100000u);   // first button, off (fill inside the outline)
  EXPECT_EQ(at(0, 10), 0x00FF00u);   // left edge: the RB colour
  EXPECT_EQ(at(15, 10), 0xFF0000u);  // right edge: the LT colour (0x0000FF as red)
  EXPECT_EQ(at(24, 10), 0x001000u);  // thumb, inside its second outline
  EXPECT_EQ(at(17, 10), 0x000010u);  // the thumb's second outline is the track-on colour
  EXPECT_EQ(at(60, 10), 0x000010u);  // track after, on
  Enter(&sb, {2, 10});
  EXPECT_EQ(at(2, 10), 0x200000u);
  Press(&sb, {60, 10});
  EXPECT_EQ(at(80, 10), 0x000020u);  // pressed track: off colour
  Release(&sb, {60, 10});
}

TEST_F(Controls, ScrollBarOwnerDrawsTracks) {
  TDrawScrollBar sb;
  sb.resize(132, 20);
  sb.SetMax(9);
  sb.ColorTrackOff = 0x200000;
  std::vector<int> asked;
  sb.OnDrawPosition = [&](QWidget*, QPainter* canvas, int part, const QRect& r, bool& handled) {
    asked.push_back(part);
    if (part == mpTrackAfter || part == mpThumb) {
      canvas->fillRect(r, Qt::magenta);
      handled = true;  // the owner drew it; the thumb is painted anyway
    }
  };
  const QImage shot = Shot(&sb);
  EXPECT_EQ(asked, (std::vector<int>{mpFirstButton, mpLastButton, mpTrackBefore, mpTrackAfter, mpThumb}));
  EXPECT_EQ(shot.pixel(60, 10), QColor(Qt::magenta).rgb());  // track after: the owner's
  EXPECT_NE(shot.pixel(24, 10), QColor(Qt::magenta).rgb());  // thumb: painted over
  Press(&sb, {60, 10});
  EXPECT_EQ(Shot(&sb).pixel(80, 10) & 0xFFFFFF, 0x000020u);  // pressed: painted all the same
  Release(&sb, {60, 10});
}

// ---- Progress and time ----

TEST_F(Controls, ProgressBarPieces) {
  TProgressCtrl pc;
  const QImage bg = kit::ProgressBackground(230, 30, 18, 20, 207, 8);
  const QImage head = kit::ProgressHead(4, 8), body = kit::ProgressBody(3, 8), tail = kit::ProgressTail(5, 8);
  pc.SetBkgndImage(bg);
  pc.SetHeadImage(head);
  pc.SetBodyImage(body);
  pc.SetTailImage(tail);
  pc.ProgressTop = 18;
  pc.ProgressLeft = 20;
  pc.ProgressRight = 207;
  pc.IsVisiblePercent = false;
  EXPECT_EQ(pc.size(), QSize(230, 30));
  pc.SetPercent(150);
  EXPECT_EQ(pc.Percent(), 100);
  EXPECT_EQ(pc.Text(), QString("100 %"));
  pc.SetPercent(50);
  EXPECT_EQ(pc.FilledWidth(), 94);
  for (int percent : {50, 99}) {
    pc.SetPercent(percent);
    const int w = pc.FilledWidth();
    QImage expect = bg.convertToFormat(QImage::Format_RGB32);
    {
      QPainter p(&expect);
      p.drawImage(16, 18, head);
      for (int i = 0; i < w; ++i) p.drawImage(20 + i, 18, body, 0, 0, 1, 8);
      p.drawImage(20 + w, 18, tail, 0, percent >= 99 ? 8 : 0, 5, 8);
    }
    EXPECT_EQ(Shot(&pc), expect) << percent;
  }
  pc.Max = pc.Min = 0;
  pc.SetPercent(0);
  pc.SetPercent(-5);
  Shot(&pc);
  TProgressCtrl none;
  none.resize(20, 10);
  EXPECT_EQ(Shot(&none).pixel(5, 5) & 0xFFFFFF, 0x0000FFu);  // BkgndColor 16711680 is blue
}

TEST_F(Controls, ProgressTimeDigitsAndClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  const QImage digits = kit::DigitStrip(9, 14), ampm = kit::AmPmStrip(20, 14);
  QImage bg(90, 14, QImage::Format_RGB32);
  bg.fill(Qt::black);
  TProgressTime t;
  t.SetBackgroundImage(bg);
  t.SetDigitImage(digits);
  t.SetStringImage(ampm);
  t.MinPosition = 25;
  t.SecPosition = 50;
  t.StringPosition = 44;
  t.DigitGap = 1;
  auto expect = [&](int h, int m, int s, int half) {
    QImage e = bg;
    QPainter p(&e);
    auto pair = [&](int x, int v) {
      p.drawImage(x, 0, digits, 0, v / 10 * 14, 9, 14);
      p.drawImage(x + 10, 0, digits, 0, v % 10 * 14, 9, 14);
    };
    pair(0, h);
    pair(25, m);
    if (half < 0) pair(50, s);
    else p.drawImage(44, 0, ampm, 0, half * 14, 20, 14);
    return e;
  };
  t.SetStreamPosition(3725);
  EXPECT_EQ(Shot(&t), expect(0, 0, 0, -1));  // IsStop shows zeros
  t.SetIsStop(false);
  t.SetStreamPosition(3726);
  EXPECT_EQ(Shot(&t), expect(1, 2, 6, -1));
  // Clock mode: 2026-01-01 13:05:09 on the platform clock.
  clock_.set_system_time(win::kFiletimeUnixEpoch + (int64_t{1767225600} + 13 * 3600 + 5 * 60 + 9) * 10000000);
  t.SetIsShowAsHMS(false);
  t.SetStreamLength(100);
  t.SetStreamPosition(100);
  EXPECT_EQ(Shot(&t), expect(1, 5, 0, 1));
  clock_.set_system_time(win::kFiletimeUnixEpoch + (int64_t{1767225600} + 30 * 60) * 10000000);
  t.SetStreamPosition(200);
  EXPECT_EQ(Shot(&t), expect(0, 30, 0, 0));
  // Short digit strips and a missing background paint nothing wrong.
  t.SetDigitImage(kit::DigitStrip(9, 14).copy(0, 0, 9, 9));
  Shot(&t);
  TProgressTime empty;
  Shot(&empty);
}

TEST_F(Controls, ScrollLabelFitsOrScrolls) {
  TScrollLabel l;
  l.resize(99, 20);
  QFont f("DejaVu Sans");
  f.setPointSize(9);
  l.setFont(f);
  l.SetScrollMessage("0123456789");
  EXPECT_FALSE(l.Scrolling());
  EXPECT_EQ(l.text(), QString("0123456789"));
  l.SetScrollMessage("");
  EXPECT_EQ(l.text(), QString("0123456789"));  // an empty text leaves the caption
  l.SetSpeed(0);
  l.SetScrollMessage("0123456789A");
  EXPECT_TRUE(l.Scrolling());
  EXPECT_EQ(l.text(), QString());
  l.Loaded();
  Run(500);
  EXPECT_EQ(l.TextX(), 95);
  const int text_w = l.fontMetrics().horizontalAdvance("0123456789A");
  Run(500 * ((99 + text_w) / 4 + 1));
  EXPECT_GT(l.TextX(), 99 - 4 * 3);  // wrapped round to the right edge
  l.SetSpeed(100);
  const int x = l.TextX();
  Run(100);
  EXPECT_EQ(l.TextX(), x - 4);
}

// The controls that compose only what changed give the picture a whole composition gives.
TEST_F(Controls, PartialCompositionEqualsAWholeOne) {
  auto bar = [](int position) {
    auto sb = std::make_unique<TDrawScrollBar>();
    sb->SetKind(TDrawScrollBarKind::askVertical);
    sb->resize(17, 300);
    sb->SetMax(200);
    sb->SetPageSize(20);
    sb->SetPosition(position);
    return sb;
  };
  auto moving = bar(0);
  for (int p : {3, 90, 91, 180, 7}) {
    moving->SetPosition(p);
    EXPECT_EQ(Shot(moving.get()), Shot(bar(p).get())) << p;
  }
  auto progress = [](int percent) {
    auto pc = std::make_unique<TProgressCtrl>();
    test::SkinProgress(*pc);
    pc->SetPercent(percent);
    return pc;
  };
  auto filling = progress(0);
  for (int p : {5, 60, 99, 100, 30, 0}) {
    filling->SetPercent(p);
    EXPECT_EQ(Shot(filling.get()), Shot(progress(p).get())) << p;
  }
  auto display = [](int position) {
    auto t = std::make_unique<TProgressTime>();
    test::SkinTime(*t, Qt::darkGray, true);  // pairs overlap: later digits cover earlier ones
    t->SetStreamPosition(position);
    return t;
  };
  auto ticking = display(1);
  for (int p : {2, 59, 60, 3599, 3600, 7}) {
    ticking->SetStreamPosition(p);
    EXPECT_EQ(Shot(ticking.get()), Shot(display(p).get())) << p;
  }
}

// ---- On-screen box ----

struct PlatformWindow {
  HWND hwnd = CreateWindow("TestVideo", "video", [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); });
  PlatformWindow(int w, int h, uint32_t fill) {
    MoveWindow(hwnd, 0, 0, w, h, FALSE);
    HDC dc = GetDC(hwnd);
    {
      vantra::gfx::DcSurface s(dc);
      s.surface().fill(fill);
    }
    ReleaseDC(hwnd, dc);
  }
  ~PlatformWindow() { DestroyWindow(hwnd); }
  vantra::gfx::Surface Pixels() const { return vantra::gfx::window_pixels(hwnd); }
};

// Columns and rows (min/max) that hold a pixel of colour c inside r.
QRect Extent(const vantra::gfx::Surface& s, const IRect& r, uint32_t c) {
  QRect e;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (s.pixel(x, y) == c) e = e.united(QRect(x, y, 1, 1));
  return e;
}

TEST_F(Controls, OsdViewerBoxOverTheColourKey) {
  PlatformWindow win(400, 200, 0xFF808080);
  TOsd osd(nullptr, TOsd::Variant::Viewer);
  osd.X = 20;
  osd.Y = 30;
  osd.Width = 200;
  osd.Height = 50;
  osd.FontSize = 20;
  osd.Color = 0x00FFFF;  // yellow
  osd.BoxIndex = 0;
  osd.SetMessage(win.hwnd, "CH 12-1");
  EXPECT_TRUE(osd.Drawn());
  EXPECT_EQ(osd.LastText(), "CH 12-1");
  EXPECT_EQ(osd.LastLength(), 7);
  ASSERT_NE(osd.FontHandle(), nullptr);
  const vantra::gfx::Surface s = win.Pixels();
  const uint32_t key = vantra::gfx::from_colorref(kVideoColorKey);
  EXPECT_EQ(s.pixel(219, 79), key);
  EXPECT_EQ(s.pixel(220, 80), 0xFF808080u);  // outside the box: untouched
  const QRect yellow = Extent(s, {20, 30, 220, 80}, 0xFFFFFF00);
  const QRect black = Extent(s, {20, 30, 220, 80}, 0xFF000000);
  ASSERT_FALSE(yellow.isEmpty());
  EXPECT_LE(yellow.left(), 23);  // left-aligned at the box's edge
  EXPECT_EQ(black.right(), yellow.right() + 2);  // the outline 2 pixels right and down
  EXPECT_EQ(black.bottom(), yellow.bottom() + 2);
  osd.Clear(win.hwnd);
  EXPECT_FALSE(osd.Drawn());
  EXPECT_TRUE(Extent(win.Pixels(), {20, 30, 220, 80}, 0xFFFFFF00).isEmpty());
  EXPECT_EQ(win.Pixels().pixel(100, 50), key);
}

TEST_F(Controls, OsdRemoteAlignments) {
  for (int align = 0; align <= 4; ++align) {
    SCOPED_TRACE(align);
    PlatformWindow win(800, 85, 0xFF212121);
    TOsd osd;
    osd.Target = win.hwnd;
    osd.X = 0;
    osd.Y = 15;
    osd.Width = 800;
    osd.Height = 85;
    osd.FontSize = 25;
    osd.Alignment = align;
    osd.SetOutline(false);
    osd.SetMessage("Vantra Remote");
    const IRect r = osd.GetOsdRect();
    const QRect ink = Extent(win.Pixels(), {0, 0, 800, 85}, 0xFFFFFF00);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_TRUE(Extent(win.Pixels(), {0, 0, 800, 85}, 0xFF000000).isEmpty());  // no outline, no fill
    EXPECT_GE(ink.top(), 15);
    const int w = osd.TextWidth("Vantra Remote");
    const int left = osd.TextLeft(r, w);
    EXPECT_EQ(left, align == 1 || align == 4 ? 800 - 15 - w : align == 2 ? 400 - w / 2 : 15);
    EXPECT_NEAR(ink.left(), left, 3);
    EXPECT_NEAR(ink.right() + 1, left + w, 3);
  }
  // Clipped to the box: a text wider than the box leaves the rest of the window alone.
  PlatformWindow win(300, 100, 0xFF212121);
  TOsd osd;
  osd.Target = win.hwnd;
  osd.X = 10;
  osd.Y = 10;
  osd.Width = 100;
  osd.Height = 20;
  osd.SetMessage("a text much wider than its box");
  const QRect ink = Extent(win.Pixels(), {0, 0, 300, 100}, 0xFFFFFF00).united(Extent(win.Pixels(), {0, 0, 300, 100}, 0xFF000000));
  EXPECT_TRUE(QRect(10, 10, 100, 20).contains(ink));
  osd.Clear(win.hwnd);  // the remote form's background is empty: only the flag goes
  EXPECT_FALSE(osd.Drawn());
}

}  // namespace
}  // namespace controls
