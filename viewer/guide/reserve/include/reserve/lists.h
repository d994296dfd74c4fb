// The reserved and recorded lists: row texts of the reserved-list window and of the guide
// window's reservation (6) and recording (5) pages, their sort orders, the detail text, the
// times typed for a manual reservation (with the first day of its repeat kind), the
// correction dialog's arithmetic, the instant recording's minutes, the folder dialog's free
// space and "Save as" names. Reservations are written only through the schedule library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "schedule/recorded.h"
#include "schedule/reservations.h"

namespace vantra::reserve {

using schedule::TDateTime;
using schedule::TRecordedItem;
using schedule::TReserveItem;

// " PM 09:00 ~ PM 10:00": start and end each as a blank, AM/PM, a blank and "hh:mm" on the
// 12-hour clock.
std::string AmPmTimeRange(TDateTime start, TDateTime end);
// The locale's short date (strftime "%x").
std::string ShortDate(TDateTime t);
// "hh:mm" (24-hour).
std::string HourMinute(TDateTime t);

// Reserved-list window: the 12 columns of a reservation row ("Info" .. "Device"); the date is
// today's once the start has passed.
std::vector<std::string> RecordListRow(const TReserveItem& item, TDateTime now, const std::string& device_text);

// Guide pages: caption then sub-items, and the row image (1 past, 2 to come).
std::vector<std::string> ReservationPageRow(const TReserveItem& item, size_t index, int* image, TDateTime now);
std::vector<std::string> RecordedPageRow(const TRecordedItem& item, size_t index, bool file_exists);
// Negative, 0 or positive as a sorts before b by the page's column.
int CompareReservations(const TReserveItem& a, const TReserveItem& b, int column);
int CompareRecordings(const TRecordedItem& a, const TRecordedItem& b, int column, bool a_exists, bool b_exists);
void SortReservations(std::vector<TReserveItem>& list, int column);
void SortRecordings(std::vector<TRecordedItem>& list, int column,
                    const std::function<bool(const TRecordedItem&)>& exists);
// The detail memo of a row's extras "director/cast1/cast2/cast3/synopsis".
std::vector<std::string> DetailLines(const std::string& etc);

// The date and times a manual reservation is typed with: the date moved to the first day of
// the repeat kind, the hour entry (23 when none), the minute text (at most 59), the duration
// text as hours (at most 23) and minutes.
struct EnteredTimes {
  TDateTime date = 0, start = 0, end = 0;
};
EnteredTimes GetEnteredTimes(TDateTime picked_date, int kind, int hour_index, const std::string& minute_text,
                             const std::string& duration_text);

// The entry panel's default start: the next five-minute mark after the current minute (23:55
// and later go to 00:00 of the next day). Date (whole days), hour and minute.
struct DefaultStart {
  TDateTime date = 0;
  int hour = 0, minute = 0;
};
DefaultStart NextFiveMinuteMark(TDateTime now);

// The values of the viewer's correction dialog (`TViewerCorrectRecordForm`, named apart from
// the tray's own).
class RecordCorrection {
 public:
  void SetReserveInfo(int repeat_kind, bool is_record, TDateTime start, TDateTime end, const std::string& title);
  // The read-only memo: device (only when shown: "n) model"), channel and recording type.
  static std::vector<std::string> InfoLines(bool device_line, int device_index, const std::string& model,
                                            const std::string& channel_name, bool is_record);
  // OK with the typed values. A duration of 24 hours or more, or not a number, is refused
  // (false, nothing changes, `error` says why); a title is cleaned and cut to 255 bytes.
  bool Ok(const std::string& title, int hour_index, const std::string& minute_text, const std::string& duration_text,
          int kind, std::string* error = nullptr);

  bool changed = false, is_record = true;
  std::string title;
  TDateTime start = 0, end = 0;
  int kind = 0;
  // What the dialog shows: hour entry, minute and duration texts.
  int hour_index = 0;
  std::string minute_text, duration_text;
};

// The instant recording's minutes: 1..14400, else 60.
int InstantMinutes(const std::string& text);
// "Free space of drive %s is %s, it's recordable up to %d hr %d min."
std::string FreeSpaceText(const std::string& drive, uint64_t free_bytes, uint64_t bytes_per_second);
// "1.5 GB"-style size text.
std::string FormatDiskSize(uint64_t bytes);

// "Save as": the chosen folder, the chosen name without its extension and the recording's
// own extension; nullopt when that name is the old one or already exists.
std::optional<std::filesystem::path> SaveAsTarget(const std::filesystem::path& old_path,
                                                  const std::filesystem::path& chosen);

// The reserved list's channel choice. A channel as the channel manager lists it (sorted by
// its kind 4 order).
struct ListSubChannel {
  std::string name;
  int32_t major = 0, minor = 0, program = 0, rf_code = 0;
  uint32_t flags = 0;
  int modulation = 0;  // 2 and 3 QAM, 4 8-VSB
};
// A device of the main engine as the device choice shows it.
struct ListDevice {
  int32_t id = 0;
  std::string model;
  int signal_type = 1;  // 0 cable, 1 air, 2 T-DMB
  bool analog = true, qam = true, external_inputs = false, main = false, pip = false;
};
// What the channel texts depend on besides the device.
struct ChannelListContext {
  bool air = true;          // the main engine receives air signals (else cable)
  bool dvb = false;         // the main window drives a DVB device
  bool major_minor = false;  // channels are named major-minor
  int country = 0;
};
// One entry of the channel choice: its text and the channel it stands for (digital entries
// with their codes made digital), or an external input (1 composite, 2 S-video).
struct ChannelEntry {
  std::string text;
  ListSubChannel channel;
  int external = 0;
};
// The entries of `device`'s channels: flagged entries left out, analog ones without analog
// reception, QAM ones on cable without QAM reception (not on DVB); "CH" + the label and the
// name in brackets; the list form marks QAM entries "Q" and analog ones "A". The device's
// external inputs follow when it is the main device, not the picture-in-picture one.
std::vector<ChannelEntry> BuildChannelEntries(const std::vector<ListSubChannel>& channels, const ListDevice& device,
                                              const ChannelListContext& context, bool list_form = false);
// The channel code and programme an entry reserves: the major number (else the RF code) in
// the RF code's kind; external inputs give 0 (composite) or 9999 (S-video) and programme 0.
struct SelectedChannel {
  int32_t code = 0, program = 0;
  bool tuned = false;  // false for an external input
};
SelectedChannel SelectedChannelOf(const ChannelEntry& entry, bool digital_only, bool air);
// The title a new reservation starts with: the input's name, else the channel's kind and
// display name and "-" programme.
std::string DefaultTitle(const ChannelEntry& entry, int country);
// The station of a channel text: between "[" and its last character, else the whole text.
std::string StationNameOf(const std::string& text);

// What the lists ask of the main window.
class IListHost {
 public:
  virtual ~IListHost() = default;
  virtual void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) = 0;
  virtual void GetNextReserved(const std::string& code) = 0;
  virtual void PostTrayListCommand(int command) = 0;
  virtual void PostTrayReserveChanged() = 0;
  virtual std::string CleanProgramName(const std::string& title) = 0;
  virtual TDateTime Now() = 0;
};

// Inserting, deleting and correcting reservations of the lists through the store.
class ReservationEditor {
 public:
  ReservationEditor(schedule::ReservationStore& store, IListHost& host) : store_(store), host_(host) {}

  struct Manual {
    char kind_letter = 'M';
    bool watch_only = false;
    int32_t dev_id = 0;
    int program = 0, channel = 0;
    EnteredTimes times;
    int repeat = 0;
    std::string title, station, device_position, chid_text;
  };
  // The new code, or "" when refused (passed hours or an overlap, told in an error box).
  std::string Insert(const Manual& m);
  // Deletes the reservations of the given list indexes (any order); one notice to the tray.
  int DeleteRows(std::vector<size_t> indexes);
  // Applies a correction to entry `index`: false with the overlap message on a conflict.
  bool Correct(size_t index, const RecordCorrection& dialog);
  // The same for a reservation as a list page shows it (found by its code and name).
  bool CorrectItem(const TReserveItem& item, const RecordCorrection& dialog);

 private:
  schedule::ReservationStore& store_;
  IListHost& host_;
};

}  // namespace vantra::reserve
