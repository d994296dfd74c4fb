// The foreground record: a window brought forward is the foreground for every program of the
// user; bringing an application window forward makes its main window the foreground. The
// answers kept between keys follow other programs' windows and the record at once.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness_request.h"
#include "ipc/ipc.h"
#include "quiet_desktop.h"
#include "remote/system_desktop.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/window.h"

namespace vantra::remote {
namespace {

using Desk = QuietDesktop;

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

// A window another program publishes after a lookup found none, the record another program
// writes, and that program's end are seen by the next key's lookups; this program's own
// window that went is never handed out.
TEST(KeptLookUps, FollowOtherProgramsAndOwnWindows) {
  vantra::testing::TempHome home;
  win::VirtualClock clock(0);
  win::ScopedClock scoped(clock);
  Desk d;
  auto nextKey = [&] { clock.advance_ms(2); };
  EXPECT_EQ(d.FindWindow("TPeerWindow", "Peer"), nullptr);
  DWORD pid = 0;
  HANDLE peer = win::start_process(IPC_TEST_PEER, {"serve", "TPeerWindow", "Peer"}, &pid);
  ASSERT_NE(peer, nullptr);
  struct Ends {  // the peer ends with the test, also when a check stops it early
    HANDLE& process;
    DWORD pid;
    ~Ends() {
      if (!process) return;
      kill(pid_t(pid), SIGTERM);
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
  } ends{peer, pid};
  ASSERT_TRUE(vantra::testing::poll_until([] { return !ipc::ListWindows().empty(); }));
  nextKey();
  const HWND other = d.FindWindow("TPeerWindow", "Peer");
  ASSERT_NE(other, nullptr) << "published after a miss";
  SystemDesktop::RecordForeground("TPeerWindow", "Peer");  // as that program does when activated
  nextKey();
  EXPECT_EQ(d.GetForegroundWindow(), other);
  PostMessage(other, WM_CLOSE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(peer, 10000), WAIT_OBJECT_0);
  CloseHandle(peer);
  peer = nullptr;
  nextKey();
  EXPECT_EQ(d.FindWindow("TPeerWindow", "Peer"), nullptr) << "withdrawn";
  EXPECT_EQ(d.GetForegroundWindow(), nullptr);

  HWND own = CreateWindow("TOwn", "own", DefWindowProc);
  EXPECT_EQ(d.FindWindow("TOwn", "own"), own);
  DestroyWindow(own);
  EXPECT_EQ(d.FindWindow("TOwn", "own"), nullptr) << "gone at once, in the same key";
  own = CreateWindow("TOwn", "own", DefWindowProc);
  clock.advance_ms(300);
  EXPECT_EQ(d.FindWindow("TOwn", "own"), own) << "found once the kept answers expired";
  DestroyWindow(own);
}

}  // namespace
}  // namespace vantra::remote
