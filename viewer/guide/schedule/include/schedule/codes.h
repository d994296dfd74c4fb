// The one rule set of guide codes and reservations, used alike by the viewer, the tray and
// the maintenance program: the 32-character GCode (builder and parser), the packed attribute
// word, the repeat kinds with their weekdays, periods and first-day shift, the advance of a
// past reservation and the midnight rule of stored times.
//
// GCode, positions from 1: 1 kind ("G" guide, "M" manual, "D" manual on T-DMB, "T" tray),
// 2-4 country code, 5-8 channel code ("%04d"), 9-12 programme number ("%04x", "0000" in guide
// codes), 13-20 start date "yyyymmdd", 21-26 start time "hhnnss", 27-32 duration "hhnnss". A
// reservation made from a guide programme carries the device slot that runs it in place of
// the last character: "0".."9", and "A".."F" for slots 10..15, so a code stays 32 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schedule/datetime.h"

namespace vantra::schedule {

inline constexpr size_t kGCodeLength = 32;

// The prefix of every code: kind letter and the country code "%03d".
std::string GuidePrefix(int country_code, char kind = 'G');
std::string DateToCode(TDateTime t);  // "yyyymmdd"
std::string TimeToCode(TDateTime t);  // "hhnnss" of the time of day (of a duration below a day)

// Builds a code: `prefix` with its first character replaced by `kind`, channel, programme
// number, start date and time, and the duration end - start (its time of day below 24 hours).
std::string MakeGCode(std::string_view prefix, char kind, int channel, TDateTime start, TDateTime end,
                      int program_number);

bool IsGCodeValid(std::string_view code);     // "A".."Z" first, longer than 30 characters
bool IsReservationCode(std::string_view code);  // contains "M", or begins with "T" or "D"
bool IsTrayCode(std::string_view code);         // begins with "T"

struct ParsedGCode {
  TDateTime date = 0;   // whole days
  int channel = 0;
  TDateTime start = 0;  // time of day
  TDateTime end = 0;    // start + duration; above 1.0 past midnight
  bool reservation = false;
};
// Fails for an invalid code and for date or time fields that do not encode (month 13, hour
// 24...): such rows are skipped by their readers.
std::optional<ParsedGCode> ParseGCode(std::string_view code);
int GetGCodeChannel(std::string_view code);
std::string GetGCodeDateText(std::string_view code);
// Positions 1-12, the date code of `day`, positions 21 to the end.
std::string SetGCodeDate(std::string_view code, TDateTime day);
// Same kind, country, channel, programme, start time and duration, on any date.
bool IsSameGuideSlot(std::string_view a, std::string_view b);
// The same programme whatever its date and device slot: positions 1-12 and 21-31.
bool IsSameProgrammeCode(std::string_view a, std::string_view b);

// Device slots in the last character.
std::string WithDeviceSlot(std::string_view code, int slot);  // slot 0..15
int DeviceSlotOf(std::string_view code);                        // -1 when none

// A compact code of the web guide in the local form (carrying `prefix`); other texts are
// returned unchanged; nullopt when its date or times do not encode (the row is skipped).
std::optional<std::string> Server2LocalGcode(std::string_view code, std::string_view prefix);

// Attribute word: quality (bits 8-10), keep period (bits 5-6), repeat kind (bits 0-2).
struct Attribute {
  int quality = 0, keep = 0, repeat = 0;
  bool operator==(const Attribute&) const = default;
};
int32_t PackAttribute(const Attribute& a);
Attribute UnpackAttribute(int32_t packed);

// The quality preset a reservation stores (3 bits, the options dialog's entries 0 "VCD" ..
// 7 "High") and the recording quality setting (0 VCD .. 6 standard, 7 mid-range, 8 high):
// presets 0-6 are the settings 0-6, preset 7 "High" is setting 8; the mid-range setting,
// which has no entry of its own, is stored as 6 "Standard". Out-of-range values give 6.
int QualityPresetOfSetting(int setting);
int QualitySettingOfPreset(int preset);

// Repeat kinds 0 once, 1 every day, 2 every week, 3 Mon-Tue, 4 Wed-Thu, 5 Mon-Fri, 6 weekend.
// Any other kind counts as once.
int RepeatKind(int32_t packed);
// Weekdays (bit w for weekday w, 1 Sunday .. 7 Saturday) of a kind; kinds 0 and 2 take the
// weekday of `reference`.
unsigned WeekdaySet(int kind, TDateTime reference);
bool RepeatDaysIntersect(int kind_a, TDateTime date_a, int kind_b, TDateTime date_b);
// Days from an occurrence on weekday w to the next one.
int GetRepeatPeriod(int kind, int weekday);
// Days that move `t` to the first day on or after it that belongs to the kind.
int CycleDayOffset(int kind, TDateTime t);

struct Occurrence {
  TDateTime start = 0, end = 0;
  bool operator==(const Occurrence&) const = default;
};
// Steps a repeating occurrence forward by its periods while its start is not after `t`.
Occurrence NextOccurrenceAfter(Occurrence o, int kind, TDateTime t);

// What a reservation found in the past becomes: unchanged while start + 2 minutes has not
// passed `now`; else deleted when it does not repeat, or moved forward until start + 2
// minutes is not before `now`.
enum class DueAction { Keep, Advance, Delete };
DueAction AdvanceIfPassed(Occurrence& o, int32_t packed_attribute, TDateTime now);

// The stored times of a new reservation: a start at 00:00:00 is stored as 00:00:30 (the code
// keeps "000000"), an end at the next midnight as 23:59:59.
Occurrence StoredTimes(TDateTime start, TDateTime end);

}  // namespace vantra::schedule
