#include "win/window.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "win/clock.h"
#include "win/sync.h"

namespace {

constexpr LONG ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr size_t kPostedLimit = 10000;  // as the original: a flooded queue refuses posts
constexpr UINT kMinTimerMs = 10;

struct Queue;

struct Window {
  HWND handle;
  std::string class_name;
  std::string caption;
  WndProc proc;
  std::shared_ptr<Queue> owner;
};

struct Sent {
  HWND hwnd;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  std::shared_ptr<Queue> sender;
  LRESULT result = 0;
  bool done = false;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  int64_t period;
  int64_t due;
};

struct Queue {
  DWORD thread_id = 0;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<Sent>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quit_code = 0;
};

struct State {
  std::mutex m;
  uintptr_t next = 0x10010;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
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

void finish(Sent& s, LRESULT result) {
  s.result = result;
  s.done = true;
  if (s.sender) s.sender->cv.notify_all();
}

// Drops everything queued for a dead window. With the state lock held.
void forget_window_locked(Queue& q, HWND h) {
  std::erase_if(q.posted, [h](const MSG& m) { return m.hwnd == h; });
  std::erase_if(q.timers, [h](const Timer& t) { return t.hwnd == h; });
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
    std::lock_guard g(state().m);
    auto& ws = state().windows;
    for (auto it = ws.begin(); it != ws.end();) {
      if (it->second->owner == queue) {
        forget_window_locked(*queue, it->second->handle);
        it = ws.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& s : queue->sent) finish(*s, 0);
    queue->sent.clear();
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

bool in_range(UINT msg, UINT min, UINT max) { return (min == 0 && max == 0) || (msg >= min && msg <= max); }

// 1: a message; 0: WM_QUIT; -1: nothing (only when not blocking).
int next_message(MSG* out, HWND filter, UINT min, UINT max, bool remove, bool block) {
  auto me = my_queue();
  win::Clock& c = win::clock();
  std::unique_lock lk(state().m);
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
    if (!block) return -1;
    c.wait_until(me->cv, lk, next_due);
  }
}

LRESULT send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms, bool* ok) {
  *ok = true;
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
  auto s = std::make_shared<Sent>(Sent{hwnd, msg, wparam, lparam, me});
  w->owner->sent.push_back(s);
  w->owner->cv.notify_all();
  win::Clock& c = win::clock();
  const int64_t deadline = c.deadline_after_ms(timeout_ms);
  while (!s->done) {
    // Messages sent to our own windows are handled while we wait, so two threads sending
    // to each other do not lock up.
    if (handle_one_sent(lk, *me)) continue;
    if (c.now() >= deadline) {
      std::erase(w->owner->sent, s);  // withdrawn if not picked up yet
      *ok = false;
      SetLastError(ERROR_TIMEOUT);
      return 0;
    }
    c.wait_until(me->cv, lk, deadline);
  }
  return s->result;
}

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
  std::lock_guard g(state().m);
  if (state().windows.erase(reinterpret_cast<uintptr_t>(hwnd)) == 0) return TRUE;  // destroyed inside WM_DESTROY
  forget_window_locked(*w->owner, hwnd);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  std::lock_guard g(state().m);
  return find_locked(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  if (!w) return 0;
  if (process_id) *process_id = GetCurrentProcessId();
  return w->owner->thread_id;
}

std::string GetWindowClassName(HWND hwnd) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  return w ? w->class_name : std::string();
}

std::string GetWindowCaption(HWND hwnd) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  return w ? w->caption : std::string();
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<Queue> q = hwnd ? nullptr : my_queue();  // null window: the caller's own queue
  std::lock_guard g(state().m);
  if (hwnd) {
    auto w = find_locked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = w->owner;
  }
  if (q->posted.size() >= kPostedLimit) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  q->posted.push_back(MSG{hwnd, msg, wparam, lparam, GetTickCount(), {}});
  q->cv.notify_all();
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

void PostQuitMessage(int exit_code) {
  auto me = my_queue();
  std::lock_guard g(state().m);
  me->quit = true;
  me->quit_code = exit_code;
  me->cv.notify_all();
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
  auto w = find_locked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto& timers = w->owner->timers;
  auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it != timers.end()) {
    it->period = period;
    it->due = due;
  } else {
    timers.push_back(Timer{hwnd, id, period, due});
  }
  w->owner->cv.notify_all();  // the loop waits for the nearest timer
  return id ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard g(state().m);
  auto w = find_locked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const size_t n = std::erase_if(w->owner->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  return n ? TRUE : FALSE;
}
