/*
 * Implements Win32-style events, semaphores, threads and waits on top of the C++ standard library
 * and Linux thread ids. Handles resolve to shared objects, and those that can be waited on expose
 * a Waitable whose state is read and changed under one process-wide mutex, sync_mutex(). A wait
 * registers a Waiter with its objects, sleeps on the platform clock, and rechecks after each wake;
 * setters change state and call wake_all() under the same mutex. Failures are reported through a
 * per-thread last-error code. Closing the last reference to a thread joins it, which win::Thread
 * builds on.
 */
#include "win/sync.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <unordered_map>

#include "kernel.h"
#include "win/clock.h"

namespace {
thread_local DWORD t_last_error = 0;
thread_local int t_priority = THREAD_PRIORITY_NORMAL;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

namespace win::detail {

// The waiter must be registered, as the result of the search is erased unchecked. One call drops
// one entry, so a wait listing the same object twice has to call it twice.
void Waitable::remove(Waiter* w) { waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w)); }

namespace {
// The state is guarded by sync_mutex(), which wait() holds while calling signalled() and take().
class EventObject final : public Object, public Waitable {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kEvent;
  ObjectKind kind() const override { return kKind; }
  EventObject(bool manual, bool state) : manual_(manual), state_(state) {}
  Waitable* waitable() override { return this; }
  bool signalled() const override { return state_; }
  // An auto-reset event is used up by the wait it satisfies; a manual-reset one stays set until
  // set(false).
  void take() override {
    if (!manual_) state_ = false;
  }
  void set(bool on) {
    std::lock_guard g(sync_mutex());
    state_ = on;
    // Waiters are all woken even for an auto-reset event. The first to get the mutex takes the
    // signal, and the others find it gone and sleep again.
    if (on) wake_all();
  }

 private:
  const bool manual_;
  bool state_;
};

class SemaphoreObject final : public Object, public Waitable {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kSemaphore;
  ObjectKind kind() const override { return kKind; }
  SemaphoreObject(LONG count, LONG max) : count_(count), max_(max) {}
  Waitable* waitable() override { return this; }
  bool signalled() const override { return count_ > 0; }
  // Relies on signalled() having been true under the same lock, otherwise the count would go below
  // zero.
  void take() override { --count_; }
  bool release(LONG n, LONG* previous) {
    std::lock_guard g(sync_mutex());
    // Comparing with the room left avoids overflow in count_ + n. With max_ 5 and count_ 3,
    // releasing 2 succeeds and 3 is refused, leaving the count and *previous untouched.
    if (n <= 0 || n > max_ - count_) return false;
    if (previous) *previous = count_;
    count_ += n;
    wake_all();
    return true;
  }

 private:
  LONG count_;
  const LONG max_;
};

// Kept apart from ThreadObject and shared with the running thread, so the thread can record its
// end without holding a reference to its own handle object. Once done is set it is not cleared, so
// a finished thread stays signalled.
struct ThreadState final : Waitable {
  bool done = false;
  DWORD exit_code = STILL_ACTIVE;
  pid_t tid = 0;
  bool signalled() const override { return done; }
};

class ThreadObject final : public Object {
 public:
  static constexpr ObjectKind kKind = ObjectKind::kThread;
  ObjectKind kind() const override { return kKind; }
  std::thread thread;
  std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
  int priority = THREAD_PRIORITY_NORMAL;

  Waitable* waitable() override { return state.get(); }
  ~ThreadObject() override {
    if (!thread.joinable()) return;
    // A thread closing its own last handle cannot join itself; it is at its end anyway and
    // owns its state, so it is let go.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
};

// The step is 5 nice levels per priority unit, with the sign turned round: priority 2 gives -10,
// -1 gives 5, and -4 would give 20 but is clamped to 19.
void apply_priority(pid_t tid, int priority) {
  // Only a lower priority can be had without privileges; a higher one is tried and may fail.
  const int nice = priority <= THREAD_PRIORITY_IDLE ? 19 : std::clamp(-priority * 5, -10, 19);
  // On Linux a thread id given with PRIO_PROCESS affects that thread alone. The result is ignored,
  // so callers are not told of a refusal.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

// A pseudo handle, recognised by comparing its value before a handle lookup is tried.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}  // namespace

// With `all` false the lowest signalled index wins and only that object is taken; with `all` true
// nothing is taken until the objects are signalled together. Returns WAIT_FAILED with the last
// error set for bad arguments or handles.
DWORD wait(const HANDLE* handles, DWORD count, bool all, DWORD timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> keep;  // holds the objects for the wait's duration
  std::vector<Waitable*> objs;
  for (DWORD i = 0; i < count; ++i) {
    auto obj = find_handle(handles[i]);
    Waitable* w = obj ? obj->waitable() : nullptr;
    if (!w) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // A semaphore with count 1 listed twice would pass the check for both entries and then be
    // taken down to -1.
    if (all && std::find(objs.begin(), objs.end(), w) != objs.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice in a wait-all
      return WAIT_FAILED;
    }
    objs.push_back(w);
    keep.push_back(std::move(obj));
  }

  Clock& c = clock();
  const int64_t deadline = c.deadline_after_ms(timeout_ms);
  // Declared after `keep` so that it unlocks first. Dropping `keep` may destroy the last reference
  // to a thread object, and its join needs the ending thread to get this mutex.
  std::unique_lock lk(sync_mutex());
  Waiter waiter;
  bool registered = false;
  // The waiter lives on this stack frame, so each return after registration must go through here.
  auto unregister = [&] {
    if (registered)
      for (Waitable* w : objs) w->remove(&waiter);
  };
  for (;;) {
    if (all) {
      if (std::all_of(objs.begin(), objs.end(), [](Waitable* w) { return w->signalled(); })) {
        for (Waitable* w : objs) w->take();
        unregister();
        return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i)
        if (objs[i]->signalled()) {
          objs[i]->take();
          unregister();
          return WAIT_OBJECT_0 + i;
        }
    }
    // Tested after the objects, so a signal that is present at the deadline still counts. A zero
    // timeout polls once and never registers.
    if (timeout_ms == 0 || (registered && c.now() >= deadline)) {
      unregister();
      return WAIT_TIMEOUT;
    }
    // The mutex is held from the check above until the clock wait, so a signal cannot slip in
    // between unseen.
    if (!registered) {
      for (Waitable* w : objs) w->add(&waiter);
      registered = true;
    }
    c.wait_until(waiter.cv, lk, deadline);
  }
}

}  // namespace win::detail

using namespace win::detail;

HANDLE CreateEvent(LPVOID, BOOL manual_reset, BOOL initial_state, const char* name) {
  // Any non-null name is refused, even an empty one.
  if (name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return add_handle(std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE));
}

static BOOL set_event(HANDLE h, bool on) {
  auto ev = find_as<EventObject>(h);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ev->set(on);
  return TRUE;
}
BOOL SetEvent(HANDLE event) { return set_event(event, true); }
BOOL ResetEvent(HANDLE event) { return set_event(event, false); }

HANDLE CreateSemaphore(LPVOID, LONG initial_count, LONG maximum_count, const char* name) {
  if (name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return add_handle(std::make_shared<SemaphoreObject>(initial_count, maximum_count));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
  auto s = find_as<SemaphoreObject>(semaphore);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!s->release(release_count, previous_count)) {
    // A positive count can only have been refused for exceeding the maximum.
    SetLastError(release_count <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms) { return wait(&h, 1, false, timeout_ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  return wait(handles, count, wait_all != FALSE, timeout_ms);
}

HANDLE CreateThread(std::function<DWORD()> fn, DWORD* thread_id) {
  auto obj = std::make_shared<ThreadObject>();
  std::promise<pid_t> started;
  auto started_future = started.get_future();
  // The promise travels with the thread, so nothing of the creator's is touched once it runs.
  obj->thread = std::thread([state = obj->state, fn = std::move(fn), started = std::move(started)]() mutable {
    // Hands the id over before fn runs, so CreateThread can return it even if fn runs for long.
    started.set_value(gettid());
    const DWORD code = fn();
    std::lock_guard g(sync_mutex());
    // Code and done flag change under one lock, so whoever sees the thread signalled also reads
    // its final exit code.
    state->exit_code = code;
    state->done = true;
    state->wake_all();
  });
  const pid_t tid = started_future.get();
  {
    std::lock_guard g(sync_mutex());
    obj->state->tid = tid;
  }
  if (thread_id) *thread_id = static_cast<DWORD>(tid);
  return add_handle(std::move(obj));
}

// Security attributes, stack size and creation flags are ignored; the thread starts at once.
HANDLE CreateThread(LPVOID, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD, DWORD* thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateThread([start, param] { return start(param); }, thread_id);
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto t = find_as<ThreadObject>(thread);
  if (!t || !exit_code) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard g(sync_mutex());
  *exit_code = t->state->exit_code;
  return TRUE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread == kCurrentThread) {
    t_priority = priority;
    apply_priority(gettid(), priority);
    return TRUE;
  }
  auto t = find_as<ThreadObject>(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pid_t tid;
  bool done;
  {
    std::lock_guard g(sync_mutex());
    t->priority = priority;
    tid = t->state->tid;
    done = t->state->done;
  }
  // A finished thread is skipped because the system may have given its id to another one.
  if (!done) apply_priority(tid, priority);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  if (thread == kCurrentThread) return t_priority;
  auto t = find_as<ThreadObject>(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  std::lock_guard g(sync_mutex());
  return t->priority;
}

BOOL CloseHandle(HANDLE h) {
  auto obj = remove_handle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  obj.reset();  // a thread object joins here, outside every lock
  return TRUE;
}

namespace win {

Thread::Thread(std::function<DWORD()> fn) : handle_(CreateThread(std::move(fn))) {}
Thread::~Thread() { join(); }

Thread& Thread::operator=(Thread&& o) noexcept {
  // Assigning to itself would otherwise join the thread and lose the handle.
  if (this != &o) {
    // The thread held so far is joined before its handle is overwritten, so assignment can block.
    join();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

bool Thread::running() const {
  // A zero-timeout wait that times out means the thread has not finished; a failed wait counts as
  // not running.
  return handle_ && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
}

void Thread::join() {
  if (!handle_) return;
  CloseHandle(handle_);  // joins
  handle_ = nullptr;
}

}  // namespace win
