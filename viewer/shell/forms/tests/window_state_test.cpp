// The viewer's windows as a whole on Qt's offscreen platform: full screen in and out, docking,
// always-on-top, the saved position (checked through a REGEDIT4 export read by Python) and
// the size and aspect menus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <fstream>

#include "gui/application.h"
#include "shell/window_state.h"
#include "vantra/testing.h"

using namespace vantra::shell;

namespace {
int g_argc = 1;
char g_name[] = "shell_window_state_test";
char* g_argv[] = {g_name, nullptr};

class WindowStateTest : public ::testing::Test {
 protected:
  // The application must exist before any QWidget is created. Both windows are placed, shown and
  // their events handled before state_ takes references to them.
  void SetUp() override {
    app_ = std::make_unique<gui::Application>(g_argc, g_argv, gui::Platform::Offscreen);
    display_ = std::make_unique<QWidget>();
    controller_ = std::make_unique<QWidget>();
    display_->setGeometry(100, 50, 640, 360);
    // The display ends at y = 50 + 360 = 410, so the controller starts 10 pixels below it,
    // centred: 100 + (640 - 480) / 2 = 180.
    controller_->setGeometry(180, 420, 480, 96);
    display_->show();
    controller_->show();
    QCoreApplication::processEvents();
    state_ = std::make_unique<TWindowState>(*display_, *controller_);
  }
  // state_ refers to both widgets, so it goes first, and the widgets have to go before the
  // application.
  void TearDown() override {
    state_.reset();
    controller_.reset();
    display_.reset();
    app_.reset();
  }
  vantra::testing::TempHome home_;
  std::unique_ptr<gui::Application> app_;
  std::unique_ptr<QWidget> display_, controller_;
  std::unique_ptr<TWindowState> state_;
};
}  // namespace

TEST_F(WindowStateTest, FullScreenInAndOutRestoresTheExactRectangles) {
  const QRect video = display_->geometry(), ctrl = controller_->geometry();
  state_->SetFullScreen(true);
  QCoreApplication::processEvents();
  const QRect screen = display_->screen()->geometry();
  EXPECT_EQ(display_->geometry(), screen);
  EXPECT_EQ(controller_->geometry().bottom(), screen.bottom());
  // If the second call saved the rectangles again, it would store the full-screen ones and the
  // checks below would fail.
  state_->SetFullScreen(true);  // twice changes nothing
  state_->SetFullScreen(false);
  QCoreApplication::processEvents();
  EXPECT_EQ(display_->geometry(), video);
  EXPECT_EQ(controller_->geometry(), ctrl);
}

TEST_F(WindowStateTest, DockingOnTopAndMenus) {
  state_->DockUnderDisplay();
  // Docking moves the top from 420 to 414, four pixels below the display's lower edge at 410.
  EXPECT_EQ(controller_->geometry(), QRect(180, 414, 480, 96));
  // Without the magnetic option the controller stays where it is.
  state_->Magnetic = false;
  display_->move(300, 60);
  state_->DockUnderDisplay();
  EXPECT_EQ(controller_->geometry().topLeft(), QPoint(180, 414));
  state_->SetStayOnTop(true);
  EXPECT_TRUE(display_->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(controller_->windowFlags() & Qt::WindowStaysOnTopHint);
  // Qt hides a widget when its window flags change, so the controller has to be shown again
  // afterwards.
  EXPECT_TRUE(controller_->isVisible());
  state_->SetStayOnTop(false);
  EXPECT_FALSE(display_->windowFlags() & Qt::WindowStaysOnTopHint);
  QMenu sizes, aspects;
  state_->FillDisplaySizeMenu(sizes, {{320, 240}});
  state_->FillDisplaySizeMenu(sizes, {{480, 270}, {960, 540}});  // again: the old items go
  // Two sizes plus the full-screen entry make three; items kept from the first fill would raise
  // the count.
  ASSERT_EQ(sizes.actions().size(), 3);
  EXPECT_EQ(sizes.actions()[2]->text(), "Full Screen ");
  EXPECT_EQ(sizes.actions()[2]->objectName(), "ItemFullScr");
  sizes.actions()[1]->trigger();
  EXPECT_EQ(display_->size(), QSize(960, 540));
  // No menu index is -1, so the later check proves that the callback ran.
  int chosen = -1;
  state_->FillAspectMenu(aspects, {"Auto", "16:9", "4:3"}, 1, [&](int i) { chosen = i; });
  EXPECT_TRUE(aspects.actions()[1]->isChecked());
  aspects.actions()[2]->trigger();
  EXPECT_EQ(chosen, 2);
  // The callback only records the index, so the check mark has to move without its help.
  EXPECT_TRUE(aspects.actions()[2]->isChecked());
}

TEST_F(WindowStateTest, SavedPositionThroughTheRegistry) {
  // Nothing has been saved in this test's fresh temporary home yet, so loading reports failure.
  EXPECT_FALSE(state_->LoadDefaultPosition());
  state_->SaveDefaultPosition();
  // The stored values, as another program reads them from a REGEDIT4 export.
  const auto reg = home_.path() / "data.reg";
  // The export runs in a separate process, so it finds the values only if saving has really
  // written them out rather than kept them in memory.
  ASSERT_EQ(vantra::testing::run(std::string(VANTRA_BINARY_DIR) + "/bin/vantra-regedit --export " +
                                 vantra::testing::shell_quote("HKCU\\Software\\Velmo\\OskaHDTV\\Data") + " " +
                                 vantra::testing::shell_quote(reg.string())),
            0);
  std::string out;
  // Each dword is eight hex digits, so a width of 640 is stored as 00000280 and parsed in base 16.
  // The empty end leaves no newline in the text compared below.
  const std::string py =
      "import re,sys\n"
      "t=open(sys.argv[1],encoding='utf-8',errors='replace').read()\n"
      "assert t.startswith('REGEDIT4')\n"
      "v={m.group(1):int(m.group(2),16) for m in re.finditer(r'\"(DisplaySize\\w+)\"=dword:([0-9a-fA-F]{8})',t)}\n"
      "print(v['DisplaySizeLeft'],v['DisplaySizeTop'],v['DisplaySizeWidth'],v['DisplaySizeHeight'],end='')\n";
  const auto script = home_.path() / "read.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(script) << py;
  ASSERT_EQ(vantra::testing::run("python3 " + vantra::testing::shell_quote(script.string()) + " " +
                                 vantra::testing::shell_quote(reg.string()), &out),
            0);
  EXPECT_EQ(out, "100 50 640 360");
  // Moving the display elsewhere first means the old rectangle can only come back through the
  // load.
  display_->setGeometry(0, 0, 320, 180);
  ASSERT_TRUE(state_->LoadDefaultPosition());
  EXPECT_EQ(display_->geometry(), QRect(100, 50, 640, 360));
  // The caption gives the height before the width: 640 by 360 reads 360*640.
  EXPECT_EQ(LoadPositionCaption(state_->SavedDefaultPosition()), "Load   P(100,50)  S(360*640)");
}
