// The signal checker's window over SignalChecker: controls, the strength timer and the
// binding's poll timer, and the engine's event message.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "chanseeker/checker.h"
#include "gui/form.h"

namespace vantra::chanseeker {

class ControlForm : public gui::Form {
 public:
  explicit ControlForm(shell::TPvr& pvr);
  ~ControlForm() override;
  // FormCreate and FormShow; false when the engine could not be set up.
  bool Start();
  SignalChecker& checker() { return checker_; }
  // Redraws every control from the checker's state.
  void Refresh();

  QComboBox* channel_combo;
  QSpinBox* ch_updown;
  QRadioButton *catv, *air;
  QPushButton *scan_button, *default_button, *strength_button;
  QProgressBar* gauge;
  QLineEdit *snr_edit, *country_edit;
  QLabel* status_bar;
  gui::FormTimer status_timer, poll_timer;

 private:
  shell::TPvr& pvr_;
  SignalChecker checker_;
  bool refreshing_ = false;
};

}  // namespace vantra::chanseeker
