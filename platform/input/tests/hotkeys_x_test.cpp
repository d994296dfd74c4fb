// System-wide hot keys on a real X server (a private Xvfb): xdotool's key presses of a
// registered combination reach the registering window as WM_HOTKEY and no longer reach the
// focused window (xev, a client nobody here wrote); a combination another client holds is
// refused; unregistered, the keys go to the focused window again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "input/hotkeys.h"
#include "vantra/testing.h"
#include "win/window.h"
#include "x_keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

namespace vt = vantra::testing;

constexpr uint8_t kVkTab = 9, kVkX = 'X';

struct Hit {
  WPARAM id;
  LPARAM lparam;
};

// A window of this thread that keeps the hot keys it is sent.
class HotKeyWindow {
 public:
  HotKeyWindow() {
    hwnd_ = CreateWindow("HotKeyTest", "hot keys", [this](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      if (msg == WM_HOTKEY) hits_.push_back({w, l});
      return DefWindowProc(h, msg, w, l);
    });
  }
  ~HotKeyWindow() { DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  // Handles this thread's messages until `count` hot keys came or 10 s passed.
  const std::vector<Hit>& Wait(size_t count) {
    vt::poll_until([&] {
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      return hits_.size() >= count;
    });
    return hits_;
  }

 private:
  HWND hwnd_ = nullptr;
  std::vector<Hit> hits_;
};

TEST(HotKeysUnderX, GrabbedKeysBecomeTheWindowsMessagesAndLeaveTheFocusedWindow) {
  if (!xkeys::InsideX())
    return xkeys::RunUnderX(HOTKEYS_X_TEST_PROGRAM, "HotKeysUnderX.*", {"xdotool", "xev", "stdbuf"});
  HotKeyWindow window;
  xkeys::Xev xev;
  ASSERT_TRUE(xev.Start());

  // Refused: bad modifiers, a key without a mapping, no window; then the two that count.
  EXPECT_FALSE(input::RegisterHotKey(window.hwnd(), 1, 8, kVkTab));
  EXPECT_FALSE(input::RegisterHotKey(window.hwnd(), 2, 0, 0xFF));
  EXPECT_FALSE(input::RegisterHotKey(nullptr, 3, 0, kVkTab));
  ASSERT_TRUE(input::RegisterHotKey(window.hwnd(), 7, input::kHotKeyAlt, kVkTab));
  EXPECT_FALSE(input::RegisterHotKey(window.hwnd(), 7, input::kHotKeyShift, kVkTab)) << "the identifier is taken";
  EXPECT_FALSE(input::RegisterHotKey(window.hwnd(), 8, input::kHotKeyAlt, kVkTab)) << "the combination is taken";

  // Another client holds Ctrl+X on the root window: ours is refused and leaves its grab alone.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const KeyCode x = XKeysymToKeycode(other, XK_x);
  XGrabKey(other, x, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_FALSE(input::RegisterHotKey(window.hwnd(), 9, input::kHotKeyControl, kVkX));

  // Alt+Tab while registered: a WM_HOTKEY with Alt in the low word and Tab in the high word;
  // the focused window sees only the Alt key's press.
  ASSERT_EQ(vt::run("xdotool key alt+Tab"), 0);
  const auto& hits = window.Wait(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 7u);
  EXPECT_EQ(hits[0].lparam, LPARAM(input::kHotKeyAlt | kVkTab << 16));

  // Caps Lock on does not matter.
  ASSERT_EQ(vt::run("xdotool key Caps_Lock alt+Tab Caps_Lock"), 0);
  EXPECT_EQ(window.Wait(2).size(), 2u);

  // Unregistered, Alt+Tab reaches the focused window whole and no message comes.
  EXPECT_TRUE(input::UnregisterHotKey(window.hwnd(), 7));
  EXPECT_FALSE(input::UnregisterHotKey(window.hwnd(), 7));
  ASSERT_EQ(vt::run("xdotool key alt+Tab"), 0);
  // While a grab is active the keyboard is the grabbing client's until the grabbed key goes
  // up, so the focused window misses the Alt release too (xdotool lets go in pressing order).
  const std::vector<std::string> want = {
      "KeyPress Alt_L 0x0",                                                        // grabbed Alt+Tab
      "KeyPress Caps_Lock 0x0", "KeyRelease Caps_Lock 0x2", "KeyPress Alt_L 0x2",  // with Caps Lock
      "KeyPress Caps_Lock 0x2", "KeyRelease Caps_Lock 0x2",
      "KeyPress Alt_L 0x0",     "KeyPress Tab 0x8",         "KeyRelease Alt_L 0x8", "KeyRelease Tab 0x0"};  // free
  bool synthetic = false;
  const std::vector<std::string> seen = xev.Keys(want.size(), &synthetic);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(window.Wait(3).size(), 2u);

  XUngrabKey(other, x, ControlMask, DefaultRootWindow(other));
  XCloseDisplay(other);
}

TEST(HotKeys, WithoutADisplayNothingIsRegistered) {
  if (xkeys::InsideX()) GTEST_SKIP() << "run outside the X server";
  unsetenv("DISPLAY");
  HotKeyWindow window;
  EXPECT_FALSE(input::RegisterHotKey(window.hwnd(), 1, input::kHotKeyAlt, kVkTab));
  EXPECT_FALSE(input::UnregisterHotKey(window.hwnd(), 1));
}

}  // namespace
