/*
 * Exercises the Win32 time calls against a virtual clock, along with FILETIME conversions and time
 * zone records. Clock tests install a VirtualClock through ScopedClock; where a thread blocks, the
 * test waits until it is counted as a waiter and only then advances time, so timeouts of seconds
 * need no real delay. Tests whose result depends on the zone pin it with ZoneScope first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>

#include "vantra/testing.h"
#include "win/clock.h"
#include "win/sync.h"

namespace {

using vantra::testing::ZoneScope;

// The literal 0 in third place is wDayOfWeek, which sits between month and day in SYSTEMTIME.
// expect_date does not compare it.
SYSTEMTIME date(WORD y, WORD mo, WORD d, WORD h) { return SYSTEMTIME{y, mo, 0, d, h, 0, 0, 0}; }
void expect_date(const SYSTEMTIME& got, const SYSTEMTIME& want, const char* what) {
  EXPECT_EQ(got.wYear, want.wYear) << what;
  EXPECT_EQ(got.wMonth, want.wMonth) << what;
  EXPECT_EQ(got.wDay, want.wDay) << what;
  EXPECT_EQ(got.wHour, want.wHour) << what;
}

}  // namespace

TEST(VirtualClock, AdvancingTimeWakesATimedWait) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD result = 0;
  {
    win::Thread t([&] {
      result = WaitForSingleObject(ev, 5000);
      return DWORD{0};
    });
    // Advancing before the thread blocks would start its 5000 ms from the later time, and the two
    // advances would never reach the deadline.
    vc.wait_for_waiters(1);
    vc.advance_ms(4999);  // not yet due: the wait goes on
    EXPECT_EQ(vc.waiters(), 1u);
    // 4999 + 1 lands exactly on the timeout, so a wait must expire at its deadline, not one tick
    // after.
    vc.advance_ms(1);
  }
  EXPECT_EQ(result, WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(VirtualClock, SleepAndTickCountsFollowTheClock) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  const DWORD t0 = GetTickCount();
  EXPECT_NE(t0, 0u);
  {
    win::Thread sleeper([] {
      Sleep(5000);
      return DWORD{0};
    });
    vc.wait_for_waiters(1);
    vc.advance_ms(5000);
  }
  EXPECT_EQ(GetTickCount() - t0, 5000u);
  EXPECT_EQ(timeGetTime() - t0, 5000u);
  LARGE_INTEGER f, c;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  ASSERT_TRUE(QueryPerformanceCounter(&c));
  // 10,000,000 counts per second is 10,000 per millisecond, hence the divisor that brings the
  // counter to the scale of GetTickCount64.
  EXPECT_EQ(f.QuadPart, 10'000'000);
  EXPECT_EQ(c.QuadPart / 10'000, static_cast<LONGLONG>(GetTickCount64()));
}

TEST(VirtualClock, CalendarTimeIsLocalAndUtc) {
  ZoneScope zone("Asia/Seoul");
  SYSTEMTIME start = date(2026, 7, 1, 12);
  FILETIME ft;
  ASSERT_TRUE(win::SystemTimeToFileTime(&start, &ft));
  win::VirtualClock vc(win::from_filetime(ft));
  win::ScopedClock use(vc);
  // 12:00 UTC plus 90 minutes is 13:30 UTC, and Seoul at UTC+9 shows 22:30 on the same day.
  vc.advance_ms(90 * 60 * 1000);
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  expect_date(utc, date(2026, 7, 1, 13), "utc");
  EXPECT_EQ(utc.wMinute, 30);
  EXPECT_EQ(utc.wDayOfWeek, 3);  // a Wednesday
  expect_date(local, date(2026, 7, 1, 22), "local");
}

TEST(Calendar, FileTimeConversionsRoundTripAndRejectBadDates) {
  SYSTEMTIME st{2038, 1, 0, 19, 3, 14, 8, 123};  // past the 32-bit time_t limit
  FILETIME ft;
  ASSERT_TRUE(win::SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(win::FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2038);
  EXPECT_EQ(back.wSecond, 8);
  EXPECT_EQ(back.wMilliseconds, 123);
  // An impossible day must fail, not roll over into March.
  SYSTEMTIME feb30{2026, 2, 0, 30, 0, 0, 0, 0};
  EXPECT_FALSE(win::SystemTimeToFileTime(&feb30, &ft));
  SYSTEMTIME leap{2028, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_TRUE(win::SystemTimeToFileTime(&leap, &ft));
}

TEST(TimeZone, BuiltFromTheZoneDatabaseForTheYear) {
  struct Case {
    const char* zone;
    // Minutes to add to local time to get UTC, so zones east of Greenwich are negative. Berlin in
    // summer is -60 + -60 = -120, which is UTC+2.
    LONG bias, daylight_bias;
    SYSTEMTIME daylight, standard;  // month 0: no daylight saving
  };
  // Switch hours are wall time just before the change: Berlin leaves daylight time at 03:00.
  // Sydney's daylight start falls later in the year than its end.
  const Case cases[] = {
      {"Europe/Berlin", -60, -60, date(2026, 3, 29, 2), date(2026, 10, 25, 3)},
      {"America/New_York", 300, -60, date(2026, 3, 8, 2), date(2026, 11, 1, 2)},
      {"Australia/Sydney", -600, -60, date(2026, 10, 4, 2), date(2026, 4, 5, 3)},
      {"Asia/Seoul", -540, 0, {}, {}},
      {"UTC", 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    const TIME_ZONE_INFORMATION tz = win::time_zone_for_year(2026);
    EXPECT_EQ(tz.Bias, c.bias) << c.zone;
    EXPECT_EQ(tz.StandardBias, 0) << c.zone;
    EXPECT_EQ(tz.DaylightBias, c.daylight_bias) << c.zone;
    EXPECT_EQ(tz.DaylightDate.wMonth, c.daylight.wMonth) << c.zone;
    EXPECT_EQ(tz.StandardDate.wMonth, c.standard.wMonth) << c.zone;
    if (c.daylight.wMonth) {
      expect_date(tz.DaylightDate, c.daylight, c.zone);
      expect_date(tz.StandardDate, c.standard, c.zone);
      EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0) << c.zone;  // the rules switch on Sundays
    }
  }
}

TEST(TimeZone, CurrentRecordAndStateComeFromTheClock) {
  ZoneScope zone("Europe/Berlin");
  SYSTEMTIME summer = date(2027, 7, 1, 0);
  FILETIME ft;
  ASSERT_TRUE(win::SystemTimeToFileTime(&summer, &ft));
  win::VirtualClock vc(win::from_filetime(ft));
  win::ScopedClock use(vc);
  TIME_ZONE_INFORMATION tz;
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_DAYLIGHT);
  // The year comes from the virtual clock's date, and a nonzero wYear marks a one-off date instead
  // of a yearly rule.
  EXPECT_EQ(tz.DaylightDate.wYear, 2027);
  EXPECT_EQ(tz.DaylightDate.wDay, 28);
  EXPECT_EQ(std::u16string(tz.DaylightName), u"CEST");
}

TEST(VirtualClock, PredicateWaitsOnTheCallersConditionVariable) {
  win::VirtualClock vc;
  win::ScopedClock use(vc);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  // timed starts true so that the final check passes only if the second wait returned false.
  bool got = true, timed = true;
  std::atomic<bool> first_done{false};
  {
    win::Thread waiter([&] {
      std::unique_lock lk(m);
      got = win::clock().wait_for_ms(cv, lk, 3000, [&] { return ready; });
      first_done = true;
      timed = win::clock().wait_for_ms(cv, lk, 3000, [] { return false; });
      return DWORD{0};
    });
    vc.wait_for_waiters(1);
    {
      std::lock_guard lk(m);
      ready = true;
    }
    // The clock has not moved, so only the predicate can end the first wait. That wait also counts
    // as a waiter; without the spin, wait_for_waiters could return for it and the advance could
    // come before the second wait starts.
    cv.notify_all();
    while (!first_done) std::this_thread::yield();
    vc.wait_for_waiters(1);  // now in the second wait
    vc.advance_ms(3000);
  }
  EXPECT_TRUE(got);
  EXPECT_FALSE(timed);
}
