// The XTest road on a real X server (a private Xvfb): keys sent through platform/input reach
// the focused window as real (not synthetic) presses and releases of the right keysyms, with
// the modifiers held, read back by an X client of the test's own and by xev.
#include <gtest/gtest.h>
#include <poll.h>

#include <sstream>
#include <string>
#include <vector>

#include "input/input.h"
#include "vantra/testing.h"
#include "x_keys.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Alt+Tab, then Shift+A: what the remote's key actions send.
constexpr struct {
  uint8_t vk;
  bool down;
} kSent[] = {{18, true}, {9, true}, {9, false}, {18, false}, {16, true}, {'A', true}, {'A', false}, {16, false}};

// Each event as "KeyPress Tab 0x8": its kind, keysym name and modifier state (Shift 0x1, Alt 0x8).
const std::vector<std::string> kSeen = {"KeyPress Alt_L 0x0",     "KeyPress Tab 0x8",  "KeyRelease Tab 0x8",
                                        "KeyRelease Alt_L 0x8",   "KeyPress Shift_L 0x0", "KeyPress A 0x1",
                                        "KeyRelease A 0x1",       "KeyRelease Shift_L 0x1"};

void SendAll() {
  for (const auto& k : kSent) ASSERT_TRUE(input::SendKey(k.vk, k.down)) << int(k.vk);
}

// The next key event of `d` for window `w`; false when none came within 10 s.
bool NextKey(Display* d, XEvent* e) {
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, e);
      if (e->type == KeyPress || e->type == KeyRelease) return true;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
  }
}

}  // namespace

TEST(InputUnderX, KeysReachTheFocusedWindowAsRealKeyEvents) {
  if (!xkeys::InsideX())
    return xkeys::RunUnderX(INPUT_X_TEST_PROGRAM, "InputUnderX.KeysReachTheFocusedWindowAsRealKeyEvents", {});
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(d, w);
  XEvent e{};
  do XNextEvent(d, &e);
  while (e.type != MapNotify);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  SendAll();
  std::vector<std::string> seen;
  while (seen.size() < kSeen.size() && NextKey(d, &e)) {
    EXPECT_FALSE(e.xkey.send_event) << "an event of the server's own, not a sent one";
    EXPECT_EQ(e.xkey.window, w);
    KeySym sym = 0;
    char text[8];
    XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);  // the symbol with the modifiers applied
    const char* name = XKeysymToString(sym);
    std::ostringstream s;
    s << (e.type == KeyPress ? "KeyPress " : "KeyRelease ") << (name ? name : "?") << " 0x" << std::hex
      << (e.xkey.state & (ShiftMask | ControlMask | Mod1Mask));
    seen.push_back(s.str());
  }
  EXPECT_EQ(seen, kSeen);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

// xev, a client nobody here wrote, logs the same sequence on its own focused window.
TEST(InputUnderX, XevLogsTheSequence) {
  if (!xkeys::InsideX())
    return xkeys::RunUnderX(INPUT_X_TEST_PROGRAM, "InputUnderX.XevLogsTheSequence", {"xev", "xdotool", "stdbuf"});
  xkeys::Xev xev;
  ASSERT_TRUE(xev.Start());
  SendAll();
  bool synthetic = false;
  EXPECT_EQ(xev.Keys(kSeen.size(), &synthetic), kSeen);
  EXPECT_FALSE(synthetic);
}
