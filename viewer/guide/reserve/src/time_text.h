// Small time helpers of the reservation windows: whole seconds of a date-time, the minute of
// its day, "hh:nn[:ss]" of its time of day, and a broken-down time for strftime.
#pragma once

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "schedule/datetime.h"

namespace vantra::reserve::detail {

inline long long Secs(schedule::TDateTime t) { return std::llround(t * 86400.0); }
inline int MinuteOfDay(schedule::TDateTime t) {
  return static_cast<int>(Secs(t - std::floor(t)) / 60 % 1440);
}
inline std::string TimeOfDayText(schedule::TDateTime t, bool seconds) {
  const long long s = Secs(t - std::floor(t)) % 86400;
  char b[16];
  if (seconds)
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%02lld:%02lld", s / 3600, s / 60 % 60);
  return b;
}
inline std::tm TmOf(schedule::TDateTime t) {
  const schedule::CivilTime c = schedule::DecodeDateTime(t);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = schedule::DayOfWeek(t) - 1;
  return tm;
}

}  // namespace vantra::reserve::detail
