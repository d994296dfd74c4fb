#include "input/input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "win/debug.h"

namespace input {
namespace {

std::mutex g_lock;
KeySink g_sink;
int g_device = -1;
bool g_tried = false;

int MapKey(uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') {
    static const int letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    return letters[vk - 'A'];
  }
  if (vk >= '1' && vk <= '9') return KEY_1 + (vk - '1');
  if (vk == '0') return KEY_0;
  if (vk >= 112 && vk <= 121) return KEY_F1 + (vk - 112);  // F1-F10 are consecutive
  switch (vk) {
    case 122: return KEY_F11;
    case 123: return KEY_F12;
    case 8: return KEY_BACKSPACE;
    case 9: return KEY_TAB;
    case 13: return KEY_ENTER;
    case 16: return KEY_LEFTSHIFT;
    case 17: return KEY_LEFTCTRL;
    case 18: return KEY_LEFTALT;
    case 27: return KEY_ESC;
    case 32: return KEY_SPACE;
    case 33: return KEY_PAGEUP;
    case 34: return KEY_PAGEDOWN;
    case 35: return KEY_END;
    case 36: return KEY_HOME;
    case 37: return KEY_LEFT;
    case 38: return KEY_UP;
    case 39: return KEY_RIGHT;
    case 40: return KEY_DOWN;
    case 45: return KEY_INSERT;
    case 46: return KEY_DELETE;
    default: return 0;
  }
}

// The uinput keyboard, made once; -1 where /dev/uinput cannot be used.
int Device() {
  if (g_tried) return g_device;
  g_tried = true;
  const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    OutputDebugStringA("input: /dev/uinput is not usable; key events are dropped\n");
    return -1;
  }
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
  for (int vk = 1; ok && vk < 256; ++vk)
    if (const int code = MapKey(uint8_t(vk))) ok = ioctl(fd, UI_SET_KEYBIT, code) == 0;
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1209;
  std::strncpy(setup.name, "Vantra Remote keyboard", UINPUT_MAX_NAME_SIZE - 1);
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  g_device = fd;
  return fd;
}

bool Emit(int fd, uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return write(fd, &e, sizeof e) == ssize_t(sizeof e);
}

}  // namespace

int LinuxKeyCode(uint8_t vk) { return MapKey(vk); }

bool SendKey(uint8_t vk, bool down) {
  std::lock_guard g(g_lock);
  if (g_sink) {
    g_sink({vk, down});
    return true;
  }
  const int code = MapKey(vk);
  const int fd = code ? Device() : -1;
  return fd >= 0 && Emit(fd, EV_KEY, uint16_t(code), down ? 1 : 0) && Emit(fd, EV_SYN, SYN_REPORT, 0);
}

KeySink SetKeySink(KeySink sink) {
  std::lock_guard g(g_lock);
  std::swap(g_sink, sink);
  return sink;
}

}  // namespace input
