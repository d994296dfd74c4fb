// Synthesized keyboard events, as a program sends keystrokes to whatever window has the
// focus. Keys are named by Windows virtual-key codes and mapped to Linux input key codes
// (KEY_*) and X keysyms: letters, digits, F1-F12, the cursor and editing keys, Enter, Esc,
// Tab, Space, Print Screen, the Hangul and Hanja keys and the Shift, Ctrl and Alt modifiers;
// other codes are dropped. The events go, in this order of choice, to the sink a test
// installed; to the X server named by DISPLAY through its XTest extension (the desktop the
// user sees); or to a uinput keyboard ("Vantra Remote keyboard") made on first use where
// /dev/uinput is writable.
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

// The X keysym of a virtual key (the unshifted symbol: XK_a for 'A'); 0 when it has none.
unsigned long X11KeySym(uint8_t virtualKey);

// Sends one key event; false when it could not be delivered (no keyboard device, no mapping).
bool SendKey(uint8_t virtualKey, bool down);

// Installs a sink that takes every event instead of the system (null: the system again);
// returns the previous one.
using KeySink = std::function<void(const KeyEvent&)>;
KeySink SetKeySink(KeySink sink);

}  // namespace input
