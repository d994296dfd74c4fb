// The foreground record: a window brought forward is the foreground for every program of the
// user; bringing an application window forward makes its main window the foreground.
#include <gtest/gtest.h>

#include "harness_request.h"
#include "remote/system_desktop.h"
#include "vantra/testing.h"
#include "win/messages.h"
#include "win/window.h"

namespace vantra::remote {
namespace {

struct Desk : SystemDesktop {
  void PowerAction(int) override {}
  void ShowOsdText(const std::string&, int) override {}
  void HideOsd() override {}
  void SetOsdInterval(uint32_t) override {}
  bool OsdTimerRunning() override { return false; }
};

TEST(Foreground, TheApplicationWindowActivatesItsMainWindow) {
  vantra::testing::TempHome home;
  Desk d;
  EXPECT_EQ(d.GetForegroundWindow(), nullptr);
  HWND main = CreateWindow("VelmoLumacastApp", "VantraHDTV", DefWindowProc);
  HWND app = CreateWindow("TApplication", "Vantrahdtv", DefWindowProc);
  HWND other = CreateWindow("TOther", "other", DefWindowProc);
  d.SetForegroundWindow(other);
  EXPECT_EQ(d.GetForegroundWindow(), other);
  d.SetForegroundWindow(app);
  EXPECT_EQ(d.GetForegroundWindow(), main);
  DestroyWindow(main);
  EXPECT_EQ(d.GetForegroundWindow(), nullptr) << "a window that went is no foreground";
  d.SetForegroundWindow(app);  // no main window: the application window itself
  EXPECT_EQ(d.GetForegroundWindow(), app);
  DestroyWindow(app);
  DestroyWindow(other);
}

// Every top-level window the viewer publishes, its run harness made first: bringing the
// viewer's application window forward must make its main window the foreground, whatever the
// order in which the windows are listed, or the remote takes the viewer as behind and sends
// fallback keys in place of its commands.
TEST(Foreground, TheViewerApplicationWindowNamesOnlyItsMainWindow) {
  vantra::testing::TempHome home;
  Desk d;
  HWND harness = CreateWindow(shell::kHarnessClass, shell::kHarnessCaption, DefWindowProc);
  HWND display = CreateWindow(kViewerDisplayWindow.class_name, kViewerDisplayWindow.caption, DefWindowProc);
  HWND main = CreateWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption, DefWindowProc);
  HWND app = CreateWindow(kViewerApplicationWindow.class_name, kViewerApplicationWindow.caption, DefWindowProc);
  d.SetForegroundWindow(app);
  EXPECT_EQ(d.GetForegroundWindow(), main);
  for (HWND w : {harness, display, main, app}) DestroyWindow(w);
}

}  // namespace
}  // namespace vantra::remote
