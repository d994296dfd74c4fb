/*
 * Lays out two hours of the stream guide's events as pixel cells, one row per service, and moves a
 * selection over them by virtual key codes. Build turns the manager's entries into cells_,
 * headers_ and row_ends_, and AddFillers closes the gaps in a row so that the arrow keys have a
 * cell to land on. Paging rebuilds the cells, so the selection, an index into cells_, is found
 * again from a copy of the old cell. Watch, RecordNow and Reserve act on the selected cell through
 * the main window and the reservation store. Recording takes two steps: RecordNow tunes and leaves
 * a pending request, and ChangeChTimerTick starts it once the tuner has arrived.
 */
#include "guide/grid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "schedule/codes.h"
#include "settings/channel_codes.h"

namespace vantra::guide {

namespace {

using schedule::TDateTime;

// Whole minutes since the epoch of the date-time scale.
int64_t Minutes(TDateTime t) { return static_cast<int64_t>(std::floor(t * 1440.0 + 1e-6)); }

// The remainders bound the digits, so the text fits the eight-byte buffer whatever the decoder
// returns.
std::string Hm(TDateTime t) {
  const auto c = schedule::DecodeDateTime(t);
  char b[8];
  std::snprintf(b, sizeof b, "%02d:%02d", c.hour % 100, c.minute % 100);
  return b;
}

std::string Ymd(TDateTime t, char sep) {
  const auto c = schedule::DecodeDateTime(t);
  char b[16];
  std::snprintf(b, sizeof b, "%04d%c%02d%c%02d", c.year % 10000, sep, c.month % 100, sep, c.day % 100);
  return b;
}

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx.
size_t Utf8Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Steps over a lead byte together with its continuation bytes, so the cut does not fall inside a
// character. A string shorter than `chars` comes back whole.
std::string Utf8Prefix(const std::string& s, size_t chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return s.substr(0, i);
}

// Start of the hour that holds `now`. The small addition keeps an exact hour, stored as a fraction
// of a day slightly too low, from falling into the hour before.
TDateTime PresentHour(TDateTime now) { return std::floor(now * 24.0 + 1e-9) / 24.0; }

}  // namespace

GridGeometry WindowedGeometry() { return {}; }

// Centres a block 724 pixels wide and starts the rows at half height. A 1920 by 1080 monitor gives
// channel_left 598, grid_left 732 and first_row_top 540.
GridGeometry FullScreenGeometry(int monitor_width, int monitor_height) {
  GridGeometry g;
  g.channel_left = (monitor_width - 724) / 2;
  g.first_row_top = monitor_height / 2;
  g.grid_left = g.channel_left + 134;
  return g;
}

// Estimates the fit from the character count, not from measured text: 6 pixels a character to keep
// the text whole, 11 when it must be cut. The two leading spaces count. "Evening News" in 60
// pixels needs 14 * 6 = 84, so 60 / 11 = 5 characters stay and the result is "  Eve..".
std::string CellText(const std::string& title, int width) {
  std::string text = "  " + title;
  if (width >= 6 * static_cast<int>(Utf8Length(text))) return text;
  const int fit = width / 11;
  return fit > 0 ? Utf8Prefix(text, static_cast<size_t>(fit)) + ".." : "..";
}

// Breaks after 40 characters, the "TITLE : " prefix included, and ends each line with CR LF, the
// last one too. Advancing by the piece's byte size keeps multi-byte titles aligned.
std::string WindowedTitleLabel(const std::string& title) {
  const std::string text = "TITLE : " + title;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const std::string piece = Utf8Prefix(text.substr(i), 40);
    out += piece + "\r\n";
    i += piece.size();
  }
  return out;
}

// A one-digit RF channel is padded: RF 7 with minor 1 gives "  D07-1 [name]", and "  D07 [name]"
// under DVB numbering, where the minor number is left out.
std::string RowHeaderText(int major, int minor, const std::string& station, bool dvb_numbering) {
  int32_t rf = major;
  settings::ChannelToRf(rf);
  std::string s = std::string(rf >= 0 && rf <= 9 ? "  D0" : "  D") + std::to_string(rf);
  if (!dvb_numbering) s += "-" + std::to_string(minor);
  return s + " [" + station + "]";
}

// Forgets the cells and whatever refers to them by index, the selection and row_ends_ included.
// first_row_ and ws_ survive, which lets paging start from the position shown before.
void TGridGuide::Clear() {
  focused_ = kNoButton;
  cells_.clear();
  headers_.clear();
  row_ends_.clear();
  selected_ = -1;
  title_label.clear();
  channel_label.clear();
  date_label.clear();
  time_label.clear();
}

// Opens at the first row and the present hour. A recording still waiting for its channel is
// dropped.
void TGridGuide::Show() {
  visible_ = true;
  pending_ = false;
  Build(0, PresentHour(main_.Now()));
  SelectCurrentProgramme();
}

void TGridGuide::Opened(HWND window) {
  // A second call must not get past this point: it would read the controller as hidden, because
  // the first call hid it, and Closed would then not bring it back.
  if (preview_) return;
  preview_ = true;
  controller_was_shown_ = main_.IsControllerShown();
  main_.ShowController(false);
  main_.AttachPreview(window, kPreviewLeft, kPreviewTop, kPreviewWidth, kPreviewHeight);
}

void TGridGuide::Closed() {
  visible_ = false;
  // The preview is undone once per Opened; a further call just leaves visible_ false.
  if (!preview_) return;
  preview_ = false;
  main_.DetachPreview();
  if (controller_was_shown_) main_.ShowController(true);
  main_.RestoreChannelListVisibility();
}

// Builds the rows from channel number `first_row` on, for the two hours from `window_start`.
// Returns false when fewer than a full page would remain below `first_row`; the cells, selection
// and position then stay as they were, though total_ is already refreshed. On success nothing is
// selected, so the caller has to select a cell.
bool TGridGuide::Build(int first_row, TDateTime window_start) {
  int total = 0;
  for (const auto& e : manager_.Entries()) total += e.progCount;
  total_ = total;
  const TDateTime ws = window_start, we = ws + 2.0 / 24;
  if (total > kGridRows && first_row > total - kGridRows) return false;
  for (int k = 0; k < 4; ++k) times_[k] = "  " + Hm(ws + k * 0.5 / 24);
  date_ = Ymd(ws, '/');
  Clear();
  first_row_ = first_row;
  ws_ = ws;
  // Positions are computed in whole minutes, so that rounding in the fractional day values cannot
  // shift a cell by a pixel or open a gap between neighbours.
  const int64_t ws_min = Minutes(ws), we_min = Minutes(we);
  const int grid_right = geo_.grid_left + kGridWidth;
  const bool dvb = main_.UsesDvbNumbering();
  int visited = 0, j = 0;
  for (const auto& entry : manager_.Entries()) {
    for (const auto& ch : entry.channels) {
      // Channels are counted across entries, so `first_row` can start in the middle of an entry's
      // channels.
      if (visited++ < first_row) continue;
      if (j >= kGridRows) return true;
      // Without DVB numbering, a channel with at most one event takes no row; j stays, and the
      // next channel moves up into its place.
      if (!dvb && ch.eventCounter <= 1) continue;
      const int top = geo_.first_row_top + kRowHeight * j;
      headers_.push_back(RowHeaderText(ch.majorNumber, main_.GetMinorNumber(entry.majorch, ch.programNumber),
                                       ch.stationName, dvb));
      // The cell carries the channel as a digital display code, of the cable or the terrestrial
      // kind according to the entry's key. LabelsFor reduces it to the RF number again.
      int32_t display = ch.majorNumber;
      if (settings::IsCatvChannel(entry.majorch))
        settings::ToDigitalCatvChannel(display);
      else
        settings::ToDigitalChannel(display);
      const size_t row_begin = cells_.size();
      for (const auto& ev : ch.events) {
        // Clips the event to the window. With a window of 20:00 to 22:00, a programme from 19:30
        // to 20:45 starts at the grid's left edge and is 45 minutes wide.
        const int64_t s = std::max(Minutes(ev.startTime), ws_min), f = std::min(Minutes(ev.end), we_min);
        const int left = geo_.grid_left + kPixelsPerMinute * static_cast<int>(s - ws_min);
        int width = kPixelsPerMinute * static_cast<int>(f - s);
        if (left + width > grid_right) width = grid_right - left;
        const bool spans = (s <= ws_min && f > ws_min) || (s > ws_min && s < we_min && left < grid_right);
        // An event outside the window ends up with no positive width after clipping and is left
        // out here.
        if (!spans || width <= 0) continue;
        // An event that would cover exactly the same pixels as one already in this row is dropped;
        // the first listed stays. The search starts at row_begin, since cells of other rows may
        // well share a position.
        const bool twin = std::any_of(cells_.begin() + static_cast<std::ptrdiff_t>(row_begin), cells_.end(),
                                      [&](const GridCell& c) { return c.left == left && c.width == width; });
        if (twin) continue;
        GridCell c;
        c.left = left;
        c.top = top;
        c.width = width;
        c.row = j;
        // The info keeps the event's own start and end, not the clipped ones, because the labels,
        // buttons and reservations work from them.
        c.info = {entry.majorch, display, ch.programNumber, ev.startTime, ev.end, ev.title, ev.title, ch.stationName};
        cells_.push_back(std::move(c));
      }
      // Must come before the row's end is pushed: AddFillers takes the last entry of row_ends_ as
      // the start of the current row.
      AddFillers(j, top);
      // One past the row's last cell, fillers included. MoveSelection relies on this to find the
      // cells of a neighbouring row.
      row_ends_.push_back(static_cast<int>(cells_.size()));
      ++j;
    }
  }
  return true;
}

// Sorts the row from left to right and puts a "no information" cell into each stretch no event
// covers. A row without events becomes one filler across the whole grid.
void TGridGuide::AddFillers(int row, int top) {
  const size_t begin = row_ends_.empty() ? 0 : static_cast<size_t>(row_ends_.back());
  std::sort(cells_.begin() + static_cast<std::ptrdiff_t>(begin), cells_.end(),
            [](const GridCell& a, const GridCell& b) { return a.left < b.left; });
  // Collected apart and appended afterwards, because growing cells_ inside the loop below would
  // make it walk over the fillers as well.
  std::vector<GridCell> fillers;
  auto fill = [&](int from, int to) {
    if (to <= from) return;
    for (size_t i = begin; i < cells_.size(); ++i)
      if (cells_[i].left == from) return;
    GridCell c;
    c.left = from;
    c.top = top;
    c.width = to - from;
    c.row = row;
    c.filler = true;
    c.info.title = c.info.text = kNoInformation;
    fillers.push_back(std::move(c));
  };
  int at = geo_.grid_left;
  for (size_t i = begin; i < cells_.size(); ++i) {
    fill(at, cells_[i].left);
    // The maximum keeps the covered edge from moving back when a short event lies inside a longer
    // one.
    at = std::max(at, cells_[i].left + cells_[i].width);
  }
  fill(at, geo_.grid_left + kGridWidth);
  for (auto& f : fillers) cells_.push_back(std::move(f));
  // Sorted again so that fillers stand between the events in screen order.
  std::sort(cells_.begin() + static_cast<std::ptrdiff_t>(begin), cells_.end(),
            [](const GridCell& a, const GridCell& b) { return a.left < b.left; });
}

int TGridGuide::RowOf(int index) const { return index >= 0 && index < static_cast<int>(cells_.size()) ? cells_[index].row : -1; }

// The row at which Down pages instead of moving. A total of 4 gives row 3.
int TGridGuide::LastShownRow() const { return total_ < 6 ? total_ - 1 : kGridRows - 1; }

// A filler or an index out of range gives empty labels, so selecting a filler blanks the label
// texts.
TGridGuide::Labels TGridGuide::LabelsFor(int index) const {
  Labels l;
  if (index < 0 || index >= static_cast<int>(cells_.size()) || cells_[index].filler) return l;
  const GridCell& c = cells_[index];
  const bool dvb = main_.UsesDvbNumbering();
  int32_t rf = c.info.displayChannel;
  settings::ChannelToRf(rf);
  l.channel = "CHANNEL : D " + std::to_string(rf) +
              (dvb ? "" : "-" + std::to_string(main_.GetMinorNumber(c.info.channelKey, c.info.programNumber))) + " [" +
              c.info.stationName + "]";
  l.date = "DATE : " + Ymd(c.info.start, '-');
  l.time = "TIME : " + Hm(c.info.start) + " ~ " + Hm(c.info.end);
  l.title = "TITLE : " + c.info.title;
  return l;
}

// An index out of range changes nothing, and the old selection and labels stay.
void TGridGuide::Select(int index) {
  if (index < 0 || index >= static_cast<int>(cells_.size())) return;
  selected_ = index;
  const Labels l = LabelsFor(index);
  title_label = l.title, channel_label = l.channel, date_label = l.date, time_label = l.time;
}

TGridGuide::Tooltip TGridGuide::TooltipFor(int index, int mouse_x) const {
  Tooltip t;
  if (index < 0 || index >= static_cast<int>(cells_.size())) return t;
  const GridCell& c = cells_[index];
  t.shown = true;
  // `mouse_x` counts from the cell's left edge; the limit of 548 keeps the tooltip from starting
  // further right.
  t.left = std::min(c.left + mouse_x, 548);
  t.top = c.top + kRowHeight;  // a cell is a row high
  t.lines.push_back("TITLE :  " + c.info.title);
  if (!c.filler) {
    const Labels l = LabelsFor(index);
    t.lines.insert(t.lines.end(), {l.channel, l.date, l.time});
  }
  if (t.lines.size() > 4) t.height = static_cast<int>(t.lines.size()) * 10 + 30;
  return t;
}

// Which actions the programme offers at this moment; a filler gets the default, unshown set.
// Reserving needs a start in the future, recording a programme on air, a tuner source and no
// recording under way. Viewing stays enabled until the end, before the start as well, since Watch
// then makes a reservation.
TGridGuide::Buttons TGridGuide::ButtonsFor(int index) const {
  Buttons b;
  if (index < 0 || index >= static_cast<int>(cells_.size()) || cells_[index].filler) return b;
  const auto& i = cells_[index].info;
  const TDateTime now = main_.Now();
  const bool on_now = now > i.start && now < i.end;
  b.shown = true;
  b.reserve = now < i.start;
  b.record = !main_.IsRecording() && main_.IsTunerSource() && on_now;
  b.view_is_watch = !b.record;
  b.view = now < i.end;
  b.manual = true;
  return b;
}

// Prefers the tuned service's programme on air by its own times, then that service's cell drawn at
// the present minute, then its last cell, and finally cell 0 when the service has no programme in
// the grid.
void TGridGuide::SelectCurrentProgramme() {
  if (cells_.empty()) return;
  const TDateTime now = main_.Now();
  const int key = main_.TunedChannelKey(), pn = main_.ProgramNumber();
  int under = -1, last = -1;
  const int x = geo_.grid_left + kPixelsPerMinute * static_cast<int>(Minutes(now) - Minutes(ws_));
  for (size_t i = 0; i < cells_.size(); ++i) {
    const auto& c = cells_[i];
    if (c.filler || c.info.channelKey != key || c.info.programNumber != pn) continue;
    if (c.info.start <= now && now < c.info.end) return Select(static_cast<int>(i));
    if (under < 0 && c.left <= x && x < c.left + c.width) under = static_cast<int>(i);
    last = static_cast<int>(i);
  }
  Select(under >= 0 ? under : last >= 0 ? last : 0);
}

bool TGridGuide::PageRows(int delta) {
  if (total_ < 6 || selected_ < 0) return false;
  const int next = first_row_ + delta;
  if (delta > 0 ? first_row_ + kGridRows >= total_ : first_row_ <= 0) return false;
  // A copy, because Build empties cells_.
  const GridCell old = cells_[selected_];
  if (!Build(next, ws_)) return false;
  // Selects the cell at the same screen row that spans the old left edge, so the highlight stays
  // in place while the services move beneath it.
  for (size_t i = 0; i < cells_.size(); ++i)
    if (cells_[i].top == old.top && cells_[i].left <= old.left && old.left < cells_[i].left + cells_[i].width)
      return Select(static_cast<int>(i)), true;
  Select(0);
  return true;
}

bool TGridGuide::PageHours(int delta) {
  if (selected_ < 0) return false;
  const TDateTime start = ws_ + delta / 24.0;
  // The window does not go back past the present hour: at 20:40 with a window from 20:00, one hour
  // back is refused. Comparing minutes keeps fraction errors from deciding this.
  if (delta < 0 && Minutes(start) < Minutes(PresentHour(main_.Now()))) return false;
  const GridCell old = cells_[selected_];
  Build(first_row_, start);
  int found = -1, spanning = -1;
  for (size_t i = 0; i < cells_.size(); ++i) {
    const auto& c = cells_[i];
    if (c.row != old.row) continue;
    // The same programme is recognised by its start time, since its clipped left edge changes with
    // the window. Fillers have no programme time to compare, so they are excluded.
    if (found < 0 && !c.filler && !old.filler && Minutes(c.info.start) == Minutes(old.info.start)) found = static_cast<int>(i);
    // Used when the programme has left the window: the cell of the same row 299 pixels into the
    // grid, which may be a filler.
    if (c.left <= geo_.grid_left + 299 && geo_.grid_left + 299 < c.left + c.width) spanning = static_cast<int>(i);
  }
  Select(found >= 0 ? found : spanning >= 0 ? spanning : 0);
  return true;
}

// Works in two modes: with no button focused the arrows move over the grid and Return enters the
// buttons; with one focused the arrows and Return belong to the buttons. Returns the button just
// pressed, else kNoButton. The manual button starts nothing here, so the caller must act on the
// returned value.
TGridGuide::ProgrammeButton TGridGuide::Key(int vk) {
  if (cells_.empty() || selected_ < 0) return kNoButton;
  const Buttons b = ButtonsFor(selected_);
  // The order has to match the ProgrammeButton values, because the index is cast to one. The
  // manual button stays reachable on a filler, whose button set is not shown.
  const bool enabled[4] = {b.reserve, b.record, b.view, b.manual || !b.shown};
  if (focused_ != kNoButton) {
    if (vk == 13) {
      const ProgrammeButton pressed = focused_;
      focused_ = kNoButton;
      if (pressed == kReserveButton) Reserve(true);
      if (pressed == kRecordButton) RecordNow();
      if (pressed == kViewButton) Watch();
      return pressed;
    }
    // Up and Down leave the buttons without moving the selection; the next press moves it.
    if (vk == 38 || vk == 40) focused_ = kNoButton;
    if (vk == 37 || vk == 39) {
      const int step = vk == 39 ? 1 : -1;
      // Skips disabled buttons and stops at either end without wrapping; if none is enabled on
      // that side, the focus stays.
      for (int i = focused_ + step; i >= 0 && i < 4; i += step)
        if (enabled[i]) {
          focused_ = static_cast<ProgrammeButton>(i);
          break;
        }
    }
    return kNoButton;
  }
  if (vk == 13) {
    if (cells_[selected_].filler) {
      focused_ = kManualButton;
    } else {
      for (int i = 0; i < 4; ++i)
        if (enabled[i]) {
          focused_ = static_cast<ProgrammeButton>(i);
          break;
        }
    }
    return kNoButton;
  }
  MoveSelection(vk);
  return kNoButton;
}

void TGridGuide::MoveSelection(int vk) {
  // A copy, since paging rebuilds cells_.
  const GridCell c = cells_[selected_];
  const int row = c.row;
  if (vk == 40 || vk == 38) {
    const bool down = vk == 40;
    // At the first or last row the grid scrolls by one service instead, and PageRows picks the new
    // selection.
    if ((down && row == LastShownRow()) || (!down && row == 0)) {
      PageRows(down ? 1 : -1);
      return;
    }
    // Down searches the cells of the next row. Up begins with the row above, whose cells come
    // first and so win. With row_ends_ {3, 7, 9} and row 1, Down tries 7 and 8, and Up starts at
    // 0.
    const int from = down ? row_ends_[row] : (row >= 2 ? row_ends_[row - 2] : 0);
    const int to = down ? (row + 1 < static_cast<int>(row_ends_.size()) ? row_ends_[row + 1] : from) : row_ends_[row];
    for (int i = from; i < to; ++i)
      if (cells_[i].left <= c.left && c.left < cells_[i].left + cells_[i].width) return Select(i);
    return;  // no cell spans that point: the selection stays
  }
  if (vk == 39 || vk == 37) {
    const bool right = vk == 39;
    // A cell touching the grid's edge, clipped ones included, pages by an hour. A programme that
    // fills the whole window therefore pages in both directions.
    if (right ? c.left + c.width >= geo_.grid_left + kGridWidth : c.left <= geo_.grid_left) {
      PageHours(right ? 1 : -1);
      return;
    }
    for (size_t i = 0; i < cells_.size(); ++i) {
      const auto& n = cells_[i];
      // A neighbour is the cell whose edge meets this one exactly; the fillers provide that
      // contact where the guide has a gap.
      if (n.row == row && (right ? n.left == c.left + c.width : n.left + n.width == c.left))
        return Select(static_cast<int>(i));
    }
  }
}

// A programme still to come is reserved for watching, and the grid stays visible; the result then
// tells whether a reservation was made. Otherwise the grid hides and the service is tuned at once.
bool TGridGuide::Watch() {
  if (selected_ < 0 || cells_[selected_].filler) return false;
  const auto& i = cells_[selected_].info;
  const TDateTime now = main_.Now();
  if (now < i.start) return !Reserve(false).empty();
  visible_ = false;
  main_.TuneTo(i.channelKey, i.programNumber);
  return true;
}

// True means that tuning was requested, not that recording has begun. Only a programme already
// over is refused here; whether it is on air is tested by ButtonsFor. The grid hides in both
// cases.
bool TGridGuide::RecordNow() {
  if (selected_ < 0 || cells_[selected_].filler) return false;
  auto& i = cells_[selected_].info;
  visible_ = false;
  const TDateTime now = main_.Now();
  if (now > i.start && now > i.end) {
    main_.TimedMessageBox(kPassedHoursMessage, kErrorCaption, 12);
    return false;
  }
  i.title = main_.CleanProgramName(i.title);
  // Kept as a copy, so a rebuild of the grid while the tuner is changing does not affect the
  // request.
  pending_info_ = i;
  pending_ = true;
  pending_ticks_ = 0;
  main_.TuneTo(i.channelKey, i.programNumber);
  return true;
}

// Polls for the tuning that RecordNow asked for. Both the channel and the programme number must
// match, as one channel can carry several services. After kTuneTimeout ticks without a match it
// gives up with a message.
void TGridGuide::ChangeChTimerTick() {
  if (!pending_) return;
  if (main_.MainDeviceChannel() == pending_info_.channelKey && main_.ProgramNumber() == pending_info_.programNumber) {
    pending_ = false;
    // The recording length is what is left of the programme, not its full length: 1 hour 25
    // minutes before the end gives 85.
    const auto span = schedule::DecodeDateTime(pending_info_.end - main_.Now());
    main_.StartManualRecording(1, pending_info_.title, span.hour * 60 + span.minute);
    return;
  }
  if (++pending_ticks_ >= kTuneTimeout) {
    pending_ = false;
    main_.TimedMessageBox(kTuneFailedMessage, kErrorCaption, 12);
  }
}

// Reserves the selected programme for recording or, with `record` false, for watching. Returns the
// reservation code, or an empty string when nothing was reserved.
std::string TGridGuide::Reserve(bool record) {
  if (selected_ < 0 || cells_[selected_].filler) return "";
  auto& i = cells_[selected_].info;
  // A watch reservation takes up just the first minute of the programme, so it conflicts with less
  // than a recording would.
  const TDateTime start = i.start, end = record ? i.end : i.start + schedule::kOneMinute;
  i.title = main_.CleanProgramName(i.title);
  const TDateTime now = main_.Now();
  if (now > start || now > end) {
    main_.TimedMessageBox(kPassedHoursMessage, kErrorCaption, 12);
    return "";
  }
  const std::vector<int> order = DeviceSlotOrder(main_);
  const int main_id = main_.MainDeviceId();
  const schedule::Attribute attr{6, 0, 0};
  int chosen = -1;
  // Takes the first device in slot order that has no conflicting reservation in this period.
  for (size_t k = 0; k < order.size(); ++k) {
    int index = -1;
    if (!store_.FindConflictingReservation(order[k], i.displayChannel, attr, start, end, &index)) {
      chosen = static_cast<int>(k);
      break;
    }
  }
  if (chosen < 0) {
    main_.TimedMessageBox(kOverlapsMessage, kErrorCaption, 12);
    return "";
  }
  const int dev = order[chosen];
  // A recording stores its position in the slot order and uses that device. Watching uses the main
  // device and stores the last device's index, whichever slot was found free.
  const int slot = record ? chosen : static_cast<int>(main_.DeviceIds().size()) - 1;
  const int32_t row = recorded_.FindChannelRow(record ? dev : main_id, i.displayChannel, i.programNumber);
  const std::string code = store_.AddManualReservation(
      'M', record, record ? dev : main_id, i.programNumber, i.displayChannel, std::floor(start), start, end, attr,
      i.title, i.stationName, std::to_string(slot), std::to_string(row));
  // The tray and the viewer are told only when the store gave a code; an empty code goes back
  // without a message from here.
  if (!code.empty()) {
    main_.PostTrayReserveChanged();
    main_.ShowInfoMessageFor(i.title + "  ", kInfoCaption, 5);
  }
  return code;
}

}  // namespace vantra::guide
