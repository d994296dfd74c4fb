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
#include <map>
#include <memory>

#include "controls/bm_button.h"
#include "forms/guide_skin.h"
#include "gui/form.h"
#include "guide/list_page.h"
#include "guide/table_view.h"
#include "guide/watchdog.h"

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
  // The current station of the channel table: left and right step through the stations.
  void StepStation(int step);
  int current_station() const { return current_station_; }
  // The education group's button: the time table's second four stations, or the first again.
  void EducationListButtonClick();
  // The skinned button of a control ("SearchButton"...); null for another name.
  controls::TBmButton* Button(const std::string& control) const;
  // The buttons as the page kind wants them (shown, enabled, the list buttons' column).
  void SetPageControls(int kind);
  const skin::Skin& skin() const { return skin_; }
  void ClickTable(int x, int y);
  void ShowRowDetail(int index);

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
  TGuideWatchdog& watchdog() { return watchdog_; }

 private:
  void DrawTable();
  void SetBackground(int kind);
  void SyncPopup();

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
  int first_weekday_ = 1;
};

}  // namespace vantra::guide
