/*
 * Builds, checks and takes apart the fixed-position text codes that name programmes and
 * reservations, and works out when repeating reservations fall due. A code from MakeGCode holds
 * kind and country in characters 0-3, channel in 4-7, a hexadecimal programme number in 8-11, date
 * in 12-19, start in 20-25 and duration in 26-31. Parsing, comparing and re-dating rely on the
 * same offsets, so the layout can change only in all of them together. The repeat rules use
 * weekday numbers from 1 (Sunday) to 7 and compare times in whole seconds.
 */
#include "schedule/codes.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace vantra::schedule {

namespace {

// The number in a field of a code; anything that is not one reads as 0 (never throws).
int Field(std::string_view code, size_t pos, size_t len, int base = 10) {
  if (pos >= code.size()) return 0;
  std::string_view f = code.substr(pos, len);
  if (f.empty()) return 0;
  int v = 0;
  for (char c : f) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    v = v * base + d;
  }
  return v;
}

bool AllDigits(std::string_view f) {
  for (char c : f)
    if (c < '0' || c > '9') return false;
  return !f.empty();
}

int64_t Seconds(TDateTime t) { return std::llround(t * 86400.0); }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view Slice(std::string_view s, size_t pos, size_t len) {
  return pos < s.size() ? s.substr(pos, len) : std::string_view();
}

}  // namespace

std::string GuidePrefix(int country_code, char kind) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%03d", kind, country_code);
  return buf;
}

std::string DateToCode(TDateTime t) {
  CivilTime c = DecodeDateTime(std::floor(t));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", c.year % 10000, c.month, c.day);
  return buf;
}

std::string TimeToCode(TDateTime t) {
  int64_t s = Seconds(t - std::floor(t));
  // Rounding can reach 86400 just before midnight, which would print as 240000; it wraps to
  // 000000.
  if (s >= 86400) s -= 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return buf;
}

std::string MakeGCode(std::string_view prefix, char kind, int channel, TDateTime start, TDateTime end,
                      int program_number) {
  std::string p(prefix.empty() ? std::string_view("G000") : prefix);
  p[0] = kind;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%04x", channel % 10000, static_cast<unsigned>(program_number) & 0xFFFF);
  return p + buf + DateToCode(start) + TimeToCode(start) + TimeToCode(end - start);
}

bool IsGCodeValid(std::string_view code) { return code.size() > 30 && code[0] >= 'A' && code[0] <= 'Z'; }
bool IsReservationCode(std::string_view code) {
  return code.find('M') != std::string_view::npos || (!code.empty() && (code[0] == 'T' || code[0] == 'D'));
}
bool IsTrayCode(std::string_view code) { return !code.empty() && code[0] == 'T'; }

std::optional<ParsedGCode> ParseGCode(std::string_view code) {
  if (!IsGCodeValid(code)) return std::nullopt;
  // Field reads anything but digits as 0, so without this check a damaged time would pass as
  // midnight. IsGCodeValid has already ensured the 31 characters that the plain substr calls need.
  if (!AllDigits(code.substr(12, 8)) || !AllDigits(code.substr(20, 6)) || !AllDigits(Slice(code, 26, 6)))
    return std::nullopt;
  auto date = EncodeDate(Field(code, 12, 4), Field(code, 16, 2), Field(code, 18, 2));
  auto start = EncodeTime(Field(code, 20, 2), Field(code, 22, 2), Field(code, 24, 2));
  auto dur = EncodeTime(Field(code, 26, 2), Field(code, 28, 2), Field(code, 30, 2));
  if (!date || !start || !dur) return std::nullopt;
  ParsedGCode p;
  p.date = *date;
  p.channel = Field(code, 4, 4);
  p.start = *start;
  // A programme that runs past midnight gets an end above 1: 23:00 plus 02:00 is 25/24 of a day.
  p.end = *start + *dur;
  p.reservation = IsReservationCode(code);
  return p;
}

int GetGCodeChannel(std::string_view code) { return Field(code, 4, 4); }
std::string GetGCodeDateText(std::string_view code) { return std::string(Slice(code, 12, 8)); }

std::string SetGCodeDate(std::string_view code, TDateTime day) {
  return std::string(code.substr(0, std::min<size_t>(12, code.size()))) + DateToCode(day) +
         std::string(Slice(code, 20, std::string_view::npos));
}

bool IsSameGuideSlot(std::string_view a, std::string_view b) {
  return IEquals(Slice(a, 0, 12), Slice(b, 0, 12)) && IEquals(Slice(a, 20, 12), Slice(b, 20, 12));
}

// Like IsSameGuideSlot this leaves out the date, but it requires the full length and also ignores
// the final character, where WithDeviceSlot writes the device slot.
bool IsSameProgrammeCode(std::string_view a, std::string_view b) {
  return a.size() == kGCodeLength && b.size() == kGCodeLength && IEquals(Slice(a, 0, 12), Slice(b, 0, 12)) &&
         IEquals(Slice(a, 20, 11), Slice(b, 20, 11));
}

// Overwrites the last character, in a full code the final seconds digit of the duration; slots 0-9
// become digits and 10-15 become A-F.
std::string WithDeviceSlot(std::string_view code, int slot) {
  std::string s(code);
  if (s.empty() || slot < 0 || slot > 15) return s;
  s.back() = static_cast<char>(slot < 10 ? '0' + slot : 'A' + slot - 10);
  return s;
}

int DeviceSlotOf(std::string_view code) {
  if (code.empty()) return -1;
  char c = code.back();
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Server2LocalGcode(std::string_view code, std::string_view prefix) {
  if (code.size() < 18) return std::string(code);
  char kind = code[7];
  // In MakeGCode's layout character 7 is a channel digit, so one of these letters marks the
  // compact form; other codes pass through unchanged.
  if (kind != 'G' && kind != 'M' && kind != 'S' && kind != 'T') return std::string(code);
  auto date = EncodeDate(Field(code, 0, 4), Field(code, 4, 1, 16), Field(code, 5, 2));
  if (!date) return std::nullopt;
  int slot = Field(code, 12, 3);
  // Slots count five minutes: 150 is 12:30. The cap at 23 ensures that the EncodeTime result
  // dereferenced below has a value.
  int sh = std::min(slot / 12, 23), sm = (slot % 12) * 5;
  TDateTime start = *EncodeTime(sh, sm, 0);
  TDateTime end;
  if (IsReservationCode(code) && code.find("M0") == std::string_view::npos) {
    // Seconds from a high hexadecimal digit and three low ones. A high digit of 0 would make
    // the duration negative: such a code is skipped.
    int high = Field(code, 8, 1, 16);
    if (high == 0) return std::nullopt;
    // High digit 2 with low digits 2F8 gives 8192 - 4096 + 760 = 4856 seconds, or 01:20:56.
    int d = high * 4096 - 4096 + Field(code, 15, 3, 16);
    end = start + *EncodeTime(std::min(d / 3600, 23), d % 3600 / 60, d % 60);
  } else {
    int e = Field(code, 15, 3);
    auto t = EncodeTime(e / 12, (e % 12) * 5, 0);
    if (!t) return std::nullopt;  // an end hour of 24 or more
    // An end hour before the start hour means the next day: slots 282 and 006 are 23:30 to 00:30.
    end = *t + (e / 12 < sh ? 1.0 : 0.0);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%04d", Field(code, 9, 3) % 10000, 0);
  return std::string(prefix) + buf + DateToCode(*date) + TimeToCode(start) + TimeToCode(end - start);
}

int32_t PackAttribute(const Attribute& a) {
  // Quality lands in bits 8-10, keep from bit 5 up and repeat in the low bits: quality 6, keep 1
  // and repeat 5 pack to 1536 + 32 + 5 = 1573. UnpackAttribute returns at most 7, 3 and 7, so
  // larger values do not survive the round trip.
  uint32_t u = static_cast<uint32_t>(a.quality) | (static_cast<uint32_t>(a.keep) << 8) |
               (static_cast<uint32_t>(a.repeat) << 16);
  return static_cast<int32_t>(((u & 7) << 8) | (((u >> 8) & 0xFF) << 5) | ((u >> 16) & 0xFF));
}

Attribute UnpackAttribute(int32_t p) { return {(p >> 8) & 7, (p >> 5) & 3, p & 7}; }

int RepeatKind(int32_t packed) {
  int k = packed & 7;
  return k <= 6 ? k : 0;
}

// Bit n stands for DayOfWeek n. Kinds without a fixed set, such as 0 and 2, use the weekday of
// `reference`.
unsigned WeekdaySet(int kind, TDateTime reference) {
  constexpr unsigned kAll = 0xFE;  // bits 1..7
  auto bit = [](int w) { return 1u << w; };
  switch (kind) {
    case 1:
      return kAll;
    case 3:
      return bit(2) | bit(3);
    case 4:
      return bit(4) | bit(5);
    case 5:
      return bit(2) | bit(3) | bit(4) | bit(5) | bit(6);
    case 6:
      return bit(1) | bit(7);
    default:
      return bit(DayOfWeek(reference));
  }
}

bool RepeatDaysIntersect(int kind_a, TDateTime date_a, int kind_b, TDateTime date_b) {
  if (kind_a == 1 || kind_b == 1) return true;
  return (WeekdaySet(kind_a, date_a) & WeekdaySet(kind_b, date_b)) != 0;
}

// Days from an occurrence on weekday `w` to the next one: for kind 5, Friday (6) steps 3 days to
// Monday. For kinds 3 to 6 `w` must already belong to the kind, since other weekdays just step one
// day.
int GetRepeatPeriod(int kind, int w) {
  switch (kind) {
    case 2:
      return 7;
    case 3:
      return w == 3 ? 6 : 1;
    case 4:
      return w == 5 ? 6 : 1;
    case 5:
      return w == 6 ? 3 : 1;
    case 6:
      return w == 1 ? 6 : 1;
    default:
      return 1;
  }
}

int QualityPresetOfSetting(int setting) {
  if (setting == 8) return 7;
  return setting >= 0 && setting <= 6 ? setting : 6;
}

int QualitySettingOfPreset(int preset) {
  if (preset == 7) return 8;
  return preset >= 0 && preset <= 6 ? preset : 6;
}

// Days to add to `t` to reach a day of the kind, 0 when it is already on one: kind 3 on a Friday
// (6) gives 9 - 6 = 3, the Monday.
int CycleDayOffset(int kind, TDateTime t) {
  int w = DayOfWeek(t);
  switch (kind) {
    case 3:
      return w == 1 ? 1 : (w <= 3 ? 0 : 9 - w);
    case 4:
      return w <= 3 ? 4 - w : (w <= 5 ? 0 : 11 - w);
    case 5:
      return w == 1 ? 1 : (w == 7 ? 2 : 0);
    case 6:
      return (w == 1 || w == 7) ? 0 : 7 - w;
    default:
      return 0;
  }
}

Occurrence NextOccurrenceAfter(Occurrence o, int kind, TDateTime t) {
  // With an infinite `t` the day loop below would never end, so such input comes back unchanged.
  if (!IsValidDateTime(o.start) || !std::isfinite(t)) return o;
  // Whole periods first when far behind (the pattern repeats every week), then day by day.
  if (t - o.start > 14) {
    // One week fewer than fits, so the start stays before `t`: 30 days behind moves 3 weeks, and
    // the loop covers the remaining 9 days.
    double weeks = std::floor((t - o.start) / 7.0) - 1;
    o.start += weeks * 7;
    o.end += weeks * 7;
    // A week ahead from an occurrence lands on the same weekday, which belongs to the kind.
  }
  while (Seconds(o.start) <= Seconds(t)) {
    int step = GetRepeatPeriod(kind, DayOfWeek(o.start));
    o.start += step;
    o.end += step;
  }
  return o;
}

DueAction AdvanceIfPassed(Occurrence& o, int32_t packed, TDateTime now) {
  // Two minutes of grace: a 20:00 start is kept at 20:02:00 and has passed at 20:02:01.
  if (Seconds(o.start + 2 * kOneMinute) >= Seconds(now)) return DueAction::Keep;
  int kind = RepeatKind(packed);
  if (kind == 0) return DueAction::Delete;
  // Step while start + 2 minutes is before now: the first start not before now - 2 minutes.
  o = NextOccurrenceAfter(o, kind, now - 2 * kOneMinute - kOneSecond);
  return DueAction::Advance;
}

Occurrence StoredTimes(TDateTime start, TDateTime end) {
  const double day = std::floor(start);
  int64_t s = Seconds(start - day);
  if (s < 60) start = day + 30 * kOneSecond;  // 00:00 is stored as 00:00:30
  // `end` is measured from the start's day, so only an end exactly at the following midnight is
  // pulled back to 23:59:59; a later one stays.
  if (Seconds(end - day) == 86400) end = day + 1.0 - kOneSecond;
  return {start, end};
}

}  // namespace vantra::schedule
