// Locks held for a few hundred nanoseconds by threads that hand work to each other (a board's
// DMA engine, its interrupt and DPC, the pages of simulated memory): a contender spins briefly
// before it sleeps, so a short hold does not cost a sleep and a wake-up system call each.
#pragma once

#include <mutex>

namespace win {

// Takes `m` (any Lockable), trying for a moment before blocking.
template <typename M>
void spin_then_lock(M& m) {
  for (int i = 0; i < 256; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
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

}  // namespace win
