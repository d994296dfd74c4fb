// The XTest road on a real X server (a private Xvfb): keys sent through platform/input reach
// the focused window as real (not synthetic) presses and releases of the right keysyms, with
// the modifiers held, read back by an X client of the test's own and by xev.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "input/input.h"
#include "vantra/testing.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vt = vantra::testing;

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

bool InsideX() { return std::getenv("INPUT_X_INNER") != nullptr; }

// Runs one test of this program again under a private X server; it must pass there, not skip.
void RunUnderX(const char* test, std::vector<const char*> tools) {
  tools.push_back("Xvfb");
  for (const char* tool : tools)
    if (!vt::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  std::string out;
  const int rc = vt::run("INPUT_X_INNER=1 " + vt::xvfb_run() + vt::shell_quote(INPUT_X_TEST_PROGRAM) +
                             " --gtest_filter=" + test + " 2>&1",
                         &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[       OK ]"), std::string::npos) << out;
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
  if (!InsideX()) return RunUnderX("InputUnderX.KeysReachTheFocusedWindowAsRealKeyEvents", {});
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
  if (!InsideX()) return RunUnderX("InputUnderX.XevLogsTheSequence", {"xev", "xdotool", "stdbuf"});
  vt::TempDir dir;
  const std::string log = (dir.path() / "xev.log").string();
  std::string pid;
  ASSERT_EQ(vt::run("stdbuf -oL xev -event keyboard >" + vt::shell_quote(log) + " 2>&1 & echo $!", &pid), 0);
  ASSERT_EQ(vt::run("xdotool search --sync --onlyvisible --name '^Event Tester$' windowfocus --sync"), 0);
  SendAll();
  const std::regex event(
      R"((KeyPress|KeyRelease) event, serial \d+, synthetic (YES|NO),[\s\S]*?state (0x[0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, (\w+)\))");
  std::vector<std::string> seen;
  bool synthetic = false;
  vt::poll_until([&] {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seen.clear();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), event); it != std::sregex_iterator(); ++it) {
      seen.push_back((*it)[1].str() + " " + (*it)[4].str() + " " + (*it)[3].str());
      synthetic = synthetic || (*it)[2] == "YES";
    }
    return seen.size() >= kSeen.size();
  });
  kill(pid_t(std::stol(pid)), SIGTERM);
  EXPECT_EQ(seen, kSeen);
  EXPECT_FALSE(synthetic);
}
