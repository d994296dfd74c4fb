// The reservation editor's and the correction dialog's logic: the proposed start, the
// automatic title, the checks of a new or corrected reservation and their storing through
// the tray's database access. Texts typed by the user are checked before anything is stored;
// conflicts are the schedule library's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schedule/recorded.h"
#include "tray/database.h"
#include "tray/links.h"

namespace vantra::tray {

// The next five-minute mark after `minute` (a minute on the mark moves on by five), rolling
// into the next hour and, from 23:55, into the next day.
struct StartProposal {
  int hour = 0, minute = 0;
  bool next_day = false;
  bool operator==(const StartProposal&) const = default;
};
StartProposal NextFiveMinuteMark(int hour, int minute);

// A whole decimal number (optional sign, nothing else), nullopt otherwise.
std::optional<int> ParseWhole(std::string_view text);

struct Period {
  TDateTime start = 0, end = 0;
};
// `date` at hour:minute, and that plus the duration (which may pass midnight). Hour, minute
// and the duration's hours are held to 23, 59 and 23.
Period ComposePeriod(TDateTime date, int hour, int minute, int duration_minutes);

// The channel number part of a channel name ("CH 12 [KBS]" -> "12"), renumbered for
// country 61's analog air channels.
std::string ChannelNumberOf(std::string_view name, int country_code);
// The title proposed for a channel; nullopt leaves the title as it is.
std::optional<std::string> MakeAutoTitle(const schedule::ChannelRow& channel, int country_code);
// The station of a channel text: inside its last "[...]", else the text itself.
std::string StationName(std::string_view channel_text);

inline constexpr const char* kComposite = "Composite";
inline constexpr const char* kMsgBadStartTime = "The start time must be an hour from 0 to 23 and a minute from 00 to 59.";
inline constexpr const char* kSVideo = "S-Video";

// What the editor's controls hold when "insert" is pressed.
struct NewReservation {
  int device_index = 0;  // position in the device list (its code's device slot)
  std::string channel_text;
  std::string title;
  bool record = true;  // false: a watch reservation
  int cycle = 0;       // repeat kind 0..6
  TDateTime date = 0;  // the picker's day
  std::string hour_text, minute_text, duration_text;
};

struct EditResult {
  bool stored = false;
  std::string message;  // shown when not empty
};

class ReservationEditor {
 public:
  ReservationEditor(TrayDatabase& db, IViewerLink& viewer) : db_(db), viewer_(viewer) {}

  // Checks and stores a new reservation; the list is reloaded and the viewer told.
  EditResult Insert(const NewReservation& r, TDateTime now);

  // The correction of row `index`: new start hour and minute, duration, cycle and title.
  struct Correction {
    std::string hour_text, minute_text, duration_text;
    int cycle = 0;
    std::string title;
  };
  // Whether the dialog's values may be taken at all (minutes 0..59, a duration of 1 minute
  // to 23:59, a cycle 0..6, a title) and differ from the row's.
  static bool CorrectionValid(const schedule::TReserveItem& row, const Correction& c);
  // Rewrites the row, or refuses with message 221 and leaves it as it was (the list is
  // reloaded either way).
  EditResult Correct(size_t index, const Correction& c, TDateTime now);

 private:
  TrayDatabase& db_;
  IViewerLink& viewer_;
};

// "hh:nn~hh:nn" read back: start hour, start minute, end hour (24 added when it passes
// midnight), end minute.
struct TimeRange {
  int start_hour = 0, start_minute = 0, end_hour = 0, end_minute = 0;
};
std::optional<TimeRange> ParseTimeRange(std::string_view text);

}  // namespace vantra::tray
