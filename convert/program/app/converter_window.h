// VantraConverter's main window on Qt: a thin form over the converter window's logic, the
// stored options and the programme choice. The file dialogs are the only parts that ask the
// user; what they answer goes through OpenInput and SaveOutput.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "cvtprogram/icvt.h"
#include "cvtprogram/options.h"
#include "cvtprogram/window_logic.h"
#include "gui/form.h"

namespace cvtprogram {

inline constexpr const char* kWindowClass = "TVantraConverter";
inline constexpr const char* kWindowTitle = "Vantra Converter";

class ConverterWindow : public gui::Form {
 public:
  // Reads the stored options and sends them to the converter at once.
  ConverterWindow(ICvt& cvt, WindowHost& host);
  // Stores the options.
  ~ConverterWindow() override;

  // The open dialog's choice: the input and its programmes (the programme window opens when
  // there are several).
  void OpenInput(const QString& name);
  // The save dialog's choice (empty: cancelled).
  void SaveOutput(const QString& name);

  const ConverterWindowLogic& Logic() const { return logic_; }

  QLineEdit *input, *output;
  QPushButton *open, *save, *start, *cancel, *programButton;
  QComboBox *format, *after;
  QCheckBox* native;
  QProgressBar* progress;
  QLabel *percent, *speed, *remaining;
  QWidget programPanel;
  std::vector<QRadioButton*> programRadios;

 private:
  void Refresh();
  void Push();
  void FillPanel();
  void ProgramButtonClick();

  ICvt& cvt_;
  ConverterWindowLogic logic_;
  OptionFields options_;
  QTimer poll_;
};

}  // namespace cvtprogram
