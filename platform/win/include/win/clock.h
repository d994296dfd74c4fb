// The one clock every sleep, wait, timer and time source of the suite goes through: the real
// monotonic clock in programs, a virtual clock in tests (advancing it wakes the waits whose
// time-out it reaches, so a 5-second wait in a test costs no 5 seconds). Tick counts,
// performance counter, calendar time and the time-zone record are read through it too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "win/types.h"

// Time-zone record: UTC = local + Bias (+ StandardBias or DaylightBias), in minutes.
// StandardDate / DaylightDate hold the transitions of the current year as absolute local
// dates (wYear set); wMonth 0 means the zone has no daylight saving.
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

namespace win {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in 100-ns units from an arbitrary origin; never goes back.
  virtual int64_t now() = 0;
  // Calendar time (UTC) in 100-ns units since 1601-01-01, the FILETIME scale.
  virtual int64_t system_time() = 0;
  // Waits on `cv` with `lock` held until notified or until now() reaches `deadline`
  // (INT64_MAX: no time-out). Returns false once the deadline has passed. Returns early
  // on spurious wake-ups: callers re-check their condition in a loop.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          int64_t deadline) = 0;

  // Waits until `pred` holds or `ms` milliseconds (INFINITE: no limit) have passed; returns
  // pred(). For code that keeps its own condition variable.
  template <class Pred>
  bool wait_for_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD ms, Pred pred) {
    const int64_t deadline = deadline_after_ms(ms);
    while (!pred())
      if (!wait_until(cv, lock, deadline)) return pred();
    return true;
  }

  // Sleeps `ms` milliseconds of this clock's time.
  void sleep_ms(uint32_t ms);
  // Deadline `ms` milliseconds from now; INFINITE gives INT64_MAX.
  int64_t deadline_after_ms(DWORD ms);
};

// CLOCK_MONOTONIC and CLOCK_REALTIME.
class RealClock final : public Clock {
 public:
  int64_t now() override;
  int64_t system_time() override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  int64_t deadline) override;
};

// Test time: stands still until advance() moves it; then every wait whose deadline has been
// reached is woken.
class VirtualClock final : public Clock {
 public:
  // Monotonic time starts at one hour (so tick counts are never 0); calendar time at
  // 2026-01-01 00:00 UTC unless given.
  VirtualClock();
  explicit VirtualClock(int64_t system_start);
  ~VirtualClock() override;

  int64_t now() override;
  int64_t system_time() override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  int64_t deadline) override;

  void advance(int64_t delta_100ns);
  void advance_ms(int64_t ms) { advance(ms * MILLISECONDS); }
  void set_system_time(int64_t filetime);
  // Number of waits blocked on this clock right now.
  size_t waiters();
  // Blocks (in real time) until at least `n` waits are blocked on this clock, so that a test
  // moves time only once the thread it drives is waiting.
  void wait_for_waiters(size_t n);

 private:
  struct Node;
  struct State;
  std::unique_ptr<State> s_;
};

// The clock in use (the real clock unless a test installed another).
Clock& clock();
// Installs `c` (nullptr: the real clock). Only for tests, before the threads that use it start.
void set_clock(Clock* c);

// Installs a clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// FILETIME scale helpers.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
inline FILETIME to_filetime(int64_t v) {
  return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(v)), static_cast<DWORD>(static_cast<uint64_t>(v) >> 32)};
}
inline int64_t from_filetime(const FILETIME& f) {
  return static_cast<int64_t>((uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime);
}

// Builds the record for `year` from the zone database (TZ or /etc/localtime).
TIME_ZONE_INFORMATION time_zone_for_year(int year);

bool FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
bool SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);

}  // namespace win

// Windows-style time sources, all through win::clock().
DWORD GetTickCount();        // milliseconds, wraps after 49.7 days as the original does
ULONGLONG GetTickCount64();
DWORD timeGetTime();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);       // 100-ns units
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);  // 10,000,000
void Sleep(DWORD ms);                                      // 0: give up the time slice
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
// Record for the clock's current year; returns TIME_ZONE_ID_DAYLIGHT while daylight time is on.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz);
