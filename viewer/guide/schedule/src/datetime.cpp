/*
 * Converts between calendar dates and a day count in a double, whose whole part is days since
 * 1899-12-30 and whose fraction is the time of day. Calendar arithmetic, leap years included, is
 * left to the Windows FILETIME calls, with kDaysFrom1601 shifting between the two epochs.
 */
#include "schedule/datetime.h"

#include <cmath>

#include "win/clock.h"

namespace vantra::schedule {

namespace {

// A date-time's whole days count from 1899-12-30; the platform's calendar counts 100-ns units
// from 1601-01-01, 109,205 days earlier.
constexpr int64_t kDaysFrom1601 = 109205;
constexpr int64_t kUnitsPerDay = 864'000'000'000;

}  // namespace

std::optional<TDateTime> EncodeDate(int year, int month, int day) {
  if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  FILETIME ft{};
  // The range test above lets 30 February through; this call refuses it.
  if (!win::SystemTimeToFileTime(&st, &ft)) return std::nullopt;
  return static_cast<double>(win::from_filetime(ft) / kUnitsPerDay - kDaysFrom1601);
}

std::optional<TDateTime> EncodeTime(int hour, int minute, int second) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
  return (hour * 3600 + minute * 60 + second) / 86400.0;
}

TDateTime EncodeDateTime(const CivilTime& t) {
  // An invalid half counts as 0 instead of failing the whole.
  return EncodeDate(t.year, t.month, t.day).value_or(0) + EncodeTime(t.hour, t.minute, t.second).value_or(0);
}

CivilTime DecodeDateTime(TDateTime t) {
  double days = std::floor(t);
  int64_t secs = std::llround((t - days) * 86400.0);
  int64_t d = static_cast<int64_t>(days) + kDaysFrom1601;
  // Rounding 23:59:59.6 gives 86400 seconds, which becomes 00:00:00 of the next day.
  if (secs >= 86400) {
    secs -= 86400;
    ++d;
  }
  SYSTEMTIME st{};
  FILETIME ft = win::to_filetime(d * kUnitsPerDay + secs * 10'000'000);
  win::FileTimeToSystemTime(&ft, &st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

int DayOfWeek(TDateTime t) {
  int64_t d = static_cast<int64_t>(std::floor(t));
  // Day 1, 1899-12-31, was a Sunday and gives 1; adding 7 keeps earlier days from leaving a
  // negative remainder.
  return static_cast<int>(((d - 1) % 7 + 7) % 7) + 1;
}

bool IsValidDateTime(double t) { return std::isfinite(t) && t >= 1.0 && t < 2958466.0; }

TDateTime NowLocal() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return EncodeDateTime({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond});
}

}  // namespace vantra::schedule
