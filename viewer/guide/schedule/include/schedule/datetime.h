// Date-times as the schedule database keeps them: days since 1899-12-30 as a double, local
// time, the fraction being the time of day. Weekdays number 1 Sunday .. 7 Saturday.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace vantra::schedule {

using TDateTime = double;

inline constexpr TDateTime kOneSecond = 1.0 / 86400.0;
inline constexpr TDateTime kOneMinute = 1.0 / 1440.0;

struct CivilTime {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
};

// Nullopt for a date that does not exist (month 13, 30 February) or a time out of range.
std::optional<TDateTime> EncodeDate(int year, int month, int day);
std::optional<TDateTime> EncodeTime(int hour, int minute, int second);
TDateTime EncodeDateTime(const CivilTime& t);  // fields must be valid
// Whole seconds, rounded to the nearest (a stored 0.999999 second is the next second).
CivilTime DecodeDateTime(TDateTime t);
int DayOfWeek(TDateTime t);
// The whole days (date part) of a date-time; the fraction is t - DatePart(t).
inline double DatePart(TDateTime t) { return std::floor(t); }
// A value the database may hold that is not a usable date-time (NaN, infinite, far outside
// the years 1900..9999).
bool IsValidDateTime(double t);

// The current local date-time through the platform clock, without milliseconds.
TDateTime NowLocal();

}  // namespace vantra::schedule
