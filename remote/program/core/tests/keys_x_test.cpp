// The keystrokes the remote program sends, on a real X server (a private Xvfb) as xev logs
// them: a user profile's key as Up, and as Ctrl+Shift+F1 with its modifiers held around it in
// order; the Alt Tab key as Alt+Esc where the profile's program has its window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/reg_key.h"
#include "remote/controller.h"
#include "quiet_desktop.h"
#include "remote/system_desktop.h"
#include "vantra/testing.h"
#include "win/window.h"
#include "x_keys.h"

namespace vantra::remote {
namespace {

using Desk = QuietDesktop;

TEST(RemoteKeysUnderX, XevLogsTheKeystrokeSequences) {
  if (!xkeys::InsideX())
    return xkeys::RunUnderX(REMOTE_KEYS_X_TEST_PROGRAM, "RemoteKeysUnderX.*", {"xev", "xdotool", "stdbuf"});
  vantra::testing::TempHome home;
  registry::RegKey viewer(HKEY_CURRENT_USER);
  ASSERT_TRUE(viewer.OpenKey(kViewerDataKey, true));
  viewer.WriteString("SetupDir", "/opt/vantra");
  registry::RegKey mpeg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(mpeg.OpenKey("Software\\Velmo\\Lumacast\\1.00.000", true));
  mpeg.WriteString("SetupDir", "/opt/mpeg");
  ProfileStore store;
  store.LoadSettings();
  Desk desk;
  HWND window = CreateWindow("TVantraRC", "Configurations", DefWindowProc);
  RemoteController controller(store, desk, window);
  controller.SetStarting(false);
  xkeys::Xev xev;
  ASSERT_TRUE(xev.Start());

  store.profile(4).SetTitle("player");
  store.profile(4).enabled = 1;
  store.CreateProfile(4, 0);
  store.Select(4);
  KeyTable& t = store.active();
  t[size_t(FindRow(t, kDigit0 + 1))].data[0] = kModCtrl | kModShift;
  controller.DispatchKey(kChUp, 0);
  controller.DispatchKey(kDigit0 + 1, 0);
  HWND program = CreateWindow("TApplication", "Vantrampeg", DefWindowProc);
  store.profile(1).enabled = 1;
  store.CreateProfile(1, 1);
  store.Select(1);
  controller.DispatchKey(kAltTab, 0);

  const std::vector<std::string> want = {
      "KeyPress Up 0x0",         "KeyRelease Up 0x0",                                            // Ch Up
      "KeyPress Shift_L 0x0",    "KeyPress Control_L 0x1",  "KeyPress F1 0x5", "KeyRelease F1 0x5",  // 1
      "KeyRelease Control_L 0x5", "KeyRelease Shift_L 0x1",
      "KeyPress Alt_L 0x0",      "KeyPress Escape 0x8",     "KeyRelease Escape 0x8", "KeyRelease Alt_L 0x8",  // Alt Tab
  };
  bool synthetic = false;
  EXPECT_EQ(xev.Keys(want.size(), &synthetic), want);
  EXPECT_FALSE(synthetic);
  DestroyWindow(program);
  DestroyWindow(window);
}

}  // namespace
}  // namespace vantra::remote
