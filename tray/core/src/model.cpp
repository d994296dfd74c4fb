/*
 * Holds the rules for reading reservation rows: cycle names, spans of time, the next row to start
 * and when to wake for it. NextStart works out one row's coming start, FindNextReservation picks
 * the earliest, and the wake methods subtract their lead from that. Times are local day counts, so
 * waits are measured with RealSeconds, which allows for clock changes.
 */
#include "tray/model.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "schedule/codes.h"

namespace vantra::tray {

using schedule::TReserveItem;

std::string_view CycleName(int32_t attribute) {
  // The low three bits select the name, and 7 falls back to the first one, so kCycleNames needs at
  // least seven entries.
  int k = attribute & 7;
  return kCycleNames[k == 7 ? 0 : k];
}

// Returns the position counted from one, or -1 for an unknown name. This is one more than the
// index CycleName uses: the name at index 2 gives 3.
int CycleCode(std::string_view name) {
  for (size_t i = 0; i < std::size(kCycleNames); ++i)
    if (kCycleNames[i] == name) return static_cast<int>(i) + 1;
  return -1;
}

int64_t Seconds(TDateTime span) { return std::llround(span * 86400.0); }

namespace {
int64_t EpochOfLocal(TDateTime t) {
  const auto c = schedule::DecodeDateTime(t);
  std::tm tm{};
  tm.tm_year = c.year - 1900, tm.tm_mon = c.month - 1, tm.tm_mday = c.day;
  tm.tm_hour = c.hour, tm.tm_min = c.minute, tm.tm_sec = c.second;
  tm.tm_isdst = -1;  // whatever the zone says for that date
  return static_cast<int64_t>(std::mktime(&tm));
}
}  // namespace

// Counts elapsed seconds rather than the difference on the clock. From 00:00 to 06:00 on a night
// when clocks go forward an hour, this gives 18000, not 21600. If mktime cannot convert either
// time, the plain difference is used.
int64_t RealSeconds(TDateTime from, TDateTime to) {
  const int64_t a = EpochOfLocal(from), b = EpochOfLocal(to);
  return a == -1 || b == -1 ? Seconds(to - from) : b - a;
}

std::string TimeRangeText(TDateTime start, TDateTime end) {
  auto s = schedule::DecodeDateTime(start), e = schedule::DecodeDateTime(end);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d~%02d:%02d", s.hour, s.minute, e.hour, e.minute);
  return buf;
}

std::string ReservationModel::DeviceName(int32_t dev_id) const {
  const auto* d = Device(dev_id);
  return d ? d->DevNm : std::string();
}

const schedule::DeviceRow* ReservationModel::Device(int32_t dev_id) const {
  for (const auto& d : devices_)
    if (d.DevId == dev_id) return &d;
  return nullptr;
}

const schedule::ChannelRow* ReservationModel::ChannelByName(int32_t dev_id, std::string_view name) const {
  const schedule::ChannelRow* found = nullptr;
  // No break here: with duplicate names the last row wins.
  for (const auto& c : channels_)
    if (c.DevId == dev_id && c.ChNm == name) found = &c;
  return found;
}

std::optional<TDateTime> ReservationModel::NextStart(const TReserveItem& row, TDateTime now) {
  if (!schedule::IsValidDateTime(row.Start_Time) || !schedule::IsValidDateTime(row.End_Time)) return std::nullopt;
  // Rounded to whole seconds, so a start less than half a second ago still counts as coming.
  if (Seconds(row.Start_Time - now) >= 0) return row.Start_Time;
  const int kind = schedule::RepeatKind(row.Attribute);
  if (kind == 0) return std::nullopt;
  // A repeating row whose stored occurrence passed: the next one by its own repeat kind,
  // across the week's end (Saturday sees Sunday's).
  auto o = schedule::NextOccurrenceAfter({row.Start_Time, row.End_Time}, kind, now);
  return o.start;
}

NextReservation ReservationModel::FindNextReservation(TDateTime now) const {
  NextReservation best;
  // Also a limit in days: a row starting 100 days ahead or later is not found. On equal starts the
  // earlier row stays.
  TDateTime best_diff = 100;
  for (size_t i = 0; i < rows_.size(); ++i) {
    auto s = NextStart(rows_[i], now);
    if (!s) continue;
    if (*s - now < best_diff) {
      best_diff = *s - now;
      best = {static_cast<int>(i), *s};
    }
  }
  return best;
}

int64_t ReservationModel::SecondsToNextReservation(TDateTime now) const {
  auto next = FindNextReservation(now);
  if (next.index < 0) return 0;
  const int64_t secs = RealSeconds(now, next.start);
  if (secs < 0) return 0;
  // Two minutes early, but at least 1, because 0 means no reservation: 600 seconds away gives 480,
  // and 90 gives 1.
  return std::max<int64_t>(secs - 120, 1);
}

TDateTime ReservationModel::NextWakeTime(TDateTime now) const {
  auto next = FindNextReservation(now);
  if (next.index < 0) return 0;
  const int64_t secs = RealSeconds(now, next.start);
  if (secs < 0) return 0;
  // Whole days are compared, so the first cut-off is seven full days. Beyond it, or under five
  // minutes, the answer is now; a start at 20:00 three hours away gives 19:55.
  if (secs / 86400 > 6 || secs < 300) return now;
  return next.start - 5 * schedule::kOneMinute;
}

// The text is also a key: PowerActions stores the chosen label and finds the row again by
// comparing it, so a change of format makes saved choices unknown. A start already past shows
// today's date instead of its own.
std::string ReservationModel::ShutdownLabel(const TReserveItem& row, TDateTime now) {
  auto d = schedule::DecodeDateTime(row.Start_Time >= now ? row.Start_Time : now);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return std::string(buf) + "  (" + TimeRangeText(row.Start_Time, row.End_Time) + ")";
}

void ReservationModel::RemoveRow(size_t index) {
  if (index < rows_.size()) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace vantra::tray
