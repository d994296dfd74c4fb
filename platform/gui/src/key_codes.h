// Virtual-key codes and Qt keys, both ways, for the keys the programs use.
#pragma once

#include <QKeyEvent>

#include "win/types.h"

namespace gui {

constexpr WORD VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12,
               VK_PAUSE = 0x13, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23,
               VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D,
               VK_DELETE = 0x2E, VK_NUMPAD0 = 0x60, VK_MULTIPLY = 0x6A, VK_ADD = 0x6B, VK_SUBTRACT = 0x6D,
               VK_DECIMAL = 0x6E, VK_DIVIDE = 0x6F, VK_F1 = 0x70, VK_F24 = 0x87, VK_VOLUME_MUTE = 0xAD,
               VK_VOLUME_DOWN = 0xAE, VK_VOLUME_UP = 0xAF, VK_OEM_PLUS = 0xBB, VK_OEM_MINUS = 0xBD;

// The Qt key of a virtual-key code (0 when it has none).
int qt_key_of(WORD vk);
// The virtual-key code of a key event (0 when it has none).
WORD virtual_key_of(const QKeyEvent& e);

}  // namespace gui
