#include "ks/kernel.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <set>

#include "internal.h"
#include "win/clock.h"
#include "win/spin.h"

namespace ks {
namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_spinlocks = 0;
// DPCs queued above DISPATCH_LEVEL on this thread, run here once the IRQL drops again.
thread_local bool t_dpc_deferred = false;
thread_local KTHREAD* t_thread = nullptr;

std::mutex g_violation_m;
ViolationHandler g_violation;

std::string stack_text() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 2; i < n; ++i) {
    // "file(mangled+0x12) [addr]": the name demangled where there is one.
    std::string line = names ? names[i] : "?";
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && plain) line = line.substr(0, open + 1) + plain + line.substr(plus);
      std::free(plain);
    }
    out += "  " + line + '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

ViolationHandler set_violation_handler(ViolationHandler handler) {
  std::lock_guard g(g_violation_m);
  ViolationHandler old = std::move(g_violation);
  g_violation = std::move(handler);
  return old;
}

void report_violation(const std::string& what) {
  Violation v{what, stack_text()};
  ViolationHandler h;
  {
    std::lock_guard g(g_violation_m);
    h = g_violation;
  }
  if (h) {
    h(v);
    return;
  }
  std::fprintf(stderr, "kernel rule broken: %s\n%s", v.what.c_str(), v.stack.c_str());
  std::fflush(stderr);
  std::abort();
}

ViolationRecorder::ViolationRecorder() {
  previous_ = set_violation_handler([this](const Violation& v) {
    std::lock_guard g(m_);
    list_.push_back(v);
  });
}
ViolationRecorder::~ViolationRecorder() { set_violation_handler(std::move(previous_)); }
std::vector<Violation> ViolationRecorder::take() {
  std::lock_guard g(m_);
  return std::exchange(list_, {});
}
bool ViolationRecorder::any(const std::string& part) {
  std::lock_guard g(m_);
  for (auto& v : list_)
    if (v.what.find(part) != std::string::npos) return true;
  return false;
}

KIRQL current_irql() { return t_irql; }
void set_irql(KIRQL irql) { t_irql = irql; }
int spinlocks_held() { return t_spinlocks; }

void check_may_wait(const char* what, bool zero_timeout) {
  if (t_irql >= DISPATCH_LEVEL && !zero_timeout)
    report_violation(std::string(what) + " at IRQL " + std::to_string(t_irql) + " (DISPATCH or above)");
  if (t_spinlocks > 0 && !zero_timeout) report_violation(std::string(what) + " while a spin lock is held");
}

void run_at_irql(KIRQL irql, const std::function<void()>& fn) {
  KIRQL old = t_irql;
  t_irql = irql;
  fn();
  t_irql = old;
}

// ---- background workers ----

Worker::Worker(KIRQL irql) : irql_(irql) {}
Worker::~Worker() { stop(); }
void Worker::post(std::function<void()> fn) {
  std::lock_guard g(m_);
  if (!th_.joinable() && !stopping_) th_ = std::thread([this] { loop(); });
  q_.push_back(std::move(fn));
  posts_.fetch_add(1, std::memory_order_release);
  cv_.notify_all();
}
void Worker::flush() {
  std::unique_lock lk(m_);
  idle_cv_.wait(lk, [&] { return q_.empty() && !busy_; });
}
void Worker::stop() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
    posts_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }
  if (th_.joinable()) th_.join();
}
void Worker::loop() {
  t_irql = irql_;
  std::unique_lock lk(m_);
  for (;;) {
    spin_.wait(cv_, lk, posts_, [&] { return stopping_ || !q_.empty(); });
    if (q_.empty()) return;
    auto fn = std::move(q_.front());
    q_.pop_front();
    busy_ = true;
    lk.unlock();
    fn();
    t_irql = irql_;
    lk.lock();
    busy_ = false;
    if (q_.empty()) idle_cv_.notify_all();
  }
}

// ---- dispatcher ----
std::mutex& dispatcher_mutex() {
  static auto* m = new std::mutex;  // never destroyed, for the same reason as the waiter list
  return *m;
}
namespace {
// A thread in a dispatcher wait: the objects it waits on and its own wake-up (under the
// dispatcher mutex).
struct Waiter {
  std::condition_variable cv;
  void* const* objects = nullptr;
  ULONG count = 0;
  // Set with the wake-up: read without the mutex while the thread polls before it sleeps.
  std::atomic<bool> poked{false};
  // Wake-ups found for it and not yet given (they are given after the mutex is let go): the
  // thread leaves its wait, and its waiter goes, only once they are.
  std::atomic<int> notifying{0};
};
// Never destroyed: driver threads may still be inside a wait while the process exits, and a
// list destroyed under them would be read after it was freed.
std::vector<Waiter*>& waiters() {
  static auto* w = new std::vector<Waiter*>;
  return *w;
}
// The waiters this thread's DispatcherLock wakes when it lets the mutex go.
thread_local std::vector<Waiter*> t_to_wake;
}  // namespace
void wake_waiters(const void* object) {
  for (Waiter* w : waiters())
    for (ULONG i = 0; i < w->count; ++i)
      if (w->objects[i] == object) {
        w->poked.store(true, std::memory_order_release);
        w->notifying.fetch_add(1, std::memory_order_relaxed);
        t_to_wake.push_back(w);
        break;
      }
}
DispatcherLock::DispatcherLock() { win::spin_then_lock(dispatcher_mutex()); }
DispatcherLock::~DispatcherLock() {
  dispatcher_mutex().unlock();
  // The state these wake-ups announce was changed under the mutex, and each waiter checks it
  // under the mutex before it sleeps: a wake-up given after the unlock is not lost.
  for (Waiter* w : t_to_wake) {
    w->cv.notify_one();
    w->notifying.fetch_sub(1, std::memory_order_release);
  }
  t_to_wake.clear();
}

}  // namespace ks

using ks::t_irql;
using ks::t_spinlocks;
using ks::t_dpc_deferred;

// ---- IRQL ----
KIRQL KeGetCurrentIrql() { return t_irql; }
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  if (newIrql < t_irql) ks::report_violation("KeRaiseIrql to a lower IRQL");
  if (oldIrql) *oldIrql = t_irql;
  t_irql = newIrql;
}
void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > t_irql) ks::report_violation("KeLowerIrql to a higher IRQL");
  t_irql = newIrql;
  if (newIrql <= DISPATCH_LEVEL) ks::run_deferred_dpcs();  // queued while above DISPATCH
}
KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---- spin locks ----
void KeInitializeSpinLock(PKSPIN_LOCK lock) { lock->owner = std::thread::id(); }
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (lock->owner.load() == std::this_thread::get_id()) {
    ks::report_violation("spin lock acquired again by its holder");
    return;
  }
  win::spin_then_lock(lock->m);  // held briefly by the other side of a hand-over
  lock->owner = std::this_thread::get_id();
  ++t_spinlocks;
}
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  if (lock->owner.load() != std::this_thread::get_id()) {
    ks::report_violation("spin lock released that is not held");
    return;
  }
  lock->owner = std::thread::id();
  --t_spinlocks;
  lock->m.unlock();
}
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  if (t_irql > DISPATCH_LEVEL) ks::report_violation("KeAcquireSpinLock above DISPATCH_LEVEL");
  KIRQL old = t_irql;
  t_irql = std::max<KIRQL>(t_irql, DISPATCH_LEVEL);
  KeAcquireSpinLockAtDpcLevel(lock);
  if (oldIrql) *oldIrql = old;
}
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
  KeReleaseSpinLockFromDpcLevel(lock);
  t_irql = oldIrql;
}

// ---- dispatcher objects ----
namespace {

using Header = DISPATCHER_HEADER;


bool is_signalled(Header* h) {
  if (h->kind == Header::Mutex) {
    auto* m = reinterpret_cast<KMUTEX*>(h);
    return h->signalState > 0 || m->owner == std::this_thread::get_id();
  }
  return h->signalState > 0;
}

void consume(Header* h) {
  switch (h->kind) {
    case Header::Event:
    case Header::Timer:
      if (h->eventType == SynchronizationEvent) h->signalState = 0;
      break;
    case Header::Semaphore: --h->signalState; break;
    case Header::Mutex: {
      auto* m = reinterpret_cast<KMUTEX*>(h);
      m->owner = std::this_thread::get_id();
      --h->signalState;  // 1 free, 0 owned once, negative: owned recursively
      break;
    }
    case Header::Thread: break;
  }
}

int64_t deadline_from(const LARGE_INTEGER* timeout) {
  if (!timeout) return INT64_MAX;
  int64_t t = timeout->QuadPart;
  win::Clock& c = win::clock();
  if (t <= 0) return c.now() - t;
  return c.now() + std::max<int64_t>(0, t - c.system_time());
}

}  // namespace

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  ks::DispatcherLock g;
  event->Header.kind = Header::Event;
  event->Header.eventType = type;
  event->Header.signalState = state ? 1 : 0;
}
LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
  ks::DispatcherLock g;
  LONG old = event->Header.signalState;
  event->Header.signalState = 1;
  ks::wake_waiters(&event->Header);
  return old;
}
void KeClearEvent(PKEVENT event) {
  ks::DispatcherLock g;
  event->Header.signalState = 0;
}
LONG KeResetEvent(PKEVENT event) {
  ks::DispatcherLock g;
  return std::exchange(event->Header.signalState, 0);
}
LONG KeReadStateEvent(PKEVENT event) {
  ks::DispatcherLock g;
  return event->Header.signalState;
}
void KeInitializeMutex(PKMUTEX mutex, ULONG) {
  ks::DispatcherLock g;
  mutex->Header.kind = Header::Mutex;
  mutex->Header.signalState = 1;
  mutex->owner = std::thread::id();
}
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
  ks::DispatcherLock g;
  if (mutex->owner != std::this_thread::get_id()) {
    ks::report_violation("kernel mutex released that is not held");
    return mutex->Header.signalState;
  }
  LONG old = mutex->Header.signalState;
  if (++mutex->Header.signalState == 1) mutex->owner = std::thread::id();
  ks::wake_waiters(&mutex->Header);
  return old;
}
void KeInitializeSemaphore(PKSEMAPHORE sem, LONG count, LONG limit) {
  ks::DispatcherLock g;
  sem->Header.kind = Header::Semaphore;
  sem->Header.signalState = count;
  sem->limit = limit;
}
LONG KeReleaseSemaphore(PKSEMAPHORE sem, LONG, LONG adjustment, BOOLEAN) {
  ks::DispatcherLock g;
  LONG old = sem->Header.signalState;
  if (adjustment <= 0 || int64_t(old) + adjustment > sem->limit) {
    ks::report_violation("semaphore released past its limit");
    return old;
  }
  sem->Header.signalState += adjustment;
  ks::wake_waiters(&sem->Header);
  return old;
}
LONG KeReadStateSemaphore(PKSEMAPHORE sem) {
  ks::DispatcherLock g;
  return sem->Header.signalState;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, const LARGE_INTEGER* timeout, void*) {
  const bool zero = timeout && timeout->QuadPart == 0;
  ks::check_may_wait("wait", zero);
  const int64_t deadline = deadline_from(timeout);
  std::unique_lock lk(ks::dispatcher_mutex(), std::defer_lock);
  win::spin_then_lock(lk);
  ks::Waiter self;
  self.objects = objects;
  self.count = count;
  auto& all = ks::waiters();
  all.push_back(&self);
  struct Leave {
    std::vector<ks::Waiter*>& all;
    ks::Waiter* self;
    ~Leave() {  // the mutex is held
      all.erase(std::find(all.begin(), all.end(), self));
      // A setter that found this waiter may still be giving its wake-up, outside the mutex.
      while (self->notifying.load(std::memory_order_acquire) != 0) win::cpu_relax();
    }
  } leave{all, &self};
  bool timed_out = false, polled = false;
  for (;;) {
    if (type == WaitAny) {
      for (ULONG i = 0; i < count; ++i) {
        auto* h = static_cast<Header*>(objects[i]);
        if (is_signalled(h)) {
          consume(h);
          return NTSTATUS(i);
        }
      }
    } else {
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i) all = is_signalled(static_cast<Header*>(objects[i]));
      if (all) {
        for (ULONG i = 0; i < count; ++i) consume(static_cast<Header*>(objects[i]));
        return STATUS_SUCCESS;
      }
    }
    if (zero || timed_out) return STATUS_TIMEOUT;
    if (!polled) {
      // A wait is mostly for a completion another thread gives within microseconds (a
      // client's wait for its next frame has a time-out too): polled a while (on its own
      // flag, not the mutex) before the sleep.
      thread_local win::SpinWait spin;
      polled = true;
      self.poked.store(false, std::memory_order_relaxed);
      lk.unlock();
      spin.spin([&] { return self.poked.load(std::memory_order_acquire); });
      win::spin_then_lock(lk);
      continue;
    }
    polled = false;
    timed_out = !win::clock().wait_until(self.cv, lk, deadline);
  }
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               const LARGE_INTEGER* timeout) {
  void* one[1] = {object};
  return KeWaitForMultipleObjects(1, one, WaitAny, reason, mode, alertable, timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* interval) {
  ks::check_may_wait("KeDelayExecutionThread", false);
  if (!interval) return STATUS_INVALID_PARAMETER;
  const int64_t deadline = deadline_from(interval);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  while (win::clock().wait_until(cv, lk, deadline)) {
  }
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  if (microseconds > 50) ks::report_violation("KeStallExecutionProcessor longer than 50 microseconds");
  ks::stall_us(microseconds);
}

void KeQuerySystemTime(LARGE_INTEGER* time) { time->QuadPart = win::clock().system_time(); }
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
  if (frequency) frequency->QuadPart = 10'000'000;
  LARGE_INTEGER v;
  v.QuadPart = win::clock().now();
  return v;
}
ULONGLONG KeQueryInterruptTime() { return ULONGLONG(win::clock().now()); }

void ExInitializeFastMutex(PFAST_MUTEX m) {
  KeInitializeEvent(&m->event, SynchronizationEvent, TRUE);
  m->owner = std::thread::id();
}
void ExAcquireFastMutex(PFAST_MUTEX m) {
  if (t_irql > APC_LEVEL) ks::report_violation("fast mutex acquired above APC_LEVEL");
  if (m->owner.load() == std::this_thread::get_id()) {
    ks::report_violation("fast mutex acquired again by its holder");
    return;
  }
  KeWaitForSingleObject(&m->event, Executive, KernelMode, FALSE, nullptr);
  m->owner = std::this_thread::get_id();
  m->oldIrql = t_irql;
  t_irql = APC_LEVEL;
}
void ExReleaseFastMutex(PFAST_MUTEX m) {
  if (m->owner.load() != std::this_thread::get_id()) {
    ks::report_violation("fast mutex released that is not held");
    return;
  }
  m->owner = std::thread::id();
  t_irql = m->oldIrql;
  KeSetEvent(&m->event, 0, FALSE);
}

// ---- interlocked ----
LONG InterlockedIncrement(volatile LONG* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* v, LONG value) { return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(v, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
LONG InterlockedExchangeAdd(volatile LONG* v, LONG value) { return __atomic_fetch_add(v, value, __ATOMIC_SEQ_CST); }
void* InterlockedExchangePointer(void* volatile* target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// ---- DPCs ----
namespace {

// A queue's lock, wake-up and thread, stopped and joined at the end of the process (by the
// derived queue's destructor, before its own members go).
struct QueueThread {
  std::mutex m;
  std::condition_variable cv;
  std::thread th;
  bool stopping = false;
  void stop() {
    {
      std::lock_guard g(m);
      stopping = true;
      cv.notify_all();
    }
    if (th.joinable()) th.join();
  }
};

struct DpcQueue : QueueThread {
  // A queued DPC and the interrupting thread that runs it once its IRQL drops (no owner: the
  // DPC thread's, or anyone's that drops its IRQL first).
  struct Entry {
    KDPC* dpc;
    std::thread::id owner;
  };
  std::deque<Entry> q;
  size_t running = 0;
  size_t flushing = 0;  // threads in KeFlushQueuedDpcs
  ~DpcQueue() { stop(); }
  // The first entry `who` may run (the DPC thread: only ownerless ones), or q.end().
  std::deque<Entry>::iterator first_for(std::thread::id who) {
    return std::find_if(q.begin(), q.end(), [&](const Entry& e) { return e.owner == std::thread::id() || e.owner == who; });
  }
  void loop() {
    t_irql = DISPATCH_LEVEL;
    std::unique_lock lk(m);
    for (;;) {
      // One DPC at a time, here or on a thread that interrupted; that thread's own DPCs wait
      // for it, so they run where the interrupt was taken.
      cv.wait(lk, [&] { return (stopping && q.empty()) || (running == 0 && first_for({}) != q.end()); });
      if (q.empty()) return;
      run(lk, first_for({}));
    }
  }
  // Runs a queued DPC (lock held on entry and return) at DISPATCH_LEVEL.
  void run(std::unique_lock<std::mutex>& lk, std::deque<Entry>::iterator it) {
    KDPC* d = it->dpc;
    q.erase(it);
    d->queued = false;
    ++running;
    auto routine = d->DeferredRoutine;
    void *ctx = d->DeferredContext, *a1 = d->SystemArgument1, *a2 = d->SystemArgument2;
    lk.unlock();
    const KIRQL before = t_irql;
    t_irql = DISPATCH_LEVEL;
    routine(d, ctx, a1, a2);
    if (t_spinlocks) ks::report_violation("DPC returned holding a spin lock");
    t_irql = before;
    lk.lock();
    --running;
    // The DPC thread waits for queued work, a flush for the queue to drain: nobody else, so a
    // DPC run on an interrupting thread with nothing behind it wakes no one.
    if (!q.empty() || flushing) cv.notify_all();
  }
  // Hands this thread's DPCs to the DPC thread (lock held).
  void disown(std::thread::id who) {
    for (Entry& e : q)
      if (e.owner == who) e.owner = std::thread::id();
  }
};
DpcQueue& dpcs() {
  static DpcQueue q;
  return q;
}

}  // namespace

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, void* context) {
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->queued = false;
}
BOOLEAN KeInsertQueueDpc(PKDPC dpc, void* arg1, void* arg2) {
  auto& d = dpcs();
  {
    std::lock_guard g(d.m);
    if (dpc->queued) return FALSE;
    if (!d.th.joinable()) d.th = std::thread([&d] { d.loop(); });
    dpc->queued = true;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    // From an interrupt service routine the DPC runs on this thread when the IRQL drops (see
    // run_deferred_dpcs); the DPC thread is woken only for the others.
    const bool deferred = t_irql > DISPATCH_LEVEL;
    d.q.push_back({dpc, deferred ? std::this_thread::get_id() : std::thread::id()});
    if (deferred) {
      t_dpc_deferred = true;
      return TRUE;
    }
  }
  d.cv.notify_all();  // after the lock: the DPC thread does not wait for it at once
  return TRUE;
}

namespace ks {
void run_deferred_dpcs() {
  if (!t_dpc_deferred) return;
  auto& d = dpcs();
  const auto me = std::this_thread::get_id();
  t_dpc_deferred = false;
  std::unique_lock lk(d.m);
  if (t_irql < DISPATCH_LEVEL)
    for (auto it = d.first_for(me); it != d.q.end() && d.running == 0; it = d.first_for(me)) d.run(lk, it);
  // Lowered only to DISPATCH (an interrupt routine synchronised from a DPC), or another DPC
  // runs: the DPC thread takes the rest.
  d.disown(me);
  if (!d.q.empty()) d.cv.notify_all();
}
}  // namespace ks
BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
  auto& d = dpcs();
  std::lock_guard g(d.m);
  if (!dpc->queued) return FALSE;
  d.q.erase(std::find_if(d.q.begin(), d.q.end(), [&](const DpcQueue::Entry& e) { return e.dpc == dpc; }));
  dpc->queued = false;
  return TRUE;
}
void KeFlushQueuedDpcs() {
  ks::check_may_wait("KeFlushQueuedDpcs", false);
  auto& d = dpcs();
  std::unique_lock lk(d.m);
  ++d.flushing;
  d.cv.wait(lk, [&] { return d.q.empty() && d.running == 0; });
  --d.flushing;
}

// ---- timers ----
namespace {

struct TimerQueue : QueueThread {
  std::set<KTIMER*> armed;
  bool in_clock_wait = false;
  std::condition_variable idle_cv;
  ~TimerQueue() { stop(); }
  void loop() {
    t_irql = DISPATCH_LEVEL;
    std::unique_lock lk(m);
    while (!stopping) {
      int64_t next = INT64_MAX;
      for (KTIMER* t : armed) next = std::min(next, t->due);
      if (next == INT64_MAX) {
        // Nothing armed: wait outside the clock, so that no wait is left on a test's clock.
        cv.wait(lk);
        continue;
      }
      win::Clock& c = win::clock();
      if (next > c.now()) {
        in_clock_wait = true;
        c.wait_until(cv, lk, next);
        in_clock_wait = false;
        idle_cv.notify_all();
        continue;
      }
      const int64_t now = c.now();
      std::vector<KTIMER*> fired;
      for (KTIMER* t : armed)
        if (t->due <= now) fired.push_back(t);
      for (KTIMER* t : fired) {
        if (t->period > 0) {
          t->due += int64_t(t->period) * MILLISECONDS;
          if (t->due <= now) t->due = now + int64_t(t->period) * MILLISECONDS;
        } else {
          armed.erase(t);
          t->set = false;
        }
        {
          ks::DispatcherLock g;
          t->Header.signalState = 1;
          ks::wake_waiters(&t->Header);
        }
        if (t->dpc) KeInsertQueueDpc(t->dpc, nullptr, nullptr);
      }
    }
  }
};
TimerQueue& timers() {
  static TimerQueue q;
  return q;
}

}  // namespace

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  timer->Header.kind = Header::Timer;
  timer->Header.eventType = type == NotificationTimer ? NotificationEvent : SynchronizationEvent;
  timer->Header.signalState = 0;
  timer->set = false;
  timer->dpc = nullptr;
}
void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  auto& q = timers();
  const int64_t due = deadline_from(&dueTime);
  std::lock_guard g(q.m);
  if (!q.th.joinable()) q.th = std::thread([&q] { q.loop(); });
  BOOLEAN was = timer->set ? TRUE : FALSE;
  {
    ks::DispatcherLock d;
    timer->Header.signalState = 0;
  }
  timer->due = due;
  timer->period = periodMs;
  timer->dpc = dpc;
  timer->set = true;
  q.armed.insert(timer);
  q.cv.notify_all();
  return was;
}
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }
BOOLEAN KeCancelTimer(PKTIMER timer) {
  auto& q = timers();
  std::lock_guard g(q.m);
  BOOLEAN was = timer->set ? TRUE : FALSE;
  timer->set = false;
  q.armed.erase(timer);
  if (q.armed.empty()) {
    // The last timer gone: the timer thread leaves its wait on the clock before we return,
    // so a test may drop its clock right after.
    std::unique_lock lk(q.m, std::adopt_lock);
    q.cv.notify_all();
    q.idle_cv.wait(lk, [&] { return !q.in_clock_wait; });
    lk.release();
  }
  return was;
}
BOOLEAN KeReadStateTimer(PKTIMER timer) {
  ks::DispatcherLock g;
  return timer->Header.signalState ? TRUE : FALSE;
}

// ---- system threads ----
struct KTHREAD {
  DISPATCHER_HEADER Header{DISPATCHER_HEADER::Thread};
  std::thread th;
  std::atomic<int> refs{1};  // the handle
  bool exited = false;       // under the thread list's lock
  bool released = false;
  KPRIORITY priority = 8;
};

namespace {

struct TerminateThread {
  NTSTATUS status;
};

struct ThreadList {
  std::mutex m;
  std::list<KTHREAD*> all;
  ~ThreadList() { reap(true); }
  // Joins and frees threads that have ended and that nobody refers to any more; at the end
  // of the process, every thread that has ended.
  void reap(bool everything) {
    std::vector<KTHREAD*> done;
    {
      std::lock_guard g(m);
      for (auto it = all.begin(); it != all.end();) {
        if ((*it)->exited && ((*it)->released || everything)) {
          done.push_back(*it);
          it = all.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (KTHREAD* t : done) {
      if (t->th.joinable()) t->th.join();
      delete t;
    }
  }
};
ThreadList& threads() {
  static ThreadList l;
  return l;
}

struct HandleTable {
  struct Entry {
    ObjectType type;
    std::function<void()> close;
  };
  std::mutex m;
  std::map<void*, Entry> live;
};
HandleTable& handles() {
  static HandleTable h;
  return h;
}

}  // namespace

namespace ks {
void register_handle(void* object, ObjectType type, std::function<void()> close) {
  std::lock_guard g(handles().m);
  handles().live[object] = {type, std::move(close)};
}
void unregister_handle(void* object) {
  std::lock_guard g(handles().m);
  handles().live.erase(object);
}
}  // namespace ks

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG, OBJECT_ATTRIBUTES*, HANDLE, CLIENT_ID*,
                              PKSTART_ROUTINE routine, void* context) {
  if (!threadHandle || !routine) return STATUS_INVALID_PARAMETER;
  if (t_irql > PASSIVE_LEVEL) ks::report_violation("PsCreateSystemThread above PASSIVE_LEVEL");
  threads().reap(false);
  auto* t = new KTHREAD;
  ks::register_handle(t, ObjectType::Thread);
  // The list lock is held until the thread object is stored: the thread marks itself ended
  // under the same lock, so nobody joins a thread object that is not there yet.
  std::lock_guard list_lock(threads().m);
  threads().all.push_back(t);
  t->th = std::thread([t, routine, context] {
    ks::t_thread = t;
    try {
      routine(context);
    } catch (const TerminateThread&) {
    }
    if (t_spinlocks) ks::report_violation("system thread ended holding a spin lock");
    // Ended before anyone waiting on the thread object wakes; the list lock keeps the reaper
    // off the object until it is signalled.
    std::lock_guard g(threads().m);
    t->exited = true;
    ks::DispatcherLock d;
    t->Header.signalState = 1;
    ks::wake_waiters(&t->Header);
  });
  *threadHandle = t;
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS status) { throw TerminateThread{status}; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  if (!thread) return 0;
  return std::exchange(thread->priority, priority);
}
PKTHREAD KeGetCurrentThread() { return ks::t_thread; }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG, ObjectType type, KPROCESSOR_MODE mode, void** object,
                                   void*) {
  if (!object) return STATUS_INVALID_PARAMETER;
  ObjectType have;
  {
    std::lock_guard g(handles().m);
    auto it = handles().live.find(handle);
    if (it == handles().live.end()) return STATUS_INVALID_HANDLE;
    have = it->second.type;
  }
  if (have == ObjectType::Key || have == ObjectType::File || (type != ObjectType::Any && type != have))
    return STATUS_OBJECT_TYPE_MISMATCH;
  if (have == ObjectType::Thread && mode == UserMode) return STATUS_ACCESS_DENIED;
  ObReferenceObject(handle);
  *object = handle;
  return STATUS_SUCCESS;
}

namespace ks {
HANDLE user_event_handle(PKEVENT event) {
  register_handle(event, ObjectType::Event, [event] { unregister_handle(event); });
  return event;
}
}  // namespace ks

void ObReferenceObject(void* object) {
  if (ks::reference_file_object(object)) return;
  auto* h = static_cast<DISPATCHER_HEADER*>(object);
  if (h->kind == DISPATCHER_HEADER::Thread) static_cast<KTHREAD*>(object)->refs++;
}

void ObDereferenceObject(void* object) {
  if (ks::release_file_object(object)) return;
  auto* h = static_cast<DISPATCHER_HEADER*>(object);
  if (h->kind != DISPATCHER_HEADER::Thread) return;
  auto* t = static_cast<KTHREAD*>(object);
  if (--t->refs == 0) {
    ks::unregister_handle(t);
    {
      std::lock_guard g(threads().m);
      t->released = true;
    }
    if (ks::t_thread != t) threads().reap(false);
  }
}

NTSTATUS ZwClose(HANDLE handle) {
  std::function<void()> close;
  {
    std::lock_guard g(handles().m);
    auto it = handles().live.find(handle);
    if (it == handles().live.end()) return STATUS_INVALID_HANDLE;
    if (it->second.type == ObjectType::Key || it->second.type == ObjectType::Event ||
        it->second.type == ObjectType::File) {
      close = std::move(it->second.close);
      handles().live.erase(it);
    }
  }
  if (close) {
    close();
    return STATUS_SUCCESS;
  }
  ObDereferenceObject(handle);
  return STATUS_SUCCESS;
}

void* ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG tag) {
  if (t_irql > DISPATCH_LEVEL) ks::report_violation("pool allocated above DISPATCH_LEVEL");
  return ks::pool_alloc(size, tag);
}
void ExFreePoolWithTag(void* p, ULONG tag) { ks::pool_free(p, tag); }
void ExFreePool(void* p) { ks::pool_free(p, 0); }

namespace ks {

LiveCounts live_counts() {
  LiveCounts c;
  {
    auto& d = dpcs();
    std::lock_guard g(d.m);
    c.dpcs_queued = d.q.size() + d.running;
  }
  {
    auto& q = timers();
    std::lock_guard g(q.m);
    c.timers_set = q.armed.size();
  }
  threads().reap(false);
  {
    std::lock_guard g(threads().m);
    for (KTHREAD* t : threads().all)
      if (!t->exited) ++c.threads;
  }
  c.work_items = live_work_items();
  c.irps = live_irps();
  return c;
}

bool check_quiescent(const char* when, DRIVER_OBJECT* driver, bool all) {
  LiveCounts c = live_counts();
  if (driver) c.irps = irps_held(driver);
  if (!all) c.dpcs_queued = c.timers_set = c.work_items = c.threads = 0;
  bool ok = true;
  auto report = [&](size_t n, const char* what) {
    if (!n) return;
    ok = false;
    report_violation(std::to_string(n) + " " + what + " alive at " + when);
  };
  report(c.dpcs_queued, "DPC(s)");
  report(c.timers_set, "timer(s)");
  report(c.work_items, "work item(s)");
  report(c.threads, "system thread(s)");
  report(c.irps, "IRP(s)");
  return ok;
}

}  // namespace ks
