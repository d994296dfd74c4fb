/*
 * Supplies monotonic and wall-clock time in 100 ns units, plus timed waits, through one
 * replaceable Clock, and builds the platform's tick, sleep, calendar and time-zone calls on it.
 * The global functions at the end reach the time through win::clock(), which gives the clock
 * installed by set_clock() or else the real one. RealClock reads the system's clocks;
 * VirtualClock's monotonic time moves only in advance(), which wakes the waits that have come due.
 * A virtual wait locks the caller's mutex before the state mutex, so advance() never holds both at
 * once.
 */
#include "win/clock.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <vector>

#include "win/text.h"

namespace win {

namespace {
int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * UNITS + ts.tv_nsec / 100;
}

RealClock& real_clock() {
  static RealClock c;
  return c;
}
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

// Nothing else knows this mutex and condition variable, so only the clock ends the wait. The loop
// goes back to waiting after a spurious wake-up, which wait_until() reports as true.
void Clock::sleep_ms(uint32_t ms) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  const int64_t deadline = now() + int64_t{ms} * MILLISECONDS;
  while (wait_until(cv, lk, deadline)) {
  }
}

int64_t Clock::deadline_after_ms(DWORD ms) {
  // INT64_MAX stands for no deadline; wait_until() on the real clock tests for it.
  return ms == INFINITE ? INT64_MAX : now() + int64_t{ms} * MILLISECONDS;
}

// ---- RealClock ----
int64_t RealClock::now() { return read_clock(CLOCK_MONOTONIC); }
int64_t RealClock::system_time() { return read_clock(CLOCK_REALTIME) + kFiletimeUnixEpoch; }

// True means woken before the deadline, perhaps spuriously, and false means the deadline has
// passed. Callers must recheck their own condition in both cases.
bool RealClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           int64_t deadline) {
  if (deadline == INT64_MAX) {
    cv.wait(lock);
    return true;
  }
  const int64_t left = deadline - now();
  if (left <= 0) return false;
  // steady_clock is CLOCK_MONOTONIC on this platform.
  cv.wait_for(lock, std::chrono::nanoseconds(left * 100));
  return now() < deadline;
}

// ---- VirtualClock ----
// A wait registers a node naming its condition variable and mutex. advance() notifies each
// node that has come due while holding that node's mutex (so a wait between its deadline
// check and its sleep cannot miss the wake-up); a waiter leaves only after every advance()
// touching its node is done with it.
struct VirtualClock::Node {
  std::condition_variable* cv;
  std::mutex* mutex;
  int64_t deadline;
  // Number of advance() calls still using this node, guarded by State::m. A count is needed
  // because two advances may overlap.
  int busy = 0;
};

struct VirtualClock::State {
  std::mutex m;
  std::condition_variable changed;  // node list or busy counts changed
  int64_t now = 3600 * UNITS;
  int64_t system = 0;
  // Points at nodes on the waiting threads' stacks, so each must be erased before its wait_until()
  // returns.
  std::vector<Node*> nodes;
};

VirtualClock::VirtualClock() : VirtualClock(kFiletimeUnixEpoch + 1767225600LL * UNITS) {}
VirtualClock::VirtualClock(int64_t system_start) : s_(std::make_unique<State>()) {
  s_->system = system_start;
}
// Defined here, where State is a complete type, as the unique_ptr needs. No thread may still be
// waiting on the clock by then.
VirtualClock::~VirtualClock() = default;

int64_t VirtualClock::now() {
  std::lock_guard g(s_->m);
  return s_->now;
}
int64_t VirtualClock::system_time() {
  std::lock_guard g(s_->m);
  return s_->system;
}
// Leaves the monotonic time alone, so no wait comes due through this.
void VirtualClock::set_system_time(int64_t filetime) {
  std::lock_guard g(s_->m);
  s_->system = filetime;
}

bool VirtualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                              int64_t deadline) {
  Node node{&cv, lock.mutex(), deadline};
  {
    // Checking the deadline and registering under one lock leaves no gap: an advance() either ran
    // before the check or finds the node.
    std::lock_guard g(s_->m);
    if (s_->now >= deadline) return false;
    s_->nodes.push_back(&node);
    s_->changed.notify_all();
  }
  cv.wait(lock);
  // Leave the node list; the caller's mutex is released meanwhile because advance() may be
  // about to take it to notify us.
  lock.unlock();
  bool due;
  {
    std::unique_lock g(s_->m);
    // Erasing first stops later advances from picking the node up; the wait below then covers
    // those that already have it.
    s_->nodes.erase(std::find(s_->nodes.begin(), s_->nodes.end(), &node));
    s_->changed.wait(g, [&] { return node.busy == 0; });
    s_->changed.notify_all();
    due = s_->now >= deadline;
  }
  lock.lock();
  return !due;
}

// Wakes due waiters but does not wait for them to resume. With the time at 3600 s and a deadline
// of 3605 s, advancing by 5 s makes the wait return false. The caller must not hold the mutex of a
// waiter that comes due, since it is locked here.
void VirtualClock::advance(int64_t delta) {
  std::vector<Node*> due;
  {
    std::lock_guard g(s_->m);
    s_->now += delta;
    s_->system += delta;
    for (Node* n : s_->nodes)
      if (n->deadline <= s_->now) {
        // Pins the node, which would otherwise vanish with its waiter's stack frame once the state
        // mutex is released.
        ++n->busy;
        due.push_back(n);
      }
  }
  for (Node* n : due) {
    {
      std::lock_guard g(*n->mutex);
      n->cv->notify_all();
    }
    std::lock_guard g(s_->m);
    --n->busy;
    s_->changed.notify_all();
  }
}

size_t VirtualClock::waiters() {
  std::lock_guard g(s_->m);
  return s_->nodes.size();
}

// Lets a thread make sure others are registered before it calls advance(). Waits without a
// deadline count too.
void VirtualClock::wait_for_waiters(size_t n) {
  std::unique_lock g(s_->m);
  s_->changed.wait(g, [&] { return s_->nodes.size() >= n; });
}

// ---- the clock in use ----
Clock& clock() {
  // Acquire pairs with the release in set_clock(), so a thread that sees the pointer also sees the
  // constructed clock.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}
void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

// Keeps only a reference, so the clock must outlive its use; nested scopes must end in reverse
// order to restore the right one.
ScopedClock::ScopedClock(Clock& c) : previous_(g_clock.load()) { set_clock(&c); }
ScopedClock::~ScopedClock() { set_clock(previous_); }

// ---- calendar ----
namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int y, unsigned m) {
  static const unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : d[m - 1];
}

SYSTEMTIME from_tm(const std::tm& t, int ms) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(t.tm_year + 1900);
  st.wMonth = static_cast<WORD>(t.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st.wDay = static_cast<WORD>(t.tm_mday);
  st.wHour = static_cast<WORD>(t.tm_hour);
  st.wMinute = static_cast<WORD>(t.tm_min);
  st.wSecond = static_cast<WORD>(t.tm_sec);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

std::tm local_tm(time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void put_name(WCHAR (&dst)[32], const char* name) { copy_field(dst, name ? name : ""); }
}  // namespace

bool FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return false;
  const int64_t v = from_filetime(*ft);
  if (v < 0) return false;
  int64_t rel_secs = (v - kFiletimeUnixEpoch) / UNITS;
  int64_t rem = (v - kFiletimeUnixEpoch) % UNITS;
  // Division truncates toward zero, so times before 1970 need a borrow: one unit before the epoch
  // gives rem -1, which becomes second -1 with 9999999 units, or 23:59:59.999.
  if (rem < 0) {
    rem += UNITS;
    --rel_secs;
  }
  const time_t secs = static_cast<time_t>(rel_secs);
  std::tm t{};
  if (!gmtime_r(&secs, &t)) return false;
  *st = from_tm(t, static_cast<int>(rem / MILLISECONDS));
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return false;
  // The month is tested before days_in_month() uses it as an index. The day of the week is
  // ignored, and a rejected input leaves *ft untouched.
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999)
    return false;
  const int64_t days = days_from_civil(st->wYear, st->wMonth, st->wDay);
  const int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
  *ft = to_filetime(kFiletimeUnixEpoch + secs * UNITS + int64_t{st->wMilliseconds} * MILLISECONDS);
  return true;
}

TIME_ZONE_INFORMATION time_zone_for_year(int year) {
  tzset();
  TIME_ZONE_INFORMATION tz{};
  // The bounds are UTC midnights, widened by 14 hours because local years begin and end at other
  // moments.
  const time_t start = static_cast<time_t>(days_from_civil(year, 1, 1) * 86400 - 14 * 3600);
  const time_t end = static_cast<time_t>(days_from_civil(year + 1, 1, 1) * 86400 + 14 * 3600);
  // Walk the year a day at a time and pin each change of offset down to the second.
  struct Change {
    time_t at;
    std::tm before, after;
  };
  std::vector<Change> changes;
  std::tm prev = local_tm(start);
  for (time_t t = start + 86400; t <= end; t += 86400) {
    std::tm cur = local_tm(t);
    if (cur.tm_gmtoff != prev.tm_gmtoff || cur.tm_isdst != prev.tm_isdst) {
      time_t lo = t - 86400, hi = t;  // offset at lo == prev, at hi == cur
      // Halves the day until lo and hi are adjacent seconds, about 17 rounds; hi is then the first
      // second after the change.
      while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        const std::tm m = local_tm(mid);
        if (m.tm_gmtoff == prev.tm_gmtoff && m.tm_isdst == prev.tm_isdst)
          lo = mid;
        else
          hi = mid;
      }
      changes.push_back({hi, local_tm(lo), local_tm(hi)});
    }
    prev = cur;
  }

  std::tm standard = local_tm(start);
  // These point into `changes`, which must not grow from here on. The last matching change wins.
  const Change* to_dst = nullptr;
  const Change* to_std = nullptr;
  for (const Change& c : changes) {
    if (c.after.tm_isdst > 0 && c.before.tm_isdst <= 0) to_dst = &c;
    if (c.after.tm_isdst <= 0 && c.before.tm_isdst > 0) to_std = &c;
  }
  for (const Change& c : changes)
    if (c.after.tm_isdst <= 0) standard = c.after;
  if (standard.tm_isdst > 0 && to_dst) standard = to_dst->before;

  // Bias is what is added to local time to get UTC, so its sign is opposite to tm_gmtoff: an
  // offset of 3600 s gives -60.
  tz.Bias = static_cast<LONG>(-standard.tm_gmtoff / 60);
  tz.StandardBias = 0;
  put_name(tz.StandardName, standard.tm_zone);
  // Without both changes the dates stay zero, and GetTimeZoneInformation() takes month 0 to mean
  // no daylight time.
  if (to_dst && to_std) {
    // Transition times are given in the local time that is in force just before them.
    const time_t dst_local = to_dst->at + to_dst->before.tm_gmtoff;
    const time_t std_local = to_std->at + to_std->before.tm_gmtoff;
    std::tm a{}, b{};
    // The offset is already added, so gmtime_r only splits the value into fields: a change at
    // 01:00 UTC with 3600 s in force before it reads 02:00.
    gmtime_r(&dst_local, &a);
    gmtime_r(&std_local, &b);
    tz.DaylightDate = from_tm(a, 0);
    tz.StandardDate = from_tm(b, 0);
    tz.DaylightBias = static_cast<LONG>(-(to_dst->after.tm_gmtoff - to_dst->before.tm_gmtoff) / 60);
    put_name(tz.DaylightName, to_dst->after.tm_zone);
  } else {
    put_name(tz.DaylightName, standard.tm_zone);
  }
  return tz;
}

}  // namespace win

// Keeps the low 32 bits, so the count wraps after about 49.7 days; unsigned subtraction of two
// readings still works across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(win::clock().now() / MILLISECONDS); }
DWORD timeGetTime() { return GetTickCount(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  count->QuadPart = win::clock().now();
  return TRUE;
}
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = UNITS;
  return TRUE;
}

void Sleep(DWORD ms) {
  // Yields without asking the clock, so a zero sleep returns even while a virtual clock stands
  // still.
  if (ms == 0) {
    sched_yield();
    return;
  }
  win::clock().sleep_ms(ms);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  if (ft) *ft = win::to_filetime(win::clock().system_time());
}

void GetSystemTime(SYSTEMTIME* st) {
  const FILETIME ft = win::to_filetime(win::clock().system_time());
  // A null st is turned away there, so it needs no check here.
  win::FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(SYSTEMTIME* st) {
  if (!st) return;
  const int64_t v = win::clock().system_time() - win::kFiletimeUnixEpoch;
  const time_t secs = static_cast<time_t>(v / UNITS);
  // localtime_r need not reread the time-zone setting itself, so tzset comes first.
  tzset();
  std::tm t{};
  localtime_r(&secs, &t);
  *st = win::from_tm(t, static_cast<int>((v % UNITS) / MILLISECONDS));
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz) {
  if (!tz) return TIME_ZONE_ID_INVALID;
  const time_t secs = static_cast<time_t>((win::clock().system_time() - win::kFiletimeUnixEpoch) / UNITS);
  tzset();
  std::tm t{};
  localtime_r(&secs, &t);
  *tz = win::time_zone_for_year(t.tm_year + 1900);
  if (tz->DaylightDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
  return t.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
