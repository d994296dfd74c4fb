/*
 * Turns what the user typed in the reservation editors into stored reservations. Insert and
 * Correct take the same path: parse and check the texts, compose start and end, move them to the
 * cycle's day, look for conflicts, write through TrayDatabase, reload the model and only then
 * notify the viewer. An empty result means the input was refused without a message. The free
 * functions parse numbers and time ranges and derive channel numbers, titles and station names
 * from the channel texts.
 */
#include "tray/editor.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "schedule/codes.h"
#include "win/messages.h"

namespace vantra::tray {

using schedule::TReserveItem;

// The mark is strictly later than the given time: 10:00 gives 10:05, 10:57 gives 11:00, and 23:57
// gives 0:00 with the next-day flag set.
StartProposal NextFiveMinuteMark(int hour, int minute) {
  int m = (minute / 5 + 1) * 5;
  if (m < 60) return {hour, m, false};
  if (hour < 23) return {hour + 1, 0, false};
  return {0, 0, true};
}

// The whole text must be a number: "12a", a blank or a value too large for int gives nullopt. The
// plus is removed by hand because from_chars does not accept one; a minus passes, so callers check
// the lower bound.
std::optional<int> ParseWhole(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Period ComposePeriod(TDateTime date, int hour, int minute, int duration_minutes) {
  const int h = std::clamp(hour, 0, 23), m = std::clamp(minute, 0, 59);
  const int d = std::max(duration_minutes, 0);
  // Hours are capped apart from minutes, so 1500 minutes (25 h 0 min) becomes 23 h 0 min.
  const int dh = std::min(d / 60, 23), dm = d % 60;
  const TDateTime day = std::floor(date);
  const TDateTime start = day + (h * 60 + m) * schedule::kOneMinute;
  // The end may run into the next day: 23:30 with 60 minutes ends at 00:30 on the following date.
  return {start, start + (dh * 60 + dm) * schedule::kOneMinute};
}

namespace {
std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

std::string ChannelNumberOf(std::string_view name, int country_code) {
  auto bracket = name.find('[');
  std::string_view part = bracket == std::string_view::npos ? std::string_view() : name.substr(0, bracket);
  // Skips three characters after "CH" and five for other names, so "CH 12[NEWS]" gives "12". A
  // name without a bracket gives an empty number, and the min() below keeps substr from throwing
  // on short names.
  const size_t drop = part.substr(0, 2) == "CH" ? 3 : 5;
  std::string n = Trim(part.substr(std::min(drop, part.size())));
  if (!n.empty() && n[0] == 'D') n = Trim(std::string_view(n).substr(1));
  // Country 61 numbers its channels differently: 6 becomes 5, 7 becomes "5A", 8 becomes 6, 15
  // becomes 28 and 23 becomes 39. A text that is not a whole number, such as "12-1", stays as it
  // is.
  if (country_code == 61) {
    if (n == "7") return "5A";
    if (auto v = ParseWhole(n)) {
      int x = *v;
      if (x <= 6) x -= 1;
      else if (x >= 8 && x <= 14) x -= 2;
      else if (x >= 15 && x <= 22) x += 13;
      else if (x >= 23 && x <= 53) x += 16;
      return std::to_string(x);
    }
  }
  return n;
}

std::optional<std::string> MakeAutoTitle(const schedule::ChannelRow& ch, int country_code) {
  const std::string n = ChannelNumberOf(ch.ChNm, country_code);
  if (ch.SignalType == "CATV") {
    if (ch.Anal_Ch) return "CATV" + n;
    // The program number replaces whatever follows the dash: "12-3" with program 5 gives
    // "CADTV12-5".
    if (ch.Qam_Ch) return "CADTV" + n.substr(0, n.find('-')) + "-" + std::to_string(ch.Program_Num);
    return "CADTV" + n;
  }
  if (ch.SignalType == "AIR") {
    if (ch.Anal_Ch) return "ATV" + n;
    if (country_code == 61 && ch.Program_Num != 0) return "DTV" + n + "-" + std::to_string(ch.Program_Num);
    return "DTV" + n;
  }
  if (ch.SignalType == "DMB") return "DTV" + n;
  return std::nullopt;
}

std::string StationName(std::string_view text) {
  auto b = text.rfind('[');
  if (b == std::string_view::npos) return std::string(text);
  auto inside = text.substr(b + 1);
  // Drops the closing bracket, so "CH 12[NEWS]" gives "NEWS".
  if (!inside.empty()) inside.remove_suffix(1);
  return std::string(inside);
}

EditResult ReservationEditor::Insert(const NewReservation& r, TDateTime now) {
  auto& model = db_.model();
  if (r.channel_text.empty()) return {};
  if (r.device_index < 0 || static_cast<size_t>(r.device_index) >= model.devices().size() || r.cycle < 0 ||
      r.cycle > 6)
    return {};
  const auto& device = model.devices()[static_cast<size_t>(r.device_index)];
  // Texts that are not numbers take the editor's defaults; numbers are held to their ranges.
  auto hour = ParseWhole(r.hour_text.substr(0, 2));
  if (!hour) return {};
  const int minute = ParseWhole(r.minute_text).value_or(0);
  // A typed minute past the hour names no time: refused rather than moved to another minute.
  if (*hour < 0 || *hour > 23 || minute < 0 || minute > 59) return {false, kMsgBadStartTime};
  int duration = ParseWhole(r.duration_text).value_or(60);
  // A zero or negative duration gets the same 60 minutes as a text that is no number.
  if (duration <= 0) duration = 60;
  Period first = ComposePeriod(r.date, *hour, minute, 0);
  // Tested on the chosen date before the cycle moves it, so a start that has passed, or is exactly
  // now, is refused for repeating reservations too.
  if (Seconds(first.start - now) <= 0) return {false, kMsgPassedHours};
  Period p = ComposePeriod(r.date, *hour, minute, duration);
  const int offset = schedule::CycleDayOffset(r.cycle, p.start);
  p.start += offset;
  p.end += offset;

  // Composite keeps these values, S-Video is coded as channel 9999, and neither has a channel id.
  int channel = 0, program = 0, ch_id = -1;
  if (r.channel_text == kSVideo) {
    channel = 9999;
  } else if (r.channel_text != kComposite) {
    if (const auto* ch = model.ChannelByName(device.DevId, r.channel_text)) {
      channel = ch->Vir_Ch;
      program = ch->Program_Num;
      ch_id = ch->ChId;
    }
  }
  if (channel < 0 || channel > 9999 || program < 0 || program > 0xFFFF) return {false, kMsgOverlap};
  std::string code = schedule::MakeGCode(db_.prefix(), 'M', channel, p.start, p.end, program);
  // The device's position in the list goes into the code, not its DevId.
  code = schedule::WithDeviceSlot(code, r.device_index);
  const int32_t attribute = kTrayAttribute + r.cycle;
  for (const auto& row : model.rows())
    if (row.GCode == code && row.DevId == device.DevId) return {false, kMsgOverlap};
  if (db_.IsReservationConflict(device.DevId, channel, attribute, p.start, p.end)) return {false, kMsgOverlap};
  if (db_.InsertReservation(device.DevId, code, ch_id, r.record, StationName(r.channel_text), r.title, attribute,
                            p.end, p.start) <= 0)
    return {false, kMsgNotStored};
  db_.LoadReservations();
  viewer_.PostToViewer(WM_TRAY_SYSTEM_MODE, 0, 0);
  return {true, ""};
}

std::optional<TimeRange> ParseTimeRange(std::string_view t) {
  if (t.size() != 11 || t[2] != ':' || t[5] != '~' || t[8] != ':') return std::nullopt;
  auto sh = ParseWhole(t.substr(0, 2)), sm = ParseWhole(t.substr(3, 2)), eh = ParseWhole(t.substr(6, 2)),
       em = ParseWhole(t.substr(9, 2));
  if (!sh || !sm || !eh || !em || *sh > 23 || *eh > 23 || *sm > 59 || *em > 59 || *sh < 0 || *eh < 0 || *sm < 0 ||
      *em < 0)
    return std::nullopt;
  TimeRange r{*sh, *sm, *eh, *em};
  // An end hour below the start hour belongs to the next day: "23:30~00:15" ends at 24:15.
  if (r.end_hour < r.start_hour) r.end_hour += 24;
  return r;
}

// Valid also means changed: a correction equal to the row is refused. Unlike Insert, no text falls
// back to a default, and the 1439-minute limit keeps ComposePeriod from cutting the duration.
bool ReservationEditor::CorrectionValid(const TReserveItem& row, const Correction& c) {
  auto hour = ParseWhole(c.hour_text), minute = ParseWhole(c.minute_text), duration = ParseWhole(c.duration_text);
  if (!hour || !minute || !duration || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *duration < 1 ||
      *duration > 23 * 60 + 59 || c.cycle < 0 || c.cycle > 6 || c.title.empty())
    return false;
  const auto s = schedule::DecodeDateTime(row.Start_Time);
  const int old_duration = static_cast<int>(Seconds(row.End_Time - row.Start_Time) / 60);
  return !(*hour == s.hour && *minute == s.minute && *duration == old_duration &&
           c.cycle == schedule::RepeatKind(row.Attribute) && c.title == row.ReservePgName);
}

EditResult ReservationEditor::Correct(size_t index, const Correction& c, TDateTime now) {
  auto& rows = db_.model().rows();
  if (index >= rows.size() || !CorrectionValid(rows[index], c)) return {};
  // A copy, because LoadReservations replaces the rows a reference would point into.
  const TReserveItem row = rows[index];
  // The day stays the row's (today when its start has passed).
  const TDateTime day = std::floor(row.Start_Time >= now ? row.Start_Time : now);
  Period p = ComposePeriod(day, *ParseWhole(c.hour_text), *ParseWhole(c.minute_text), *ParseWhole(c.duration_text));
  // The day moves only when the repeat kind changes; start and end shift together, so the duration
  // stays.
  if (c.cycle != schedule::RepeatKind(row.Attribute)) {
    const int offset = schedule::CycleDayOffset(c.cycle, p.start);
    p.start += offset;
    p.end += offset;
  }
  const int32_t attribute = kTrayAttribute + c.cycle;
  const int channel = schedule::GetGCodeChannel(row.GCode);
  // The period checked is the one stored (the cycle's day included).
  if (db_.IsReservationConflict(row.DevId, channel, attribute, p.start, p.end, static_cast<int>(index))) {
    db_.LoadReservations();
    return {false, kMsgOverlap};
  }
  // The first 12 characters are kept; date, start time and duration are written anew, the duration
  // coded like a time of day (90 minutes as 1:30). The old last character is then carried over if
  // the length is unchanged.
  std::string code = row.GCode.substr(0, 12) + schedule::DateToCode(p.start) + schedule::TimeToCode(p.start) +
                     schedule::TimeToCode(p.end - p.start);
  if (code.size() == row.GCode.size() && !code.empty()) code.back() = row.GCode.back();
  const auto stored = schedule::StoredTimes(p.start, p.end);
  const bool ok = db_.UpdateReservation(row, code, c.title, stored.start, stored.end, attribute) > 0;
  // Reloaded whether or not the update worked, so the model shows what the database holds.
  db_.LoadReservations();
  if (!ok) return {false, kMsgNotStored};
  viewer_.PostToViewer(WM_TRAY_SYSTEM_MODE, 0, 0);
  return {true, ""};
}

}  // namespace vantra::tray
