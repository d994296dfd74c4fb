// System-wide hot keys: a key combination registered for a window goes to that window as
// WM_HOTKEY (wParam = the identifier, lParam = modifiers in the low word, virtual key in the
// high word) whichever window has the keyboard focus, and to no other window, until it is
// unregistered. On X11 each registration is a passive grab of the key on the root window,
// held on a connection of our own whose events a worker thread turns into posted messages;
// the state of Caps Lock and Num Lock does not matter.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace input {

// Modifiers, as the system's hot-key flags.
constexpr unsigned kHotKeyAlt = 1, kHotKeyControl = 2, kHotKeyShift = 4;

// False when the identifier is already registered for the window, the modifiers hold other
// bits, the key has no mapping or no key on the server's keyboard, another program holds the
// combination, or there is no X display.
bool RegisterHotKey(HWND window, int id, unsigned modifiers, uint8_t virtualKey);
// False when the window has no such identifier registered.
bool UnregisterHotKey(HWND window, int id);

// The X server time (milliseconds, wrapping at 2^32) of the last hot key posted; 0 before any.
// A window that also takes keys from its toolkit's own connection to the server compares their
// times with it: that connection can hand over a key pressed before the hot key after the
// hot key's message was handled.
uint32_t LastHotKeyTime();

}  // namespace input
