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

#include "win/types.h"

namespace ks {

// ---- time --------------------------------------------------------------------------------

// The one time source of the kernel side. Every delay and stall goes through it, so a test
// that installs a VirtualClock pays nothing for a 1.35 s lock wait.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_us() = 0;
  virtual void sleep_us(uint64_t us) = 0;
};

// Time moves only when someone sleeps (or the test advances it).
class VirtualClock : public Clock {
 public:
  uint64_t now_us() override { return now_.load(); }
  void sleep_us(uint64_t us) override { now_ += us; }
  void advance_us(uint64_t us) { now_ += us; }

 private:
  std::atomic<uint64_t> now_{0};
};

// Installs `c` as the clock of the kernel side for the lifetime of this object (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* old_;
};

Clock& clock();
// Relative kernel delay in milliseconds (passive level).
void delay_ms(uint32_t ms);
// Busy wait in microseconds (at most 50 per call in driver code).
void stall_us(uint32_t us);
uint64_t now_us();

// ---- locks -------------------------------------------------------------------------------

// Spin lock of the kernel; a plain mutex here since user space can sleep anywhere.
class SpinLock {
 public:
  void acquire() { m_.lock(); }
  void release() { m_.unlock(); }
  void lock() { acquire(); }
  void unlock() { release(); }

 private:
  std::mutex m_;
};

// Kernel mutex: the owner may acquire it again (it counts), as the kernel's does.
class Mutex {
 public:
  void acquire() { m_.lock(); }
  void release() { m_.unlock(); }
  void lock() { acquire(); }
  void unlock() { release(); }

 private:
  std::recursive_mutex m_;
};

// ---- pool --------------------------------------------------------------------------------

// Four-character pool tag, first character in the low byte as the kernel stores it.
constexpr uint32_t pool_tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Non-paged pool allocation; null on failure. Tests can make allocations fail.
void* pool_alloc(size_t size, uint32_t tag);
void pool_free(void* p, uint32_t tag);
// Live allocations under `tag` (for leak checks in tests).
size_t pool_outstanding(uint32_t tag);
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
