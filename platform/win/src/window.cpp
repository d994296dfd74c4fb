#include "win/window.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "win/clock.h"
#include "win/sync.h"
#include "win/window_remote.h"

namespace win::remote {
struct Queue;
// A send waiting for its answer: from another thread of this process, or from another process.
struct Reply {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::shared_ptr<Queue> sender;  // the waiting thread; null for a notify or a remote sender
  LRESULT result = 0;
  bool done = false;
  std::function<void(LRESULT)> on_done;  // the answer's way back to another process
};
}  // namespace win::remote

namespace {

constexpr LONG ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr size_t kPostedLimit = 10000;  // as the original: a flooded queue refuses posts
constexpr UINT kMinTimerMs = 10;
constexpr LONG kMaxSide = 32767;                  // sizes travel as 16 bits in WM_SIZE
constexpr size_t kMaxStorePixels = size_t{1} << 26;  // 256 MiB: larger stores are refused

using win::remote::Queue;

// A window's offscreen pixels. Resized lazily, by the first GetDC after a size change, and
// only while no context of the taking thread is out (`depth` 0), so a context's pointer stays
// valid until it is released.
struct PixelStore {
  std::recursive_mutex m;
  int depth = 0;
  LONG width = 0, height = 0;
  std::vector<uint32_t> px;

  // Keeps the top-left area both sizes share; new pixels are 0. With `m` held.
  void resize(LONG w, LONG h) {
    std::vector<uint32_t> next(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    const LONG cw = std::min(w, width), ch = std::min(h, height);
    for (LONG y = 0; y < ch; ++y)
      std::copy_n(px.begin() + static_cast<ptrdiff_t>(y) * width, cw, next.begin() + static_cast<ptrdiff_t>(y) * w);
    px.swap(next);
    width = w;
    height = h;
  }
};

struct Window {
  HWND handle;
  HWND parent = nullptr;
  std::string class_name;
  std::string caption;
  WndProc proc;
  std::shared_ptr<Queue> owner;
  RECT rect{};
  bool visible = false;
  bool paint_pending = false;
  RECT update{};  // the area waiting for WM_PAINT while paint_pending
  std::shared_ptr<PixelStore> store = std::make_shared<PixelStore>();
};

struct DeviceContext {
  HWND hwnd;
  std::shared_ptr<PixelStore> store;
  DWORD thread;
};

using Sent = win::remote::Reply;

std::shared_ptr<Sent> make_sent(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::shared_ptr<Queue> sender) {
  auto s = std::make_shared<Sent>();
  s->hwnd = hwnd;
  s->msg = msg;
  s->wparam = wparam;
  s->lparam = lparam;
  s->sender = std::move(sender);
  return s;
}

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  int64_t period;
  int64_t due;
};

}  // namespace

struct win::remote::Queue {
  DWORD thread_id = 0;
  std::condition_variable cv;
  std::atomic<int> wake_fd{-1};  // while the thread waits on sockets (platform/ipc): written on each wake
  std::function<void(int64_t)> idle;  // platform/ipc's wait on the thread's sockets, if any
  // With the state lock held.
  void wake() {
    cv.notify_all();
    signal();
  }
  // The wake-ups other than the condition variable. With the state lock held.
  void signal() {
    if (foreign_wake) foreign_wake();
    if (const int fd = wake_fd.load(std::memory_order_relaxed); fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
  }
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<Sent>> sent;
  std::vector<Timer> timers;
  std::vector<HWND> paints;  // windows with a WM_PAINT to give, in order of invalidation
  bool quit = false;
  int quit_code = 0;
  std::function<void()> foreign_wake;  // a foreign event loop's nudge (SetQueueWakeHandler)
};

namespace {

std::atomic<win::remote::Provider*> g_provider{nullptr};

// The provider when `h` is in its handle range.
win::remote::Provider* remote_for(HWND h) {
  auto* p = g_provider.load(std::memory_order_acquire);
  return p && h && p->owns(h) ? p : nullptr;
}

void withdraw(const std::vector<HWND>& handles) {
  if (auto* p = g_provider.load(std::memory_order_acquire))
    for (HWND h : handles) p->withdrawn(h);
}

struct State {
  std::mutex m;
  uintptr_t next = 0x10010;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
  uintptr_t next_dc = 0x20010;
  std::unordered_map<uintptr_t, std::shared_ptr<DeviceContext>> dcs;
};
State& state() {
  static auto* s = new State;  // never destroyed: thread exits may run after static teardown
  return *s;
}

std::shared_ptr<Window> find_locked(HWND h) {
  auto& w = state().windows;
  auto it = w.find(reinterpret_cast<uintptr_t>(h));
  return it == w.end() ? nullptr : it->second;
}

// As find_locked, setting ERROR_INVALID_WINDOW_HANDLE for a dead handle.
std::shared_ptr<Window> live_locked(HWND h) {
  auto w = find_locked(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

void finish(Sent& s, LRESULT result) {
  if (s.done) return;
  s.result = result;
  s.done = true;
  if (s.sender) s.sender->wake();
  if (s.on_done) {
    auto done = std::move(s.on_done);
    s.on_done = nullptr;
    done(result);
  }
}

// Children of a dying window become top-level. With the state lock held.
void orphan_children_locked(HWND h) {
  for (auto& [k, w] : state().windows)
    if (w->parent == h) w->parent = nullptr;
}

// Drops everything queued for a dead window. With the state lock held.
void forget_window_locked(Queue& q, HWND h) {
  std::erase_if(q.posted, [h](const MSG& m) { return m.hwnd == h; });
  std::erase_if(q.timers, [h](const Timer& t) { return t.hwnd == h; });
  std::erase(q.paints, h);
  std::erase_if(q.sent, [h](const std::shared_ptr<Sent>& s) {
    if (s->hwnd != h) return false;
    finish(*s, 0);
    return true;
  });
}

// The calling thread's queue; when the thread ends its windows die with it and sends still
// waiting on them return.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder() {
    if (!queue) return;
    std::vector<HWND> dead;
    {
      std::lock_guard g(state().m);
      auto& ws = state().windows;
      for (auto it = ws.begin(); it != ws.end();) {
        if (it->second->owner == queue) {
          dead.push_back(it->second->handle);
          forget_window_locked(*queue, it->second->handle);
          it = ws.erase(it);
        } else {
          ++it;
        }
      }
      for (HWND h : dead) orphan_children_locked(h);
      for (auto& s : queue->sent) finish(*s, 0);
      queue->sent.clear();
    }
    withdraw(dead);
  }
};
thread_local QueueHolder t_queue;

std::shared_ptr<Queue> my_queue() {
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<Queue>();
    t_queue.queue->thread_id = GetCurrentThreadId();
  }
  return t_queue.queue;
}

LRESULT call(const Window& w, UINT msg, WPARAM wp, LPARAM lp) {
  return w.proc ? w.proc(w.handle, msg, wp, lp) : DefWindowProc(w.handle, msg, wp, lp);
}

// Handles the oldest message sent to this thread's windows. With the lock held (released
// while the procedure runs).
bool handle_one_sent(std::unique_lock<std::mutex>& lk, Queue& q) {
  if (q.sent.empty()) return false;
  auto s = q.sent.front();
  q.sent.pop_front();
  auto w = find_locked(s->hwnd);
  lk.unlock();
  const LRESULT r = w ? call(*w, s->msg, s->wparam, s->lparam) : 0;
  lk.lock();
  finish(*s, r);
  return true;
}

// Blocks the thread until its queue is woken or `deadline`: on the clock, or in the
// cross-process layer's wait on the thread's sockets when it serves them. With the lock held.
void idle_wait(std::unique_lock<std::mutex>& lk, Queue& q, int64_t deadline) {
  if (!q.idle) {
    win::clock().wait_until(q.cv, lk, deadline);
    return;
  }
  auto idle = q.idle;
  lk.unlock();
  idle(deadline);
  lk.lock();
}

bool in_range(UINT msg, UINT min, UINT max) { return (min == 0 && max == 0) || (msg >= min && msg <= max); }

// 1: a message; 0: WM_QUIT; -1: nothing (only when not blocking).
int next_message(MSG* out, HWND filter, UINT min, UINT max, bool remove, bool block) {
  auto me = my_queue();
  win::Clock& c = win::clock();
  std::unique_lock lk(state().m);
  bool peeked = false;
  for (;;) {
    while (handle_one_sent(lk, *me)) {
    }
    for (auto it = me->posted.begin(); it != me->posted.end(); ++it) {
      if ((filter && it->hwnd != filter) || !in_range(it->message, min, max)) continue;
      *out = *it;
      if (remove) me->posted.erase(it);
      return 1;
    }
    if (me->quit) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(me->quit_code), 0, GetTickCount(), {}};
      if (remove) me->quit = false;
      return 0;
    }
    for (auto it = me->paints.begin(); it != me->paints.end(); ++it) {
      if ((filter && *it != filter) || !in_range(WM_PAINT, min, max)) continue;
      auto w = find_locked(*it);
      if (!w || !w->visible) continue;
      *out = MSG{*it, WM_PAINT, 0, 0, GetTickCount(), {}};
      if (remove) {
        w->paint_pending = false;
        me->paints.erase(it);
      }
      return 1;
    }
    const int64_t now = c.now();
    Timer* due = nullptr;
    int64_t next_due = INT64_MAX;
    if (in_range(WM_TIMER, min, max))
      for (Timer& t : me->timers) {
        if (filter && t.hwnd != filter) continue;
        if (t.due <= now && (!due || t.due < due->due)) due = &t;
        next_due = std::min(next_due, t.due);
      }
    if (due) {
      // One message however many periods have passed; the next one a period from now.
      *out = MSG{due->hwnd, WM_TIMER, due->id, 0, GetTickCount(), {}};
      if (remove) due->due = now + due->period;
      return 1;
    }
    if (!block) {
      // Without waiting, still take in what other processes sent to the thread's sockets.
      if (!me->idle || peeked) return -1;
      peeked = true;
      idle_wait(lk, *me, INT64_MIN);
      continue;
    }
    idle_wait(lk, *me, next_due);
  }
}

enum class WaitResult { kDone, kTimeout };

// Waits for `s` on the calling thread (queue `me`) until done or `deadline`, handling
// messages sent to the thread's own windows meanwhile, so two threads (or processes) sending
// to each other do not lock up. With the lock held.
WaitResult wait_sent(std::unique_lock<std::mutex>& lk, Queue& me, Sent& s, int64_t deadline) {
  win::Clock& c = win::clock();
  while (!s.done) {
    if (handle_one_sent(lk, me)) continue;
    if (c.now() >= deadline) return WaitResult::kTimeout;
    idle_wait(lk, me, deadline);
  }
  return WaitResult::kDone;
}

LRESULT send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms, bool* ok) {
  *ok = true;
  if (auto* p = remote_for(hwnd)) return p->send(hwnd, msg, wparam, lparam, timeout_ms, false, ok);
  auto me = my_queue();
  std::unique_lock lk(state().m);
  auto w = find_locked(hwnd);
  if (!w) {
    *ok = false;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (w->owner == me) {
    lk.unlock();
    return call(*w, msg, wparam, lparam);
  }
  auto s = make_sent(hwnd, msg, wparam, lparam, me);
  w->owner->sent.push_back(s);
  w->owner->wake();
  const int64_t deadline = win::clock().deadline_after_ms(timeout_ms);
  if (wait_sent(lk, *me, *s, deadline) == WaitResult::kTimeout) {
    std::erase(w->owner->sent, s);  // withdrawn if not picked up yet
    *ok = false;
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  return s->result;
}

bool same_text(const char* want, const std::string& have) { return !want || strcasecmp(want, have.c_str()) == 0; }

}  // namespace

HWND CreateWindow(const std::string& class_name, const std::string& caption, WndProc proc) {
  auto w = std::make_shared<Window>();
  w->class_name = class_name;
  w->caption = caption;
  w->proc = std::move(proc);
  w->owner = my_queue();
  {
    std::lock_guard g(state().m);
    w->handle = reinterpret_cast<HWND>(state().next);
    state().next += 2;
    state().windows.emplace(reinterpret_cast<uintptr_t>(w->handle), w);
  }
  if (call(*w, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(w->handle);
    return nullptr;
  }
  return w->handle;
}

BOOL DestroyWindow(HWND hwnd) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard g(state().m);
    w = find_locked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (w->owner != t_queue.queue) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  call(*w, WM_DESTROY, 0, 0);
  {
    std::lock_guard g(state().m);
    if (state().windows.erase(reinterpret_cast<uintptr_t>(hwnd)) == 0) return TRUE;  // destroyed inside WM_DESTROY
    forget_window_locked(*w->owner, hwnd);
    orphan_children_locked(hwnd);
  }
  withdraw({hwnd});
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  if (auto* p = remote_for(hwnd)) return p->find(hwnd, nullptr) ? TRUE : FALSE;
  std::lock_guard g(state().m);
  return find_locked(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  if (auto* p = remote_for(hwnd)) {
    win::remote::WindowInfo info;
    if (!p->find(hwnd, &info)) return 0;
    if (process_id) *process_id = info.process_id;
    return info.thread_id;
  }
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  if (!w) return 0;
  if (process_id) *process_id = GetCurrentProcessId();
  return w->owner->thread_id;
}

std::string GetWindowClassName(HWND hwnd) {
  win::remote::WindowInfo info;
  if (auto* p = remote_for(hwnd)) return p->find(hwnd, &info) ? info.class_name : std::string();
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  return w ? w->class_name : std::string();
}

std::string GetWindowCaption(HWND hwnd) {
  win::remote::WindowInfo info;
  if (auto* p = remote_for(hwnd)) return p->find(hwnd, &info) ? info.caption : std::string();
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  return w ? w->caption : std::string();
}

HWND SetParent(HWND child, HWND new_parent) {
  HWND previous = nullptr;
  {
    std::lock_guard g(state().m);
    auto w = live_locked(child);
    if (!w) return nullptr;
    if (new_parent) {
      // The new parent must be a live local window that is not the child or below it.
      for (HWND up = new_parent; up;) {
        auto p = find_locked(up);
        if (!p || up == child) {
          SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
          return nullptr;
        }
        up = p->parent;
      }
    }
    previous = w->parent;
    w->parent = new_parent;
    SetLastError(ERROR_SUCCESS);
  }
  if (new_parent) withdraw({child});  // only top-level windows are reachable from outside
  return previous;
}

HWND GetParent(HWND hwnd) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  return w ? w->parent : nullptr;
}

HWND FindWindowEx(HWND parent, HWND child_after, const char* class_name, const char* caption) {
  std::vector<std::pair<uintptr_t, HWND>> local;
  {
    std::lock_guard g(state().m);
    for (auto& [k, w] : state().windows)
      if (w->parent == parent && same_text(class_name, w->class_name) && same_text(caption, w->caption))
        local.emplace_back(k, w->handle);
  }
  std::sort(local.begin(), local.end());  // creation order
  bool passed = child_after == nullptr;
  for (auto& [k, h] : local) {
    if (passed) return h;
    passed = h == child_after;
  }
  auto* p = g_provider.load(std::memory_order_acquire);
  if (parent || !p) return nullptr;
  HWND found = nullptr;
  p->enumerate([&](const win::remote::WindowInfo& info) {
    if (!passed) {
      passed = info.hwnd == child_after;
      return true;
    }
    if (!same_text(class_name, info.class_name) || !same_text(caption, info.caption)) return true;
    found = info.hwnd;
    return false;
  });
  return found;
}

HWND FindWindow(const char* class_name, const char* caption) {
  return FindWindowEx(nullptr, nullptr, class_name, caption);
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam) {
  if (!proc) return FALSE;
  std::vector<std::pair<uintptr_t, HWND>> local;
  {
    std::lock_guard g(state().m);
    for (auto& [k, w] : state().windows)
      if (!w->parent) local.emplace_back(k, w->handle);
  }
  std::sort(local.begin(), local.end());
  for (auto& [k, h] : local)
    if (!proc(h, lparam)) return TRUE;
  if (auto* p = g_provider.load(std::memory_order_acquire))
    p->enumerate([&](const win::remote::WindowInfo& info) { return proc(info.hwnd, lparam) != FALSE; });
  return TRUE;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (auto* p = remote_for(hwnd)) return p->post(hwnd, msg, wparam, lparam);
  std::shared_ptr<Queue> q = hwnd ? nullptr : my_queue();  // null window: the caller's own queue
  std::lock_guard g(state().m);
  if (hwnd) {
    auto w = live_locked(hwnd);
    if (!w) return FALSE;
    q = w->owner;
  }
  if (q->posted.size() >= kPostedLimit) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  q->posted.push_back(MSG{hwnd, msg, wparam, lparam, GetTickCount(), {}});
  q->wake();
  return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  bool ok;
  return send(hwnd, msg, wparam, lparam, INFINITE, &ok);
}

LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT, UINT timeout_ms,
                           DWORD_PTR* result) {
  bool ok;
  const LRESULT r = send(hwnd, msg, wparam, lparam, timeout_ms, &ok);
  if (!ok) return 0;
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

BOOL SendNotifyMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (auto* p = remote_for(hwnd)) {
    bool ok = true;
    p->send(hwnd, msg, wparam, lparam, 0, true, &ok);
    return ok ? TRUE : FALSE;
  }
  auto me = my_queue();
  std::unique_lock lk(state().m);
  auto w = live_locked(hwnd);
  if (!w) return FALSE;
  if (w->owner == me) {
    lk.unlock();
    call(*w, msg, wparam, lparam);
    return TRUE;
  }
  w->owner->sent.push_back(make_sent(hwnd, msg, wparam, lparam, nullptr));
  w->owner->wake();
  return TRUE;
}

// ---- The cross-process layer's side ----

namespace win::remote {

void install(Provider* provider) { g_provider.store(provider, std::memory_order_release); }

void set_wake_fd(int fd) {
  auto me = my_queue();
  std::lock_guard g(state().m);
  me->wake_fd = fd;
}

void set_idle_wait(std::function<void(int64_t)> wait) {
  auto me = my_queue();
  std::lock_guard g(state().m);
  me->idle = std::move(wait);
}

bool handle_sent() {
  auto me = my_queue();
  std::unique_lock lk(state().m);
  bool any = false;
  while (handle_one_sent(lk, *me)) any = true;
  return any;
}

bool deliver_sent(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::function<void(LRESULT)> done) {
  auto s = make_sent(hwnd, msg, wparam, lparam, nullptr);
  s->on_done = std::move(done);
  std::shared_ptr<Queue> owner;
  {
    std::lock_guard g(state().m);
    auto w = find_locked(hwnd);
    if (!w) return false;
    owner = w->owner;
    owner->sent.push_back(std::move(s));
    owner->signal();
  }
  owner->cv.notify_all();  // after the lock, so the owner does not wake into a held lock
  return true;
}

BOOL deliver_posted(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (remote_for(hwnd)) return FALSE;
  return PostMessage(hwnd, msg, wparam, lparam);
}

bool wake_owner(HWND hwnd) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  if (!w) return false;
  w->owner->wake();
  return true;
}

bool local_identity(HWND hwnd, std::string* class_name, std::string* caption, DWORD* thread_id) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  if (!w || w->parent) return false;
  if (class_name) *class_name = w->class_name;
  if (caption) *caption = w->caption;
  if (thread_id) *thread_id = w->owner->thread_id;
  return true;
}

}  // namespace win::remote

void PostQuitMessage(int exit_code) {
  auto me = my_queue();
  std::lock_guard g(state().m);
  me->quit = true;
  me->quit_code = exit_code;
  me->wake();
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hwnd && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  return next_message(msg, hwnd, min, max, true, true) == 0 ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  if (!msg) return FALSE;
  return next_message(msg, hwnd, min, max, (remove & PM_REMOVE) != 0, false) >= 0 ? TRUE : FALSE;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  std::shared_ptr<Window> w;
  {
    std::lock_guard g(state().m);
    w = find_locked(msg->hwnd);
    if (!w || w->owner != t_queue.queue) return 0;  // only the owner's loop dispatches
  }
  return call(*w, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, void*) {
  const int64_t period = int64_t{std::max(elapse_ms, kMinTimerMs)} * MILLISECONDS;
  const int64_t due = win::clock().now() + period;
  std::lock_guard g(state().m);
  auto w = live_locked(hwnd);
  if (!w) return 0;
  auto& timers = w->owner->timers;
  auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it != timers.end()) {
    it->period = period;
    it->due = due;
  } else {
    timers.push_back(Timer{hwnd, id, period, due});
  }
  w->owner->wake();  // the loop waits for the nearest timer
  return id ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard g(state().m);
  auto w = live_locked(hwnd);
  if (!w) return FALSE;
  const size_t n = std::erase_if(w->owner->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  return n ? TRUE : FALSE;
}

// ---- Geometry ----

namespace {

LONG side(int v) { return std::clamp<LONG>(v, 0, kMaxSide); }

RECT client_of(const Window& w) { return RECT{0, 0, w.rect.width(), w.rect.height()}; }

RECT intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  return (r.right <= r.left || r.bottom <= r.top) ? RECT{} : r;
}

// Adds `area` (null: the whole client area) to the window's update area and queues its one
// WM_PAINT. With the state lock held.
void invalidate_locked(Window& w, const RECT* area) {
  const RECT r = intersect(area ? *area : client_of(w), client_of(w));
  if (r.width() <= 0) return;
  if (w.paint_pending) {
    w.update = {std::min(w.update.left, r.left), std::min(w.update.top, r.top), std::max(w.update.right, r.right),
                std::max(w.update.bottom, r.bottom)};
  } else {
    w.update = r;
    w.paint_pending = true;
    w.owner->paints.push_back(w.handle);
  }
  w.owner->wake();  // also when a pending paint just became deliverable
}

// Shows (1), hides (0) or keeps (-1) the window; the previous visibility. With the state lock.
bool set_visible_locked(Window& w, int show) {
  const bool was = w.visible;
  if (show >= 0) w.visible = show != 0;
  if (!was && w.visible) invalidate_locked(w, nullptr);
  return was;
}

struct Placement {
  const POINT* pos;
  const SIZE* size;
  int show;     // 1 show, 0 hide, -1 keep
  int repaint;  // 1 always, 0 never, -1 when the place or size changed
  bool async = false;  // WM_SIZE posted to a window of another thread
};

BOOL place(HWND hwnd, const Placement& p) {
  bool resized = false;
  LONG width = 0, height = 0;
  {
    std::lock_guard g(state().m);
    auto w = live_locked(hwnd);
    if (!w) return FALSE;
    const RECT before = w->rect;
    if (p.pos) w->rect = {p.pos->x, p.pos->y, p.pos->x + w->rect.width(), p.pos->y + w->rect.height()};
    if (p.size) w->rect = {w->rect.left, w->rect.top, w->rect.left + p.size->cx, w->rect.top + p.size->cy};
    width = w->rect.width();
    height = w->rect.height();
    resized = width != before.width() || height != before.height();
    set_visible_locked(*w, p.show);
    if (p.repaint == 1 || (p.repaint == -1 && !(w->rect == before))) invalidate_locked(*w, nullptr);
  }
  if (resized) {
    const LPARAM size = static_cast<LPARAM>((static_cast<uint32_t>(height) << 16) | static_cast<uint32_t>(width));
    if (p.async && GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId())
      PostMessage(hwnd, WM_SIZE, SIZE_RESTORED, size);
    else
      SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, size);
  }
  return TRUE;
}

}  // namespace

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  const POINT pos{x, y};
  const SIZE size{side(width), side(height)};
  return place(hwnd, {&pos, &size, -1, repaint ? 1 : 0});
}

BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int width, int height, UINT flags) {
  const POINT pos{x, y};
  const SIZE size{side(width), side(height)};
  const int show = (flags & SWP_SHOWWINDOW) ? 1 : (flags & SWP_HIDEWINDOW) ? 0 : -1;
  return place(hwnd, {(flags & SWP_NOMOVE) ? nullptr : &pos, (flags & SWP_NOSIZE) ? nullptr : &size, show,
                      (flags & SWP_NOREDRAW) ? 0 : -1, (flags & SWP_ASYNCWINDOWPOS) != 0});
}

namespace {

BOOL read_rect(HWND hwnd, RECT* rect, RECT (*of)(const Window&)) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  if (!w || !rect) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *rect = of(*w);
  return TRUE;
}

}  // namespace

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  return read_rect(hwnd, rect, [](const Window& w) { return w.rect; });
}

BOOL GetClientRect(HWND hwnd, RECT* rect) { return read_rect(hwnd, rect, client_of); }

BOOL ShowWindow(HWND hwnd, int command) {
  std::lock_guard g(state().m);
  auto w = live_locked(hwnd);
  if (!w) return FALSE;
  return set_visible_locked(*w, command == SW_HIDE ? 0 : 1) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  return w && w->visible ? TRUE : FALSE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL) {
  std::lock_guard g(state().m);
  auto w = live_locked(hwnd);
  if (!w) return FALSE;
  invalidate_locked(*w, rect);
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  const RECT r = w && w->paint_pending ? intersect(w->update, client_of(*w)) : RECT{};
  if (rect) *rect = r;
  return r.width() > 0 ? TRUE : FALSE;
}

// ---- Device contexts ----

HDC GetDC(HWND hwnd) {
  std::shared_ptr<PixelStore> store;
  LONG width = 0, height = 0;
  {
    std::lock_guard g(state().m);
    auto w = hwnd ? find_locked(hwnd) : nullptr;
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    store = w->store;
    width = w->rect.width();
    height = w->rect.height();
  }
  std::unique_lock sl(store->m);
  if (store->depth == 0 && (store->width != width || store->height != height)) {
    bool ok = static_cast<size_t>(width) * static_cast<size_t>(height) <= kMaxStorePixels;
    if (ok) {
      try {
        store->resize(width, height);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
    if (!ok) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  ++store->depth;
  auto dc = std::make_shared<DeviceContext>(DeviceContext{hwnd, store, GetCurrentThreadId()});
  std::lock_guard g(state().m);
  const uintptr_t handle = state().next_dc;
  state().next_dc += 2;
  state().dcs.emplace(handle, std::move(dc));
  sl.release();  // held until ReleaseDC
  return reinterpret_cast<HDC>(handle);
}

int ReleaseDC(HWND hwnd, HDC dc) {
  std::shared_ptr<DeviceContext> d;
  {
    std::lock_guard g(state().m);
    auto it = state().dcs.find(reinterpret_cast<uintptr_t>(dc));
    if (it == state().dcs.end() || it->second->hwnd != hwnd || it->second->thread != GetCurrentThreadId()) return 0;
    d = std::move(it->second);
    state().dcs.erase(it);
  }
  --d->store->depth;
  d->store->m.unlock();
  return 1;
}

BOOL GetDCPixels(HDC dc, DC_PIXELS* pixels) {
  std::shared_ptr<PixelStore> store;
  {
    std::lock_guard g(state().m);
    auto it = state().dcs.find(reinterpret_cast<uintptr_t>(dc));
    if (it == state().dcs.end() || it->second->thread != GetCurrentThreadId() || !pixels) return FALSE;
    store = it->second->store;
  }
  // The calling thread holds the store through this context, so its fields are stable.
  *pixels = DC_PIXELS{store->px.data(), store->width, store->height, store->width};
  return TRUE;
}

HWND WindowFromDC(HDC dc) {
  std::lock_guard g(state().m);
  auto it = state().dcs.find(reinterpret_cast<uintptr_t>(dc));
  return it == state().dcs.end() ? nullptr : it->second->hwnd;
}

// ---- Foreign event loops ----

void SetQueueWakeHandler(std::function<void()> wake) {
  auto me = my_queue();
  std::lock_guard g(state().m);
  me->foreign_wake = std::move(wake);
}

int64_t GetNextTimerDue() {
  auto me = my_queue();
  std::lock_guard g(state().m);
  int64_t next = INT64_MAX;
  for (const Timer& t : me->timers) next = std::min(next, t.due);
  return next;
}
