// Synthesized keyboard events, as a program sends keystrokes to whatever window has the
// focus. Keys are named by Windows virtual-key codes and mapped to Linux input key codes
// (KEY_*): letters, digits, F1-F12, the cursor and editing keys, Enter, Esc, Tab, Space and
// the Shift, Ctrl and Alt modifiers; other codes are dropped. The events go to a uinput
// keyboard ("Vantra Remote keyboard") made on first use where /dev/uinput is writable, or to
// the sink a test installed.
#pragma once

#include <cstdint>
#include <functional>

namespace input {

struct KeyEvent {
  uint8_t virtualKey;
  bool down;
  bool operator==(const KeyEvent&) const = default;
};

// The Linux key code of a virtual key; 0 when it has none.
int LinuxKeyCode(uint8_t virtualKey);

// Sends one key event; false when it could not be delivered (no keyboard device, no mapping).
bool SendKey(uint8_t virtualKey, bool down);

// Installs a sink that takes every event instead of the system (null: the system again);
// returns the previous one.
using KeySink = std::function<void(const KeyEvent&)>;
KeySink SetKeySink(KeySink sink);

}  // namespace input
