// The grid guide of the ATSC stream guide: five channel rows by a two-hour window at five
// pixels a minute, cells for the programmes and "NO INFORMATION" fillers for the gaps, key
// navigation, paging by row and hour, and watching, recording or reserving a cell through the
// main window and the schedule library. The form draws the cells this state holds.
#pragma once

#include <string>
#include <vector>

#include "guide/main_window.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "stream/epg_manager.h"

namespace vantra::guide {

inline constexpr int kGridRows = 5;
inline constexpr int kRowHeight = 35;
inline constexpr int kPixelsPerMinute = 5;
inline constexpr int kGridWidth = 600;
// The live picture's preview inside the grid window.
inline constexpr int kPreviewLeft = 38, kPreviewTop = 52, kPreviewWidth = 320, kPreviewHeight = 180;
inline constexpr const char* kNoInformation = "NO INFORMATION";
inline constexpr const char* kTuneFailedMessage = "The channel could not be tuned for the recording.";

struct TEpgProgInfo {
  int channelKey = 0, displayChannel = 0, programNumber = 0;
  schedule::TDateTime start = 0, end = 0;
  std::string title, text, stationName;
};

struct GridCell {
  int left = 0, top = 0, width = 0, row = 0;
  bool filler = false;
  TEpgProgInfo info;
};

struct GridGeometry {
  int channel_left = 25, grid_left = 152, first_row_top = 369;
};
GridGeometry WindowedGeometry();
GridGeometry FullScreenGeometry(int monitor_width, int monitor_height);

// "  " + title, cut to width / 11 characters and ".." when it is wider than the cell.
std::string CellText(const std::string& title, int width);
// "  D07-3 [NAME]" and the like.
// "TITLE : " + title broken into lines of 40 characters, each followed by CR LF (the windowed
// layout's title label).
std::string WindowedTitleLabel(const std::string& title);
std::string RowHeaderText(int major, int minor, const std::string& station, bool dvb_numbering);

class TGridGuide {
 public:
  TGridGuide(const TEpgManager& manager, IGuideMainWindow& main, schedule::ReservationStore& store,
             schedule::RecordedStore& recorded)
      : manager_(manager), main_(main), store_(store), recorded_(recorded) {}

  void SetGeometry(const GridGeometry& g) { geo_ = g; }
  // The window from the present hour, rows from the first channel, the current programme
  // selected.
  void Show();
  void Clear();
  // The window opened or closed: the live picture moves into the preview area of `window`
  // and back, the controller is hidden meanwhile and restored as it was.
  void Opened(HWND window);
  void Closed();
  bool preview_attached() const { return preview_; }
  bool Build(int first_row, schedule::TDateTime window_start);

  void Select(int index);
  // Virtual keys: Up 38, Down 40, Left 37, Right 39, Enter 13. Enter on a cell focuses its
  // first enabled programme button (the manual one on a filler); while a button has the focus
  // Enter presses it, Up and Down give the focus back to the cell, Left and Right move to the
  // next enabled button. Returns what Enter pressed (kNoButton when nothing).
  enum ProgrammeButton { kNoButton = -1, kReserveButton = 0, kRecordButton, kViewButton, kManualButton };
  ProgrammeButton Key(int vk);
  ProgrammeButton focused_button() const { return focused_; }
  bool PageRows(int delta);
  bool PageHours(int delta);

  // Programme buttons of the selected cell.
  struct Buttons {
    bool shown = false, reserve = false, record = false, view = false, manual = false;
    bool view_is_watch = false;  // "NEW_EPG_WATCH" skin in place of "NEW_EPG_VIEW"
  };
  Buttons ButtonsFor(int index) const;

  // Actions on the selected cell. Watching a programme that has not begun reserves it for
  // watching. Returns false when nothing was done.
  bool Watch();
  bool RecordNow();
  std::string Reserve(bool record);
  // The one-second poll while a recording waits for its channel: starts the recording when
  // the tuner shows the channel and programme, gives up with a message after `kTuneTimeout`.
  void ChangeChTimerTick();
  static constexpr int kTuneTimeout = 30;
  bool pending() const { return pending_; }
  bool visible() const { return visible_; }

  const std::vector<GridCell>& cells() const { return cells_; }
  const std::vector<std::string>& row_headers() const { return headers_; }
  const std::vector<int>& row_ends() const { return row_ends_; }
  int selected() const { return selected_; }
  int first_row() const { return first_row_; }
  int total_channels() const { return total_; }
  schedule::TDateTime window_start() const { return ws_; }
  std::string time_header(int k) const { return times_[k]; }
  const std::string& date_header() const { return date_; }
  // The four labels of the selection.
  std::string title_label, channel_label, date_label, time_label;
  struct Labels {
    std::string title, channel, date, time;  // empty for a filler
  };
  Labels LabelsFor(int index) const;

  // The tooltip memo of a cell the mouse is over, `mouse_x` pixels from the cell's left: under
  // the cell, at most at x 548, 200 x 70 (taller above four lines); the title line, and for a
  // programme its channel, date and time.
  struct Tooltip {
    bool shown = false;
    int left = 0, top = 0, width = 200, height = 70;
    std::vector<std::string> lines;
  };
  Tooltip TooltipFor(int index, int mouse_x) const;

 private:
  int RowOf(int index) const;
  void MoveSelection(int vk);
  int LastShownRow() const;
  void SelectCurrentProgramme();
  void AddFillers(int row, int top);

  const TEpgManager& manager_;
  IGuideMainWindow& main_;
  schedule::ReservationStore& store_;
  schedule::RecordedStore& recorded_;
  GridGeometry geo_;
  bool visible_ = false;
  bool preview_ = false, controller_was_shown_ = false;
  int first_row_ = 0, total_ = 0, selected_ = -1;
  schedule::TDateTime ws_ = 0;
  std::vector<GridCell> cells_;
  std::vector<std::string> headers_;
  std::vector<int> row_ends_;
  std::string times_[4], date_;
  bool pending_ = false;
  int pending_ticks_ = 0;
  ProgrammeButton focused_ = kNoButton;
  TEpgProgInfo pending_info_;
};

}  // namespace vantra::guide
