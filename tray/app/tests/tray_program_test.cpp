// The tray program itself, offscreen: one per user (a second start ends at once), its window
// published to other programs, and WM_CLOSE from another process ending it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ipc/ipc.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"
#include "win/process.h"
#include "win/sync.h"
#include "win/window.h"

namespace {

bool Until(const std::function<bool()>& pred) {
  win::RealClock real;
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    real.sleep_ms(10);
  }
  return pred();
}

TEST(TrayProgram, OnePerUserPublishedAndClosedFromOutside) {
  vantra::testing::TempHome home;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  HANDLE first = win::start_process(TRAY_PROGRAM, {});
  ASSERT_NE(first, nullptr);
  HWND tray = nullptr;
  ASSERT_TRUE(Until([&] { return (tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) != nullptr; }))
      << "the tray's window was not published";

  HANDLE second = win::start_process(TRAY_PROGRAM, {});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(second, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(second);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // the first one runs on

  ASSERT_TRUE(PostMessage(tray, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
  GetExitCodeProcess(first, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(first);
  unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
