// Kernel services the driver code calls, in user space: delays and processor stalls on a
// clock that tests replace with a virtual one, spin locks and mutexes, tagged pool
// allocation and the debug print. Grown as the drivers need it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "win/clock.h"
#include "win/types.h"

namespace ks {

// ---- time --------------------------------------------------------------------------------

// Delays and stalls go through the suite's one clock (win::clock()). Driver code sleeps on
// the calling thread with nobody else to move time on, so driver tests install a
// SteppingClock: every sleep advances it by exactly what was asked, and a 1.35 s lock wait
// costs nothing.
class SteppingClock : public win::Clock {
 public:
  int64_t now() override { return now_.load(); }
  int64_t system_time() override { return kStart + now_.load(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline) override;
  void advance_us(uint64_t us) { now_ += int64_t(us) * 10; }
  uint64_t now_us() { return uint64_t(now_.load() / 10); }

 private:
  static constexpr int64_t kStart = 134116992000000000LL;  // 2026-01-01 UTC, FILETIME scale
  std::atomic<int64_t> now_{36000000000LL};                // one hour, as the suite's clocks start
};

// Relative kernel delay in milliseconds (passive level: a delay at DISPATCH or above, or with
// a spin lock held, is reported as a broken rule).
void delay_ms(uint32_t ms);
// Busy wait in microseconds (at most 50 per call in driver code).
void stall_us(uint32_t us);
uint64_t now_us();

// ---- locks -------------------------------------------------------------------------------

template <class M>
class BasicLock {
 public:
  void acquire() { m_.lock(); }
  void release() { m_.unlock(); }
  void lock() { acquire(); }
  void unlock() { release(); }

 private:
  M m_;
};

// Spin lock of the kernel; a plain mutex here since user space can sleep anywhere.
using SpinLock = BasicLock<std::mutex>;
// Kernel mutex: the owner may acquire it again (it counts), as the kernel's does.
using Mutex = BasicLock<std::recursive_mutex>;

// ---- pool --------------------------------------------------------------------------------

// Four-character pool tag, first character in the low byte as the kernel stores it.
constexpr uint32_t pool_tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Non-paged pool allocation; null on failure. Tests can make allocations fail.
void* pool_alloc(size_t size, uint32_t tag);
// Frees a block (the count of the tag it was taken under goes down; `tag` is informative).
void pool_free(void* p, uint32_t tag);
// Live allocations under `tag` (for leak checks in tests).
size_t pool_outstanding(uint32_t tag);
// Live allocations under every tag.
size_t pool_outstanding_total();
// The next `count` allocations after `skip` successful ones fail (0 = none fail).
void pool_fail_after(size_t skip, size_t count = 1);

// Constructs a T in pool memory; null when the pool refuses.
template <class T, class... A>
T* pool_new(uint32_t tag, A&&... args) {
  void* p = pool_alloc(sizeof(T), tag);
  if (!p) return nullptr;
  return new (p) T(std::forward<A>(args)...);
}
template <class T>
void pool_delete(T* p, uint32_t tag) {
  if (!p) return;
  p->~T();
  pool_free(p, tag);
}

// ---- debug print ---------------------------------------------------------------------------

enum class DebugLevel { Error = 0, Warning = 1, Trace = 2, Info = 3 };

// Prints "[driver] LEVEL: text" to the installed sink (stderr by default).
void dbg_print(const char* driver, DebugLevel level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
using DebugSink = std::function<void(const std::string& line)>;
// Replaces the sink; returns the previous one. An empty sink restores stderr.
DebugSink set_debug_sink(DebugSink sink);

}  // namespace ks
