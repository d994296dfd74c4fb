// Locks held for a few hundred nanoseconds by threads that hand work to each other (a board's
// DMA engine, its interrupt and DPC, the pages of simulated memory): a contender spins briefly
// before it sleeps, so a short hold does not cost a sleep and a wake-up system call each.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace win {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes `m` (any Lockable), trying for a moment before blocking, then giving the processor
// away a few times: a holder on a busy machine may have been preempted, and a contender that
// sleeps makes the holder pay a wake-up system call at its unlock, on the thread that is
// usually the busiest of the hand-over.
template <typename M>
void spin_then_lock(M& m) {
  for (int i = 0; i < 256; ++i) {
    if (m.try_lock()) return;
    cpu_relax();
  }
  for (int i = 0; i < 32; ++i) {
    std::this_thread::yield();
    if (m.try_lock()) return;
  }
  m.lock();
}

// A mutex whose lock() spins first; `native()` is the mutex for condition variables.
template <typename M = std::mutex>
class SpinFirst {
 public:
  void lock() { spin_then_lock(m_); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }
  M& native() { return m_; }

 private:
  M m_;
};

// The waiting side of a hand-off that another thread usually ends within microseconds (the
// next interrupt of a busy stream, a driver acknowledging one, a completion): before it sleeps
// the waiter polls a condition it can read without the lock, so a busy stream costs no
// scheduler wake-up per hand-off, which takes tens of microseconds each way. The budget adapts
// per waiter: a poll that sees the condition keeps it whole, one that runs out halves it down
// to a floor, so a waiter whose hand-offs are far apart (a paced stream, an idle line) barely
// spins. Bounded in rounds, not in time: nothing here waits on a clock.
class SpinWait {
 public:
  static constexpr int kMaxRounds = 2048, kMinRounds = 32;

  SpinWait() = default;
  // A budget of `maxRounds` at most, for a waiter whose hand-offs come further apart than the
  // default budget lasts while they still come often (a frame stream at many times real time).
  explicit SpinWait(int maxRounds) : max_(std::max(maxRounds, int(kMinRounds))), budget_(max_) {}

  // True once `ready()` (no lock taken; any memory it reads is atomic) holds within the
  // budget; false when the caller should block as before.
  template <typename Ready>
  bool spin(Ready&& ready) {
    const int rounds = budget_.load(std::memory_order_relaxed);
    for (int i = 0; i < rounds; ++i) {
      if (ready()) {
        budget_.store(max_, std::memory_order_relaxed);
        return true;
      }
      // Now and then the processor goes to others: on a loaded machine the thread that
      // ends this wait may be waiting for one.
      if ((i & 63) == 63)
        std::this_thread::yield();
      else
        cpu_relax();
    }
    budget_.store(std::max(rounds / 2, int(kMinRounds)), std::memory_order_relaxed);
    return ready();
  }

  // Waits on `cv` (with `l` held) until `done()`; `changes`, bumped under the lock with every
  // notification of `cv`, is polled without the lock first.
  template <typename Done>
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& l, const std::atomic<uint64_t>& changes,
            Done&& done) {
    while (!done()) {
      const uint64_t seen = changes.load(std::memory_order_relaxed);
      l.unlock();
      const bool moved = spin([&] { return changes.load(std::memory_order_acquire) != seen; });
      l.lock();
      if (!moved) cv.wait(l, done);
    }
  }

 private:
  int max_ = kMaxRounds;
  std::atomic<int> budget_{kMaxRounds};
};

}  // namespace win
