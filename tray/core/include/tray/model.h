// The tray's copy of the reservations, devices and channels, typed (one record per row in
// place of texts in hidden list columns), and the questions the scheduler and the power
// actions ask of it: which reservation comes next, how long until then, when to wake.
// Every repeat rule comes from the schedule library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/database.h"
#include "schedule/recorded.h"

namespace vantra::tray {

using schedule::TDateTime;

// Cycle names of the list and the editors, by repeat kind 0..6 (kind 7 reads "Once").
inline constexpr std::string_view kCycleNames[] = {"Once",    "Daily",   "Weekly", "Mon-Tue",
                                                   "Wed-Thr", "Mon-Fri", "Weekend"};
std::string_view CycleName(int32_t attribute);
// 1 Once .. 7 Weekend; -1 for any other text.
int CycleCode(std::string_view name);

// "hh:nn~hh:nn" of a reservation's start and end times of day.
std::string TimeRangeText(TDateTime start, TDateTime end);

struct NextReservation {
  int index = -1;       // row in the list
  TDateTime start = 0;  // the occurrence that is next
};

class ReservationModel {
 public:
  std::vector<schedule::TReserveItem>& rows() { return rows_; }
  const std::vector<schedule::TReserveItem>& rows() const { return rows_; }
  std::vector<schedule::DeviceRow>& devices() { return devices_; }
  const std::vector<schedule::DeviceRow>& devices() const { return devices_; }
  std::vector<schedule::ChannelRow>& channels() { return channels_; }
  const std::vector<schedule::ChannelRow>& channels() const { return channels_; }

  // DevNm of the device with that id, "" when none.
  std::string DeviceName(int32_t dev_id) const;
  const schedule::DeviceRow* Device(int32_t dev_id) const;
  // The channel of a device by its name (the last that matches), null when none.
  const schedule::ChannelRow* ChannelByName(int32_t dev_id, std::string_view name) const;

  // The start of a row's next occurrence at or after `now`: the stored start while it lies
  // ahead, else (repeating rows) the next date the repeat kind gives; nullopt for a passed
  // one-time row or unusable times.
  static std::optional<TDateTime> NextStart(const schedule::TReserveItem& row, TDateTime now);
  // The nearest row (the first in list order of equal starts); none 100 days or more ahead.
  NextReservation FindNextReservation(TDateTime now) const;
  // Real seconds to arm the resume timer for: 2 minutes before the next start, at least 1 s
  // (a start too near to sleep through wakes the machine at once); 0 when none lies ahead.
  int64_t SecondsToNextReservation(TDateTime now) const;
  // The board clock's alarm: 5 minutes before the next start; `now` when that is under 5
  // minutes or 7 days or more away; 0 when none lies ahead.
  TDateTime NextWakeTime(TDateTime now) const;
  // The label of a row in the shutdown choice: "date  (hh:nn~hh:nn)".
  static std::string ShutdownLabel(const schedule::TReserveItem& row, TDateTime now);
  // Deletes nothing: drops the row at `index` from the copy.
  void RemoveRow(size_t index);

 private:
  std::vector<schedule::TReserveItem> rows_;
  std::vector<schedule::DeviceRow> devices_;
  std::vector<schedule::ChannelRow> channels_;
};

// Whole seconds of a span of days (rounded to the nearest second).
int64_t Seconds(TDateTime span);
// Seconds of real time from one local date-time to another: a daylight-saving change between
// them counts (01:55 to 03:10 on a spring-forward night is 15 minutes, not 75).
int64_t RealSeconds(TDateTime from, TDateTime to);

}  // namespace vantra::tray
