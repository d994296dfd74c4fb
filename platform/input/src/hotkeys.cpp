#include "input/hotkeys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "input/input.h"
#include "win/debug.h"
#include "win/window.h"

// Last: Xlib's macros (None, Bool, Status...) reach no other header.
#include <X11/Xlib.h>

namespace input {
namespace {

// The lock keys' modifier bits, which a grab must not depend on: Lock is Caps Lock, Mod2 is
// Num Lock on the usual keymaps.
constexpr unsigned kIgnoredMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned XModifiers(unsigned modifiers) {
  return (modifiers & kHotKeyAlt ? Mod1Mask : 0) | (modifiers & kHotKeyControl ? ControlMask : 0) |
         (modifiers & kHotKeyShift ? ShiftMask : 0);
}

// Errors of the grabs, which the X server reports asynchronously: recorded for our connection
// (a grab someone else holds is BadAccess) instead of Xlib's default of ending the program.
Display* g_errorDisplay = nullptr;
int g_lastError = 0;

int OnXError(Display* d, XErrorEvent* e) {
  if (d == g_errorDisplay) {
    g_lastError = e->error_code;
    return 0;
  }
  // Another connection of this process: reported, never fatal.
  char text[128] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  OutputDebugStringA((std::string("input: X error: ") + text + "\n").c_str());
  return 0;
}

std::atomic<uint32_t> g_lastTime{0};

struct Registration {
  HWND window;
  int id;
  unsigned modifiers;
  uint8_t vk;
  KeyCode code;
};

class HotKeyServer {
 public:
  static HotKeyServer& Get() {
    // Never destroyed, so a window may still unregister from a static destructor of its own;
    // its worker ends with the last registration.
    static auto* server = new HotKeyServer;
    return *server;
  }

  bool Register(HWND window, int id, unsigned modifiers, uint8_t vk) {
    std::lock_guard g(lock_);
    if (!window || (modifiers & ~(kHotKeyAlt | kHotKeyControl | kHotKeyShift)) || !Open()) return false;
    for (const Registration& r : registrations_)
      if (r.window == window && r.id == id) return false;
    const unsigned long keysym = X11KeySym(vk);
    const KeyCode code = keysym ? XKeysymToKeycode(display_, KeySym(keysym)) : 0;
    if (!code) return false;
    const unsigned mods = XModifiers(modifiers);
    for (const Registration& r : registrations_)
      if (r.code == code && XModifiers(r.modifiers) == mods) return false;  // taken here already
    g_lastError = 0;
    for (unsigned ignored : kIgnoredMasks)
      XGrabKey(display_, code, mods | ignored, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    if (g_lastError) {
      // Held by another program: none of the four grabs stays.
      for (unsigned ignored : kIgnoredMasks) XUngrabKey(display_, code, mods | ignored, DefaultRootWindow(display_));
      XSync(display_, False);
      g_lastError = 0;
      return false;
    }
    registrations_.push_back({window, id, modifiers, vk, code});
    if (!worker_.joinable()) {
      worker_ = std::thread([this, mine = ++generation_] { Run(mine); });
    }
    Wake();
    return true;
  }

  bool Unregister(HWND window, int id) {
    std::thread ended;
    {
      std::lock_guard g(lock_);
      auto it = registrations_.begin();
      while (it != registrations_.end() && (it->window != window || it->id != id)) ++it;
      if (it == registrations_.end()) return false;
      const unsigned mods = XModifiers(it->modifiers);
      for (unsigned ignored : kIgnoredMasks) XUngrabKey(display_, it->code, mods | ignored, DefaultRootWindow(display_));
      XSync(display_, False);
      registrations_.erase(it);
      // The worker runs only while some key is registered.
      if (registrations_.empty() && worker_.joinable()) {
        ++generation_;  // that worker's generation is over
        ended = std::move(worker_);
      }
      Wake();
    }
    if (ended.joinable()) ended.join();
    return true;
  }

 private:
  // Opens our connection to the X server on first use; false where there is no display.
  bool Open() {
    if (display_) return true;
    if (tried_) return false;
    tried_ = true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
      OutputDebugStringA((std::string("input: the X display ") + name + " cannot be opened for hot keys\n").c_str());
      return false;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_errorDisplay = display_;
    XSetErrorHandler(OnXError);
    return true;
  }

  void Wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  // Reads the connection's events: each key press of a grab becomes the registered window's
  // WM_HOTKEY.
  void Run(uint64_t mine) {
    const int fd = ConnectionNumber(display_);
    for (;;) {
      // Events can already wait in Xlib's queue (read there by a registration's round trip),
      // so the queue is emptied before each wait.
      std::vector<Registration> hits;
      {
        std::lock_guard g(lock_);
        if (generation_ != mine) return;
        while (XPending(display_)) {
          XEvent e;
          XNextEvent(display_, &e);
          if (e.type != KeyPress) continue;
          const unsigned state = e.xkey.state & (Mod1Mask | ControlMask | ShiftMask);
          for (const Registration& r : registrations_)
            if (r.code == e.xkey.keycode && XModifiers(r.modifiers) == state) {
              hits.push_back(r);
              g_lastTime.store(uint32_t(e.xkey.time));
            }
        }
      }
      for (const Registration& r : hits)
        PostMessage(r.window, WM_HOTKEY, WPARAM(r.id), LPARAM(r.modifiers | unsigned(r.vk) << 16));
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Without the wake descriptor the worker looks for a stop every 100 ms.
      if (poll(fds, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
      }
    }
  }

  std::mutex lock_;
  Display* display_ = nullptr;
  bool tried_ = false;
  int wake_ = -1;
  uint64_t generation_ = 0;  // of the worker that should run
  std::thread worker_;
  std::vector<Registration> registrations_;
};

}  // namespace

bool RegisterHotKey(HWND window, int id, unsigned modifiers, uint8_t virtualKey) {
  return HotKeyServer::Get().Register(window, id, modifiers, virtualKey);
}

bool UnregisterHotKey(HWND window, int id) { return HotKeyServer::Get().Unregister(window, id); }

uint32_t LastHotKeyTime() { return g_lastTime.load(); }

}  // namespace input
