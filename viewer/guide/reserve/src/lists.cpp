/*
 * Builds and sorts the rows of the reservation and recording lists, interprets what was entered in
 * dialogs, and writes edits to the reservation store. Times count in days: the whole part is the
 * date and the fraction the time of day. For a correction, SetReserveInfo loads the old values, Ok
 * validates the new ones and sets changed, and ReservationEditor then checks for conflicts before
 * storing. The editor notifies the rest of the program through host_ only after the store has been
 * updated.
 */
#include "reserve/lists.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "reserve/alarm.h"
#include "reserve/names.h"
#include "reserve/record_options.h"
#include "settings/channel_codes.h"
#include "time_text.h"

namespace vantra::reserve {

using detail::MinuteOfDay;
using detail::Secs;

namespace {
int Cmp(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
int Cmp(const std::string& a, const std::string& b) { return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1); }
std::string FileNamePart(const std::string& path) {
  const size_t s = path.find_last_of("\\/");
  return s == std::string::npos ? path : path.substr(s + 1);
}
}  // namespace

std::string HourMinute(TDateTime t) { return detail::TimeOfDayText(t, false); }

// Hours 0 and 12 both print as 12, so 00:05 becomes " AM 12:05" and 12:05 becomes " PM 12:05".
// Each part brings its own leading space, which is why the separator has none after the "~".
std::string AmPmTimeRange(TDateTime start, TDateTime end) {
  auto one = [](TDateTime t) {
    const int m = MinuteOfDay(t), h = m / 60;
    char b[16];
    std::snprintf(b, sizeof b, " %s %02d:%02d", h < 12 ? "AM" : "PM", h % 12 == 0 ? 12 : h % 12, m % 60);
    return std::string(b);
  };
  return one(start) + " ~" + one(end);
}

std::string ShortDate(TDateTime t) {
  const std::tm tm = detail::TmOf(t);
  char b[64];
  // The date follows the C locale. strftime returns the number of characters written, or 0 if they
  // don't fit, so the string is then empty.
  return std::string(b, std::strftime(b, sizeof b, "%x", &tm));
}

static std::string DefaultDateTime(TDateTime t) {
  const schedule::CivilTime c = schedule::DecodeDateTime(t);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return b;
}

std::vector<std::string> RecordListRow(const TReserveItem& item, TDateTime now, const std::string& device_text) {
  // An entry whose start has passed is listed under the current date; its real start still appears
  // in the full date and time column.
  const TDateTime date = Secs(item.Start_Time) < Secs(now) ? now : item.Start_Time;
  return {"",
          item.IsRecord ? "Rec" : "Watch",
          item.ReserveFName,
          item.ReserveChName,
          ShortDate(date),
          AmPmTimeRange(item.Start_Time, item.End_Time),
          RepeatKindText(schedule::RepeatKind(item.Attribute)),
          item.GCode,
          DefaultDateTime(item.Start_Time),
          DefaultDateTime(item.End_Time),
          item.ReservePgName,
          device_text};
}

// The image number is 1 once the start has passed and 2 before that; a null image skips it. The
// last column carries the caller's index, so a row can be matched to its item.
std::vector<std::string> ReservationPageRow(const TReserveItem& item, size_t index, int* image, TDateTime now) {
  if (image) *image = Secs(item.Start_Time) < Secs(now) ? 1 : 2;
  const schedule::Attribute a = schedule::UnpackAttribute(item.Attribute);
  return {item.IsRecord ? "Rec" : "Watch", item.ReserveFName, item.ReserveChName, ShortDate(item.Start_Time),
          HourMinute(item.Start_Time) + " ~" + HourMinute(item.End_Time), "", RepeatKindText(schedule::RepeatKind(item.Attribute)),
          KeepPeriodText(a.keep), item.etcStr, std::to_string(index)};
}

// Whether the file exists is passed in, so building a row touches no disk.
std::vector<std::string> RecordedPageRow(const TRecordedItem& item, size_t index, bool file_exists) {
  const schedule::Attribute a = schedule::UnpackAttribute(item.Attribute);
  return {FileNamePart(item.RecordFName), item.RecordChName, ShortDate(item.Start_Time),
          HourMinute(item.Start_Time) + " ~" + HourMinute(item.End_Time), file_exists ? "Exist" : "None",
          RepeatKindText(schedule::RepeatKind(item.Attribute)), KeepPeriodText(a.keep), item.etcStr,
          std::to_string(index)};
}

// Column numbers follow the cells of ReservationPageRow. Columns without a case compare as equal,
// which leaves the order unchanged under the stable sort. Recording type, repeat and keep are
// compared with the sides swapped, so "Rec" comes before "Watch" and larger values come first.
int CompareReservations(const TReserveItem& a, const TReserveItem& b, int column) {
  const schedule::Attribute x = schedule::UnpackAttribute(a.Attribute), y = schedule::UnpackAttribute(b.Attribute);
  switch (column) {
    case 0: return Cmp(b.IsRecord ? 1 : 0, a.IsRecord ? 1 : 0);
    case 1: return Cmp(a.ReserveFName, b.ReserveFName);
    case 2: return Cmp(a.ReserveChName, b.ReserveChName);
    // Dropping the time of day makes entries of the same date equal, so an earlier sort by time
    // survives within each day.
    case 3: return Cmp(std::floor(a.Start_Time), std::floor(b.Start_Time));
    case 4: return Cmp(MinuteOfDay(a.Start_Time), MinuteOfDay(b.Start_Time));
    case 6: return Cmp(y.repeat, x.repeat);
    case 7: return Cmp(y.keep, x.keep);
    default: return 0;
  }
}

// Uses the column order of RecordedPageRow, which lacks the recording type and so differs from the
// numbering in CompareReservations. The flags ae and be say whether the files of a and b exist;
// existing files sort first.
int CompareRecordings(const TRecordedItem& a, const TRecordedItem& b, int column, bool ae, bool be) {
  const schedule::Attribute x = schedule::UnpackAttribute(a.Attribute), y = schedule::UnpackAttribute(b.Attribute);
  switch (column) {
    case 0: return Cmp(FileNamePart(a.RecordFName), FileNamePart(b.RecordFName));
    case 1: return Cmp(a.RecordChName, b.RecordChName);
    case 2: return Cmp(std::floor(a.Start_Time), std::floor(b.Start_Time));
    case 3: return Cmp(MinuteOfDay(a.Start_Time), MinuteOfDay(b.Start_Time));
    case 4: return Cmp(be ? 1 : 0, ae ? 1 : 0);
    case 5: return Cmp(y.repeat, x.repeat);
    case 6: return Cmp(y.keep, x.keep);
    default: return 0;
  }
}

void SortReservations(std::vector<TReserveItem>& list, int column) {
  // Stability lets sorts build on each other: sorting by time and then by channel leaves each
  // channel in time order.
  std::stable_sort(list.begin(), list.end(),
                   [&](const TReserveItem& a, const TReserveItem& b) { return CompareReservations(a, b, column) < 0; });
}

void SortRecordings(std::vector<TRecordedItem>& list, int column,
                    const std::function<bool(const TRecordedItem&)>& exists) {
  // Existence is looked up once for each item before sorting. Asking inside the comparison would
  // repeat the lookup many times, and an answer that changed midway would break the ordering
  // std::stable_sort relies on.
  std::vector<std::pair<TRecordedItem, bool>> keyed;
  keyed.reserve(list.size());
  // std::move is only a cast here. The exists call is evaluated as an argument, before
  // emplace_back builds the pair, so r is still intact when it is tested.
  for (auto& r : list) keyed.emplace_back(std::move(r), column == 4 && exists ? exists(r) : false);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return CompareRecordings(a.first, b.first, column, a.second, b.second) < 0;
  });
  list.clear();
  for (auto& k : keyed) list.push_back(std::move(k.first));
}

// Up to four fields ending in "/" are names and the rest is the synopsis. "Ann/Bob///A story"
// gives "[Castings] Ann, Bob", an empty line and "A story". Slashes after the fourth belong to the
// synopsis.
std::vector<std::string> DetailLines(const std::string& etc) {
  std::vector<std::string> f;
  size_t p = 0;
  while (f.size() < 4) {
    const size_t s = etc.find('/', p);
    if (s == std::string::npos) break;
    f.push_back(etc.substr(p, s - p));
    p = s + 1;
  }
  const std::string synopsis = f.size() == 4 ? etc.substr(p) : (f.empty() ? etc : etc.substr(p));
  // Pads missing fields with empty strings so that the four indexes below are valid.
  f.resize(4);
  std::vector<std::string> lines;
  if (!f[0].empty()) {
    std::string l = "[Castings] " + f[0];
    for (int i = 1; i < 4; ++i)
      if (!f[i].empty()) l += ", " + f[i];
    lines.push_back(l);
    lines.push_back("");
  }
  lines.push_back(synopsis);
  return lines;
}

// Start and end are offsets from the date, not full times, and the end may pass 1.0: 23:30 with a
// duration of 90 ends at 25:00, which is 01:00 on the next day.
EnteredTimes GetEnteredTimes(TDateTime picked_date, int kind, int hour_index, const std::string& minute_text,
                             const std::string& duration_text) {
  EnteredTimes t;
  t.date = std::floor(picked_date);
  t.date += schedule::CycleDayOffset(kind, t.date);
  // An index outside 0 to 23, including a negative one for no selection, becomes 23.
  const int hour = hour_index >= 0 && hour_index < 24 ? hour_index : 23;
  const int minute = std::clamp(NumberOr(minute_text, 0), 0, 59);
  t.start = (hour * 60 + minute) * schedule::kOneMinute;
  const int d = std::max(NumberOr(duration_text, 0), 0);
  // Only the hour part is capped, so 1530 minutes, or 25:30, becomes 23:30.
  t.end = t.start + (std::min(d / 60, 23) * 60 + d % 60) * schedule::kOneMinute;
  return t;
}

// The result is later than the current minute even on a mark: 10:05 gives 10:10. At 23:57 next is
// 1440, which gives 00:00 on the following date.
DefaultStart NextFiveMinuteMark(TDateTime now) {
  const int m = MinuteOfDay(now);
  const int next = (m / 5 + 1) * 5;
  DefaultStart d;
  d.date = std::floor(now) + (next >= 1440 ? 1 : 0);
  d.hour = next % 1440 / 60;
  d.minute = next % 60;
  return d;
}

// Besides filling the dialog fields, the stored values are the baseline that Ok compares against
// to decide whether anything changed.
void RecordCorrection::SetReserveInfo(int k, bool rec, TDateTime s, TDateTime e, const std::string& t) {
  // A start within the first minute of a day is taken as midnight itself, the counterpart of the
  // 30 seconds Ok adds to such a start.
  if (MinuteOfDay(s) == 0) s = std::floor(s);
  is_record = rec;
  title = t;
  start = s;
  end = e;
  kind = k;
  changed = false;
  hour_index = MinuteOfDay(s) / 60;
  minute_text = std::to_string(MinuteOfDay(s) % 60);
  duration_text = std::to_string(std::max<long long>(0, (Secs(e) - Secs(s)) / 60));
}

std::vector<std::string> RecordCorrection::InfoLines(bool device_line, int device_index, const std::string& model,
                                                     const std::string& channel_name, bool is_record) {
  std::vector<std::string> lines;
  if (device_line) lines.push_back("  Recording Device  :  " + std::to_string(device_index + 1) + ") " + model);
  lines.push_back("  Recording Channel :  " + channel_name);
  lines.push_back(std::string("  Recording Type    :  ") + (is_record ? "Scheduled Recording" : "Scheduled Watch"));
  return lines;
}

// True means the input was valid, not that it differed; changed tells that. On failure the fields
// keep their old values, and error, if given, receives the reason.
bool RecordCorrection::Ok(const std::string& t, int hour, const std::string& minute,
                                  const std::string& duration, int new_kind, std::string* error) {
  // The fallback of -1 lets unreadable text fail the range check instead of passing as a duration
  // of 0. The minute below is treated more leniently and clamped to 0 to 59.
  const int d = NumberOr(duration, -1);
  if (d < 0 || d >= 24 * 60) {
    if (error) *error = "A duration from 0 to 1439 minutes is needed.";
    return false;
  }
  if (hour < 0 || hour > 23 || new_kind < 0 || new_kind > 6) {
    if (error) *error = "Invalid start or cycle.";
    return false;
  }
  const int m = std::clamp(NumberOr(minute, 0), 0, 59);
  const std::string clean = CutUtf8(t, 255);
  TDateTime s = std::floor(start) + (hour * 60 + m) * schedule::kOneMinute;
  // A midnight start is placed 30 seconds into the day; its minute of the day is still 0.
  if (hour == 0 && m == 0) s = std::floor(start) + 30 * schedule::kOneSecond;
  TDateTime e = s + d * schedule::kOneMinute;
  // An end that falls on midnight moves back a second: 23:00 plus 60 minutes gives 23:59:59, which
  // still belongs to the starting day.
  if (MinuteOfDay(e) == 0) e -= schedule::kOneSecond;
  // Compared in whole seconds, because sums of day fractions carry rounding errors that would
  // otherwise look like edits.
  bool ch = clean != title || Secs(s) != Secs(start) || Secs(e) != Secs(end);
  if (new_kind != kind) {
    ch = true;
    // Both ends move by the same number of whole days, so the duration and the time of day are
    // kept.
    const int shift = schedule::CycleDayOffset(new_kind, s);
    s += shift;
    e += shift;
  }
  if (ch) {
    changed = true;
    title = clean;
    start = s;
    end = e;
    kind = new_kind;
  }
  return true;
}

// Values outside 1 to 14400 (ten days) fall back to 60 instead of the nearest limit, so both 0 and
// 20000 give 60.
int InstantMinutes(const std::string& text) {
  const int m = NumberOr(text, 0);
  return m < 1 || m > 14400 ? 60 : m;
}

// Units are powers of 1024, so 1536 MB reads "1.50 GB". KB is rounded down, and less than 1024
// bytes reads "0 KB".
std::string FormatDiskSize(uint64_t bytes) {
  char b[32];
  if (bytes >= (1ull << 30))
    std::snprintf(b, sizeof b, "%.2f GB", static_cast<double>(bytes) / (1ull << 30));
  else if (bytes >= (1ull << 20))
    std::snprintf(b, sizeof b, "%.2f MB", static_cast<double>(bytes) / (1ull << 20));
  else
    std::snprintf(b, sizeof b, "%llu KB", static_cast<unsigned long long>(bytes >> 10));
  return b;
}

std::string FreeSpaceText(const std::string& drive, uint64_t free_bytes, uint64_t bytes_per_second) {
  const uint64_t secs = bytes_per_second ? free_bytes / bytes_per_second : 0;
  char b[256];
  // A rate of 0 reports 0 hr 0 min instead of dividing by zero. The hours are capped so that the
  // cast to int cannot overflow; 9000 seconds reads "2 hr 30 min".
  std::snprintf(b, sizeof b, "Free space of drive %s is %s, it's recordable up to %d hr %d min.", drive.c_str(),
                FormatDiskSize(free_bytes).c_str(), static_cast<int>(std::min<uint64_t>(secs / 3600, 1u << 30)),
                static_cast<int>(secs % 3600 / 60));
  return b;
}

// The recording keeps its own extension whatever was typed: choosing "show.avi" for "a.tp" gives
// "show.tp". Nothing is returned when the cleaned name is empty or the target is already taken, so
// a caller must check the result before renaming.
std::optional<std::filesystem::path> SaveAsTarget(const std::filesystem::path& old_path,
                                                  const std::filesystem::path& chosen) {
  std::string name = chosen.filename().string();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name = CleanRecordName(name);
  if (name.empty()) return std::nullopt;
  const std::filesystem::path target = chosen.parent_path() / (name + old_path.extension().string());
  std::error_code ec;
  if (target == old_path || std::filesystem::exists(target, ec) || RecordFileExists(target)) return std::nullopt;
  return target;
}

std::vector<ChannelEntry> BuildChannelEntries(const std::vector<ListSubChannel>& channels, const ListDevice& device,
                                              const ChannelListContext& context, bool list_form) {
  std::vector<ChannelEntry> out;
  // Taken by value because the codes are converted in place. The converted copy goes into the
  // entry, and the caller's list stays as it was.
  for (ListSubChannel c : channels) {
    if (c.flags != 0) continue;
    const bool qam = c.modulation == 2 || c.modulation == 3;
    if (device.signal_type == 0 && !context.dvb && qam && !device.qam) continue;
    const bool analog = settings::IsAnalogChannel(c.rf_code);
    std::string label;
    if (analog) {
      if (!device.analog) continue;
      if (!context.air) {
        settings::ToCatvChannel(c.rf_code);
        if (c.major) settings::ToCatvChannel(c.major);
      }
      // The label needs the converted number while the entry must keep the channel code, so the
      // conversion works on a separate variable.
      int32_t rf = c.rf_code;
      settings::ChannelToRf(rf);
      label = settings::AnalogChannelToLabel(rf, context.country);
    } else {
      auto digital = [&](int32_t& code) {
        // Zero means that there is no code. It stays zero so that the test of c.major below can
        // still fall back to rf_code.
        if (code == 0) return;
        if (context.air)
          settings::ToDigitalChannel(code);
        else
          settings::ToDigitalCatvChannel(code);
      };
      digital(c.rf_code);
      digital(c.major);
      if (c.major) {
        label = settings::GetChannelShortName(c.major, false, context.country);
        if (context.major_minor || (!context.dvb && c.modulation == 4)) label += "-" + std::to_string(c.minor);
      } else {
        label = settings::GetChannelShortName(c.rf_code, false, context.country);
      }
    }
    char buf[64];
    // Short labels are padded to three characters, so "7" becomes "CH  7"; longer ones are not cut
    // to three.
    std::snprintf(buf, sizeof buf, "CH%3s", label.c_str());
    std::string text = buf;
    if (!c.name.empty()) text += " [" + c.name + "]";
    if (list_form) text += qam ? "Q" : analog ? "A" : "";
    out.push_back({std::move(text), std::move(c), 0});
  }
  // External inputs follow the channels and carry an empty channel. Their last number, 1 or 2, is
  // what SelectedChannelOf and DefaultTitle go by.
  if (!list_form && device.main && !device.pip && device.external_inputs) {
    out.push_back({"Composite", {}, 1});
    out.push_back({"S-Video", {}, 2});
  }
  return out;
}

// External inputs return early with code 0 or 9999 and never reach the line that sets tuned.
SelectedChannel SelectedChannelOf(const ChannelEntry& entry, bool digital_only, bool air) {
  SelectedChannel s;
  if (entry.external) {
    s.code = entry.external == 1 ? 0 : 9999;
    return s;
  }
  const ListSubChannel& c = entry.channel;
  s.tuned = true;
  s.program = c.program;
  s.code = c.major != 0 ? c.major : c.rf_code;
  // The major number takes precedence but may not be in digital form although the RF code is. It
  // is then converted to match, with the RF code choosing between the cable and the air
  // conversion.
  if (!settings::IsDigitalChannel(s.code) && settings::IsDigitalChannel(c.rf_code)) {
    if (c.rf_code > 7000)
      settings::ToDigitalCatvChannel(s.code);
    else
      settings::ToDigitalChannel(s.code);
  }
  if (!settings::IsCatvChannel(s.code) && settings::IsCatvChannel(c.rf_code) && c.rf_code > 2000)
    settings::ToCatvChannel(s.code);
  // Runs last so that it tests the code as the steps above left it, and converts only what is
  // still not digital.
  if (digital_only && !settings::IsDigitalChannel(s.code)) {
    if (air)
      settings::ToDigitalChannel(s.code);
    else
      settings::ToDigitalCatvChannel(s.code);
  }
  return s;
}

std::string DefaultTitle(const ChannelEntry& entry, int country) {
  if (entry.external) return entry.external == 1 ? "Composite" : "S-Video";
  const ListSubChannel& c = entry.channel;
  std::string t = settings::GetChannelKindName(c.rf_code) +
                  settings::GetChannelDisplayName(c.major ? c.major : c.rf_code, c.minor, country);
  if (c.program != 0) t += "-" + std::to_string(c.program);
  return t;
}

// Expects the closing bracket to be the last character: "CH  7 [News]" gives "News". Text without
// an opening bracket, or ending right at it, is returned whole.
std::string StationNameOf(const std::string& text) {
  const size_t open = text.find('[');
  if (open == std::string::npos || text.size() < open + 2) return text;
  return text.substr(open + 1, text.size() - open - 2);
}

// Returns the code from the store, or an empty string when the entry is refused, after a message
// has told the user why.
std::string ReservationEditor::Insert(const Manual& m) {
  const TDateTime now = host_.Now();
  const TDateTime s = m.times.date + m.times.start, e = m.times.date + m.times.end;
  // Works in whole seconds, so a start within the current second is still accepted, while an empty
  // span is refused.
  if (!(m.times.start < m.times.end) || Secs(s) < Secs(now) || Secs(e) < Secs(now)) {
    host_.TimedMessageBox("Cannot assign a scheduled recording to passed hours.", kErrorCaption, 12);
    return "";
  }
  const schedule::Attribute attr{6, 0, m.repeat};
  int index = -1;
  if (store_.FindConflictingReservation(m.dev_id, m.channel, attr, s, e, &index)) {
    host_.TimedMessageBox("Recording time overlaps - check the other schedules for recording", kErrorCaption, 12);
    return "";
  }
  // Cut after cleaning, so that the 255 byte limit applies to the text that is stored.
  const std::string title = CutUtf8(host_.CleanProgramName(m.title), 255);
  std::string code = store_.AddManualReservation(m.kind_letter, !m.watch_only, m.dev_id, m.program, m.channel,
                                                 m.times.date, m.times.start, m.times.end, attr, title, m.station,
                                                 m.device_position, m.chid_text);
  host_.PostTrayListCommand(2);
  return code;
}

int ReservationEditor::DeleteRows(std::vector<size_t> indexes) {
  std::sort(indexes.begin(), indexes.end());
  // Needs the sorted order above, since unique only removes neighbours. A row given twice is thus
  // deleted and counted once.
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  // Copies are taken before anything is deleted, because a deletion can shift the list and make
  // the remaining indexes point at other entries. Indexes past the end are ignored.
  std::vector<TReserveItem> victims;
  for (size_t i : indexes)
    if (i < store_.list().size()) victims.push_back(store_.list()[i]);
  int n = 0;
  for (auto it = victims.rbegin(); it != victims.rend(); ++it) {
    // Entries without a code cannot be addressed in the store; they are skipped and not counted.
    if (it->GCode.empty()) continue;
    store_.DeleteReservation(it->GCode, it->ReservePgName);
    host_.GetNextReserved(it->GCode);
    ++n;
  }
  // One notice covers the whole batch, and none is sent when nothing was deleted.
  if (n) host_.PostTrayReserveChanged();
  return n;
}

bool ReservationEditor::Correct(size_t index, const RecordCorrection& d) {
  return index < store_.list().size() && CorrectItem(store_.list()[index], d);
}

bool ReservationEditor::CorrectItem(const TReserveItem& entry, const RecordCorrection& d) {
  if (!d.changed) return false;
  // The entry may be a reference into store_.list(), as it is when Correct calls this. Working on
  // a copy keeps the values usable after LoadReservations has refilled that list.
  TReserveItem item = entry;
  schedule::Attribute attr = schedule::UnpackAttribute(item.Attribute);
  attr.repeat = d.kind;
  const int channel = schedule::GetGCodeChannel(item.GCode);
  // The entry's own name and code are passed along to be left out of the check; otherwise a small
  // shift would clash with its own old times.
  if (store_.FindConflictExcept(item.DevId, channel, attr, d.start, d.end, item.ReservePgName, item.GCode)) {
    host_.TimedMessageBox("Recording time overlaps - check the other schedules for recording", kErrorCaption, 12);
    return false;
  }
  item.ReserveFName = d.title;
  item.Start_Time = d.start;
  item.End_Time = d.end;
  item.Attribute = schedule::PackAttribute(attr);
  // Written by its row, then the list is read again so it shows the stored entry.
  store_.UpdateReservationRow(item);
  store_.LoadReservations();
  host_.GetNextReserved(item.GCode);
  host_.PostTrayListCommand(2);
  return true;
}

}  // namespace vantra::reserve
