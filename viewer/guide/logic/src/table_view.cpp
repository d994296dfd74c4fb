/*
 * Builds the guide table from guide items, lays it out, finds the cell under a point and handles
 * its reservation popup. FileTableCells makes the cells, Layout sorts and places them, and CellAt
 * relies on the positions Layout stored. HitTest selects a cell, ShowCellPopup fills popup_ for
 * it, and Click acts on that popup, so they have to run in this order. selected_ and cell_top_ are
 * indexes into or parallel to cells_, which is why Layout resets them together with the popup.
 */
#include "guide/table_view.h"

#include <algorithm>
#include <cmath>

#include "schedule/codes.h"
#include "settings/channel_codes.h"

namespace vantra::guide {

namespace {

// Skips one byte and then the UTF-8 continuation bytes, so the result is the start of the next
// character or the end of the string. The index passed in must be inside the string.
size_t NextChar(const std::string& s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

const char* KeepText(int keep) { return keep == 1 ? "1 Week" : keep == 2 ? "3 Days" : "Permanently"; }

}  // namespace

std::string RepeatKindText(int kind) {
  static const char* texts[] = {"Once", "Every Day", "Every week", "Mon-Tue", "Wed-Thr", "Mon-Fri", "Every Weekend"};
  return kind >= 0 && kind <= 6 ? texts[kind] : "???";
}

// Cast names appear only behind a director, so without one they are left out. With neither
// director nor summary, the title stands in.
std::string SummaryText(const schedule::TGuideItem& item) {
  std::string text;
  if (!item.director.empty()) {
    text = "[Castings] " + item.director;
    for (const auto* c : {&item.cast1, &item.cast2, &item.cast3})
      if (!c->empty()) text += ", " + *c;
    text += "\r\n\r\n";
  }
  if (!item.summary.empty()) return text + item.summary;
  return text.empty() ? item.title : text;
}

// Fills each line character by character while its measured width stays below the limit, and may
// break inside a word. An empty title still gives one empty line, so its cell keeps a height that
// can be clicked.
std::vector<std::string> WrapTitle(const std::string& title, const MeasureText& measure, int limit) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < title.size()) {
    size_t end = NextChar(title, i);  // at least one character a line
    for (size_t next = end; next < title.size();) {
      next = NextChar(title, next);
      if (measure(title.substr(i, next - i)) >= limit) break;
      end = next;
    }
    lines.push_back(title.substr(i, end - i));
    i = end;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

void TGuideTable::Layout(std::vector<TableCell> cells, const MeasureText& measure) {
  // Rows are built in one pass and need the hours in order; the stable sort keeps cells of the
  // same hour in the order they came.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const TableCell& a, const TableCell& b) { return a.start_hour < b.start_hour; });
  cells_ = std::move(cells);
  rows_.clear();
  cell_top_.assign(cells_.size(), 0);
  int columns = 0;
  for (const auto& c : cells_) columns = std::max(columns, c.column + 1);
  // Holds the next free position of each column. There is at least one entry, so max_element below
  // has something to point at even without cells.
  std::vector<int> height(static_cast<size_t>(std::max(columns, 1)), kTableOrigin);
  int current = -1, row_top = kTableOrigin;
  for (size_t k = 0; k < cells_.size(); ++k) {
    auto& c = cells_[k];
    if (c.start_hour != current) {
      if (current >= 0) {
        // A new hour starts level in all columns, 5 below the longest one. If hour 20 takes two
        // lines in column 0 and one in column 1, hour 21 starts below the two lines in both.
        const int tallest = *std::max_element(height.begin(), height.end()) + 5;
        std::fill(height.begin(), height.end(), tallest);
        row_top = tallest;
      }
      current = c.start_hour;
      if (rows_.size() < 24) rows_.push_back({current, row_top});
    }
    c.lines = static_cast<int>(WrapTitle(c.item.title, measure).size());
    cell_top_[k] = height[static_cast<size_t>(c.column)];
    height[static_cast<size_t>(c.column)] += kLineHeight * c.lines;
  }
  total_height_ = *std::max_element(height.begin(), height.end()) + 3;
  top_row_ = 0;
  selected_ = -1;
  popup_ = {};
}

bool TGuideTable::ScrollRows(int delta) {
  // The inner max keeps the upper bound at 0 when there are no rows, as clamp needs bounds in
  // order.
  const int row = std::clamp(top_row_ + delta, 0, std::max(0, static_cast<int>(rows_.size()) - 1));
  if (row == top_row_) return false;
  top_row_ = row;
  popup_.shown = false;
  return true;
}

// Stops at the first row at or after the hour: with rows for 6, 9 and 20, hour 10 goes to 20. When
// no row is that late, the table stays at the top.
void TGuideTable::ScrollToHour(int hour) {
  origin_ = kTableOrigin;
  selected_ = -1;
  top_row_ = 0;
  for (size_t r = 0; r < rows_.size(); ++r)
    if (rows_[r].hour >= hour) {
      top_row_ = static_cast<int>(r);
      break;
    }
}

// Columns are stations in one layout and days in the other, chosen by station_table. Items that do
// not parse, are reservation codes or fit no column are dropped.
std::vector<TableCell> FileTableCells(const std::vector<schedule::TGuideItem>& items,
                                      const std::vector<GuideStation>& stations, bool station_table,
                                      schedule::TDateTime first_day, schedule::ReservationStore* store) {
  std::vector<TableCell> cells;
  const schedule::TDateTime day0 = std::floor(first_day);
  for (const auto& item : items) {
    const auto p = schedule::ParseGCode(item.code);
    if (!p || schedule::IsReservationCode(item.code)) continue;
    int32_t rf = p->channel;
    // Converts in place, since stations are matched by this form; c.channel keeps the number from
    // the code.
    settings::ChannelToRf(rf);
    int column = -1;
    for (size_t i = 0; i < stations.size() && !station_table; ++i)
      if (stations[i].channel == rf) column = static_cast<int>(i);
    if (station_table) {
      const double d = p->date - day0;
      // Day columns count from first_day: with the 14th as first day, an item on the 16th goes to
      // column 2.
      if (d >= 0 && d < kVisibleColumns) column = static_cast<int>(d);
    }
    if (column < 0) continue;
    TableCell c;
    c.column = column;
    c.item = item;
    c.start = p->date + p->start;
    c.end = p->date + p->end;
    c.start_hour = schedule::DecodeDateTime(c.start).hour;
    c.channel = p->channel;
    const int station = station_table ? -1 : column;
    c.channel_name = station >= 0 ? stations[static_cast<size_t>(station)].name : "";
    int32_t attribute = 0;
    bool is_record = true;
    // A reservation found in the store overrides the attribute that came with the item; otherwise
    // that attribute stays.
    if (store && store->FindReservationOfGuideItem(item.code, item.title, &attribute, &is_record)) {
      c.item.attribute = attribute;
      c.watch = !is_record;
    }
    cells.push_back(std::move(c));
  }
  return cells;
}

// An unparsable code gives the default result. A channel that matches no station still gets a name
// to show, but known is not set.
GCodeStation GetChannelOfGCode(const std::string& code, const std::vector<GuideStation>& stations, int country) {
  GCodeStation out;
  const auto p = schedule::ParseGCode(code);
  if (!p) return out;
  out.channel = p->channel;
  int32_t rf = p->channel;
  if (!settings::IsNoChannel(rf)) {
    settings::ChannelToRf(rf);
    for (size_t i = 0; i < stations.size(); ++i)
      if (stations[i].channel == rf) {
        out.known = true;
        out.name = stations[i].name;
        out.station = static_cast<int>(i);
        return out;
      }
  }
  out.name = p->channel == 0      ? "Video"
             : p->channel == 9999 ? "S-VHS"
                                  : "CH" + settings::GetChannelShortName(p->channel, false, country);
  return out;
}

int CurrentProgramCell(const std::vector<TableCell>& cells, int column, schedule::TDateTime time_of_day) {
  const auto minutes = [](schedule::TDateTime t) {
    const auto c = schedule::DecodeDateTime(t);
    return c.hour * 60 + c.minute;
  };
  const int now = minutes(time_of_day);
  for (size_t k = 0; k < cells.size(); ++k)
    if (cells[k].column == column && minutes(cells[k].start) <= now && minutes(cells[k].end) > now)
      return static_cast<int>(k);
  // Taken when no cell covers the time, as in a gap. It also catches a programme running past
  // midnight: 23:30 to 00:30 at 23:45 fails the first pass because its end counts as minute 30,
  // and is found here by its start. The backward search expects cells in time order.
  for (size_t k = cells.size(); k-- > 0;)
    if (cells[k].column == column && minutes(cells[k].start) < now) return static_cast<int>(k);
  return -1;
}

int StationIndexOfChannel(const std::vector<GuideStation>& stations, int channel) {
  int32_t rf = channel;
  settings::ChannelToRf(rf);
  for (size_t i = 0; i < stations.size(); ++i)
    if (stations[i].channel == rf) return static_cast<int>(i);
  // An unknown channel falls back to the first station, so the caller cannot tell it from a real
  // match at 0.
  return 0;
}

// Answers without a dialog: the cell's own attribute if it has one, else a fixed default. The
// value passed in is overwritten.
IRecordingOptions::Result TOwnAttributeOptions::Ask(const TableCell& cell, bool, schedule::Attribute& attribute) {
  attribute = cell.item.attribute ? schedule::UnpackAttribute(cell.item.attribute) : schedule::Attribute{6, 0, 0};
  return Result::Ok;
}

int TGuideTable::CellAt(int x, int y) const {
  if (x <= kTableOrigin || y <= kTableOrigin || rows_.empty()) return -1;
  const int column = FirstVisibleColumn() + (x - kTableOrigin) / kColumnWidth;
  // Turns the window position into a table position: with the top row at 300, a point 10 below
  // kTableOrigin becomes 310.
  const int abs_y = y + rows_[static_cast<size_t>(top_row_)].top - kTableOrigin;
  size_t row = 0;
  while (row + 1 < rows_.size() && rows_[row + 1].top <= abs_y) ++row;
  for (size_t k = 0; k < cells_.size(); ++k) {
    const auto& c = cells_[k];
    // Limits the search to the hour row under the point. The gap between rows and the space under
    // a short column give -1.
    if (c.column != column || c.start_hour != rows_[row].hour) continue;
    if (cell_top_[k] <= abs_y && abs_y < cell_top_[k] + kLineHeight * c.lines) return static_cast<int>(k);
  }
  return -1;
}

bool TGuideTable::HitTest(int x, int y) {
  const int hit = CellAt(x, y);
  // Returns true for a change of selection alone; a miss leaves the old selection and popup as
  // they are.
  if (hit < 0 || hit == selected_) return false;
  popup_.shown = false;
  selected_ = hit;
  return true;
}

std::vector<int> TGuideTable::SlotDevices() { return DeviceSlotOrder(main_); }

std::string TGuideTable::InfoText(const schedule::Attribute& a, bool watch) const {
  if (watch) return "Watch " + RepeatKindText(a.repeat);
  const std::string quality = "Quality " + std::to_string(a.quality);
  if (a.repeat != 0) return std::string("Save ") + KeepText(a.keep) + ", Rec " + RepeatKindText(a.repeat) + ", " + quality;
  return std::string("Save ") + KeepText(a.keep) + ", " + quality;
}

void TGuideTable::ShowCellPopup() {
  if (selected_ < 0) return;
  const auto& c = cells_[static_cast<size_t>(selected_)];
  popup_ = {};
  popup_.shown = true;
  const schedule::TDateTime now = main_.Now();
  if (main_.IsTunerSource() && now >= c.start && now < c.end) {
    // Click compares this caption to choose tuning over reserving, so both places must use the
    // same text.
    popup_.reserve_caption = "OnAir";
    popup_.reserve_enabled = c.channel != 0 && !main_.IsRecording();
    popup_.reserve_tag = 1;
    return;
  }
  const auto attr = schedule::UnpackAttribute(c.item.attribute);
  const size_t devices = SlotDevices().size();
  bool free = false;
  for (size_t n = 0; n < devices; ++n) {
    popup_.slot = static_cast<int>(n);
    // Takes the first device slot without a conflict. If all are taken, slot stays at the last one
    // tried and both buttons start disabled.
    if (!store_.FindGuideReservationConflict(schedule::WithDeviceSlot(c.item.code, static_cast<int>(n)), c.item.title,
                                             attr, c.start, c.end, c.channel)) {
      free = true;
      break;
    }
  }
  popup_.reserve_enabled = popup_.watch_enabled = free;
  // Tag 1 means a new reservation and tag 2 a correction of an existing one; Click decides by it
  // whether to add or update.
  popup_.reserve_tag = popup_.watch_tag = 1;
  // An existing reservation can be corrected even when no slot is free, while the button of the
  // other kind is switched off.
  if (c.item.attribute != 0) {
    if (c.watch) {
      popup_.watch_caption = "Correct Watch";
      popup_.watch_enabled = true;
      popup_.watch_tag = 2;
      popup_.reserve_enabled = false;
    } else {
      popup_.reserve_caption = "Correct";
      popup_.reserve_enabled = true;
      popup_.reserve_tag = 2;
      popup_.watch_enabled = false;
    }
    popup_.info = InfoText(attr, c.watch);
  }
}

void TGuideTable::ReserveCheckBoxClick() { Click(false); }
void TGuideTable::WatchCheckBoxClick() { Click(true); }

void TGuideTable::Click(bool watch) {
  if (selected_ < 0 || !popup_.shown) return;
  auto& c = cells_[static_cast<size_t>(selected_)];
  const int tag = watch ? popup_.watch_tag : popup_.reserve_tag;
  if (tag == 0 || !(watch ? popup_.watch_enabled : popup_.reserve_enabled)) return;
  if (!watch && popup_.reserve_caption == "OnAir") {
    popup_.shown = false;
    main_.TuneTo(c.channel, 1);
    return;
  }
  // Written back to the cell, so the conflict check, the store and a later removal all use the
  // same title.
  c.item.title = main_.CleanProgramName(c.item.title);
  if (c.channel == 0) {
    main_.TimedMessageBox(kNoChannelMessage, kErrorCaption, 12);
    return;
  }
  schedule::Attribute attr = schedule::UnpackAttribute(c.item.attribute);
  const auto answer = options_.Ask(c, watch, attr);
  if (answer == IRecordingOptions::Result::Cancel) return;  // nothing changes
  schedule::TTableItem t;
  t.code = c.item.code;
  t.title = c.item.title;
  t.director = c.item.director;
  t.cast1 = c.item.cast1;
  t.cast2 = c.item.cast2;
  t.cast3 = c.item.cast3;
  t.synopsis = c.item.summary;
  t.start = c.start;
  // A watch entry takes up one minute, so it is checked against other reservations at its start
  // rather than over the full programme.
  t.end = watch ? c.start + schedule::kOneMinute : c.end;
  t.channel_name = c.channel_name;
  if (answer == IRecordingOptions::Result::Remove) {
    store_.DeleteGuideReservation(c.item.code, c.item.title);
    c.item.attribute = 0;
    c.watch = false;
    popup_.info.clear();
    if (watch)
      popup_.watch_caption = "Scheduled Watch";
    else
      popup_.reserve_caption = "Reserve";
  } else {
    const auto devices = SlotDevices();
    int slot = static_cast<int>(devices.size()) - 1;
    // Starts as true so that the slot loop runs, and stays true if there is no device to try.
    bool conflict = true;
    if (watch) {
      conflict = store_.FindGuideReservationConflict(t.code, t.title, attr, t.start, t.end, c.channel);
    } else {
      for (size_t n = 0; n < devices.size() && conflict; ++n) {
        slot = static_cast<int>(n);
        conflict = store_.FindGuideReservationConflict(schedule::WithDeviceSlot(t.code, slot), t.title, attr, t.start,
                                                       t.end, c.channel);
      }
    }
    // A conflict stops a new reservation, before the cell is touched; a correction goes on.
    if (conflict && tag == 1) {
      main_.TimedMessageBox(kOverlapsMessage, kErrorCaption, 12);
      return;
    }
    c.item.attribute = schedule::PackAttribute(attr);
    c.watch = watch;
    t.attribute = c.item.attribute;
    // The slot is a position in this device list, so the code and the device id must come from the
    // same order.
    t.dev_id = devices[static_cast<size_t>(slot)];
    popup_.info = InfoText(attr, watch);
    if (tag == 1)
      store_.AddGuideReservation(slot, !watch, t);
    else
      store_.UpdateGuideReservationAttribute(t);
    if (watch)
      popup_.watch_caption = "Correct Watch";
    else
      popup_.reserve_caption = "Correct";
  }
  // Reached after a removal as well as after adding or correcting, so the next reservation is
  // worked out again in each case.
  store_.GetLatestReserved();
  main_.PostTrayReserveChanged();
}

}  // namespace vantra::guide
