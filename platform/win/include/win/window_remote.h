// The seam through which the cross-process layer (platform/ipc) extends the window table:
// handles of other processes' windows answer IsWindow, FindWindow(Ex), EnumWindows, post and
// send like local ones once a provider is installed. Programs do not include this; linking
// platform/ipc installs the provider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "win/types.h"

namespace win::remote {

// A window of another process as the provider lists it.
struct WindowInfo {
  HWND hwnd;
  std::string class_name;
  std::string caption;
  DWORD process_id;
  DWORD thread_id;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Whether `hwnd` is in the provider's handle range (whether or not it still lives).
  virtual bool owns(HWND hwnd) = 0;
  virtual bool find(HWND hwnd, WindowInfo* info) = 0;
  // The live windows of other processes; `fn` returns false to stop.
  virtual void enumerate(const std::function<bool(const WindowInfo&)>& fn) = 0;
  virtual BOOL post(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  // Sends and waits up to `timeout_ms`, handling messages sent to the calling thread's
  // windows meanwhile; `notify` returns at once. *ok is false on a time-out or a dead window
  // (the last error says which).
  virtual LRESULT send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms, bool notify, bool* ok) = 0;
  // A local window died (or became a child): it stops being reachable from outside.
  virtual void withdrawn(HWND hwnd) = 0;
};

// Installs the provider (null: none). The provider lives until the process ends.
void install(Provider* provider);

// While the calling thread waits on its own sockets for another process's answer: `fd` (an
// eventfd; -1 to stop) is written to whenever the thread's queue is woken, e.g. by a message
// sent to one of its windows, which handle_sent() then handles - so nested sends complete.
void set_wake_fd(int fd);
// Replaces the calling thread's idle wait (in GetMessage and in sends to other threads) with
// `wait(deadline)`, which returns when the thread's wake fd is written, something arrived
// for it, or the clock reaches the deadline (a deadline already passed: take in what has
// arrived without waiting - PeekMessage does this); null restores the clock's wait. The
// thread's wake fd must stay set while it is installed.
void set_idle_wait(std::function<void(int64_t deadline)> wait);
// Handles the messages sent to the calling thread's windows now; whether there were any.
bool handle_sent();

// Hands a message that arrived from another process to a local window's owner thread as a
// sent message; `done` runs once with the result (0 when the window dies first), possibly
// with the window table locked: it must not call back into this layer. False when the window
// is not a live local one (then `done` is not called).
bool deliver_sent(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::function<void(LRESULT)> done);
// As PostMessage on a local window only.
BOOL deliver_posted(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Wakes the owner thread of a local window (its loop then takes in what arrived for it).
bool wake_owner(HWND hwnd);
// The local top-level window's identity; false when `hwnd` is not one.
bool local_identity(HWND hwnd, std::string* class_name, std::string* caption, DWORD* thread_id);

}  // namespace win::remote
