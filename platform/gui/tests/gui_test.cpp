// The window queue inside Qt's loop, form timers on the platform clock, boxes from any
// thread, forms, the platform-window widget and screenshots, on the offscreen platform.
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScreen>
#include <atomic>
#include <memory>
#include <thread>

#include "gui/display.h"
#include "gui/form.h"
#include "gui/message_box.h"
#include "gui/tray_icon.h"
#include "gui/window_widget.h"
#include "gui_fixture.h"
#include "win/debug.h"
#include "win/sync.h"

namespace gui::test {
namespace {

using FormTest = GuiTest;

TEST_F(FormTest, WorkerPostAndSendReachTheFormOnTheGuiThread) {
  Form form("TTestForm", "Test Form");
  const DWORD gui_thread = GetCurrentThreadId();
  std::vector<std::pair<WPARAM, LPARAM>> got;
  DWORD handled_on = 0;
  form.SetMessageHandler(WM_USER + 1, [&](WPARAM wp, LPARAM lp) -> LRESULT {
    got.emplace_back(wp, lp);
    handled_on = GetCurrentThreadId();
    // The second post ends exec with 7, so that return value shows both messages were handled.
    if (got.size() == 2) QCoreApplication::exit(7);
    return 0;
  });
  form.SetMessageHandler(WM_USER + 2, [&](WPARAM wp, LPARAM lp) -> LRESULT { return static_cast<LRESULT>(wp + lp); });
  LRESULT sent = 0;
  HWND h = form.Handle();
  // SendMessage waits for the form's handler to return 40 + 2 = 42, and the handler needs the loop
  // that exec runs below. The join therefore comes after exec; joining first would leave both
  // threads waiting.
  std::thread worker([&] {
    sent = SendMessage(h, WM_USER + 2, 40, 2);
    PostMessage(h, WM_USER + 1, 1, 10);
    PostMessage(h, WM_USER + 1, 2, 20);
  });
  EXPECT_EQ(app_->exec(), 7);
  worker.join();
  EXPECT_EQ(sent, 42);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<WPARAM, LPARAM>{1, 10}));
  EXPECT_EQ(got[1], (std::pair<WPARAM, LPARAM>{2, 20}));
  EXPECT_EQ(handled_on, gui_thread);

  // PostQuitMessage on the GUI thread ends Qt's loop with its code.
  Soon([] { PostQuitMessage(3); });
  EXPECT_EQ(app_->exec(), 3);
}

// Form timers and SetTimer fire inside a message box and inside a modal form as the virtual
// clock moves, and only as it moves; missed periods give one call.
TEST_F(FormTest, TimersFireInsideMessageBoxAndModalForm) {
  Form form("TTestForm", "Timers");
  int form_ticks = 0, set_timer_ticks = 0;
  FormTimer timer;
  timer.SetInterval(1000);
  timer.OnTimer = [&] { ++form_ticks; };
  timer.SetEnabled(true);
  form.SetMessageHandler(WM_TIMER, [&](WPARAM id, LPARAM) -> LRESULT {
    if (id == 5) ++set_timer_ticks;
    return 0;
  });
  SetTimer(form.Handle(), 5, 500, nullptr);

  // Schedules the checks to run inside whatever loop the next statement opens, so drive must be
  // called before the blocking MessageBox or ShowModal. The answer is captured by copy because the
  // parameter is gone by the time the event fires; calling it last is what closes the nested loop.
  auto drive = [&](std::function<void()> answer) {
    Soon([&, answer] {
      EXPECT_TRUE(SpinUntil([] { return true; }, 50));
      EXPECT_EQ(form_ticks, 0);
      // At 500 ms only the 500 ms timer is due; at 1000 ms the form timer fires once and the other
      // a second time.
      clock_.advance_ms(500);
      EXPECT_TRUE(SpinUntil([&] { return set_timer_ticks == 1; }));
      EXPECT_EQ(form_ticks, 0);
      clock_.advance_ms(500);
      EXPECT_TRUE(SpinUntil([&] { return form_ticks == 1 && set_timer_ticks == 2; }));
      // The jump covers ten periods of the 1000 ms timer and twenty of the 500 ms one, yet each
      // count rises by one: 1 to 2 and 2 to 3.
      clock_.advance_ms(10000);  // ten periods missed: one call each
      EXPECT_TRUE(SpinUntil([&] { return form_ticks == 2 && set_timer_ticks == 3; }));
      // The predicate never holds, so this spins all 50 turns and gives any surplus tick time to
      // arrive before the counts are checked again.
      SpinUntil([] { return false; }, 50);
      EXPECT_EQ(form_ticks, 2);
      EXPECT_EQ(set_timer_ticks, 3);
      answer();
    });
  };

  drive([] { EXPECT_TRUE(answer_message_box(IDYES)); });
  EXPECT_EQ(MessageBox(form.Handle(), "Go on?", "Box", MB_YESNO), IDYES);

  form_ticks = set_timer_ticks = 0;
  timer.SetEnabled(false);
  timer.SetEnabled(true);  // restarts the period from now
  // Using id 5 again on the same window replaces the earlier timer and starts its period anew, so
  // the second drive sees the same counts as the first.
  SetTimer(form.Handle(), 5, 500, nullptr);
  Form dialog("TTestDialog", "Modal", &form);
  drive([&] { dialog.SetModalResult(mrOk); });
  EXPECT_EQ(dialog.ShowModal(), mrOk);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(FormTest, WorkerThreadBoxShowsOnTheGuiThreadAndWaitsForTheAnswer) {
  // Zero is no button's code, so the main thread can wait for a nonzero value to learn that the
  // worker has its answer.
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = MessageBox(nullptr, "From a worker", "Worker", MB_YESNO | MB_ICONQUESTION); });
  WhenBoxShows("Worker", [&] {
    EXPECT_EQ(answer.load(), 0);  // still waiting
    EXPECT_TRUE(answer_message_box(IDNO));
  });
  // The worker's box is shown and answered by events handled here, so the GUI thread has to keep
  // spinning until the answer arrives and may join only then.
  EXPECT_TRUE(SpinUntil([&] { return answer != 0; }));
  worker.join();
  EXPECT_EQ(answer.load(), IDNO);

  // The caption waited for is the program name that the fixture passes as argv[0]. The answer is
  // arranged first because the box blocks inside ShowException.
  WhenBoxShows("gui_test", [] { EXPECT_TRUE(answer_message_box(IDOK)); });
  ShowException(std::runtime_error("Disk full"));
}

TEST_F(FormTest, TimedBoxAnswersTheSafeDefault) {
  // On the GUI thread.
  Soon([&] {
    ASSERT_EQ(shown_message_box_caption(), "Timed");
    // One millisecond short of the 10000 ms limit the box must still be open after 50 turns of
    // events; the last millisecond then lets it time out with IDNO.
    clock_.advance_ms(9999);
    SpinUntil([] { return false; }, 50);
    EXPECT_EQ(shown_message_box_caption(), "Timed");
    clock_.advance_ms(1);
  });
  EXPECT_EQ(TimedMessageBox(nullptr, "Record now?", "Timed", MB_YESNO, 10000, IDNO), IDNO);

  // From a worker; answered in time, the answer is the user's.
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = TimedMessageBox(nullptr, "Stop?", "Worker timed", MB_OKCANCEL, 10000, IDCANCEL); });
  WhenBoxShows("Worker timed", [&] { clock_.advance_ms(10000); });
  EXPECT_TRUE(SpinUntil([&] { return answer != 0; }));
  worker.join();
  EXPECT_EQ(answer.load(), IDCANCEL);
  // Back to zero, or the wait for the second worker would end at once on the first worker's
  // IDCANCEL.
  answer = 0;
  std::thread worker2([&] { answer = TimedMessageBox(nullptr, "Stop?", "Worker timed", MB_OKCANCEL, 10000, IDCANCEL); });
  // The clock stands still this time, so the time limit is not reached. IDOK differs from the
  // default IDCANCEL and so can come only from the button.
  WhenBoxShows("Worker timed", [] { answer_message_box(IDOK); });
  EXPECT_TRUE(SpinUntil([&] { return answer != 0; }));
  worker2.join();
  EXPECT_EQ(answer.load(), IDOK);
}

TEST_F(FormTest, CloseMessageAndOnCloseAndOnShowHide) {
  Form form("TTestForm", "Closing");
  int shows = 0, hides = 0, closes = 0;
  CloseAction action = CloseAction::caNone;
  form.OnShow = [&] { ++shows; };
  form.OnHide = [&] { ++hides; };
  // The handler copies the outer variable at each close, so the test changes the outcome between
  // two WM_CLOSE messages by assigning to action.
  form.OnClose = [&](CloseAction& a) {
    ++closes;
    a = action;
  };
  form.setGeometry(40, 30, 200, 100);
  form.show();
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(IsWindowVisible(form.Handle()));
  RECT r{};
  GetWindowRect(form.Handle(), &r);
  // GetWindowRect gives edges, not sizes: 40 + 200 = 240 and 30 + 100 = 130.
  EXPECT_EQ(r, (RECT{40, 30, 240, 130}));

  PostMessage(form.Handle(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(SpinUntil([&] { return closes == 1; }));
  // The count rises inside OnClose, before the form can act on the chosen action. The extra turns
  // would let a mistaken hide happen before visibility is checked.
  SpinUntil([] { return false; }, 20);
  EXPECT_TRUE(form.isVisible());  // caNone keeps it
  action = CloseAction::caHide;
  PostMessage(form.Handle(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(SpinUntil([&] { return closes == 2; }));
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(hides, 1);
  EXPECT_FALSE(IsWindowVisible(form.Handle()));
}

TEST_F(FormTest, BorderlessStayOnTopFormsDragAnywhere) {
  Form form("TTestForm", "Drag");
  form.SetBorderless(true);
  form.SetStayOnTop(true);
  form.setGeometry(100, 100, 120, 80);
  form.show();
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  // Sends press, move and release straight to the form, with both points given in screen
  // coordinates. The local position is worked out from form.pos() for each event, because the form
  // may have moved since the one before.
  auto drag = [&](QPoint from, QPoint to) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(from - form.pos()), QPointF(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(to - form.pos()), QPointF(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&form, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(to - form.pos()), QPointF(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &release);
  };
  drag({110, 110}, {160, 130});
  EXPECT_EQ(form.pos(), QPoint(100, 100));  // not draggable yet
  form.SetDraggable(true);
  drag({110, 110}, {160, 130});
  // The pointer travels (50, 20), so the corner goes from (100, 100) to (150, 120).
  EXPECT_EQ(form.pos(), QPoint(150, 120));
  RECT r{};
  GetWindowRect(form.Handle(), &r);
  // The size stays 120 by 80, which puts the far edges at 150 + 120 = 270 and 120 + 80 = 200.
  EXPECT_EQ(r, (RECT{150, 120, 270, 200}));  // the platform window follows
}

TEST_F(FormTest, KeyPreviewSeesKeysFirstAndCanSwallowThem) {
  Form form("TTestForm", "Keys");
  auto* edit = new QLineEdit(&form);
  form.show();
  QApplication::setActiveWindow(&form);
  edit->setFocus();
  // SendKeyToFocus needs the edit to hold the focus, and focus may arrive only after some events
  // have been handled.
  ASSERT_TRUE(SpinUntil([&] { return QApplication::focusWidget() == edit; }));
  std::vector<WORD> seen;
  form.KeyPreview = true;
  form.OnKeyDown = [&](WORD& key, Qt::KeyboardModifiers) {
    seen.push_back(key);
    // Clearing the key by reference swallows it: X is recorded in seen but does not reach the
    // edit, which is why the text below is "aB".
    if (key == 'X') key = 0;
  };
  EXPECT_TRUE(SendKeyToFocus('A'));
  EXPECT_TRUE(SendKeyToFocus('X'));
  EXPECT_TRUE(SendKeyToFocus('B', Qt::ShiftModifier));
  EXPECT_EQ(seen, (std::vector<WORD>{'A', 'X', 'B'}));
  EXPECT_EQ(edit->text(), "aB");
  form.KeyPreview = false;
  EXPECT_TRUE(SendKeyToFocus('X'));
  EXPECT_EQ(edit->text(), "aBx");
  // With the preview off, X reaches the edit and the handler is not called, so the count stays at
  // three.
  EXPECT_EQ(seen.size(), 3u);
}

// A worker draws into the platform window's pixel store; the widget shows it, and the
// screenshot places the windows as on screen with colour keys and regions cut out.
TEST_F(FormTest, WindowWidgetAndScreenshots) {
  Form form("TTestForm", "Video");
  form.setGeometry(100, 50, 160, 120);
  form.setStyleSheet("background-color: #2040c0;");
  auto* video = new PlatformWindowWidget(&form);
  video->setGeometry(0, 0, 80, 60);
  form.show();
  HWND h = video->Handle();
  // The widget sets this parent in its showEvent, so the check holds only after form.show().
  EXPECT_EQ(GetParent(h), form.Handle());
  EXPECT_EQ(FindWindowEx(form.Handle(), nullptr, "VideoRenderer", "ActiveMovie Window"), h);
  // The pixel store must have its final size before the worker fills it, so wait until the
  // platform window has followed the widget to 80 by 60.
  ASSERT_TRUE(SpinUntil([&] {
    RECT r{};
    return GetClientRect(h, &r) && r.right == 80 && r.bottom == 60;
  }));
  // The GUI thread sits in join while this runs, so none of these calls may depend on it handling
  // events. The stride counts pixels, not bytes, as the index shows. Columns 0 to 39 become green
  // and the rest red; InvalidateRect then leads to a repaint of the widget during the spin that
  // follows.
  std::thread engine([h] {
    HDC dc = GetDC(h);
    DC_PIXELS px{};
    ASSERT_TRUE(GetDCPixels(dc, &px));
    for (LONG y = 0; y < px.height; ++y)
      for (LONG x = 0; x < px.width; ++x) px.bits[y * px.stride + x] = x < 40 ? 0xFF00FF00u : 0xFFFF0000u;
    ReleaseDC(h, dc);
    InvalidateRect(h, nullptr, FALSE);
  });
  engine.join();
  SpinUntil([] { return false; }, 50);

  // A picture of one form uses that form's own coordinates. (10, 10) and (70, 10) lie in the green
  // and red halves of the video, while (120, 100) is beyond its 80 by 60 area and shows the form's
  // background.
  const QImage one = screenshot(&form);
  ASSERT_EQ(one.size(), QSize(160, 120));
  EXPECT_EQ(one.pixel(10, 10), qRgb(0, 255, 0));
  EXPECT_EQ(one.pixel(70, 10), qRgb(255, 0, 0));
  EXPECT_EQ(one.pixel(120, 100), qRgb(0x20, 0x40, 0xc0));

  // The whole-screen picture uses screen coordinates, so the form's corner at (100, 50) is added:
  // (10, 10) becomes (110, 60). (99, 49) is one pixel outside that corner and stays black.
  const QImage all = screenshot();
  EXPECT_EQ(all.pixel(110, 60), qRgb(0, 255, 0));
  EXPECT_EQ(all.pixel(220, 150), qRgb(0x20, 0x40, 0xc0));
  EXPECT_EQ(all.pixel(99, 49), qRgb(0, 0, 0));

  // A borderless colour-key window on top: its key colour shows what lies below.
  Form top("TTestForm", "Key");
  top.SetBorderless(true);
  top.SetStayOnTop(true);
  top.setGeometry(100, 50, 60, 60);
  top.setStyleSheet("background-color: #212121;");
  auto* spot = new QWidget(&top);
  spot->setStyleSheet("background-color: #ffffff;");
  spot->setGeometry(40, 40, 20, 20);
  top.show();
  // The three bytes are equal, so the value matches the style sheet's colour whether it is read as
  // RGB or BGR.
  top.SetTransparentColor(0x212121);
  const QImage keyed = screenshot();
  EXPECT_EQ(keyed.pixel(110, 60), qRgb(0, 255, 0));       // through the key colour
  // Seen from the top window's corner this is (50, 50), inside the white square that covers 40 to
  // 59 both ways.
  EXPECT_EQ(keyed.pixel(150, 100), qRgb(255, 255, 255));  // the window's own pixels
  // The key colour has to go first; otherwise the window's background would be cut out inside the
  // region too.
  top.SetTransparentColor(std::nullopt);
  top.SetWindowRegion(QRegion(0, 0, 30, 30, QRegion::Ellipse));
  const QImage region = screenshot();
  // This is (15, 15) in the window, the centre of the 30 by 30 ellipse. The next point is (50,
  // 50), outside it, where the red half of the video shows.
  EXPECT_EQ(region.pixel(115, 65), qRgb(0x21, 0x21, 0x21));
  EXPECT_EQ(region.pixel(150, 100), qRgb(255, 0, 0));  // outside the region

  vantra::testing::TempDir dir;
  const QString png = QString::fromStdString((dir / "shot.png").string());
  ASSERT_TRUE(save_screenshot(png, &form));
  // The top window still overlaps the form, yet the saved picture must equal the one taken before
  // it existed, as only the form is drawn. PNG is lossless, so an exact comparison works once the
  // pixel formats agree.
  EXPECT_EQ(QImage(png).convertToFormat(QImage::Format_RGB32), one);
}

// Overlapping windows in the screenshot stack as a window server stacks them: the one shown
// or raised last on top, whatever order Qt lists them in.
TEST_F(FormTest, ScreenshotStacksWindowsInTheOrderShownAndRaised) {
  std::vector<std::unique_ptr<QWidget>> windows;
  for (const char* colour : {"#ff0000", "#00ff00", "#0000ff"}) {
    windows.push_back(std::make_unique<QWidget>());
    windows.back()->setStyleSheet(QString("background-color: ") + colour + ";");
    windows.back()->setGeometry(10, 10, 50, 50);
  }
  const auto top = [] { return screenshot().pixel(30, 30); };
  // All three windows cover the same square, so one pixel tells which is on top. The show order 2,
  // 0, 1 differs from the creation order and leaves green, number 1, uppermost.
  for (int first : {2, 0, 1}) windows[first]->show();
  EXPECT_EQ(top(), qRgb(0, 255, 0));
  windows[2]->raise();
  EXPECT_EQ(top(), qRgb(0, 0, 255));
  windows[0]->hide();
  // Hiding and showing again counts as being shown last, so red rises over the raised blue window.
  windows[0]->show();
  EXPECT_EQ(top(), qRgb(255, 0, 0));
}

TEST_F(FormTest, NotifyIconPostsTheCallbackMessageAndCutsTheTip) {
  Form owner("TVantraHdtvTray", "VIVA Tray");
  std::vector<LPARAM> got;
  owner.SetMessageHandler(kTrayCallbackMessage, [&](WPARAM, LPARAM lp) -> LRESULT {
    got.push_back(lp);
    return 0;
  });
  NotifyIcon icon(owner.Handle());
  EXPECT_FALSE(icon.SetIcon("/nonexistent/tray.ico"));  // the built-in icon instead
  // The tip is cut at 127 characters, not bytes. The next text has 1 + 126 + 1 = 128 characters,
  // so only the final z is dropped, although the 129 bytes kept exceed 127.
  icon.SetTip(std::string(200, 'x'));
  EXPECT_EQ(icon.Tip(), std::string(127, 'x'));
  icon.SetTip("\xED\x95\x9C" + std::string(126, 'y') + "z");  // a Hangul syllable counts once
  EXPECT_EQ(icon.Tip(), "\xED\x95\x9C" + std::string(126, 'y'));
  icon.Show();
  ASSERT_TRUE(icon.UsesFallbackWindow());  // no tray on the offscreen platform
  QWidget* w = icon.FallbackWindow();
  EXPECT_TRUE(w->isVisible());
  const QPointF at(5, 5);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &dbl);
  QMouseEvent up(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &up);
  ASSERT_TRUE(SpinUntil([&] { return got.size() == 2; }));
  // The double click with the left button comes first as 515, the release of the right button
  // second as 517.
  EXPECT_EQ(got, (std::vector<LPARAM>{515, 517}));

  // TrackPopupMenu does not return until the menu closes, so the keys that choose an entry are
  // queued beforehand and delivered from inside its loop.
  Soon([] {
    QWidget* menu = QApplication::activePopupWidget();
    ASSERT_NE(menu, nullptr);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(menu, &down);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(menu, &enter);
  });
  const UINT chosen = NotifyIcon::TrackPopupMenu({{10, "Auto start", true}, {0, ""}, {11, "Exit"}}, QPoint(10, 10));
  EXPECT_TRUE(chosen == 10 || chosen == 11);
}

TEST_F(FormTest, RadioGroupIndexFiresOnClickComboIndexFiresNoOnChange) {
  Form form("TTestForm", "Index");
  QButtonGroup group;
  // The ids are 0 to 2, so index 7 below matches no button: it clears the selection, leaving
  // checkedId at -1, and reports no click.
  for (int i = 0; i < 3; ++i) group.addButton(new QRadioButton(&form), i);
  auto* combo = new QComboBox(&form);
  combo->addItems({"a", "b", "c"});
  std::vector<int> clicks;
  int changes = 0;
  QObject::connect(&group, &QButtonGroup::idClicked, [&](int id) { clicks.push_back(id); });
  QObject::connect(combo, &QComboBox::currentIndexChanged, [&](int) { ++changes; });
  SetRadioItemIndex(&group, 2);
  SetRadioItemIndex(&group, 7);
  SetComboItemIndex(combo, 1);
  EXPECT_EQ(clicks, std::vector<int>{2});
  EXPECT_EQ(group.checkedId(), -1);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(combo->currentIndex(), 1);
}

// Uses plain TEST, since the fixture would already have created an application and Qt allows one
// at a time.
TEST(ApplicationStart, ForcingAWindowWithoutADisplayFailsClearly) {
  vantra::testing::TempHome home;
  qputenv("DISPLAY", ":93");  // no server answers there
  qunsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(display_reachable());
  int argc = 1;
  char name[] = "gui_test";
  char* argv[] = {name, nullptr};
  EXPECT_THROW(Application(argc, argv, Platform::Display), NoDisplayError);
  // Qt reads its platform from this variable, so it is cleared to leave the choice to Application.
  qunsetenv("QT_QPA_PLATFORM");
  Application app(argc, argv, Platform::Auto);  // falls back to offscreen
  EXPECT_TRUE(app.offscreen());
}

}  // namespace
}  // namespace gui::test

namespace gui::test {
namespace {

TEST_F(FormTest, DisplaySeamReportsQScreenAndTheDesktopModelGivesBackWhatWasSet) {
  // The first call returns the replaceable seam and the second runs the function it holds.
  const auto list = monitors()();
  ASSERT_EQ(list.size(), static_cast<size_t>(QGuiApplication::screens().size()));
  QScreen* primary = QGuiApplication::primaryScreen();
  EXPECT_TRUE(list.front().primary);
  EXPECT_EQ(list.front().rect.width(), primary->geometry().width());
  EXPECT_EQ(list.front().rect.height(), primary->geometry().height());
  EXPECT_EQ(list.front().work_area.width(), primary->availableGeometry().width());
  EXPECT_EQ(list.front().modes, std::vector<DisplayMode>{list.front().mode});
  EXPECT_EQ(win::seams::screen()(), list.front().rect);  // installed by the application

  auto& desktop = DesktopModel::instance();
  desktop.SetWallpaper("/home/user/sky.jpg");
  desktop.SetBackgroundColor(0x100010);
  desktop.SetSixtyHz(true);
  EXPECT_EQ(desktop.Wallpaper(), "/home/user/sky.jpg");
  EXPECT_EQ(desktop.BackgroundColor(), 0x100010u);
  EXPECT_TRUE(desktop.SixtyHz());
}

// A player's switch to 60 Hz on a 50 Hz monitor is read back as 60 Hz and marks the 60 Hz
// switch; switching back to the monitor's rate ends it.
TEST(Display, RefreshSwitchesAreKeptByTheDesktopModel) {
  // Replaces the monitor list until the end of the test, which therefore needs neither a screen
  // nor an application.
  win::Seam<std::vector<Monitor>()>::Scoped fifty(monitors(), [] {
    Monitor m;
    m.rect = m.work_area = RECT{0, 0, 1280, 720};
    m.primary = true;
    m.mode = DisplayMode{1280, 720, 50};
    m.modes = {m.mode};
    return std::vector<Monitor>{m};
  });
  InstallDisplaySeam();
  auto& desktop = DesktopModel::instance();
  EXPECT_EQ(win::seams::display_refresh()(nullptr), 50u);
  // A rate of 0 is refused and leaves the reported 50 Hz as it was.
  EXPECT_FALSE(win::seams::set_display_refresh()(nullptr, 0));
  EXPECT_TRUE(win::seams::set_display_refresh()(nullptr, 60));
  EXPECT_EQ(win::seams::display_refresh()(nullptr), 60u);
  EXPECT_TRUE(desktop.SixtyHz());
  EXPECT_TRUE(win::seams::set_display_refresh()(nullptr, 50));
  EXPECT_EQ(win::seams::display_refresh()(nullptr), 50u);
  EXPECT_FALSE(desktop.SixtyHz());
  // Going back to the monitor's own 50 Hz removes the stored rate instead of keeping 50; 0 means
  // that none is set.
  EXPECT_EQ(desktop.Refresh(), 0u);
}

TEST(Display, OneFullHdScreenWithoutAnApplication) {
  const auto list = monitors()();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].rect, (RECT{0, 0, 1920, 1080}));
  EXPECT_EQ(list[0].mode, (DisplayMode{1920, 1080, 60}));
}

}  // namespace
}  // namespace gui::test
