// Waitable timers: a waitable object whose own thread waits on the platform clock for the
// due time, so tests drive it with the virtual clock.
#include <atomic>
#include <map>
#include <thread>

#include "kernel.h"
#include "win/clock.h"
#include "win/named.h"
#include "win/seams.h"
#include "win/sync.h"

namespace {

using namespace win::detail;

// Two mutexes are in play: m_ guards the schedule and the stop flag, sync_mutex() guards state_.
// run() takes sync_mutex() while holding m_, so nothing may take m_ while holding sync_mutex();
// arm() releases one before locking the other.
class TimerObject final : public Object, public Waitable {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kTimer;
  ObjectKind kind() const override { return kKind; }
  explicit TimerObject(bool manual) : manual_(manual) {}
  ~TimerObject() override {
    {
      std::lock_guard g(m_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined after m_ is released, since run() needs it to wake up and see stop_.
    if (thread_.joinable()) thread_.join();
  }

  Waitable* waitable() override { return this; }
  bool signalled() const override { return state_; }
  void take() override {
    if (!manual_) state_ = false;
  }

  void arm(int64_t due, int64_t period, bool resume) {
    resume_ = resume;
    {
      std::lock_guard g(sync_mutex());
      state_ = false;  // setting a timer makes it unsignalled
    }
    std::lock_guard g(m_);
    due_ = due;
    period_ = period;
    armed_ = true;
    // The thread starts with the first arming and is reused by later ones.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
  }

  // Whether the timer was to wake the machine.
  bool cancel() {
    std::lock_guard g(m_);
    // Leaves state_ alone, so a timer that has already fired stays signalled, and the thread goes
    // on waiting for another arming.
    armed_ = false;
    cv_.notify_all();
    return resume_.exchange(false);
  }

 private:
  void run() {
    win::Clock& c = win::clock();
    std::unique_lock lk(m_);
    // Each wake-up starts over from the current fields, so rearming, cancelling and spurious wakes
    // need no separate handling.
    while (!stop_) {
      if (!armed_) {
        c.wait_until(cv_, lk, INT64_MAX);
        continue;
      }
      if (c.now() < due_) {
        c.wait_until(cv_, lk, due_);
        continue;
      }
      if (period_ > 0)
        due_ += period_;
      else
        armed_ = false;
      std::lock_guard g(sync_mutex());
      state_ = true;
      wake_all();
    }
  }

  const bool manual_;
  bool state_ = false;  // under sync_mutex()
  std::mutex m_;
  std::condition_variable cv_;
  int64_t due_ = 0, period_ = 0;
  bool armed_ = false, stop_ = false;
  // Atomic because arm() writes it without holding m_.
  std::atomic<bool> resume_{false};
  std::thread thread_;
};

// Weak references, so a name does not keep its timer alive; an expired entry is replaced when the
// name is created again.
struct Names {
  std::mutex m;
  std::map<std::string, std::weak_ptr<TimerObject>> timers;
};
Names& names() {
  static auto* n = new Names;
  return *n;
}

}  // namespace

HANDLE CreateWaitableTimer(LPVOID, BOOL manual_reset, const char* name) {
  std::shared_ptr<TimerObject> t;
  if (name && *name) {
    Names& n = names();
    // Held across lookup and insertion, so two threads creating the same name share one timer.
    std::lock_guard g(n.m);
    t = n.timers[name].lock();
    if (t) {
      HANDLE h = add_handle(t);
      // Set after add_handle so that it is the last error the caller sees. The existing timer
      // keeps its own reset mode.
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
    t = std::make_shared<TimerObject>(manual_reset != FALSE);
    n.timers[name] = t;
  } else {
    t = std::make_shared<TimerObject>(manual_reset != FALSE);
  }
  SetLastError(ERROR_SUCCESS);
  return add_handle(t);
}

HANDLE OpenWaitableTimer(DWORD, BOOL, const char* name) {
  Names& n = names();
  std::lock_guard g(n.m);
  auto it = name ? n.timers.find(name) : n.timers.end();
  auto t = it == n.timers.end() ? nullptr : it->second.lock();
  if (!t) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return add_handle(t);
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period_ms, void* completion_routine, void*,
                      BOOL resume) {
  auto t = find_as<TimerObject>(timer);
  if (!t || !due_time || period_ms < 0 || completion_routine) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  win::Clock& c = win::clock();
  const int64_t now = c.now(), wall = c.system_time();
  // Relative times count from now; absolute ones are calendar times, met on the monotonic
  // scale by their distance from the present.
  const int64_t v = due_time->QuadPart;
  // A value of -500 falls due 500 units from now. An absolute time already past gives 0, so the
  // timer fires at once.
  const int64_t delta = v < 0 ? -v : std::max<int64_t>(0, v - wall);
  t->arm(now + delta, int64_t{period_ms} * MILLISECONDS, resume != FALSE);
  SetLastError(ERROR_SUCCESS);
  // The timer is armed either way; a refused wake alarm shows only in the last error, while the
  // call still returns TRUE.
  if (resume && win::RequestWakeAlarm(t.get(), wall + delta) != win::WakeAlarm::kSet) SetLastError(ERROR_NOT_SUPPORTED);
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer) {
  auto t = find_as<TimerObject>(timer);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // cancel() clears the flag it returns, so cancelling twice makes this request once.
  if (t->cancel()) win::RequestWakeAlarm(t.get(), 0);
  return TRUE;
}
