// Virtual keys to Linux key codes and X keysyms, and the sink that takes the events in tests.
#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <vector>

#include "input/input.h"

namespace input {
namespace {

// The cases take both ends of the computed ranges (A and Z, 0 and 9, 112 and 121 for F1 and F10),
// where an offset slip would show, and three codes without a key, which must give zero for both
// names.
TEST(Input, VirtualKeysMapToLinuxKeysAndXKeysyms) {
  const struct {
    uint8_t vk;
    int code;
    unsigned long keysym;
  } cases[] = {{38, KEY_UP, XK_Up},          {40, KEY_DOWN, XK_Down},         {37, KEY_LEFT, XK_Left},
               {39, KEY_RIGHT, XK_Right},    {13, KEY_ENTER, XK_Return},      {27, KEY_ESC, XK_Escape},
               {9, KEY_TAB, XK_Tab},         {32, KEY_SPACE, XK_space},       {16, KEY_LEFTSHIFT, XK_Shift_L},
               {17, KEY_LEFTCTRL, XK_Control_L}, {18, KEY_LEFTALT, XK_Alt_L}, {33, KEY_PAGEUP, XK_Page_Up},
               {34, KEY_PAGEDOWN, XK_Page_Down}, {8, KEY_BACKSPACE, XK_BackSpace}, {46, KEY_DELETE, XK_Delete},
               {112, KEY_F1, XK_F1},         {121, KEY_F10, XK_F10},          {123, KEY_F12, XK_F12},
               {'A', KEY_A, XK_a},           {'Z', KEY_Z, XK_z},              {'0', KEY_0, XK_0},
               {'9', KEY_9, XK_9},           {0, 0, 0},                       {0xFF, 0, 0},
               {200, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxKeyCode(c.vk), c.code) << int(c.vk);
    EXPECT_EQ(X11KeySym(c.vk), c.keysym) << int(c.vk);
  }
}

TEST(Input, ASinkTakesEveryEventUntilRemoved) {
  std::vector<KeyEvent> got;
  // The lambda holds a reference to the local vector, so the sink has to be removed before the
  // test returns.
  SetKeySink([&](const KeyEvent& e) { got.push_back(e); });
  EXPECT_TRUE(SendKey(18, true));
  EXPECT_TRUE(SendKey(115, true));
  EXPECT_TRUE(SendKey(115, false));
  EXPECT_TRUE(SendKey(18, false));
  SetKeySink(nullptr);
  EXPECT_EQ(got, (std::vector<KeyEvent>{{18, true}, {115, true}, {115, false}, {18, false}}));
  // Key 0 is refused by the mapping before any display or device is opened, so this holds on a
  // machine with neither.
  EXPECT_FALSE(SendKey(0, true)) << "no key, nothing sent";
}

}  // namespace
}  // namespace input
