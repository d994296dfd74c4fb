// Shared inside the kernel layer: the thread's IRQL and held spin locks, the dispatcher lock,
// background workers that run deferred work at a fixed IRQL, and the live-object counts.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks/kernel.h"
#include "win/spin.h"

namespace ks {

KIRQL current_irql();
void set_irql(KIRQL irql);
int spinlocks_held();
// Reports a wait (or sleep) at DISPATCH or above or under a spin lock; a zero time-out only
// polls and is allowed.
void check_may_wait(const char* what, bool zero_timeout);

std::mutex& dispatcher_mutex();
// Holds the dispatcher mutex, taken spinning a moment first (its holders keep it for a few
// instructions), and once it is let go wakes the threads wake_waiters found under it: a woken
// thread does not run straight into the mutex still held, which would cost the setter a
// second wake-up.
class DispatcherLock {
 public:
  DispatcherLock();
  ~DispatcherLock();
  DispatcherLock(const DispatcherLock&) = delete;
  DispatcherLock& operator=(const DispatcherLock&) = delete;
};
// Wakes the threads waiting on `object` (a dispatcher object's header) when the
// DispatcherLock held now is let go. Only those wake: a signal does not stir every waiting
// thread of the process.
void wake_waiters(const void* object);
// Runs, on this thread at DISPATCH_LEVEL, the DPCs its interrupt service queued, as a
// processor does when its IRQL drops below DISPATCH after an interrupt; none when another
// DPC runs (the DPC thread takes them then). Called by whoever lowered the IRQL below it.
void run_deferred_dpcs();

// `close` runs at ZwClose (threads and events: a dereference).
void register_handle(void* object, ObjectType type, std::function<void()> close = {});
void unregister_handle(void* object);

// File objects of IoGetDeviceObjectPointer: true when `object` is one (its count moved; the
// last release closes it).
bool reference_file_object(void* object);
bool release_file_object(void* object);

size_t live_work_items();
size_t live_irps();
size_t irps_held(DRIVER_OBJECT* driver);

// One thread running posted jobs in order at `irql`; started on first use, joined by stop().
class Worker {
 public:
  explicit Worker(KIRQL irql);
  ~Worker();
  void post(std::function<void()> fn);
  // Waits until every posted job has run.
  void flush();
  void stop();

 private:
  void loop();
  KIRQL irql_;
  std::mutex m_;
  std::condition_variable cv_, idle_cv_;
  // Bumped with every post (under the lock), read without it: the worker watches it a while
  // before it sleeps, as a busy stream posts its next job within microseconds, and a job
  // found so costs the poster no wake-up system call.
  std::atomic<uint64_t> posts_{0};
  win::SpinWait spin_;
  std::deque<std::function<void()>> q_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread th_;
};

// Objects made on the thread that queues a request and let go on the one that completes it
// (a DPC): kept for reuse instead of passing every allocation from one thread's heap to the
// other's. Each thread keeps a few at hand and moves them to and from the shared store in
// batches, so the two threads meet on the store's lock once in a batch, not once an object.
// Never destroyed (threads may still give at exit); a thread that ends gives back what it held.
template <typename T>
class Spares {
 public:
  T* take() {
    std::vector<T*>& mine = local();
    if (mine.empty()) {
      std::lock_guard g(m_);
      const size_t n = std::min(kBatch, free_.size());
      mine.insert(mine.end(), free_.end() - std::ptrdiff_t(n), free_.end());
      free_.resize(free_.size() - n);
    }
    if (mine.empty()) return nullptr;
    T* t = mine.back();
    mine.pop_back();
    return t;
  }
  void give(T* t) {
    std::vector<T*>& mine = local();
    mine.push_back(t);
    if (mine.size() < 2 * kBatch) return;
    std::vector<T*> extra;
    {
      std::lock_guard g(m_);
      for (size_t i = 0; i < kBatch; ++i) {
        T* x = mine.back();
        mine.pop_back();
        if (free_.size() < kMost)
          free_.push_back(x);
        else
          extra.push_back(x);
      }
    }
    for (T* x : extra) delete x;
  }

 private:
  static constexpr size_t kMost = 512, kBatch = 16;
  struct Held {
    Spares* owner = nullptr;
    std::vector<T*> v;
    ~Held() {
      if (!owner) return;
      std::lock_guard g(owner->m_);
      owner->free_.insert(owner->free_.end(), v.begin(), v.end());
    }
  };
  std::vector<T*>& local() {
    static thread_local Held held;
    held.owner = this;  // one store per type
    return held.v;
  }
  win::SpinFirst<> m_;
  std::vector<T*> free_;
};

}  // namespace ks
