// The recording options of a reservation made from a guide programme, as the options dialog
// offers and returns them: the repeat entries the start allows, the attribute triple (byte 0
// quality preset, byte 1 keep period, byte 2 repeat kind) and its texts, the start time and
// duration entries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "schedule/codes.h"

namespace vantra::reserve {

using schedule::TDateTime;

// "Once", "Every Day", "Every week", "Mon-Tue", "Wed-Thr", "Mon-Fri", "Every Weekend";
// "???" for any other kind.
std::string RepeatKindText(int kind);
// "Permanently", "1 Week", "3 Days"; "" otherwise.
std::string KeepPeriodText(int keep);
// "VCD ", "SVCD ", "DVD", "DivX", "MPEG1", "MPEG2", "Standard ", "High"; "" otherwise.
std::string QualityText(int index);

// The triple as one integer and as the schedule library's attribute.
int MakeTriple(int quality, int keep, int repeat);
schedule::Attribute TripleToAttribute(int triple);
int AttributeToTriple(const schedule::Attribute& a);

// The duration typed into a duration box: its number when 5..14400, else 60.
int CleanDurationMinutes(const std::string& text);
// A number typed into a box: the whole text as a decimal number, else `fallback`.
int NumberOr(const std::string& text, int fallback);

// A tuned station as the settings keep it.
struct TunedStation {
  int32_t code = 0, number = 0;
  std::string name;
  bool analog = false, digital = false;
};

class RecordOptions {
 public:
  // The channel entries the settings fill: "CH" + label + " [name]" per station, and the
  // external inputs ("S-VHS" 9999, "Video" 0).
  void ClearChannels() { stations_.clear(); }
  void AddTunedChannel(const TunedStation& s, int country);
  void AddExternalVideo(bool svhs);
  const std::vector<std::pair<TunedStation, std::string>>& channels() const { return stations_; }
  // The number of the entry at `index` (0 when there is none).
  int GetVirtualChannel(int index) const;
  // The first entry of `channel` (an air number counts as cable when the main device is not
  // on air); 0 when none.
  int GetIndexFromVirtualChannel(int channel, bool main_air_signal) const;

  struct RepeatEntry {
    int kind;
    std::string text;
  };

  // Keeps the reservation and rebuilds the repeat entries for its start: "Once" only when
  // the start is not before `now`, then "Every Day", "Every week", the pair or weekend entry
  // of its weekday and "Mon-Fri" on weekdays; the first one is selected.
  void SetRecReserveInfo(const std::string& title, int channel, TDateTime start, TDateTime end, TDateTime now);
  // Selects keep, repeat (the first entry when the kind is not offered) and the quality
  // preset that the triple holds (a new reservation's triple carries the current setting).
  void SetRecAttrCombos(int triple);
  void SetRecTimeCombos(int hour, int minute);
  int GetRecAttrFromCombos() const;
  static void GetRecAttrString(int triple, std::string& keep, std::string& repeat, std::string& quality);
  // Start as a time of day from the hour and minute entries; end := start + duration.
  void GetRecTime(const std::string& duration_text, TDateTime& start, TDateTime& end);

  const std::vector<RepeatEntry>& repeat_entries() const { return repeat_; }
  int repeat_index = 0, keep_index = 0, quality_index = 0, hour_index = 0, minute_index = 0;
  int duration = 60;
  std::string title;
  int channel = 0;
  TDateTime start = 0, end = 0;

 private:
  std::vector<RepeatEntry> repeat_;
  std::vector<std::pair<TunedStation, std::string>> stations_;
};

}  // namespace vantra::reserve
