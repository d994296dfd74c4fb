// The reservation and recording windows on Qt Widgets, each a thin view over its plain class:
// the recording options dialog, the recording alarm and second-device windows, the reserved
// list with its entry panel, the viewer's correction dialog, the instant recording and folder
// dialogs, the cut editor, the multi-device scheduler's panels, and the guide window's
// reservation and recording pages.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QFileSystemModel>
#include <QTreeView>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "controls/bm_button.h"
#include "controls/progress.h"
#include "gui/form.h"
#include "reserve/alarm.h"
#include "reserve/cut_editor.h"
#include "reserve/lists.h"
#include "reserve/record_options.h"
#include "reserve/reserve_rec.h"
#include "reserve/smart_cut.h"

namespace vantra::reserve {

class TRecordForm : public gui::Form {
 public:
  explicit TRecordForm(QWidget* owner = nullptr);
  // The guide's calling order: reservation, its stored triple, start hour and minute.
  void Fill(const std::string& title, int channel, TDateTime start, TDateTime end, TDateTime now, int triple);
  int Triple();
  // The layout the guide window shows it in: options only (no start, duration or channel
  // entries), placed at (left, top).
  void ChangeToReserveRecord(int left, int top);
  // An existing reservation can be removed from here: the Remove button closes the dialog
  // with mrAbort. Cancel always leaves the reservation as it is.
  void SetRemovable(bool on);
  // The OK and Cancel strips "recbtn_ok" and "recbtn_cancel" from the main window's skin
  // (JPEG); a button whose picture is missing keeps its plain face.
  void LoadSkin(HMODULE module);
  RecordOptions options;
  QComboBox* KeepDurationCombo;
  QComboBox* RecPeriodCombo;
  QComboBox* RecQualityCombo;
  QComboBox* RecStartHourCombo;
  QComboBox* RecStartMinCombo;
  QComboBox* RecDurationCombo;
  QLineEdit* TitleEdit;
  controls::TBmButton* OkButton;
  controls::TBmButton* CancelButton;
  controls::TBmButton* RemoveButton;
};

// The controls both recording windows show: elapsed digits, duration, progress, FINISH,
// CANCEL, EXTEND and the extension minutes.
struct RecordingPanel {
  void Build(QWidget* form);
  QLabel* DigitLabel = nullptr;
  QLabel* DurationLabel = nullptr;
  controls::TProgressCtrl* ProgressBar = nullptr;
  QPushButton* OkButton = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* ExtensionButton = nullptr;
  QComboBox* ExtensionTimeCombo = nullptr;
};

class TAlarmForm : public gui::Form, public RecordingPanel {
 public:
  TAlarmForm(IRecordingHost& host, std::function<TDateTime()> now, QWidget* owner = nullptr);
  void ShowCountdown(bool first, TDateTime start);
  void SetScheduledInfo(const std::string& file, TDateTime start, TDateTime end);
  void SetRecordingInfo(const std::string& file, int minutes);
  void UpdateProgress(bool show_percent, double elapsed, double length);
  void OkButtonClick(bool by_main);
  // The Up, Down, Left, Right and Enter actions.
  void HandleKey(AlarmKey key);
  // Beside the main window, or at the screen's bottom-left when the video is full screen.
  void Place(bool full_screen, int monitor_height, const WindowRect& main);
  AlarmKeyState keys;
  AlarmLogic logic;
  QLabel* RecodingFormatLabel;

 private:
  void Sync();
  std::function<TDateTime()> now_;
};

class TMultiRecForm : public gui::Form, public RecordingPanel {
 public:
  TMultiRecForm(IRecordingHost& host, std::function<TDateTime()> now, QWidget* owner = nullptr);
  void SetRecordInfo(const std::string& file, int minutes, bool digital, bool native_mpeg);
  void StartProgress(TDateTime start, TDateTime length);
  void StopProgress();
  void OkButtonClick() { logic.OkButtonClick(); Sync(); }
  MultiRecLogic logic;
  gui::FormTimer RecordTimer;

 private:
  void Sync();
  std::function<TDateTime()> now_;
};

// The reserved list ("Recording Scheduler") in list or entry mode.
class TRecordListForm : public gui::Form {
 public:
  TRecordListForm(schedule::ReservationStore& store, IListHost& host, QWidget* owner = nullptr);
  bool list_mode = true;
  // Showing: the start at the next five-minute mark, the devices and the chosen device's
  // channels, the rows of the store's list.
  void ShowEntries();
  void RefreshReserveList();
  // The main engine's devices ("n) model"; the choice shows with more than one) and where
  // their channels come from (by signal type), with what names them and the channel tuned
  // now (selected when listed).
  void SetDevices(std::vector<ListDevice> devices);
  std::function<std::vector<ListSubChannel>(int signal_type)> ChannelsOf;
  ChannelListContext context;
  bool digital_only = false;
  int32_t current_code = 0, current_program = 0;
  void FillChannels();
  const std::vector<ChannelEntry>& channel_entries() const { return entries_; }
  // The entry panel's values as a manual reservation on the chosen device and channel; the
  // new code, "" when nothing was reserved.
  std::string InsertButtonClick();
  // The same on `dev_id`, `channel`/`program`.
  std::string InsertButtonClick(int32_t dev_id, int channel, int program, const std::string& station);
  void DeleteButtonClick();
  // The selected row's reservation through the correction dialog (run by `RunModal`).
  void EditButtonClick();
  std::function<int(gui::Form&)> RunModal;
  void SortByColumn(const std::string& caption);
  QComboBox* DeviceCombo;
  QComboBox* ChannelCombo;
  // The button strips "RESERVE_LIST_INSERT", "RESERVE_LIST_DELETE", "RESERVE_LIST_EDIT" and,
  // by mode at each showing, "RESERVE_LIST_OK" (list) or "RESERVE_LIST_CANCEL" (entry) from
  // the main window's skin (JPEG); a missing picture keeps the plain face.
  void LoadSkin(HMODULE module);
  controls::TBmButton* InsertButton;
  controls::TBmButton* DeleteButton;
  controls::TBmButton* EditButton;
  controls::TBmButton* OkButton;
  QTreeWidget* RecordListView = nullptr;
  QLineEdit* TitleEdit;
  QDateEdit* DateTimePicker;
  QComboBox* StartHourCombo;
  QComboBox* StartMinCombo;
  QComboBox* DurationCombo;
  QComboBox* CycleCombo;
  QCheckBox* IsRecord;

 private:
  bool eventFilter(QObject* watched, QEvent* e) override;
  std::string InsertEntry(ReservationEditor::Manual m, int channel, int program, const std::string& station);
  void DeviceChanged();
  int ChosenDevice() const;
  schedule::ReservationStore& store_;
  IListHost& host_;
  ReservationEditor editor_;
  std::vector<ListDevice> devices_;
  std::vector<ChannelEntry> entries_;
  HMODULE skin_ = nullptr;
};

class TViewerCorrectRecordForm : public gui::Form {
 public:
  explicit TViewerCorrectRecordForm(QWidget* owner = nullptr);
  void SetReserveInfo(int repeat_kind, bool is_record, TDateTime start, TDateTime end, const std::string& title,
                      const std::string& channel_name, int device_index = -1, const std::string& model = "");
  // OK: the typed values; false (the dialog stays) when they are refused.
  bool OkButtonClick();
  RecordCorrection values;
  QPlainTextEdit* CurReserveInfo;
  QLineEdit* EditTitle;
  QComboBox* ComboStartTimeHour;
  QComboBox* ComboStartTimeMin;
  QComboBox* ComboEndTimeMin;
  QComboBox* ComboCycle;
  QLabel* ErrorLabel;
};

class TRecQueryForm : public gui::Form {
 public:
  explicit TRecQueryForm(QWidget* owner = nullptr);
  void OkButtonClick();
  std::string file_name;
  int minutes = 60;
  QLineEdit* FileNameEdit;
  QComboBox* RecMinCombo;
};

class TDirSelectForm : public gui::Form {
 public:
  // `bytes_per_second`: the main window's recording rate.
  TDirSelectForm(uint64_t bytes_per_second, QWidget* owner = nullptr);
  ~TDirSelectForm() override;
  // The folder shown and chosen; its free space in the status line.
  void SetDirectory(const std::filesystem::path& dir);
  std::filesystem::path Directory;
  QTreeView* DirectoryListBox;
  QLabel* StatusBar1;
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  uint64_t rate_;
  QFileSystemModel* model_;
};

class TCutForm : public gui::Form {
 public:
  TCutForm(IMarkBar& bar, TSmartCut& cutter, QWidget* owner = nullptr);
  void RefreshList();
  // Cut: the marks to the cutter with `input` as a one-file job; false when refused.
  bool CutButtonClick(const std::string& input, int64_t stream_bytes);
  // Cancel: stops a running cut (nothing while idle).
  void CancelButtonClick();
  void CutFinished(bool done);
  // Information boxes of the cut ("Cutting done.", the cutter's error).
  std::function<void(const std::string&, const std::string&, int)> OnMessage;
  // The time editor: a press on the list at (x, y) of its viewport opens it over the in or
  // out time of the selected mark (when that end is set), anywhere else closes it. The
  // cursor's field chooses the step (hours, minutes, seconds); up and down step the time.
  void PressList(int x, int y);
  void SelectField(int cursor);
  void StepTime(bool up);
  int step() const { return step_; }
  int time_mode() const { return time_mode_; }  // 0 closed, 1 in time, 2 out time
  // "...": the output folder from the folder dialog (run by `ChooseFolder`; false: kept).
  void PathButtonClick();
  std::function<bool(std::filesystem::path& folder)> ChooseFolder;
  // Where the output goes when the chosen folder does not exist.
  std::filesystem::path record_folder;
  CutEditor editor;
  IMarkBar& bar;
  QTreeWidget* CutListView = nullptr;
  QLineEdit* TotalTimeEdit;
  QLineEdit* OutputFolderEdit;
  QLineEdit* PrefixEdit;
  QLineEdit* TimeEdit = nullptr;
  QPushButton* UpButton;
  QPushButton* DownButton;
  QPushButton* PathButton;
  QPushButton* CutButton;
  QPushButton* CancelButton;
  controls::TProgressCtrl* PercentGauge;
  bool idle = true;

 private:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void HideTimeEditor();
  TSmartCut& cutter_;
  QWidget* list_viewport_ = nullptr;
  bool refreshing_ = false;
  int step_ = 1, time_mode_ = 0, time_row_ = -1;
};

class TReserveRecForm : public gui::Form {
 public:
  // `now`: the current local date-time (the schedule library's clock by default).
  TReserveRecForm(ReserveRecScheduler& scheduler, std::function<TDateTime()> now = schedule::NowLocal,
                  QWidget* owner = nullptr);
  // Draws the panels of the slots as they stand.
  void Sync();
  // The 10-second alarm tick and the one-second tick of the slots, on the platform clock.
  gui::FormTimer AlarmTimer;
  gui::FormTimer SecondTimer;
  struct Panel {
    QWidget* box;
    controls::TScrollLabel* device;
    QLabel* file;
    QLabel* time;
    controls::TProgressCtrl* progress;
  };
  const std::vector<Panel>& panels() const { return panels_; }

 private:
  ReserveRecScheduler& scheduler_;
  std::function<TDateTime()> now_;
  std::vector<Panel> panels_;
};

// The guide window's reservation (6) and recording (5) pages on its list view.
class TEpgListPages {
 public:
  TEpgListPages(schedule::ReservationStore& store, schedule::RecordedStore& recorded, QTreeWidget* list,
                std::function<TDateTime()> now);
  void ShowReservationPage();
  void ShowRecordedPage();
  void SortCurrentPage(int column);
  // Deletes the selected rows' entries (reservations or recorded rows; files stay).
  int DeleteSelectedRows();
  // Renames the selected recording to `chosen` (folder and name; its extension is kept); false
  // when nothing moved.
  bool SaveAs(const std::filesystem::path& chosen);
  // The selected reservation (page 6) as the correction dialog left it; the page is shown
  // again from the store.
  bool CorrectSelected(const RecordCorrection& values, IListHost& host);
  // The selected reservation's values for the correction dialog; false when none.
  bool SelectedReservation(TReserveItem* item) const;
  // The detail memo of row `row`: its extras as cast and synopsis lines ("" past the end).
  std::string DetailText(int row) const;
  // The recorded entries of the selected rows (page 5), in row order.
  std::vector<TRecordedItem> SelectedRecordings() const;
  int page() const { return page_; }

 private:
  void Rebuild();
  schedule::ReservationStore& store_;
  schedule::RecordedStore& recorded_;
  QTreeWidget* list_;
  std::function<TDateTime()> now_;
  int page_ = 6;
  std::vector<TReserveItem> reservations_;
  std::vector<TRecordedItem> recordings_;
};

}  // namespace vantra::reserve
