// The guide window ("TEpgForm", "EpgForm"): list pages over the schedule database with the
// search, the table view drawn from `TGuideTable` with its cell pop-up, and the 10-second
// watchdog on a form timer. Every query and store operation goes through the schedule
// library; the window keeps its page state only.
#pragma once

#include <QCalendarWidget>
#include <QCheckBox>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <array>
#include <map>
#include <memory>
#include <optional>

#include "controls/bm_button.h"
#include "forms/guide_skin.h"
#include "gui/form.h"
#include "guide/list_page.h"
#include "guide/table_view.h"
#include "guide/watchdog.h"
#include "reserveforms/forms.h"
#include "schedule/recorded.h"

namespace vantra::guide {

class TEpgForm : public gui::Form {
 public:
  TEpgForm(IGuideMainWindow& main, schedule::GuideQueries& queries, TGuideTable& table, WatchdogActions actions,
           QWidget* owner = nullptr);
  ~TEpgForm() override;

  // A list page: `kind` 0 day list, 1 genre, 3 ranking, 4 search; the rows of `query`.
  void ShowListPage(int kind, const schedule::GuideQuery& query);
  void SearchPrograms();
  // The table view of `cells`, scrolled to the present hour: the time table (four stations of
  // a day, or the second group of four in the education group) or the station table (one
  // station over four days from `first_day`, with the weekday glyphs in its header).
  void ShowTable(std::vector<TableCell> cells, bool station_table = false, schedule::TDateTime first_day = 0);
  // The station table (the seven built-in stations until the settings give others) and the
  // shown date (today until changed).
  void SetStations(std::vector<GuideStation> stations);
  const std::vector<GuideStation>& stations() const { return stations_; }
  void SetShownDate(schedule::TDateTime day);
  // The country whose channel plan names channels without a station ("CH" + label).
  void SetCountry(int country);
  // The time table's two header strips over the station table (see `StationHeaderStrip`),
  // made again whenever the stations or the country change.
  const std::array<QImage, 2>& station_strips() const { return station_strips_; }
  schedule::TDateTime shown_date() const { return shown_date_; }
  // Date navigation: the shown date becomes `date` when the guide holds programmes for that
  // day, and its whole table is shown; otherwise the date stays and, when the user asked, the
  // error box says "Internet is not available" (the web guide fetches missing days where it is
  // in use). True when the date changed.
  bool ChangeGuideDate(bool from_user, schedule::TDateTime date);
  QPushButton* DateLabel;        // "yyyy.m.d" of the shown date; a click opens the calendar
  QCalendarWidget* Calendar;     // a picked day changes the date
  // The whole table of the shown date, or the current station's four days from it.
  void ShowTableView(bool channel_view);
  // The genre page of genre 0..12 from the shown date.
  void ShowGenrePage(int genre);
  // The left and right buttons: the channel table steps through the stations (wrapping) and
  // shows the next one's four days; the time table moves its first visible column by one
  // station while stations lie beyond either edge.
  void ScrollStation(int step);
  // The main window's channel moved by `step` (its RF number wrapping at 136): the programme
  // its station runs now becomes the selection while today has guide data; else the
  // selection is only cleared.
  void StepStation(int step);
  // The main window's channel: the programme its station runs now becomes the selection
  // (nothing for channel -1 or a shown date after today).
  void SelectStation(int channel);
  // As SelectStation; over the full-screen video, while today has guide data, the video
  // window is repainted where the guide lay.
  void SelectStationAndRepaint(int channel);
  int current_channel() const { return current_channel_; }
  // The guide holds programmes for today.
  bool TodayHasGuide();
  // Whether the first ShowGuide has loaded a table.
  bool loaded() const { return loaded_; }
  // After a change of reservations elsewhere: the current channel becomes the tuned one, the
  // marked programmes are reread (outdated ones and their recordings removed, repeating ones
  // kept as slots for the next import, with the alarm idle) and today's whole table is shown.
  // Returns the titles removed ("" when none), also shown in the information box.
  std::string LoadReservedMarks();
  // The repeating marks found by the last LoadReservedMarks, for the web guide's import.
  const std::vector<schedule::TGuideItem>& repeat_marks() const { return repeat_marks_; }
  // "EPG list": today's whole table (the date changes only when today has programmes).
  void EpgListButtonClick();
  // "Exit": the guide closes and is no longer meant to be visible.
  void ConfirmButtonClick();
  bool meant_visible() const { return meant_visible_; }
  const std::optional<TableCell>& selection() const { return selection_; }
  int current_station() const { return current_station_; }
  // The education group's button: the time table's second four stations, or the first again.
  void EducationListButtonClick();
  // The skinned button of a control ("SearchButton"...); null for another name.
  controls::TBmButton* Button(const std::string& control) const;
  // The buttons as the page kind wants them (shown, enabled, the list buttons' column).
  void SetPageControls(int kind);
  const skin::Skin& skin() const { return skin_; }
  // A press on the table image: a cell other than the selected one becomes the selection
  // with its pop-up; the selected cell opens its pop-up, or closes it when open.
  void ClickTable(int x, int y);
  // The pointer over the table image: the cell under it becomes the selection (drawn so,
  // another cell's pop-up closed). Ignored unless a finished table is shown (see ButtonTag).
  void HoverTable(int x, int y);
  // The busy marks of the three list buttons and the twelve tool buttons: 1 on all of them
  // while rows are filed; afterwards 0, except "WholeListButton", whose 1 says a finished
  // table is shown (0 until the first filing). -1 for a button without a mark.
  int ButtonTag(const std::string& control) const;
  void ShowRowDetail(int index);

  // Showing and hiding as the main window does it: the first call only loads today's whole
  // table; later ones show the window (today's page again when a list of another day was
  // left). Closing returns to today's whole table for the next time.
  void ShowGuide();
  void CloseGuide();
  void RefreshGuide();

  // The recorded (5) and reservation (6) pages over `recorded` and the table's reservation
  // store; without it their buttons do nothing.
  void SetRecordedStore(schedule::RecordedStore& recorded);
  reserve::TEpgListPages* pages() { return pages_.get(); }
  void RecListButtonClick();
  void ReserveListButtonClick();
  // Deletes the selected rows of page 5 or 6 (recorded rows keep their files); every change
  // of reservations tells the tray (6044) and re-picks the next reservation.
  void DeleteButtonClick();
  // Plays the selected recordings that hold data; the others are named in the error box.
  void PlaybackButtonClick();
  // Renames the one selected recording whose file exists, to the name `AskSaveAsName` gives.
  void SaveAsButtonClick();
  // The reserved list window in entry mode, unless the main device records.
  void ManualRecButtonClick();
  // A double click: page 6 corrects the row's reservation, page 5 plays it.
  void OpenSelectedRow();
  // A column header click: the page's rows sorted by that column (again: reversed).
  void SortByColumn(int column);
  // The up and down buttons and the wheel: a list page scrolls by a page of rows, a table
  // by an hour row.
  void ScrollList(int direction);
  // Busy flags of the main window: deleting needs neither, playback not `b`.
  void SetPlaybackDeleteState(bool a, bool b);
  bool delete_allowed() const { return delete_allowed_; }
  bool playback_allowed() const { return playback_allowed_; }

  // The modal dialogs the window opens (the correction dialog) run through this; the default
  // shows them modally. Answers the modal result.
  std::function<int(gui::Form&)> RunModal;
  // The "Save As" dialog for a recording: the chosen path, or "" when cancelled.
  std::function<std::string(const std::string& old_path)> AskSaveAsName;

  int ListPage() const { return list_page_; }
  TGuideList& rows() { return list_; }
  QTreeWidget* MainListView;
  QLineEdit* SearchEdit;
  QLabel* TitleImage;
  QPlainTextEdit* SummaryMemo;
  QWidget* CellPopup;
  QCheckBox* ReserveCheckBox;
  QCheckBox* WatchCheckBox;
  QLabel* EpgBackImage;
  QLabel* VersionLabel;  // the main window's version text
  QLabel* ShowInfoLabel;  // a status line under the date, hidden when a date is shown
  QLabel* ChBtnImage;     // the station picture above the channel table
  QLabel* Label1;         // the channel table's station name
  QLabel* SideImage;      // the recorded page's picture of the selected recording (104 x 80)
  // The version label's text from its fifth character ("Rev 1.2" gives "1.2").
  std::string GetGuideVersion() const;
  TGuideWatchdog& watchdog() { return watchdog_; }

 protected:
  void wheelEvent(QWheelEvent* e) override;
  // A click on the background closes an open calendar (and starts a drag as before).
  void mousePressEvent(QMouseEvent* e) override;

 private:
  class ListHost;
  class BusyMarks;
  void SetBusyMarks(bool busy);
  bool TableFinished() const;
  void DrawTable();
  void FillListView(bool genre_column);
  void MarkSearchWord();
  void ShowFilePage(int page);
  void CorrectReservation();
  void SetBackground(int kind);
  void BuildStationTableImages();
  void SetListScrollButtons();
  void SyncPopup();
  void ShowSidePicture(const std::string& code);
  void SelectCurrentProgram(int station, schedule::TDateTime day);
  void RegisterEpgChannels();

  IGuideMainWindow& main_;
  schedule::GuideQueries& q_;
  TGuideTable& table_;
  TGuideList list_;
  std::vector<schedule::TGuideItem> items_;
  TGuideWatchdog watchdog_;
  gui::FormTimer watchdog_timer_;
  int list_page_ = 0, remembered_column_ = 0;
  skin::Skin skin_;
  std::map<std::string, controls::TBmButton*> buttons_;
  bool station_table_ = false;
  std::vector<GuideStation> stations_;
  schedule::TDateTime shown_date_ = 0;
  int current_station_ = 0;
  int current_genre_ = 1;
  std::array<QImage, 2> station_strips_;
  int first_weekday_ = 1;
  int country_ = 0;
  int current_channel_ = -1;
  std::optional<TableCell> selection_;
  bool loaded_ = false, delete_allowed_ = true, playback_allowed_ = true, meant_visible_ = false;
  bool key_move_ = false;  // the list's current row moved by a key
  int busy_depth_ = 0;     // filings under way (a table view's filing lays out its table too)
  std::vector<schedule::TGuideItem> repeat_marks_;
  std::unique_ptr<reserve::TEpgListPages> pages_;
  std::unique_ptr<ListHost> list_host_;
};

}  // namespace vantra::guide
