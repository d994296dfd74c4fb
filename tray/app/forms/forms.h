// The tray's windows, each a thin view over the tray's plain classes: the reservation window
// with its list and manual editor (skinned buttons), the correction dialog, the power-action
// window, the modeless information window and the tray's message box. The program wires them
// to its timers and messages; tests drive them offscreen.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <functional>
#include <string>
#include <vector>

#include "controls/bm_button.h"
#include "gui/form.h"
#include "tray/chooser.h"
#include "tray/editor.h"
#include "tray/harness.h"
#include "tray/power.h"

namespace vantra::tray::forms {

// How long the tray's message boxes wait for an answer before answering OK themselves: a box
// on an unattended PC must not hold the scheduler's window thread.
inline constexpr DWORD kTrayMessageTimeoutMs = 60000;
// The modal message of the reservation window, as a timed box captioned "VantraHDTV Tray".
void ShowTrayMessage(const std::string& text);
// An error, as a timed box captioned "VantraHDTV Tray Error...".
void ShowTrayError(const std::string& text);
// Runs an action of a window, timer or message; an error it raises (the database's, say) is
// shown and the tray goes on. False when it raised one.
bool RunGuarded(const std::function<void()>& action,
                const std::function<void(const std::string&)>& show = ShowTrayError);

// The recording device chooser ("TVivazEPGSelDeviceForm", "Select recording device"): one
// radio button per device and the countdown on its button; closes with the marked choice when
// the countdown runs out. True when it closed with a choice taken.
bool RunDeviceChooser(DeviceChooser& chooser);
// The chooser being shown (for tests that answer it), null when none.
gui::Form* ShownDeviceChooser();

// The modeless information window ("TShowMsgForm", "VantraHDTV Tray Info...").
class MessageForm : public gui::Form {
 public:
  MessageForm();
  // Shows the text and returns at once.
  void ShowMessageBox(const std::string& text);
  std::string Text() const;

 private:
  QLabel* label_;
};

// The correction dialog ("TCorrectRecordForm", "CorrectRecordForm"): title, start hour and
// minute, duration and cycle of one reservation; device, channel and type shown only.
class CorrectionDialog : public gui::Form {
 public:
  explicit CorrectionDialog(QWidget* owner = nullptr);
  // Fills the dialog from a row and remembers it for the OK check.
  void SetReservation(const schedule::TReserveItem& row, const std::string& device_name);
  ReservationEditor::Correction Values() const;
  // OK: result OK only for valid values that differ from the row's, else Cancel.
  void OkClick();

  QLineEdit* title;
  QComboBox *hour, *minute, *duration, *cycle;
  QPlainTextEdit* info;
  QPushButton *ok, *cancel;

 private:
  schedule::TReserveItem row_;
};

// The reservation window ("TTitanepgListForm", "TitanepgListForm"): the list of reservations
// and the manual editor.
class ReservationWindow : public gui::Form {
 public:
  ReservationWindow(TrayDatabase& db, IViewerLink& viewer, int country_code, CorrectionDialog& correction);

  // Every show: devices and channels reread, the editor's defaults set.
  void RefreshEditor(TDateTime now);
  // The list from the model, in the current sort order.
  void Fill(TDateTime now);

  void InsertButtonClick();
  // Deletes the selected reservation; false when none is selected.
  bool DeleteSelected();
  // Opens the correction dialog for the selected row; false when none is selected.
  bool EditSelected();
  // Opens the listing service's partner page (its host and site number are settings); false
  // when they are not set up.
  bool PartnerButtonClick();
  void DeleteButtonClick() { DeleteSelected(); }
  void EditButtonClick() { EditSelected(); }
  // Column click: a second click on the same column reverses it (column 0 stays ascending).
  void SortBy(int column);
  // The model's row index of list line `line`.
  size_t RowOfLine(int line) const { return order_.at(static_cast<size_t>(line)); }

  // The run driver's requests (already parsed): true when the reservation was stored or
  // deleted. Their refusals are logged, never shown in a box.
  bool HarnessInsert(const HarnessEdit& e);
  bool HarnessDelete(const std::string& title);

  // Where refusals go (the tray's message box by default).
  std::function<void(const std::string&)> ShowMessage = ShowTrayMessage;
  // Run after a delete (the power window refreshes its shutdown choices).
  std::function<void()> AfterDelete;
  // The last message the window showed (for the harness log and tests).
  const std::string& last_message() const { return last_message_; }

  QComboBox *device, *channel, *hour, *minute, *duration, *cycle;
  QLineEdit* title;
  QDateEdit* date;
  QCheckBox *is_record, *is_named;
  QTableWidget* list;
  controls::TBmButton *insert_button, *delete_button, *edit_button, *ok_button;
  // The partner page's button and its divider, offered only where the listing service is.
  controls::TBmButton* partner_button;
  QFrame* partner_line;

 private:
  void FillChannels();
  void AutoTitle();
  void Message(const std::string& text);
  NewReservation Controls() const;
  int32_t ChosenDevId() const;

  TrayDatabase& db_;
  IViewerLink& viewer_;
  int country_code_;
  CorrectionDialog& correction_;
  ReservationEditor editor_;
  std::vector<size_t> order_;
  int sort_column_ = 0;
  bool sort_descending_ = false;
  int saved_hour_ = 0;
  bool quiet_ = false;
  std::string last_message_;
};

// The power-action window ("TTerminateForm", "VantraHDTV Agent").
class TerminateForm : public gui::Form {
 public:
  TerminateForm(PowerActions& power, bool has_wake_clock);
  // The shutdown choice's list from the reservations.
  void FillShutdownList(TDateTime now);
  // The controls from the stored choices (Cancel, and before every show).
  void RestoreControls();
  // OK: hidden, the choices checked and stored; refused choices change nothing and say why.
  bool OkClick(TDateTime now);
  void CancelClick();

  QButtonGroup *start_group, *terminate_group, *shutdown_group;
  QComboBox *terminate_minutes, *shutdown_minutes, *shutdown_choice;
  QPushButton *ok, *cancel;
  std::function<void(const std::string&)> ShowMessage = ShowTrayMessage;

 private:
  void UpdateTerminateControls();
  void UpdateShutdownControls();
  PowerActions& power_;
};

}  // namespace vantra::tray::forms
