// Virtual keys to Linux key codes, and the sink that takes the events in tests.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <vector>

#include "input/input.h"

namespace input {
namespace {

TEST(Input, VirtualKeysMapToLinuxKeys) {
  const struct {
    uint8_t vk;
    int code;
  } cases[] = {{38, KEY_UP},      {40, KEY_DOWN},     {37, KEY_LEFT},  {39, KEY_RIGHT}, {13, KEY_ENTER},
               {27, KEY_ESC},     {9, KEY_TAB},       {32, KEY_SPACE}, {16, KEY_LEFTSHIFT}, {17, KEY_LEFTCTRL},
               {18, KEY_LEFTALT}, {112, KEY_F1},      {121, KEY_F10},  {123, KEY_F12},  {'A', KEY_A},
               {'Z', KEY_Z},      {'0', KEY_0},       {'9', KEY_9},    {0, 0},          {0xFF, 0},  {200, 0}};
  for (const auto& c : cases) EXPECT_EQ(LinuxKeyCode(c.vk), c.code) << int(c.vk);
}

TEST(Input, ASinkTakesEveryEventUntilRemoved) {
  std::vector<KeyEvent> got;
  SetKeySink([&](const KeyEvent& e) { got.push_back(e); });
  EXPECT_TRUE(SendKey(18, true));
  EXPECT_TRUE(SendKey(115, true));
  EXPECT_TRUE(SendKey(115, false));
  EXPECT_TRUE(SendKey(18, false));
  SetKeySink(nullptr);
  EXPECT_EQ(got, (std::vector<KeyEvent>{{18, true}, {115, true}, {115, false}, {18, false}}));
  EXPECT_FALSE(SendKey(0, true)) << "no key, nothing sent";
}

}  // namespace
}  // namespace input
