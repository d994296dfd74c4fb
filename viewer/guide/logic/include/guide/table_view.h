// The guide window's table view: programmes in columns (four stations, or one station over
// four days) and hour rows, titles wrapped at 130 pixels, the hit test of a click, the cell
// pop-up's state with its device slot choice, and recording, watching, correcting and
// cancelling a cell's reservation through the schedule library. Drawing is the form's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "guide/main_window.h"
#include "schedule/guide.h"
#include "schedule/reservations.h"

namespace vantra::guide {

inline constexpr int kTableOrigin = 32;
inline constexpr int kColumnWidth = 156;
inline constexpr int kCellWidth = 154;
inline constexpr int kLineHeight = 17;
inline constexpr int kTitleWidth = 130;
inline constexpr int kTableHeight = 350;
inline constexpr int kVisibleColumns = 4;
inline constexpr const char* kNoChannelMessage =
    "  No channel is assigned to station.\r\n\r\nAssign the channel to station in configuration.";

// Text width in pixels in the table's font.
using MeasureText = std::function<int(const std::string&)>;
// Lines of at most `limit` pixels, broken at the widest prefix narrower than the limit,
// never inside a character.
std::vector<std::string> WrapTitle(const std::string& title, const MeasureText& measure, int limit = kTitleWidth);

struct TableCell {
  int column = 0;  // station (time table) or day (station table)
  schedule::TGuideItem item;
  schedule::TDateTime start = 0, end = 0;
  int start_hour = 0, lines = 1;
  bool watch = false;
  std::string channel_name;
  int channel = 0;  // the station's channel code, 0 when it has none
};

struct HourRow {
  int hour = 0, top = 0;
};

// What the recording options dialog answers (the stand-in returns the item's own attribute).
class IRecordingOptions {
 public:
  virtual ~IRecordingOptions() = default;
  enum class Result { Ok, Remove, Cancel };
  virtual Result Ask(const TableCell& cell, bool watch, schedule::Attribute& attribute) = 0;
};

// Until the recording options dialog exists: OK with the programme's own attribute (a
// programme without one records once, at quality 6, kept for good).
class TOwnAttributeOptions final : public IRecordingOptions {
 public:
  Result Ask(const TableCell& cell, bool watch, schedule::Attribute& attribute) override;
};
class TGuideTable {
 public:
  TGuideTable(IGuideMainWindow& main, schedule::ReservationStore& store, IRecordingOptions& options)
      : main_(main), store_(store), options_(options) {}

  // Lays the cells out (in display order: by hour, then column).
  void Layout(std::vector<TableCell> cells, const MeasureText& measure);
  const std::vector<TableCell>& cells() const { return cells_; }
  const std::vector<HourRow>& hour_rows() const { return rows_; }
  int total_height() const { return total_height_; }

  void ScrollToHour(int hour);
  // One hour row up or down (held to the rows); false when it did not move.
  bool ScrollRows(int delta);
  schedule::ReservationStore& store() { return store_; }
  void ScrollColumns(int origin) { origin_ = origin; }
  int origin() const { return origin_; }
  // The time table's second group of four stations (columns 4-7) in place of the first.
  void SetEducationGroup(bool on) { education_ = on; }
  bool education_group() const { return education_; }
  // The first column the table image shows at its left edge.
  int FirstVisibleColumn() const { return (origin_ - kTableOrigin) / kColumnWidth + (education_ ? kVisibleColumns : 0); }
  int top_row() const { return top_row_; }

  // The cell under a point of the table image; -1 when none.
  int CellAt(int x, int y) const;
  // Selects the cell under the point; true when a new cell was selected.
  bool HitTest(int x, int y);
  int selected() const { return selected_; }

  struct Popup {
    bool shown = false;
    std::string reserve_caption = "Reserve", watch_caption = "Scheduled Watch", info;
    bool reserve_enabled = false, watch_enabled = false;
    int reserve_tag = 0, watch_tag = 0;  // 0 disarmed, 1 add, 2 correct
    int slot = 0;
  };
  const Popup& popup() const { return popup_; }
  void ShowCellPopup();
  void HideCellPopup() { popup_.shown = false; }

  // The pop-up's boxes. Recording: the options dialog's answer adds or corrects the
  // reservation on the first free slot; Remove cancels it; Cancel changes nothing.
  void ReserveCheckBoxClick();
  void WatchCheckBoxClick();

 private:
  std::vector<int> SlotDevices();
  std::string InfoText(const schedule::Attribute& a, bool watch) const;
  void Click(bool watch);

  IGuideMainWindow& main_;
  schedule::ReservationStore& store_;
  IRecordingOptions& options_;
  std::vector<TableCell> cells_;
  std::vector<HourRow> rows_;
  std::vector<int> cell_top_;
  int total_height_ = 0, top_row_ = 0, origin_ = kTableOrigin, selected_ = -1;
  bool education_ = false;
  Popup popup_;
};

// A station of the guide window's station table.
struct GuideStation {
  int channel = 0;  // RF channel
  std::string name;
};
// The table's cells from a query's rows. The time table files a programme under the column of
// its station (the code's channel reduced to its RF number, cable codes too); the station
// table under its day among the four from `first_day`. Reservation codes, undecodable codes
// and programmes of no station or day are not filed. A matching reservation gives the cell its
// attribute and watch flag (`store` may be null).
std::vector<TableCell> FileTableCells(const std::vector<schedule::TGuideItem>& items,
                                      const std::vector<GuideStation>& stations, bool station_table,
                                      schedule::TDateTime first_day, schedule::ReservationStore* store);
// The station of a guide code's channel: a code whose channel (reduced to its RF number) is a
// station's gives that station's name and `known`; any other gives "CH" and the channel's
// short name, "Video" for channel 0 and "S-VHS" for 9999. An undecodable code gives an empty
// name.
struct GCodeStation {
  bool known = false;
  std::string name;
  int channel = 0;  // the code's channel
  int station = -1;  // index in the station table when known
};
GCodeStation GetChannelOfGCode(const std::string& code, const std::vector<GuideStation>& stations, int country);
// The cell of `column` that runs at `time_of_day` (its start at or before, its end after),
// else the last one of that column that began before it; -1 when none.
int CurrentProgramCell(const std::vector<TableCell>& cells, int column, schedule::TDateTime time_of_day);
// The station table's entry of a display channel (by its RF number); 0 when none holds it.
int StationIndexOfChannel(const std::vector<GuideStation>& stations, int channel);
std::string RepeatKindText(int kind);
// The pop-up's memo: "[Castings] " + director and the further cast names, an empty line, then
// the synopsis (or the title when neither exists).
std::string SummaryText(const schedule::TGuideItem& item);

}  // namespace vantra::guide
