// The channel add and change dialog on Qt: the widgets of the form, driven by the dialog's
// rules (TChControlModel); OK closes it only when the channel was added or changed.
#pragma once

#include <QDialog>

#include "shell/channel_dialog.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace vantra::shell {

class TChControlForm : public QDialog {
 public:
  TChControlForm(IChannelOptions& options, TChManager& tuner, ChannelDialogFacts facts, QWidget* parent = nullptr);
  // Sets the mode (0 add, 1 change) and fills the widgets as the dialog shows.
  void SetUp(int mode);
  TChControlModel& Model() { return model_; }
  QComboBox *RFCombo, *TypeCombo, *ModulCombo;
  QLineEdit* StationEdit;
  QPushButton *OkButton, *CancelButton;

 private:
  void Show();
  TChControlModel model_;
  bool filling_ = false;
};

}  // namespace vantra::shell
