/*
 * Maps virtual-key codes to Linux key codes and X keysyms through one function, and sends key
 * presses and releases down the first road open to them. A sink, when set, takes the event before
 * any mapping; otherwise a mapped key goes to the X server through XTest, or to a uinput keyboard
 * where no usable display exists. Display and device are opened on first need, tried once and then
 * kept. Sending and swapping the sink share one mutex, which also covers that lazy opening, while
 * the two lookups touch no changing state and take no lock.
 */
#include "input/input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "win/debug.h"

// Last: Xlib's macros (None, Bool, Status...) reach no other header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace input {
namespace {

std::mutex g_lock;
KeySink g_sink;

// One key with both of its names.
struct Key {
  int code;  // Linux input key code
  unsigned long keysym;
};

Key MapKey(uint8_t vk) {
  if (vk >= 'A' && vk <= 'Z') {
    // Linux numbers letters by their place on the keyboard rows, not by the alphabet, so they need
    // a table; the keysyms do run on from XK_a.
    static const int letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    return {letters[vk - 'A'], XK_a + unsigned(vk - 'A')};
  }
  if (vk >= '1' && vk <= '9') return {KEY_1 + (vk - '1'), XK_1 + unsigned(vk - '1')};
  // KEY_0 comes after KEY_9 in Linux's numbering, so zero cannot join the range above.
  if (vk == '0') return {KEY_0, XK_0};
  if (vk >= 112 && vk <= 121) return {KEY_F1 + (vk - 112), XK_F1 + unsigned(vk - 112)};  // F1-F10 run on
  static constexpr struct {
    uint8_t vk;
    Key key;
  } kOthers[] = {
      {122, {KEY_F11, XK_F11}},        {123, {KEY_F12, XK_F12}},          {8, {KEY_BACKSPACE, XK_BackSpace}},
      {9, {KEY_TAB, XK_Tab}},          {13, {KEY_ENTER, XK_Return}},      {16, {KEY_LEFTSHIFT, XK_Shift_L}},
      {17, {KEY_LEFTCTRL, XK_Control_L}}, {18, {KEY_LEFTALT, XK_Alt_L}},  {27, {KEY_ESC, XK_Escape}},
      {32, {KEY_SPACE, XK_space}},     {33, {KEY_PAGEUP, XK_Prior}},      {34, {KEY_PAGEDOWN, XK_Next}},
      {35, {KEY_END, XK_End}},         {36, {KEY_HOME, XK_Home}},         {37, {KEY_LEFT, XK_Left}},
      {38, {KEY_UP, XK_Up}},           {39, {KEY_RIGHT, XK_Right}},       {40, {KEY_DOWN, XK_Down}},
      {45, {KEY_INSERT, XK_Insert}},   {46, {KEY_DELETE, XK_Delete}},     {44, {KEY_SYSRQ, XK_Print}},
      {0x15, {KEY_HANGEUL, XK_Hangul}}, {0x19, {KEY_HANJA, XK_Hangul_Hanja}},
  };
  for (const auto& o : kOthers)
    if (o.vk == vk) return o.key;
  // A zero code means no key; SendKey and Device() both test for it.
  return {0, 0};
}

// The X server of the user's desktop, with its XTest extension; opened once, null where
// DISPLAY is unset or the server cannot be used.
Display* g_display = nullptr;
// Tells a failed attempt from none yet, so a missing server is not tried again on each key.
bool g_triedDisplay = false;

Display* XDisplay() {
  if (g_triedDisplay) return g_display;
  g_triedDisplay = true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    OutputDebugStringA((std::string("input: the X display ") + name + " cannot be opened\n").c_str());
    return nullptr;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    OutputDebugStringA("input: the X server has no XTest extension\n");
    XCloseDisplay(d);
    return nullptr;
  }
  g_display = d;
  return d;
}

bool SendX(Display* d, unsigned long keysym, bool down) {
  const KeyCode code = XKeysymToKeycode(d, KeySym(keysym));
  if (code == 0) return false;  // the server's keymap has no key for it
  if (!XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime)) return false;
  // Nothing else here pushes out Xlib's request buffer, so without the flush the key could sit
  // there unsent.
  XFlush(d);
  return true;
}

// The uinput keyboard, made once; -1 where /dev/uinput cannot be used.
int g_device = -1;
bool g_triedDevice = false;

int Device() {
  if (g_triedDevice) return g_device;
  g_triedDevice = true;
  const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    OutputDebugStringA("input: /dev/uinput is not usable; key events are dropped\n");
    return -1;
  }
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
  // The kernel drops keys a device did not declare before its creation, so each code MapKey can
  // yield is enabled here; a key added there is covered too.
  for (int vk = 1; ok && vk < 256; ++vk)
    if (const int code = MapKey(uint8_t(vk)).code) ok = ioctl(fd, UI_SET_KEYBIT, code) == 0;
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1209;
  std::strncpy(setup.name, "Vantra Remote keyboard", UINPUT_MAX_NAME_SIZE - 1);
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  // The descriptor stays open on purpose: closing it would remove the keyboard.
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

bool SendUinput(int code, bool down) {
  const int fd = Device();
  // Readers act on a key once SYN_REPORT closes the packet, so each press or release carries its
  // own.
  return fd >= 0 && Emit(fd, EV_KEY, uint16_t(code), down ? 1 : 0) && Emit(fd, EV_SYN, SYN_REPORT, 0);
}

}  // namespace

int LinuxKeyCode(uint8_t vk) { return MapKey(vk).code; }

unsigned long X11KeySym(uint8_t vk) { return MapKey(vk).keysym; }

bool SendKey(uint8_t vk, bool down) {
  std::lock_guard g(g_lock);
  if (g_sink) {
    // Runs with g_lock held, so a sink that calls SendKey or SetKeySink would deadlock.
    g_sink({vk, down});
    return true;
  }
  const Key key = MapKey(vk);
  if (!key.code) return false;
  // Once a display is usable its answer is final: a key missing from its keymap returns false and
  // does not fall through to uinput.
  if (Display* d = XDisplay()) return SendX(d, key.keysym, down);
  return SendUinput(key.code, down);
}

KeySink SetKeySink(KeySink sink) {
  std::lock_guard g(g_lock);
  // After the swap the parameter holds the previous sink, which the caller gets back and can
  // restore later.
  std::swap(g_sink, sink);
  return sink;
}

}  // namespace input
