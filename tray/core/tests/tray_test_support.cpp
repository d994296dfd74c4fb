/*
 * Holds the process at UTC for each test's lifetime and then puts the old TZ back, so calendar
 * fields become clock ticks without an offset. The database opens on first use, inside the
 * temporary home.
 */
#include "tray_test_support.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "schedule/datetime.h"

namespace vantra::tray::test {

schedule::TDateTime At(int y, int mo, int d, int h, int mi, int s) {
  return schedule::EncodeDateTime({y, mo, d, h, mi, s});
}

TrayTest::TrayTest() {
  if (const char* tz = std::getenv("TZ")) {
    had_tz_ = true;
    old_tz_ = tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TrayTest::~TrayTest() {
  db_.reset();
  if (had_tz_)
    setenv("TZ", old_tz_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

void TrayTest::SetNow(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // Ticks are 100 ns long, hence ten million to the second.
  clock_.set_system_time(int64_t{timegm(&t)} * 10'000'000 + win::kFiletimeUnixEpoch);
}

void TrayTest::ThroughPause(const std::function<void()>& f) {
  const size_t others = clock_.waiters();  // an armed resume timer waits on the clock too
  std::thread t(f);
  // Time must not move before f is waiting, or its pause would start after the advance and never
  // end.
  clock_.wait_for_waiters(others + 1);
  clock_.advance_ms(1000);
  t.join();
}

schedule::ScheduleDb& TrayTest::db() {
  if (!db_) db_ = std::make_unique<schedule::ScheduleDb>(home_.path() / "Epg2List.db");
  return *db_;
}

}  // namespace vantra::tray::test
