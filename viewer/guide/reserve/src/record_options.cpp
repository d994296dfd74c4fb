/*
 * Holds the state of a recording options dialog as list positions and converts it to and from the
 * packed attribute triple. SetRecReserveInfo must come first, because it builds the repeat entries
 * that SetRecAttrCombos searches and GetRecAttrFromCombos reads. The repeat position therefore has
 * a meaning only together with the current entries, while the keep and quality positions are the
 * stored values themselves.
 */
#include "reserve/record_options.h"

#include <charconv>
#include <cstdio>

#include "settings/channel_codes.h"

namespace vantra::reserve {

std::string RepeatKindText(int kind) {
  static const char* const kTexts[] = {"Once", "Every Day", "Every week", "Mon-Tue", "Wed-Thr", "Mon-Fri",
                                       "Every Weekend"};
  return kind >= 0 && kind < 7 ? kTexts[kind] : "???";
}

std::string KeepPeriodText(int keep) {
  static const char* const kTexts[] = {"Permanently", "1 Week", "3 Days"};
  return keep >= 0 && keep < 3 ? kTexts[keep] : "";
}

std::string QualityText(int index) {
  static const char* const kTexts[] = {"VCD ", "SVCD ", "DVD", "DivX", "MPEG1", "MPEG2", "Standard ", "High"};
  return index >= 0 && index < 8 ? kTexts[index] : "";
}

// Quality 2, keep 1 and repeat 5 give 0x050102. The masks stop a value from spilling into its
// neighbour; -1 becomes 255, which the text tables do not hold.
int MakeTriple(int quality, int keep, int repeat) {
  return (quality & 0xFF) | ((keep & 0xFF) << 8) | ((repeat & 0xFF) << 16);
}
schedule::Attribute TripleToAttribute(int triple) {
  return {triple & 0xFF, (triple >> 8) & 0xFF, (triple >> 16) & 0xFF};
}
int AttributeToTriple(const schedule::Attribute& a) { return MakeTriple(a.quality, a.keep, a.repeat); }

int NumberOr(const std::string& text, int fallback) {
  int v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be used up: "45 min", a leading blank, an empty text and a number too
  // large for int give the fallback.
  return ec == std::errc() && p == e && !text.empty() ? v : fallback;
}

int CleanDurationMinutes(const std::string& text) {
  // The fallback 0 lies below the minimum, so unreadable text ends at 60 too. Values out of range
  // are replaced, not clamped: "4" gives 60, not 5.
  const int v = NumberOr(text, 0);
  return v < 5 || v > 14400 ? 60 : v;
}

void RecordOptions::AddTunedChannel(const TunedStation& s, int country) {
  const std::string label = settings::GetChannelShortName(s.number, false, country);
  char text[512];
  if (s.name.empty())
    std::snprintf(text, sizeof text, "%s %3s", "CH", label.c_str());
  else
    std::snprintf(text, sizeof text, "%s %3s [%s]", "CH", label.c_str(), s.name.c_str());
  stations_.emplace_back(s, text);
}

void RecordOptions::AddExternalVideo(bool svhs) {
  TunedStation s;
  s.code = s.number = svhs ? 9999 : 0;
  s.name = svhs ? "S-VHS" : "Video";
  s.analog = true;
  stations_.emplace_back(s, s.name);
}

int RecordOptions::GetVirtualChannel(int index) const {
  return index >= 0 && index < static_cast<int>(stations_.size()) ? stations_[index].first.number : 0;
}

int RecordOptions::GetIndexFromVirtualChannel(int channel, bool main_air_signal) const {
  // The cable number is the air number plus 2000, so the search must use the shifted value to find
  // a cable station.
  if (settings::IsAirChannel(channel) && !main_air_signal) channel += 2000;
  for (size_t i = 0; i < stations_.size(); ++i)
    if (stations_[i].first.number == channel) return static_cast<int>(i);
  return 0;
}

void RecordOptions::SetRecReserveInfo(const std::string& t, int ch, TDateTime s, TDateTime e, TDateTime now) {
  title = t;
  channel = ch;
  start = s;
  end = e;
  repeat_.clear();
  if (s >= now) repeat_.push_back({0, RepeatKindText(0)});
  repeat_.push_back({1, RepeatKindText(1)});
  repeat_.push_back({2, RepeatKindText(2)});
  // Day 1 is Sunday and 7 Saturday. A Tuesday start (3) still ahead offers the kinds 0, 1, 2, 3,
  // 5; a Friday (6) belongs to no pair and offers 0, 1, 2, 5.
  const int w = schedule::DayOfWeek(s);
  if (w == 1 || w == 7) repeat_.push_back({6, RepeatKindText(6)});
  if (w == 2 || w == 3) repeat_.push_back({3, RepeatKindText(3)});
  if (w == 4 || w == 5) repeat_.push_back({4, RepeatKindText(4)});
  if (w >= 2 && w <= 6) repeat_.push_back({5, RepeatKindText(5)});
  repeat_index = 0;
}

void RecordOptions::SetRecAttrCombos(int triple) {
  const schedule::Attribute a = TripleToAttribute(triple);
  keep_index = a.keep >= 0 && a.keep < 3 ? a.keep : 0;
  // Position and kind differ: in the Tuesday list 0, 1, 2, 3, 5 the kind 5 is at position 4. A
  // kind that is not offered leaves position 0, which is "Every Day" once the start has passed.
  repeat_index = 0;
  for (size_t i = 0; i < repeat_.size(); ++i)
    if (repeat_[i].kind == a.repeat) {
      repeat_index = static_cast<int>(i);
      break;
    }
  quality_index = a.quality >= 0 && a.quality < 8 ? a.quality : 0;
}

void RecordOptions::SetRecTimeCombos(int hour, int minute) {
  hour_index = hour >= 0 && hour < 24 ? hour : 0;
  // Minutes are entered in steps of five and rounded down: 47 gives entry 9, which GetRecTime
  // reads as 45.
  minute_index = minute >= 0 && minute < 60 ? minute / 5 : 0;
}

int RecordOptions::GetRecAttrFromCombos() const {
  const int kind = repeat_index >= 0 && repeat_index < static_cast<int>(repeat_.size()) ? repeat_[repeat_index].kind : 0;
  return MakeTriple(quality_index, keep_index, kind);
}

void RecordOptions::GetRecAttrString(int triple, std::string& keep, std::string& repeat, std::string& quality) {
  const schedule::Attribute a = TripleToAttribute(triple);
  keep = KeepPeriodText(a.keep);
  repeat = RepeatKindText(a.repeat);
  quality = QualityText(a.quality);
}

void RecordOptions::GetRecTime(const std::string& duration_text, TDateTime& s, TDateTime& e) {
  duration = CleanDurationMinutes(duration_text);
  // Neither result carries a date. 23:30 with 60 minutes ends at minute 1470, past midnight, so
  // the end must not be reduced to a time of day before it is compared with the start.
  s = (hour_index * 60 + minute_index * 5) * schedule::kOneMinute;
  e = s + duration * schedule::kOneMinute;
}

}  // namespace vantra::reserve
