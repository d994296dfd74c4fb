// The viewer's windows on Qt's offscreen platform against the stand-in engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <array>
#include <map>
#include <cstring>

#include "channel_blocks.h"
#include "fake_engine_fixture.h"
#include "gui/application.h"
#include <QImage>
#include "shell/forms.h"
#include "settings/channel_codes.h"
#include "win/messages.h"

using namespace vantra::shell;

namespace {

int g_argc = 1;
char g_name[] = "shell_forms_test";
char* g_argv[] = {g_name, nullptr};

class FormsTest : public FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    app_ = std::make_unique<gui::Application>(g_argc, g_argv, gui::Platform::Offscreen);
    e_->Prop<uint32_t>(61, 0x06u);
    e_->setSizes[prop::VideoBlock41E] = 100;
    e_->script = [this](int32_t, int32_t cmd, intptr_t param) -> std::optional<int32_t> {
      if (cmd == pvr::PVR_SET_WINDOW_RECT) rects_.push_back(*reinterpret_cast<const pvr::PvrRectArgs*>(param));
      return std::nullopt;
    };
    ASSERT_EQ(pvr_.Activate(), 0);
    main_ = std::make_unique<TMainForm>(pvr_);
    main_->show();
    main_->Display().show();
    Spin(20);
  }
  void TearDown() override {
    // Window-system events still queued (the cursor moves and clicks of a test) are taken
    // before the application goes; the next test's application would otherwise meet them.
    Spin(3);
    main_.reset();
    Spin(1);
    app_.reset();
    FakeEngineFixture::TearDown();
  }
  // Turns the event loop, giving the platform's timer thread real moments to post.
  static void Spin(int n) {
    for (int i = 0; i < n; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      win::RealClock().sleep_ms(1);
    }
  }
  // Moves virtual time in 50 ms steps with the event loop turning.
  void Run(int ms) {
    for (int t = 0; t < ms; t += 50) {
      clock_.advance_ms(50);
      Spin(10);
      main_->Core().Pump();  // due timers run even when the loop's timer thread lags on a busy machine
    }
  }
  std::vector<intptr_t> Tunes() const {
    std::vector<intptr_t> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_CHANNEL) v.push_back(c.param);
    return v;
  }

  std::unique_ptr<gui::Application> app_;
  TPvr pvr_;
  std::unique_ptr<TMainForm> main_;
  std::vector<pvr::PvrRectArgs> rects_;
};

}  // namespace

TEST_F(FormsTest, WindowsAreFoundByClassAndCaption) {
  EXPECT_EQ(FindWindow("VelmoLumacastApp", "VantraHDTV"), main_->Handle());
  EXPECT_EQ(FindWindow("TDisplayForm", "HDTVDisplay"), main_->Display().Handle());
  EXPECT_EQ(FindWindow("TApplication", "VantraHDTV"), main_->ApplicationWindow().Handle());
}

TEST_F(FormsTest, TypedKeysTuneAfterTwoSecondsAndAtOnceWithFourDigits) {
  main_->Core().SetStartChannel(9, 0);
  for (int k : {Qt::Key_1, Qt::Key_2, Qt::Key_3}) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, QString(QChar('0' + (k - Qt::Key_0))));
    QApplication::sendEvent(&main_->Display(), &press);
  }
  Run(1900);
  EXPECT_TRUE(Tunes().empty());
  Run(1000);  // the key timer at 2 s, the watchdog 200 ms after it
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{123}));
  Run(2500);
  for (int k : {Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4}) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(&main_->Display(), &press);
  }
  EXPECT_EQ(main_->Core().RfChannel2Go(), 1234);  // requested at once
}

TEST_F(FormsTest, UpKeyMovesWithinAMultiplexWithoutTuningOncePer800Ms) {
  main_->Channels().SetRfChannel(5021, Multiplex(7, {1, 2, 3}));
  e_->channel = 21;
  main_->Core().SetStartChannel(5021, 1);
  Run(1000);
  e_->calls.clear();
  const auto up = [this] {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(&main_->Display(), &press);
  };
  up();
  up();  // within 800 ms: ignored
  EXPECT_EQ(e_->Count(pvr::PVR_SET_INFO, prop::ProgramNumber), 1u);
  EXPECT_EQ(main_->Core().PreProgramNumber2Go(), 2);
  Run(800);
  up();
  EXPECT_EQ(main_->Core().PreProgramNumber2Go(), 3);
  EXPECT_TRUE(Tunes().empty());
}

TEST_F(FormsTest, FrameDragKeepsAspectAndMinimumAndTellsTheEngine) {
  TDisplayForm& d = main_->Display();
  const QRect g = d.geometry();
  rects_.clear();
  d.DragFrame(8, g.left() + 900, g.top() + 300);
  Spin(10);
  const QRect n = d.geometry();
  const int inner_h = n.height() - d.Pieces.top - d.Pieces.bottom;
  EXPECT_EQ(n.width() - d.Pieces.left - d.Pieces.right, (inner_h / 9) * 16);
  ASSERT_FALSE(rects_.empty());
  EXPECT_EQ(rects_.back().right, d.VideoPanel()->width());
  EXPECT_EQ(rects_.back().bottom, d.VideoPanel()->height());
  d.DragFrame(8, n.left() + 5, n.top() + 5);
  Spin(10);
  EXPECT_EQ(d.geometry().width(), kMinWindowWidth);
  EXPECT_EQ(d.geometry().height(), kMinWindowHeight);
}

// A left-button drag that starts on the frame resizes from the piece under the cursor: the
// edges across from it stay put. Other buttons leave the window alone.
TEST_F(FormsTest, MouseOnTheFrameDragsThePieceUnderIt) {
  TDisplayForm& d = main_->Display();
  d.setGeometry(300, 200, 488, 278);
  Spin(10);
  struct Case {
    int handle, x, y;  // where pressed, 0..2 across and down the frame
    int dx, dy;        // the move, outwards
    bool keepLeft, keepTop, keepRight, keepBottom;
  };
  const Case cases[] = {
      {1, 0, 1, -60, 0, false, false, true, false}, {2, 2, 1, 60, 0, true, false, false, false},
      {3, 1, 0, 0, -40, false, false, false, true}, {4, 1, 2, 0, 40, false, true, false, false},
      {5, 0, 0, -60, -40, false, false, true, true}, {6, 2, 0, 60, -40, true, false, false, true},
      {7, 0, 2, -60, 40, false, true, true, false},  {8, 2, 2, 60, 40, true, true, false, false},
  };
  for (const Case& c : cases) {
    d.setGeometry(300, 200, 488, 278);
    Spin(5);
    const QRect g = d.geometry();
    const QPoint local(c.x == 0 ? 0 : c.x == 1 ? g.width() / 2 : g.width() - 1,
                       c.y == 0 ? 0 : c.y == 1 ? g.height() / 2 : g.height() - 1);
    const QPoint global = g.topLeft() + local, to = global + QPoint(c.dx, c.dy);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &press);
    QMouseEvent move(QEvent::MouseMove, local + QPoint(c.dx, c.dy), to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local + QPoint(c.dx, c.dy), to, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&d, &release);
    Spin(5);
    const QRect n = d.geometry();
    SCOPED_TRACE(c.handle);
    // The piece under the cursor follows it outwards: the window grows on that side.
    EXPECT_GT(n.width() * n.height(), g.width() * g.height());
    EXPECT_TRUE(c.x != 0 || n.left() < g.left());
    EXPECT_TRUE(c.x != 2 || n.right() > g.right());
    EXPECT_TRUE(c.x != 1 || c.y != 0 || n.top() < g.top());
    EXPECT_TRUE(c.x != 1 || c.y != 2 || n.bottom() > g.bottom());
    if (c.keepLeft) {
      EXPECT_EQ(n.left(), g.left());
    }
    if (c.keepTop) {
      EXPECT_EQ(n.top(), g.top());
    }
    if (c.keepRight) {
      EXPECT_EQ(n.right(), g.right());
    }
    if (c.keepBottom) {
      EXPECT_EQ(n.bottom(), g.bottom());
    }
    // A move after the release drags nothing.
    QMouseEvent after(QEvent::MouseMove, local, global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &after);
    Spin(5);
    EXPECT_EQ(d.geometry(), n);
  }
  // The right button on the frame starts no drag.
  const QRect g = d.geometry();
  const QPoint corner(g.width() - 2, g.height() - 2);
  QMouseEvent press(QEvent::MouseButtonPress, corner, g.topLeft() + corner, Qt::RightButton, Qt::RightButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&d, &press);
  QMouseEvent move(QEvent::MouseMove, corner + QPoint(50, 50), g.topLeft() + corner + QPoint(50, 50), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&d, &move);
  Spin(5);
  EXPECT_EQ(d.geometry(), g);
}

TEST_F(FormsTest, ChannelBoxIsMirroredToTheEngine) {
  e_->calls.clear();
  main_->Display().ShowOsd(0, "CH 12");
  const FakeCall* mirror = nullptr;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == prop::VideoBlock41E) mirror = &c;
  ASSERT_NE(mirror, nullptr);
  ASSERT_EQ(mirror->payload.size(), 100u);
  uint32_t colour, left, top;
  std::memcpy(&colour, &mirror->payload[96], 4);
  std::memcpy(&left, &mirror->payload[76], 4);
  std::memcpy(&top, &mirror->payload[80], 4);
  EXPECT_EQ(colour, 65280u);
  EXPECT_EQ(static_cast<int32_t>(left), main_->Display().OsdRect(0).left);
  EXPECT_EQ(static_cast<int32_t>(top), main_->Display().OsdRect(0).top);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mirror->payload[8])), "CH 12");
  // Drawn in that colour inside its rectangle on the panel.
  Spin(5);
  const QImage shot = main_->Display().VideoPanel()->grab().toImage();
  const Rect r = main_->Display().OsdRect(0);
  int green = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) green += shot.pixelColor(x, y) == QColor(0, 255, 0);
  EXPECT_GT(green, 10);
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) {
        ASSERT_NE(shot.pixelColor(x, y), QColor(0, 255, 0)) << x << "," << y;
      }
    }
}

// Boxes age out on the third one-second tick after they were last drawn; the station box
// goes with the channel box, and a redraw starts the count again.
TEST_F(FormsTest, BoxesAreClearedOnTheThirdTickAfterTheyWereDrawn) {
  TDisplayForm& d = main_->Display();
  d.ShowOsd(0, "CH 7");
  d.ShowOsd(1, "ABC");
  Run(1000);
  d.ShowOsd(2, "Signal 80");
  Run(1600);
  EXPECT_TRUE(d.OsdShown(0) && d.OsdShown(1) && d.OsdShown(2));
  e_->calls.clear();
  Run(1000);
  EXPECT_FALSE(d.OsdShown(0));
  EXPECT_FALSE(d.OsdShown(1));
  EXPECT_TRUE(d.OsdShown(2));
  int clears = 0;
  for (const auto& c : e_->calls)
    if (c.command == pvr::PVR_SET_INFO && c.id == prop::VideoBlock41E && c.payload.size() == 100 && c.payload[4] == 1)
      ++clears;
  EXPECT_EQ(clears, 2);  // both cleared boxes mirrored to the engine
  d.ShowOsd(2, "Signal 81");  // drawn again: three more ticks
  Run(1900);
  EXPECT_TRUE(d.OsdShown(2));
  Run(1100);
  EXPECT_FALSE(d.OsdShown(2));
}

TEST_F(FormsTest, PictureDragSnapsAndDoubleClickTogglesFullScreen) {
  TDisplayForm& d = main_->Display();
  d.move(200, 200);
  Spin(5);
  d.SnapToScreenEdges(12, 300, 1920, 1080);  // within 19 of the left edge: snapped to 0
  EXPECT_EQ(d.x(), 0);
  d.SnapToScreenEdges(4, 300, 1920, 1080);  // held until pulled more than 5 away
  EXPECT_EQ(d.x(), 0);
  d.SnapToScreenEdges(7, 300, 1920, 1080);
  EXPECT_EQ(d.x(), 20);
  d.SnapToScreenEdges(1920 - d.width() + 10, 300, 1920, 1080);  // right edge
  EXPECT_EQ(d.x() + d.width(), 1920);

  QWidget* panel = d.VideoPanel();
  const QPointF at(20, 20);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, panel->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(panel, &dbl);
  Spin(5);
  EXPECT_TRUE(d.isFullScreen());
  QApplication::sendEvent(panel, &dbl);
  Spin(5);
  EXPECT_FALSE(d.isFullScreen());
}

// The controller (the main window) hidden by the stored choice at start; the menu item, the
// key and, while it is wanted, a click on the picture bring it back; the choice is stored.
TEST_F(FormsTest, ControllerFollowsTheStoredChoiceTheMenuAndClicksOnThePicture) {
  std::vector<std::pair<std::string, int32_t>> stored;
  main_->StoreSetting = [&](const std::string& n, int32_t v) { stored.emplace_back(n, v); };
  TDisplayForm& d = main_->Display();
  d.setGeometry(100, 80, 640, 360);
  QWidget* panel = d.VideoPanel();
  const QPointF at(20, 20);
  const auto send = [&](QEvent::Type type) {
    QMouseEvent m(type, at, panel->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &m);
    Spin(3);
  };
  const auto click = [&] {
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonRelease);
  };
  const auto doubleClick = [&] {
    send(QEvent::MouseButtonDblClick);
    click();  // the press after a double-click belongs to it
  };
  const auto menuChecked = [&] {
    QMenu* menu = main_->PopupMasterMenu(QPoint(10, 10));
    const bool checked = menu->findChild<QAction*>("ItemShowCtrl")->isChecked();
    menu->hide();
    return checked;
  };

  // The stored choice "off": hidden on the first tick after start-up, the picture stays.
  main_->SetControllerChoice(false);
  main_->Core().CompleteStartup();
  Run(300);
  EXPECT_FALSE(main_->isVisible());
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(menuChecked());
  click();  // not wanted: a click leaves it hidden
  EXPECT_FALSE(main_->isVisible());
  EXPECT_TRUE(stored.empty());

  // "Show Controller": shown under the picture, checked, stored; Ctrl+F6 hides it again.
  main_->MasterMenuClick("ItemShowCtrl");
  Spin(3);
  EXPECT_TRUE(main_->isVisible());
  EXPECT_TRUE(menuChecked());
  EXPECT_EQ(main_->geometry().top(), d.geometry().bottom() + 1 + 4);  // docked under the picture
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, int32_t>>{{"IsCtrlShow", 1}}));
  EXPECT_TRUE(main_->Controller().KeyDown(117, Qt::ControlModifier));
  EXPECT_FALSE(main_->isVisible());
  EXPECT_EQ(stored.back(), (std::pair<std::string, int32_t>{"IsCtrlShow", 0}));
  EXPECT_TRUE(main_->Controller().KeyDown(117, Qt::ControlModifier));
  EXPECT_TRUE(main_->isVisible());
  EXPECT_EQ(main_->ControllerChoice(), true);

  // Wanted: in a window a click shows it (after it was hidden for a moment, as a guide does).
  main_->ShowController(false);
  click();
  EXPECT_TRUE(main_->isVisible());
  click();
  EXPECT_TRUE(main_->isVisible());
  // In full screen each click toggles it; leaving full screen shows it again.
  doubleClick();
  ASSERT_TRUE(d.isFullScreen());
  const bool before = main_->isVisible();
  click();
  EXPECT_NE(main_->isVisible(), before);
  click();
  EXPECT_EQ(main_->isVisible(), before);
  if (main_->isVisible()) click();
  EXPECT_FALSE(main_->isVisible());
  doubleClick();
  ASSERT_FALSE(d.isFullScreen());
  EXPECT_TRUE(main_->isVisible());
  EXPECT_EQ(stored.size(), 3u);  // showing and hiding for a moment stores nothing

  // Not wanted: full screen in and out leaves it hidden.
  main_->MasterMenuClick("ItemShowCtrl");
  EXPECT_FALSE(main_->isVisible());
  doubleClick();
  ASSERT_TRUE(d.isFullScreen());
  click();
  doubleClick();
  ASSERT_FALSE(d.isFullScreen());
  EXPECT_FALSE(main_->isVisible());
  EXPECT_EQ(stored.back(), (std::pair<std::string, int32_t>{"IsCtrlShow", 0}));
}

TEST_F(FormsTest, RightDragZoomsIntoTheBandAndAClickRestores) {
  TDisplayForm& d = main_->Display();
  QWidget* panel = d.VideoPanel();
  e_->motion = 1;
  pvr_.SetTunerMode(tmodeATSC);
  e_->Prop(prop::SourceRect, std::array<int32_t, 4>{0, 0, 1920, 1080});  // left, top, width, height
  e_->setSizes[prop::SourceRect] = 16;
  int menus = 0;
  d.OnContextMenu = [&](QPoint) { ++menus; };
  const auto mouse = [&](QEvent::Type t, Qt::MouseButton b, QPoint at) {
    QMouseEvent m(t, QPointF(at), panel->mapToGlobal(QPointF(at)), b, t == QEvent::MouseButtonRelease ? Qt::NoButton : b,
                  Qt::NoModifier);
    QApplication::sendEvent(panel, &m);
  };
  const auto sources = [&] {
    std::vector<std::array<int32_t, 4>> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == prop::SourceRect) {
        std::array<int32_t, 4> r;
        std::memcpy(r.data(), c.payload.data(), 16);
        v.push_back(r);
      }
    return v;
  };
  // A band of 10 pixels or less opens the context menu.
  mouse(QEvent::MouseButtonPress, Qt::RightButton, {100, 100});
  mouse(QEvent::MouseMove, Qt::RightButton, {108, 104});
  mouse(QEvent::MouseButtonRelease, Qt::RightButton, {108, 104});
  EXPECT_EQ(menus, 1);
  EXPECT_TRUE(sources().empty());
  mouse(QEvent::MouseButtonPress, Qt::RightButton, {100, 100});
  EXPECT_TRUE(d.IsZoomSelecting());
  mouse(QEvent::MouseMove, Qt::RightButton, {260, 200});
  mouse(QEvent::MouseButtonRelease, Qt::RightButton, {260, 200});
  ASSERT_TRUE(d.IsZoomed());
  const Rect dest{0, 0, panel->width(), panel->height()};
  const Rect band = *ZoomBand(dest, 100, 100, 260, 200);
  const Rect want = ZoomSource(band, dest, Rect{0, 0, 1920, 1080});
  ASSERT_EQ(sources().size(), 1u);
  EXPECT_EQ(sources()[0], (std::array<int32_t, 4>{want.left, want.top, want.right, want.bottom}));
  EXPECT_GT(want.left, 0);
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});  // a click ends the zoom
  EXPECT_FALSE(d.IsZoomed());
  EXPECT_EQ(sources().back(), (std::array<int32_t, 4>{0, 0, 1920, 1080}));
}

// A right click that starts no zoom (a stopped picture) still opens the context menu; under
// the multiview PIP a right click on the engine's own PIP renderer window opens the PIP's menu
// and starts no zoom, while one beside it (on the main renderer's window) opens the main menu.
TEST_F(FormsTest, RightClickOnTheMultiviewPipPictureOpensThePipMenu) {
  TDisplayForm& d = main_->Display();
  QWidget* panel = d.VideoPanel();
  panel->resize(640, 360);
  int menus = 0, pipMenus = 0;
  bool multiview = false;
  d.OnContextMenu = [&](QPoint) { ++menus; };
  d.OnPipMenu = [&](QPoint) { ++pipMenus; };
  d.MultiviewPipOn = [&] { return multiview; };
  const auto click = [&](QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), panel->mapToGlobal(QPointF(at)), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &press);
    const bool selecting = d.IsZoomSelecting();
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), panel->mapToGlobal(QPointF(at)), Qt::RightButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &release);
    return selecting;
  };
  e_->motion = 0;
  EXPECT_FALSE(click({50, 50}));
  EXPECT_EQ(menus, 1);
  // The engine's renderer windows: the main picture over the whole panel, the PIP at a corner.
  const auto renderer = [&](int x, int y, int w, int h) {
    HWND r = CreateWindow("VideoRenderer", "ActiveMovie Window", DefWindowProc);
    SetParent(r, d.VideoPanel()->Handle());
    MoveWindow(r, x, y, w, h, FALSE);
    ShowWindow(r, SW_SHOW);
    return r;
  };
  HWND mainPicture = renderer(0, 0, 640, 360), pipPicture = renderer(400, 220, 220, 124);
  e_->motion = 1;
  pvr_.SetTunerMode(tmodeATSC);
  multiview = true;
  EXPECT_FALSE(click({500, 280}));
  EXPECT_EQ(pipMenus, 1);
  EXPECT_EQ(menus, 1);
  EXPECT_TRUE(click({100, 100}));  // beside it a zoom may start; a click opens the main menu
  EXPECT_EQ(menus, 2);
  multiview = false;  // without the multiview PIP the corner is the main picture's
  EXPECT_TRUE(click({500, 280}));
  EXPECT_EQ(pipMenus, 1);
  EXPECT_EQ(menus, 3);
  DestroyWindow(pipPicture);
  DestroyWindow(mainPicture);
}

TEST_F(FormsTest, TheEnginePaintsIntoVideoPanel) {
  // Colour bars, as a renderer would draw them into the panel's pixel store.
  e_->paint = [](HWND w) {
    HDC dc = GetDC(w);
    DC_PIXELS px{};
    ASSERT_TRUE(GetDCPixels(dc, &px));
    for (LONG y = 0; y < px.height; ++y)
      for (LONG x = 0; x < px.width; ++x) px.bits[y * px.stride + x] = x < px.width / 2 ? 0xFFFF0000u : 0xFF0000FFu;
    ReleaseDC(w, dc);
    InvalidateRect(w, nullptr, FALSE);
  };
  TDisplayForm& d = main_->Display();
  pvr_.SetPreviewWindow(d.VideoPanel()->Handle());
  pvr_.Play();
  Spin(20);
  const QImage shot = d.VideoPanel()->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.pixelColor(5, shot.height() / 2), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(shot.width() - 5, shot.height() / 2), QColor(0, 0, 255));
}

TEST_F(FormsTest, TimeShiftPreviewHoldsWhilePausedBehindLive) {
  // Raw engine motions: 1 playing live, 5 paused live, 7 paused live while recording, 2 a file.
  struct Case {
    uint32_t motion;
    int32_t preview;
    bool shown;
  };
  const Case cases[] = {{1, 1, true}, {5, 1, true}, {1, 0, false}, {7, 1, false}, {2, 1, false}};
  for (const Case& c : cases) {
    e_->motion = c.motion;
    e_->Prop<int32_t>(0xD0000001, c.preview);
    pvr_.RefreshMotion();
    EXPECT_EQ(main_->TimeShiftPreview(), c.shown) << "motion " << c.motion << ", preview " << c.preview;
  }
}

// The pinned channel list opens beside the display with the tuned channel selected; a
// double-click on another row tunes it through the engine; the list follows a channel change.
TEST_F(FormsTest, ChannelListBesideTheDisplayTunesADoubleClickedRow) {
  main_->Channels().SetRfChannel(5006, Multiplex(6, {1, 2}));
  main_->Channels().SetRfChannel(5008, Multiplex(8, {3}));
  const std::vector<vantra::settings::TTunedStation> st = {{5006, 6, "", false, true}, {5008, 8, "", false, true}};
  main_->Channels().SetChannelCodeList(st);
  main_->Core().SetStartChannel(5006, 2);
  main_->Display().setGeometry(100, 80, 640, 360);
  main_->RefreshChannelMenus();
  ASSERT_EQ(main_->ChannelMenu().size(), 3u);
  bool stored = false;
  main_->OnChannelListShow = [&](bool on) { stored = on; };
  main_->SetChannelListVisible(true);
  Spin(5);
  TChListForm& list = main_->ChannelList();
  EXPECT_TRUE(stored);
  EXPECT_TRUE(list.isVisible());
  EXPECT_EQ(list.geometry().topLeft(), QPoint(740, 80));
  EXPECT_EQ(list.height(), 360);
  EXPECT_EQ(list.Model().Selected(), 1);
  e_->calls.clear();
  QTest::mouseDClick(list.ListBox(), Qt::LeftButton, {}, list.RowRect(2).center());
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{8}));  // the engine takes the RF number
  EXPECT_EQ(main_->Core().RfChannel2Go(), 5008);
  Run(200);
  EXPECT_EQ(list.Model().Selected(), 2);  // the list's own choice stays selected
  main_->Core().SelectChannelFromMenu((5006 << 16) | 1);
  Run(200);
  EXPECT_EQ(list.Model().Selected(), 0);  // it follows a change from elsewhere
  // Channel up and down.
  for (const auto& [direction, row] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 1}, std::pair{1, 0}}) {
    main_->Core().SetNextChannel(direction);
    Run(1000);
    EXPECT_EQ(list.Model().Selected(), row) << direction << " to " << main_->Core().RfChannel2Go() << "/"
                                            << main_->Core().PreProgramNumber2Go();
  }
  // A channel the table gained after the menu was built appears once the list notices it.
  main_->Channels().SetRfChannel(5010, Multiplex(10, {4}));
  const std::vector<vantra::settings::TTunedStation> more = {
      {5006, 6, "", false, true}, {5008, 8, "", false, true}, {5010, 10, "", false, true}};
  main_->Channels().SetChannelCodeList(more);
  main_->Core().SelectChannelFromMenu((5010 << 16) | 4);
  Run(2500);
  ASSERT_EQ(list.Model().Rows().size(), 4u);
  EXPECT_EQ(list.Model().ChosenTag(), (5010 << 16) | 4);
  // The exit button un-pins the list.
  QTest::mouseClick(list.ExitButton(), Qt::LeftButton);
  EXPECT_FALSE(list.isVisible());
  EXPECT_FALSE(stored);
}

// On a T-DMB card the list's tabs are the ensemble's TV and radio services, told apart by the
// service types of the main window's channel table.
TEST_F(FormsTest, TdmbChannelListShowsTheEnsemblesServicesByKind) {
  e_->Prop<uint32_t>(61, 0x40000000u);  // T-DMB only
  pvr_.UpdateCapabilities();
  e_->Prop<int32_t>(prop::SignalType, 2);
  auto ensemble = Multiplex(4, {1, 2});
  ensemble.entries[0].service_type = 2;  // video service
  ensemble.entries[1].service_type = 3;  // audio (DAB) service
  main_->Channels().SetRfChannel(5004, ensemble);
  const std::vector<vantra::settings::TTunedStation> st = {{5004, 4, "", false, true}};
  main_->Channels().SetChannelCodeList(st);
  main_->Core().SetStartChannel(5004, 1);
  main_->RefreshChannelMenus();
  main_->SetChannelListVisible(true);
  Spin(5);
  TChListForm& list = main_->ChannelList();
  ASSERT_TRUE(list.Ctx.tdmb);
  const auto tags = [&] {
    std::vector<int32_t> out;
    for (const auto& r : list.Model().Rows()) out.push_back(r.tag);
    return out;
  };
  list.SetTab(true, 5004, 1);
  EXPECT_EQ(tags(), (std::vector<int32_t>{(5004 << 16) | 1}));
  list.SetTab(false, 5004, 2);
  EXPECT_EQ(tags(), (std::vector<int32_t>{(5004 << 16) | 2}));
}

// "Edit Favorites": the editor lists the main window's channels, and after OK the channel keys
// step through the favourites just chosen.
TEST_F(FormsTest, FavouritesEditorFeedsTheSteppingTable) {
  main_->Channels().SetRfChannel(5006, Multiplex(6, {1, 2}));
  main_->Channels().SetRfChannel(5008, Multiplex(8, {3}));
  const std::vector<vantra::settings::TTunedStation> st = {{5006, 6, "", false, true}, {5008, 8, "", false, true}};
  main_->Channels().SetChannelCodeList(st);
  main_->ShowFavouritesEditor();
  TFavorChForm& editor = main_->FavouritesEditor();
  EXPECT_TRUE(editor.isVisible());
  ASSERT_EQ(editor.TotalList()->topLevelItemCount(), 3);
  editor.Editor().InsertRow(2);
  editor.OkClick();
  EXPECT_FALSE(editor.isVisible());
  ASSERT_EQ(main_->Favourites().Table().size(), 1u);
  EXPECT_EQ(main_->Core().Favourites->GetSubChannelCount(), 1);

  // The pop-up: the favourite, a separator and "Edit Favorites"; the favourite tunes.
  QMenu* menu = main_->PopupFavouritesMenu(QPoint(10, 10));
  ASSERT_TRUE(menu);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "Edit Favorites");
  e_->calls.clear();
  actions[0]->trigger();
  Run(200);
  EXPECT_EQ(Tunes(), (std::vector<intptr_t>{8}));
  menu->hide();
  main_->PopupFavouritesMenu(QPoint(10, 10))->actions().back()->trigger();
  EXPECT_TRUE(editor.isVisible());
  editor.CancelClick();
  // The master menu's submenu holds the same, the tuned favourite checked.
  QMenu* master = main_->PopupMasterMenu(QPoint(10, 10));
  QMenu* sub = main_->Controller().MasterSubmenuOf("ItemFavoritesChannel");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->actions().size(), 3);
  EXPECT_TRUE(sub->actions()[0]->isChecked());
  EXPECT_EQ(sub->actions()[2]->text(), "Edit Favorites");
  master->hide();
  // A scan that no longer finds channel 8: its favourite goes from the table, the stepping
  // table and both menus, which keep only "Edit Favorites".
  main_->Channels().SetChannelCodeList(std::span(st).first(1));
  main_->RefreshChannelMenus();
  main_->PruneFavoriteChannels();
  EXPECT_TRUE(main_->Favourites().Table().empty());
  EXPECT_EQ(main_->Core().Favourites->GetSubChannelCount(), 0);
  QMenu* pruned = main_->PopupFavouritesMenu(QPoint(10, 10));
  ASSERT_EQ(pruned->actions().size(), 1);
  EXPECT_EQ(pruned->actions()[0]->text(), "Edit Favorites");
  pruned->hide();
}

// The table changed to cable: the air favourites are written for air before cable's come in,
// so pruning against the cable channels leaves the air ones alone; back on air they return.
TEST_F(FormsTest, PruningAnotherSignalsTableKeepsTheAirFavourites) {
  main_->Channels().SetRfChannel(5008, Multiplex(8, {3}));
  const std::vector<vantra::settings::TTunedStation> air = {{5008, 8, "", false, true}};
  main_->Channels().SetChannelCodeList(air);
  main_->ReloadFavorites(true);
  TSubChannel s;
  ASSERT_TRUE(main_->Channels().FindSubChannel(5008, 3, s));
  ASSERT_TRUE(main_->Favourites().AddFavorite(s));
  const std::vector<vantra::settings::TTunedStation> cable = {{12, 12, "", true, false}};
  main_->Channels().SetChannelCodeList(cable);
  main_->ReloadFavorites(false);
  main_->PruneFavoriteChannels();
  EXPECT_TRUE(main_->Favourites().Table().empty());
  EXPECT_FALSE(main_->Favourites().ReadFor());
  main_->ReloadFavorites(true);
  ASSERT_EQ(main_->Favourites().Table().size(), 1u);
  EXPECT_EQ(main_->Favourites().Table()[0].code, 5008);
}

// Teletext (Alt+X): only on a DVB device in digital mode; on opens the window and starts the
// engine's decoder into its panel, off closes it and switches the decoder off.
TEST_F(FormsTest, TeletextKeyOpensAndClosesTheWindow) {
  auto enabled = [&] {
    std::vector<int32_t> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_INFO && c.id == 0xA0002004 && c.payload.size() >= 4) {
        int32_t x = 0;
        std::memcpy(&x, c.payload.data(), 4);
        v.push_back(x);
      }
    return v;
  };
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  main_->ToggleTeletext();  // not a DVB device: nothing
  EXPECT_FALSE(main_->TeletextOn());
  main_->IsDvb = true;
  main_->ToggleTeletext();
  Spin(5);
  EXPECT_TRUE(main_->TeletextOn());
  EXPECT_EQ(enabled(), (std::vector<int32_t>{1}));
  main_->OnWindowEvent(0x8190, 0);  // a teletext update refreshes the page
  main_->ToggleTeletext();
  Spin(5);
  EXPECT_FALSE(main_->TeletextOn());
  EXPECT_EQ(enabled().back(), 0);
}

// The overlay strip: the cursor resting in the picture's bottom band shows it on the second
// tick of the overlay timer, laid out for the picture's width with the service's name; its
// buttons forward to the main window's; leaving hides it on the sixth tick.
TEST_F(FormsTest, OverlayStripShowsOnHoverAndForwardsItsButtons) {
  main_->Channels().SetRfChannel(5006, Multiplex(6, {1}));
  main_->Channels().SetRfChannel(5008, Multiplex(8, {3}));
  const std::vector<vantra::settings::TTunedStation> st = {{5006, 6, "", false, true}, {5008, 8, "", false, true}};
  main_->Channels().SetChannelCodeList(st);
  main_->Core().SetStartChannel(5006, 1);
  main_->Display().setGeometry(100, 80, 640, 360);
  Spin(5);
  TDisplayForm& d = main_->Display();
  TOverlayWndForm* strip = main_->Overlay();
  ASSERT_TRUE(strip);
  QWidget* panel = d.VideoPanel();
  const QPoint band(20, panel->height() - 10);
  QCursor::setPos(panel->mapToGlobal(band));
  QMouseEvent move(QEvent::MouseMove, QPointF(band), QPointF(panel->mapToGlobal(band)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(panel, &move);
  d.OverlayTick();
  EXPECT_FALSE(strip->isVisible());
  d.OverlayTick();
  if (QCursor::pos() != panel->mapToGlobal(band)) GTEST_SKIP() << "the platform does not move the cursor";
  ASSERT_TRUE(strip->isVisible());
  EXPECT_EQ(strip->width(), panel->width() > 522 ? 429 : 314);
  EXPECT_EQ(strip->y(), panel->height() - 36 + 1);
  EXPECT_FALSE(strip->Station()->ScrollMessage().isEmpty());
  EXPECT_TRUE(strip->Station()->isVisible());  // in place of the hidden channel and digit strips
  for (auto i : {TOverlayWndForm::ChannelIndicator, TOverlayWndForm::SubChIndicator, TOverlayWndForm::SubCh1Indicator})
    EXPECT_FALSE(strip->IndicatorAt(i)->isVisible()) << i;
  e_->calls.clear();
  strip->OnClick[TOverlayWndForm::ChUp]();
  Run(1000);
  EXPECT_FALSE(Tunes().empty());
  const QPoint away(panel->width() - 5, 5);
  QCursor::setPos(panel->mapToGlobal(away));
  QMouseEvent leave(QEvent::MouseMove, QPointF(away), QPointF(panel->mapToGlobal(away)), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(panel, &leave);
  for (int i = 0; i < 5; ++i) d.OverlayTick();
  EXPECT_TRUE(strip->isVisible());
  d.OverlayTick();
  EXPECT_FALSE(strip->isVisible());
}

TEST_F(FormsTest, TheProgrammeIndicatorOfAFileOffersItsProgrammes) {
  main_->Channels().SetRfChannel(5006, Multiplex(6, {1}));
  auto block = Multiplex(0, {101, 102, 103});
  block.entries[2].service_type = 3;  // two TV programmes and a radio one
  std::strcpy(block.entries[0].name, "First");
  e_->Prop(prop::VirtualChannelInfo, block);
  e_->Prop<int32_t>(prop::Source, 3);  // a file plays in digital mode
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  main_->Core().OnPvrDllEvent(0xBAD8, 0);
  Spin(5);
  TControllerPanel& panel = main_->Controller();
  controls::TBmButton* tens = panel.Skinned("SubChannelButton");
  controls::TBmButton* units = panel.Skinned("SubChannelButton1");
  EXPECT_TRUE(units->isVisibleTo(&panel));
  EXPECT_EQ(units->CurrentFrame(), 1);
  EXPECT_EQ(panel.ProgramNameLabel()->text(), "First");

  QMenu* menu = main_->PopupSubChannelMenu(QPoint(10, 10));
  ASSERT_TRUE(menu);
  std::vector<std::string> items;
  for (QAction* a : menu->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"First", "S102", "-", "S103"}));
  e_->calls.clear();
  menu->actions().back()->trigger();  // the radio programme
  EXPECT_EQ(e_->Writes(prop::ProgramNumber), (std::vector<int32_t>{103}));
  EXPECT_EQ(tens->CurrentFrame(), 0);
  EXPECT_EQ(units->CurrentFrame(), 3);
  EXPECT_EQ(panel.ProgramNameLabel()->text(), "S103");
  menu->hide();

  // A click on the indicator opens the same menu; nothing while the device records, nor on
  // the tuner.
  QTest::mouseClick(units, Qt::LeftButton);
  EXPECT_TRUE(menu->isVisible());
  menu->hide();
  e_->motion = 4;  // recording
  pvr_.Motion();
  EXPECT_EQ(main_->PopupSubChannelMenu(QPoint(10, 10)), nullptr);
  e_->motion = 2;
  pvr_.Motion();
  EXPECT_TRUE(main_->PopupSubChannelMenu(QPoint(10, 10)));
  menu->hide();
  e_->Prop<int32_t>(prop::Source, 0);
  EXPECT_EQ(main_->PopupSubChannelMenu(QPoint(10, 10)), nullptr);
}

// The PIP strip's channel button: under multiview its menu lists the tuned multiplex's
// programmes and a choice moves the engine's PIP there; with a second device it lists the
// PIP table's channels and a choice of another programme reaches the second binding at once.
// The label shows the PIP's kind and signal (digital air: frame 2); the PIP button's hint and
// the master menu's item say "sPIP" with one device.
TEST_F(FormsTest, PipChannelButtonOffersThePipsChannelsAndTunesThePip) {
  main_->Channels().SetRfChannel(5006, Multiplex(6, {1, 2}));
  const std::vector<vantra::settings::TTunedStation> st = {{5006, 6, "", false, true}};
  main_->Channels().SetChannelCodeList(st);
  main_->Core().SetStartChannel(5006, 1);
  main_->Core().RememberLastChannel(5006, 1);
  EXPECT_EQ(main_->PopupPipChannelMenu(QPoint(10, 10)), nullptr);  // no PIP
  auto texts = [](QMenu* m) {
    std::vector<std::string> out;
    for (QAction* a : m->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
  };
  e_->Prop<int32_t>(0xA0003009, 1);
  e_->Prop<int32_t>(0xA0003001, 1);
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  TPipLink& pip = main_->Pip();
  ASSERT_TRUE(pip.SetMultiviewPip(true));
  Run(100);
  // One device: the engine's multiview PIP, "sPIP" in the hint and the master menu.
  EXPECT_EQ(main_->Controller().Skinned("PipButton")->toolTip(), "sPIP<Alt+P>");
  QMenu* master = main_->PopupMasterMenu(QPoint(10, 10));
  QAction* item = master->findChild<QAction*>("ItemPip");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->text(), "sPIP On/Off");
  EXPECT_TRUE(item->isChecked());
  master->hide();
  controls::TBmButton* button = main_->Controller().Skinned("PipChannelButton");
  ASSERT_TRUE(button && button->isVisibleTo(&main_->Controller()));
  QTest::mouseClick(button, Qt::LeftButton);
  QMenu* menu = main_->PopupPipChannelMenu(QPoint(10, 10));
  ASSERT_TRUE(menu);
  EXPECT_EQ(texts(menu), (std::vector<std::string>{"S1", "S2"}));
  e_->calls.clear();
  menu->actions()[1]->trigger();
  EXPECT_EQ(e_->Writes(0xA0003003), (std::vector<int32_t>{2}));
  menu->hide();
  pip.SetMultiviewPip(false);

  pip.Devices = 2;
  ASSERT_TRUE(pip.StartPip());
  Run(100);
  EXPECT_EQ(main_->Controller().Skinned("PipButton")->toolTip(), "PIP<Alt+P>");
  // The strip's corner and size buttons show bottom-right (2) and normal (4 / 2 - 1).
  EXPECT_EQ(main_->Controller().Skinned("PipPosButton")->CurrentFrame(), 2);
  EXPECT_EQ(main_->Controller().Skinned("PipSizeButton")->CurrentFrame(), 1);
  // Outside DVB a digital PIP channel shows the programme mark (frame 1).
  controls::TBmButton* subCh = main_->Controller().Skinned("PipSubChButton");
  EXPECT_TRUE(subCh->isVisibleTo(main_->Controller().PipStrip()));
  EXPECT_EQ(subCh->CurrentFrame(), 1);
  menu = main_->PopupPipChannelMenu(QPoint(10, 10));
  ASSERT_TRUE(menu);
  EXPECT_EQ(texts(menu), (std::vector<std::string>{"D6 (S1)", "D6 (S2)"}));
  e_->calls.clear();
  menu->actions()[1]->trigger();
  int32_t rf = 5006;
  vantra::settings::ChannelToRf(rf);
  EXPECT_EQ(e_->Writes(prop::ProgramNumber), (std::vector<int32_t>{rf << 16 | 2}));
  EXPECT_EQ(pip.PipChannel(), (TPipToggle::Channel{5006, 2}));
  EXPECT_EQ(button->CurrentFrame(), 2);
  // The channel's number over the label, from the skin's digit strip.
  auto* digits = button->findChild<QLabel*>("PipChannelDigits");
  ASSERT_TRUE(digits);
  EXPECT_FALSE(digits->pixmap().isNull());
  EXPECT_EQ(digits->size(), button->size());
  menu->hide();
  pip.StopPip();
}

// Quad view holds the guide, settings, record, time-shift, sound, PIP and capture buttons
// disabled, also against the controls' own updates, and gives each its state back; the
// multiview PIP holds only the capture button.
TEST_F(FormsTest, MultiviewsHoldTheirControlsDisabled) {
  TControllerPanel& panel = main_->Controller();
  const char* const quad[] = {"EpgButton",   "ConfigButton",  "RecordButton", "TimeShiftButton", "MuteButton",
                              "VolUpButton", "VolDownButton", "PipButton",    "CaptureButton"};
  std::map<std::string, bool> before;
  for (const char* n : quad) before[n] = panel.Skinned(n)->isEnabled();
  ASSERT_TRUE(before["ConfigButton"] && before["MuteButton"]);
  main_->Pip().SetQuadView(true);
  panel.Sync();
  for (const char* n : quad) EXPECT_FALSE(panel.Skinned(n)->isEnabled()) << n;
  EXPECT_TRUE(panel.Skinned("ChUpButton")->isEnabled());
  main_->Pip().SetQuadView(false);
  for (const char* n : quad) EXPECT_EQ(panel.Skinned(n)->isEnabled(), before[n]) << n;

  e_->Prop<int32_t>(0xA0003001, 1);
  ASSERT_TRUE(main_->Pip().SetMultiviewPip(true));
  EXPECT_FALSE(panel.Skinned("CaptureButton")->isEnabled());
  EXPECT_EQ(panel.Skinned("MuteButton")->isEnabled(), before["MuteButton"]);
  main_->Pip().SetMultiviewPip(false);
  EXPECT_EQ(panel.Skinned("CaptureButton")->isEnabled(), before["CaptureButton"]);
}

TEST_F(FormsTest, OverlayLabelComesBackOnTheLedTimersThirdTickAndNamesThePlayedFile) {
  main_->Channels().SetRfChannel(5006, Multiplex(6, {1}));
  main_->Core().SetStartChannel(5006, 1);
  TOverlayWndForm* strip = main_->Overlay();
  ASSERT_TRUE(strip);
  main_->Display().OnOverlayShown();
  EXPECT_EQ(strip->Station()->ScrollMessage(), "S1");
  EXPECT_TRUE(strip->LedTimer().Enabled());
  strip->SetStation("VOL 12");  // a passing text
  strip->LedTimer().OnTimer();
  strip->LedTimer().OnTimer();
  EXPECT_EQ(strip->Station()->ScrollMessage(), "VOL 12");
  strip->LedTimer().OnTimer();
  EXPECT_EQ(strip->Station()->ScrollMessage(), "S1");
  EXPECT_FALSE(strip->LedTimer().Enabled());

  // While a file plays: its name without the folder.
  std::array<char, 256> name{};
  std::strcpy(name.data(), "/srv/rec/clip one.tp");
  e_->Prop(0xC000001A, name);  // the engine's current file of its list
  e_->motion = 2;
  e_->Prop<int32_t>(prop::Source, 3);
  main_->Display().OnOverlayShown();
  EXPECT_EQ(strip->Station()->ScrollMessage(), "clip one.tp");
}

TEST_F(FormsTest, SleepItemsAndAltKSetTheSleepTimer) {
  int choice = 0;
  main_->SleepChoice = [&] { return choice; };
  main_->SetSleepChoice = [&](int c) { choice = c; };
  main_->SleepMinutesLeft = [] { return 17; };
  QMenu* menu = main_->PopupMasterMenu(QPoint(10, 10));
  ASSERT_TRUE(menu);
  QAction* item = menu->findChild<QAction*>("ItemSleep3");
  ASSERT_TRUE(item);
  item->trigger();
  EXPECT_EQ(choice, 3);
  menu->hide();
  EXPECT_TRUE(main_->PopupMasterMenu(QPoint(10, 10))->findChild<QAction*>("ItemSleep3")->isChecked());
  main_->PopupMasterMenu(QPoint(10, 10))->hide();

  TDisplayForm& d = main_->Display();
  const auto altK = [&] { EXPECT_TRUE(main_->Controller().KeyDown(75, Qt::AltModifier)); };
  const struct {
    bool boxShown;
    int before, after;
    const char* text;
  } cases[] = {
      {false, 3, 3, "17 Min"},   // the minutes left
      {false, 0, 0, "None"},     // no sleep time
      {true, 3, 4, "60 min"},    // the box shows: the next choice
      {true, 9, 0, "None"},      // wrapping
  };
  for (const auto& c : cases) {
    choice = c.before;
    if (c.boxShown) d.ShowOsd(0, "Sleep Mode");
    else Run(4000);  // the boxes clear themselves
    altK();
    EXPECT_EQ(choice, c.after) << c.text;
    EXPECT_EQ(d.OsdText(0), "Sleep Mode");
    EXPECT_EQ(d.OsdText(1), c.text);
  }
}

TEST_F(FormsTest, KeysAAndDSetTheTypedChannelKindAndAddFavouriteTakesTheTunedProgramme) {
  EXPECT_TRUE(main_->Controller().KeyDown(68, Qt::NoModifier));
  EXPECT_EQ(main_->Core().ChannelKeyKind, 'd');
  EXPECT_TRUE(main_->Controller().KeyDown(65, Qt::NoModifier));
  EXPECT_EQ(main_->Core().ChannelKeyKind, 'a');
  EXPECT_FALSE(main_->Controller().KeyDown(65, Qt::ShiftModifier));  // exactly Shift: not a kind

  main_->Channels().SetRfChannel(5006, Multiplex(6, {1, 2}));
  main_->Core().SetStartChannel(5006, 1);
  e_->Prop<int32_t>(prop::ProgramNumber, (6 << 16) | 2);  // the engine plays programme 2
  const size_t before = main_->Favourites().Table().size();
  main_->MasterMenuClick("ItemAddFavorChannel");
  main_->MasterMenuClick("ItemAddFavorChannel");  // a favourite already: not twice
  ASSERT_EQ(main_->Favourites().Table().size(), before + 1);
  EXPECT_EQ(main_->Favourites().Table().back().programNumber, 2);
  EXPECT_EQ(main_->Favourites().Table().back().code, 5006);
  e_->Prop<int32_t>(prop::Source, 3);  // not on a file
  main_->Channels().SetRfChannel(5008, Multiplex(8, {3}));
  main_->Core().SetStartChannel(5008, 3);
  main_->MasterMenuClick("ItemAddFavorChannel");
  EXPECT_EQ(main_->Favourites().Table().size(), before + 1);
}

TEST_F(FormsTest, SmallMenuCommandsReachTheEngineAndTheirWindows) {
  const auto writes = [this](uint32_t id) { return e_->Writes(id); };
  const auto key = [this](int k) { return main_->Controller().KeyDown(k, Qt::NoModifier); };
  // Z: analog captions on the tuner in analog mode, on and off; nothing in digital mode.
  EXPECT_TRUE(key(90));
  EXPECT_TRUE(key(90));
  EXPECT_EQ(writes(0xA0002004), (std::vector<int32_t>{1, 0}));
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  EXPECT_FALSE(key(90));
  EXPECT_EQ(writes(0xA0002004).size(), 2u);

  std::vector<std::pair<std::string, int32_t>> stored;
  main_->StoreSetting = [&](const std::string& n, int32_t v) { stored.emplace_back(n, v); };
  main_->MasterMenuClick("ItemSecondLanguage");
  EXPECT_EQ(writes(0xE000000D), (std::vector<int32_t>{1}));
  EXPECT_TRUE(main_->SecondLanguage());  // the PIDs then always go to the engine
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, int32_t>>{{"DigitalAudioLangauge", 1}}));

  // Analog deinterlacing: the engine at once, the settings on the watchdog's tick.
  main_->Core().CompleteStartup();
  main_->MasterMenuClick("ItemDeinterlaceSharp");
  EXPECT_EQ(writes(0xE0000009), (std::vector<int32_t>{anaDeinterlaceSharp}));
  Run(1200);
  EXPECT_EQ(stored.back(), (std::pair<std::string, int32_t>{"AnalogWeaveMode", anaDeinterlaceSharp}));
  QMenu* menu = main_->PopupMasterMenu(QPoint(10, 10));
  EXPECT_TRUE(menu->findChild<QAction*>("ItemDeinterlaceSharp")->isChecked());
  EXPECT_FALSE(menu->findChild<QAction*>("ItemDeinterlaceNone")->isChecked());
  menu->hide();

  // "Show Outline": the thick frame around the picture, stored.
  main_->MasterMenuClick("ItemBorderStyle");
  EXPECT_EQ(main_->Display().VideoPanel()->x(), 3);
  EXPECT_EQ(stored.back(), (std::pair<std::string, int32_t>{"ResizeBorder", 1}));
  main_->MasterMenuClick("ItemBorderStyle");
  EXPECT_EQ(main_->Display().VideoPanel()->x(), 1);

  // Alt+L: the guide window on its recorded programmes.
  EXPECT_TRUE(main_->Controller().KeyDown(76, Qt::AltModifier));
  EXPECT_TRUE(main_->Guide().RecordedListShown());

  // W: the picture onto the desktop (the video window handed over), then back.
  EXPECT_TRUE(key(87));
  EXPECT_EQ(writes(60).size(), 1u);
  EXPECT_EQ(writes(53), (std::vector<int32_t>{1}));
  e_->Prop<int32_t>(57, 1);  // the engine shows the wallpaper
  EXPECT_TRUE(key(87));
  EXPECT_EQ(writes(54), (std::vector<int32_t>{1}));
  main_->VistaConfig = "1";
  EXPECT_FALSE(key(87));
  EXPECT_EQ(writes(54).size(), 1u);
}

TEST_F(FormsTest, InputSourcesReachTheEngineAndASignalChangeLoadsItsChannels) {
  const auto sources = [this] {
    std::vector<intptr_t> v;
    for (const auto& c : e_->calls)
      if (c.command == pvr::PVR_SET_SOURCE) v.push_back(c.param);
    return v;
  };
  const auto lastWrite = [this](uint32_t id) {
    const std::vector<int32_t> w = e_->Writes(id);
    return w.empty() ? -1 : w.back();
  };
  std::vector<std::pair<std::string, int32_t>> stored;
  main_->StoreSetting = [&](const std::string& n, int32_t v) { stored.emplace_back(n, v); };
  std::vector<TSignalType> spaces;
  main_->OnTuningSpaceChanged = [&](TSignalType s) { spaces.push_back(s); };
  main_->Core().CompleteStartup();
  e_->Prop<int32_t>(prop::SignalType, 1);  // air

  main_->SetMainInputSource(1);  // Video: the engine's input 2, analog tuner mode
  EXPECT_EQ(sources(), (std::vector<intptr_t>{2}));
  EXPECT_EQ(lastWrite(prop::TunerMode), tmodeAnalogTv);
  EXPECT_TRUE(spaces.empty());

  e_->calls.clear();
  main_->SetMainInputSource(2);  // cable: a new signal, its channels loaded
  EXPECT_EQ(lastWrite(prop::SignalType), signalCatv);
  EXPECT_EQ(sources(), (std::vector<intptr_t>{0}));
  EXPECT_EQ(spaces, (std::vector<TSignalType>{signalCatv}));
  e_->Prop<int32_t>(prop::SignalType, 0);
  e_->Prop<int32_t>(prop::Source, 0);
  main_->SetMainInputSource(2);  // the same signal again: nothing to load
  EXPECT_EQ(spaces.size(), 1u);
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, int32_t>>{
                        {"MainInputSource", 1}, {"MainInputSource", 2}, {"MainInputSource", 2}}));

  // Ctrl+P on a DVB device: from cable on to air (a DVB device has no cable input).
  main_->IsDvb = true;
  e_->calls.clear();
  EXPECT_TRUE(main_->Controller().KeyDown(80, Qt::ControlModifier));
  EXPECT_EQ(lastWrite(prop::SignalType), signalAir);
  EXPECT_EQ(spaces.back(), signalAir);

  // The D-VHS button (remote 5173): only with a tape deck; over to it and back to the tuner.
  e_->Prop<int32_t>(prop::Source, 0);
  e_->calls.clear();
  main_->Core().OnRemoteCommand(5173, 0);
  EXPECT_TRUE(sources().empty());
  e_->Prop<int32_t>(35, 1);  // a deck, but the device does not play to one
  main_->ReadDeviceFacts();
  EXPECT_FALSE(main_->Controller().Controls().DvhsExists);
  pvr_.PlayCapabilities |= 1u << cap2Dvhs;
  main_->ReadDeviceFacts();
  EXPECT_TRUE(main_->Controller().Controls().DvhsExists) << "the engine's deck reaches the D-VHS button";
  main_->Core().OnRemoteCommand(5173, 0);
  EXPECT_EQ(sources(), (std::vector<intptr_t>{4}));
  e_->Prop<int32_t>(prop::Source, 4);
  main_->Core().OnRemoteCommand(5173, 0);
  EXPECT_EQ(sources(), (std::vector<intptr_t>{4, 0}));

  // The input menu of a DVB tuner without other inputs: the antenna alone, chosen and checked.
  e_->Prop<int32_t>(prop::Source, 0);
  e_->Prop<int32_t>(prop::SignalType, 1);
  QMenu* inputs = main_->PopupInputSourceMenu(QPoint(10, 10));
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->actions().size(), 1);
  EXPECT_EQ(inputs->actions()[0]->text(), "ANT");
  EXPECT_TRUE(inputs->actions()[0]->isChecked());
  e_->calls.clear();
  inputs->actions()[0]->trigger();
  EXPECT_EQ(sources(), (std::vector<intptr_t>{0}));
  inputs->hide();
}

// The master menu's submenus hold their items and follow the state: the inputs the device
// offers (an item chooses it), the engine's window sizes and Full Screen, the aspect list (an
// item sets the picture's ratio), the saved position's Save and Load.
TEST_F(FormsTest, MasterMenuSubmenusHoldTheInputsSizesRatiosAndSavedPosition) {
  pvr_.PlayCapabilities |= 1u << cap2Xbar;
  pvr_.SetAspectRatio(ratio16x9Fixed);
  std::vector<int> ratios;
  main_->OnAspectChosen = [&](int r) { ratios.push_back(r); };
  QMenu* menu = main_->PopupMasterMenu(QPoint(10, 10));
  TControllerPanel& c = main_->Controller();
  const auto names = [](QMenu* m) {
    std::vector<std::string> v;
    if (m)
      for (QAction* a : m->actions())
        if (!a->isSeparator()) v.push_back(a->objectName().toStdString());
    return v;
  };
  // Items of a submenu are not in the menu itself.
  for (QAction* a : menu->actions()) {
    EXPECT_NE(a->objectName(), "ItemSleep0");
    EXPECT_NE(a->objectName(), "ItemTunerMaster");
  }
  EXPECT_EQ(names(c.MasterSubmenuOf("ItemInputSourceSubMenu")),
            (std::vector<std::string>{"ItemTunerMaster", "ItemCableMaster", "ItemVideoMaster", "ItemSvhsMaster"}));
  EXPECT_EQ(names(c.MasterSubmenuOf("ItemPlace")), (std::vector<std::string>{"ItemSaveing", "ItemReading"}));
  EXPECT_EQ(names(c.MasterSubmenuOf("ItemSleepMode")).size(), 10u);
  EXPECT_EQ(names(c.MasterSubmenuOf("ItemAnalogDeinterlace")),
            (std::vector<std::string>{"ItemDeinterlaceNone", "ItemDeinterlaceSoft", "ItemDeinterlaceSharp"}));
  const std::vector<std::string> sizes = names(c.MasterSubmenuOf("ItemScrSize"));
  ASSERT_EQ(sizes.size(), 7u);
  EXPECT_EQ(sizes.back(), "ItemFullScr");
  EXPECT_EQ(c.MasterSubmenuOf("ItemScrSize")->actions()[1]->text(), "960x540");
  // No saved position yet: Load alone and disabled.
  QAction* load = menu->findChild<QAction*>("ItemReading");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->text(), "Load");
  EXPECT_FALSE(load->isEnabled());

  e_->calls.clear();
  menu->findChild<QAction*>("ItemVideoMaster")->trigger();
  std::vector<intptr_t> sources;
  for (const auto& call : e_->calls)
    if (call.command == pvr::PVR_SET_SOURCE) sources.push_back(call.param);
  EXPECT_EQ(sources, (std::vector<intptr_t>{2}));  // the engine's video input
  menu->findChild<QAction*>("ItemScrSize1")->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->Display().size(), QSize(960, 540));
  // The aspect list: the checked ratio, an item sets another.
  QMenu* aspects = c.MasterSubmenuOf("ItemScreenAspectRatio");
  ASSERT_TRUE(aspects);
  ASSERT_GE(aspects->actions().size(), 5);
  EXPECT_TRUE(aspects->actions()[2]->isChecked());
  EXPECT_EQ(aspects->actions()[3]->text(), "4:3 Fixed");
  aspects->actions()[3]->trigger();
  EXPECT_EQ(ratios, std::vector<int>{ratio4x3Fixed});
  EXPECT_EQ(pvr_.AspectRatio(), ratio4x3Fixed);
  // Save, then Load names the saved place and size.
  main_->Display().setGeometry(40, 30, 640, 360);
  QCoreApplication::processEvents();
  menu->findChild<QAction*>("ItemSaveing")->trigger();
  menu->hide();
  menu = main_->PopupMasterMenu(QPoint(10, 10));
  load = menu->findChild<QAction*>("ItemReading");
  EXPECT_TRUE(load->isEnabled());
  const QRect g = main_->Display().geometry();
  EXPECT_EQ(load->text().toStdString(), "Load   P(" + std::to_string(g.left()) + "," + std::to_string(g.top()) + ")  S(" +
                                            std::to_string(g.height()) + "*" + std::to_string(g.width()) + ")");
  main_->Display().resize(320, 180);
  load->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(main_->Display().geometry(), g);
  // Built again: one submenu of each kind, not two.
  EXPECT_EQ(menu->findChildren<QMenu*>("ItemSleepModeMenu").size(), 1);
  menu->hide();
}

// Keys Insert and Delete on the tuner: only on an analog channel; Delete hands over the next
// lower analog channel, which becomes the one to go to without tuning; the picture names the
// change.
TEST_F(FormsTest, InsertAndDeleteKeysEditTheTunedAnalogChannel) {
  const std::vector<vantra::settings::TTunedStation> st = {
      {4, 4, "", true, false}, {7, 7, "", true, false}, {5008, 8, "", false, true}};
  main_->Channels().SetChannelCodeList(st);
  for (const auto& station : st) {
    TSubChannel sub;
    TChManager::StationToSubChannel(station, sub, 82);
    main_->Channels().AddSubChannel(sub);
  }
  std::vector<int32_t> inserted;
  std::vector<std::array<int32_t, 3>> deleted;
  main_->OnInsertAnalogChannel = [&](int32_t code) {
    inserted.push_back(code);
    return true;
  };
  main_->OnDeleteAnalogChannel = [&](int32_t code, int32_t program, int32_t next) {
    deleted.push_back({code, program, next});
    return true;
  };
  const auto key = [&](int k) { return main_->Controller().KeyDown(k, Qt::NoModifier); };
  main_->Core().SetStartChannel(5008, 1);  // digital: nothing
  EXPECT_FALSE(key(45));
  EXPECT_FALSE(key(46));
  main_->Core().SetStartChannel(7, 0);
  const uint32_t tuned = e_->channel;
  ASSERT_TRUE(key(45));
  EXPECT_EQ(inserted, std::vector<int32_t>{7});
  EXPECT_EQ(main_->Display().OsdText(0), "INSERT CH");
  ASSERT_TRUE(key(46));
  EXPECT_EQ(deleted, (std::vector<std::array<int32_t, 3>>{{7, 0, 4}}));
  EXPECT_EQ(main_->Core().RfChannel2Go(), 4);
  EXPECT_EQ(main_->Display().OsdText(0), "DELETE CH");
  EXPECT_EQ(e_->channel, tuned);  // not tuned
  // Another input: the keys do nothing.
  e_->Prop<int32_t>(prop::Source, 3);
  EXPECT_FALSE(key(45));
  EXPECT_EQ(inserted.size(), 1u);
}

// A new input: the stream guide's channel guide of the old input goes (with the streaming
// guide on), and T-DMB chosen on a device with T-DMB beside its digital tuner switches the
// controller and the master menu to T-DMB mode, and back.
TEST_F(FormsTest, InputChangeClearsTheStreamGuideAndSwitchesTDmbMode) {
  pvr_.PlayCapabilities |= 1u << cap2DtvTuner;
  pvr_.PlayCapabilities2 |= 1u << cap2TDmb;
  main_->Core().CompleteStartup();
  e_->Prop<int32_t>(prop::SignalType, 1);
  auto& epg = main_->Guide().Guide().atsc_epg();
  const auto fill = [&] { epg.UpdateEpgCh(5006 << 16, 6, Multiplex(6, {1})); };
  fill();
  ASSERT_EQ(epg.EntryCount(), 1);
  main_->Controller().Controls().Options().UseStreamingEPG = false;
  main_->SetMainInputSource(3);  // streaming guide off: kept
  EXPECT_EQ(epg.EntryCount(), 1);
  main_->Controller().Controls().Options().UseStreamingEPG = true;
  EXPECT_FALSE(main_->Controller().Controls().TDmbMode);
  main_->SetMainInputSource(4);
  EXPECT_EQ(epg.EntryCount(), 0);
  EXPECT_TRUE(main_->Controller().Controls().TDmbMode);
  QMenu* menu = main_->PopupMasterMenu(QPoint(10, 10));
  EXPECT_FALSE(menu->findChild<QAction*>("ItemEpg")->isVisible());
  EXPECT_TRUE(menu->findChild<QAction*>("ItemToLive")->isVisible());
  menu->hide();
  e_->Prop<int32_t>(prop::SignalType, 2);
  main_->SetMainInputSource(3);
  EXPECT_FALSE(main_->Controller().Controls().TDmbMode);
  menu = main_->PopupMasterMenu(QPoint(10, 10));
  EXPECT_TRUE(menu->findChild<QAction*>("ItemEpg")->isVisible());
  menu->hide();
}

// A changed input shows what it receives on the stream indicators at once, before the next tick
// of the watchdog: MPEG type, TV format, resolution and sound as the engine reports them.
TEST_F(FormsTest, InputChangeShowsTheStreamIndicatorsAtOnce) {
  pvr_.PlayCapabilities |= 1u << cap2DtvTuner;
  main_->Core().CompleteStartup();
  e_->Prop<int32_t>(prop::SignalType, 1);
  pvr_.MasterQuality = qualDvd;
  e_->Prop<int32_t>(0xC0000002, 1);  // PAL
  e_->Prop<int32_t>(prop::VideoResolution, resHalfD1);
  e_->Prop<int32_t>(0xC0000004, audioRateMPEG1);
  // The strips' frame counts of the shipped skins (the test skin's strips are shorter).
  const struct {
    const char* name;
    int frames, frame;
  } indicators[] = {
      {"MpegTypeButton", 6, 4}, {"TvFormatButton", 6, 1}, {"ResolutionButton", 22, 7}, {"AudioTypeButton", 8, 4}};
  for (const auto& i : indicators) {
    main_->Controller().Skinned(i.name)->SetTotalFrames(i.frames);
    ASSERT_NE(main_->Controller().Skinned(i.name)->CurrentFrame(), i.frame) << i.name;
  }
  main_->SetMainInputSource(2);  // cable after air
  for (const auto& i : indicators) EXPECT_EQ(main_->Controller().Skinned(i.name)->CurrentFrame(), i.frame) << i.name;
}

// Analog tuner viewing has the settings show their video quality (the analog recording
// profile's type) when the channel display is refreshed; digital viewing and files do not.
TEST_F(FormsTest, AnalogTunerViewingAsksTheSettingsForTheirVideoQuality) {
  main_->Core().CompleteStartup();
  std::vector<bool> asked;
  main_->OnShowVideoQuality = [&](bool on) { asked.push_back(on); };
  e_->Prop<uint8_t>(prop::IsDigitalMode, 1);
  main_->ShowChannelNumber(7);
  EXPECT_TRUE(asked.empty());
  e_->Prop<uint8_t>(prop::IsDigitalMode, 0);
  main_->ShowChannelNumber(7);
  EXPECT_EQ(asked, std::vector<bool>{true});
}

// Each encoder event of the engine refreshes the indicator of the value it names, from what the
// engine reports: quality, TV format (with the resolution), resolution and sound (the bit rate's
// digits: MainKeysTest). The encoding-mode event refreshes nothing.
TEST_F(FormsTest, EncoderEventsRefreshTheIndicatorTheyName) {
  // The strips' frame counts of the shipped skins (the test skin's strips are shorter).
  for (const auto& [name, frames] : {std::pair{"MpegTypeButton", 6}, {"TvFormatButton", 6}, {"ResolutionButton", 22},
                                     {"AudioTypeButton", 8}})
    main_->Controller().Skinned(name)->SetTotalFrames(frames);
  const auto frame = [this](const char* name) { return main_->Controller().Skinned(name)->CurrentFrame(); };
  const struct {
    const char* what;
    std::function<void()> raise;
    std::map<std::string, int> frames;  // the indicators' frames afterwards
  } cases[] = {
      {"quality", [this] { pvr_.SetMasterQuality(qualDvd); }, {{"MpegTypeButton", 4}}},
      {"resolution",
       [this] {
         e_->Prop<int32_t>(prop::VideoResolution, resHalfD1);
         pvr_.SetVideoResolution(resHalfD1);
       },
       {{"ResolutionButton", 2}, {"TvFormatButton", 0}}},
      {"tv format",
       [this] {
         e_->Prop<int32_t>(0xC0000002, 1);  // PAL: the resolution's frame moves with it
         pvr_.SetTvFormat(formatPAL);
       },
       {{"TvFormatButton", 1}, {"ResolutionButton", 7}}},
      {"sound",
       [this] {
         e_->Prop<int32_t>(0xC0000004, audioRateMPEG1);
         pvr_.SetAudioRate(audioRateMPEG1);
       },
       {{"AudioTypeButton", 4}}},
      {"encoding mode",
       [this] {
         e_->Prop<int32_t>(0xC0000004, audioRateAAC);
         pvr_.SetEncodingMode(modeVBR);
       },
       {{"AudioTypeButton", 4}}},
  };
  for (const auto& c : cases) {
    c.raise();
    for (const auto& [name, f] : c.frames) EXPECT_EQ(frame(name.c_str()), f) << c.what << ": " << name;
  }
}

// A played file refreshes the indicators from what it holds; a file played without indicators
// hides the resolution, sound and bit-rate indicators and leaves them as they were, and live TV
// shows them again.
TEST_F(FormsTest, PlayedFilesRefreshOrHideTheirIndicators) {
  pvr_.PlayCapabilities |= 1u << cap2MultiFiles;
  main_->Controller().Skinned("AudioTypeButton")->SetTotalFrames(8);
  TControllerPanel& p = main_->Controller();
  const auto shown = [&p] {
    return std::array{p.Skinned("ResolutionButton")->isVisibleTo(&p), p.Skinned("AudioTypeButton")->isVisibleTo(&p),
                      p.BitrateImage()->isVisibleTo(&p)};
  };
  constexpr std::array kAll{true, true, true}, kNone{false, false, false};
  ASSERT_EQ(shown(), kAll);
  const auto play = [&p](const char* file) {
    p.Controls().PlayList().SetFiles({file});
    p.Controls().PlayList().index = 0;
    p.Controls().StartPlaybackFiles();
  };
  e_->Prop<int32_t>(0xC0000004, audioRateMPEG1);
  play("/r/a.tp");
  EXPECT_EQ(shown(), kAll);
  EXPECT_EQ(p.Skinned("AudioTypeButton")->CurrentFrame(), 4);
  // What the encoder reports of the file wins over the engine's settings (NTSC here): a PAL
  // DVD-quality file.
  for (const auto& [name, frames] : {std::pair{"MpegTypeButton", 6}, {"TvFormatButton", 6}, {"ResolutionButton", 22}})
    p.Skinned(name)->SetTotalFrames(frames);
  pvr_.RecCapabilities |= 1u << cap1HwEncoder;
  e_->Prop(31, std::array<int32_t, 5>{720, 576, 6000000, 2500, 0});
  e_->Prop(34, std::array<int32_t, 4>{0, 0, 192000, 0});
  play("/r/c.tp");
  EXPECT_EQ(p.Skinned("TvFormatButton")->CurrentFrame(), 1);
  EXPECT_EQ(p.Skinned("MpegTypeButton")->CurrentFrame(), 4);
  EXPECT_EQ(p.Skinned("ResolutionButton")->CurrentFrame(), 5);  // full D1 in PAL
  pvr_.RecCapabilities &= ~(1u << cap1HwEncoder);
  e_->Prop<int32_t>(0xC0000004, audioRateAAC);
  play("/r/b.avi");  // announced (AAC), then hidden
  EXPECT_EQ(shown(), kNone);
  EXPECT_EQ(p.Skinned("AudioTypeButton")->CurrentFrame(), 6);
  e_->Prop<int32_t>(0xC0000004, audioRateMPEG1);
  pvr_.SetAudioRate(audioRateMPEG1);  // while hidden the sound's indicator keeps its frame
  EXPECT_EQ(p.Skinned("AudioTypeButton")->CurrentFrame(), 6);
  main_->ShowLiveStreamInfo();
  EXPECT_EQ(shown(), kAll);
  EXPECT_EQ(p.Skinned("AudioTypeButton")->CurrentFrame(), 4);
}

// A channel menu of more than 25 entries is drawn in columns of 25; an entry of the second
// column tunes its channel and closes the menu. Short menus stay plain menu items.
TEST_F(FormsTest, LongChannelMenusShowInColumnsOf25) {
  std::vector<vantra::settings::TTunedStation> st;
  for (int rf = 10; rf < 40; ++rf) {
    main_->Channels().SetRfChannel(5000 + rf, Multiplex(rf, {1}));
    st.push_back({5000 + rf, rf, "", false, true});
  }
  main_->Channels().SetChannelCodeList(st);
  main_->Core().SetStartChannel(5010, 1);
  main_->RefreshChannelMenus();
  ASSERT_EQ(main_->ChannelMenu().size(), 30u);
  QMenu* menu = main_->PopupChannelMenu(QPoint(10, 10));
  ASSERT_EQ(menu->actions().size(), 1);
  QWidget* grid = menu->findChild<QWidget*>("MenuColumns");
  ASSERT_TRUE(grid);
  const QList<QToolButton*> buttons = grid->findChildren<QToolButton*>();
  ASSERT_EQ(buttons.size(), 30);
  QCoreApplication::processEvents();
  // The 26th entry starts the second column: to the right of the first, at its top.
  EXPECT_GT(buttons[25]->x(), buttons[24]->x());
  EXPECT_EQ(buttons[25]->y(), buttons[0]->y());
  EXPECT_EQ(buttons[24]->x(), buttons[0]->x());
  EXPECT_TRUE(buttons[0]->isChecked());  // the tuned channel
  buttons[27]->click();
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(main_->Core().RfChannel2Go(), 5037);
  // Five channels: plain items.
  for (int rf = 15; rf < 40; ++rf) main_->Channels().ClearSubChannels(5000 + rf);
  st.resize(5);
  main_->Channels().SetChannelCodeList(st);
  main_->RefreshChannelMenus();
  menu = main_->PopupChannelMenu(QPoint(10, 10));
  EXPECT_EQ(menu->actions().size(), 5);
  menu->hide();
}
