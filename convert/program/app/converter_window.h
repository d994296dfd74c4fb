// VantraConverter's main window on Qt: a thin skinned form over the converter window's logic,
// the stored options and the programme choice. Its controls sit where the skin table puts them
// and show the pictures of the skin library; the file dialogs are the only parts that ask the
// user, and what they answer goes through OpenInput and SaveOutput.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bm_button.h"
#include "cvtprogram/icvt.h"
#include "cvtprogram/options.h"
#include "cvtprogram/window_logic.h"
#include "gui/form.h"
#include "option_form.h"
#include "win/module.h"

namespace cvtprogram {

inline constexpr const char* kWindowClass = "TVantraConverter";
inline constexpr const char* kWindowTitle = "Vantra Converter";

class ConverterWindow : public gui::Form {
 public:
  // Loads the skin library, reads the stored options and sends them to the converter at once.
  ConverterWindow(ICvt& cvt, WindowHost& host);
  // Stores the options.
  ~ConverterWindow() override;

  // The open dialog's choice: the input and its programmes (the programme window opens when
  // there are several).
  void OpenInput(const QString& name);
  // The save dialog's choice (empty: cancelled).
  void SaveOutput(const QString& name);

  const ConverterWindowLogic& Logic() const { return logic_; }
  // A skinned control by its name in the skin table (null for another name).
  TBmButton* Button(const std::string& name) const;
  // The skin library's handle; null when it could not be loaded (the controls stay bare).
  HMODULE Skin() const { return skin_; }

  QLabel* backImage;
  QLineEdit *input, *output;
  TBmButton *open, *save, *start, *cancel, *programButton, *optionButton;
  TProgressCtrl* progress;
  QLabel *percent, *speed, *remaining;
  // The option window, made once with the main window.
  std::unique_ptr<OptionForm> options;
  QWidget programPanel;
  std::vector<QRadioButton*> programRadios;

 private:
  void LoadSkin();
  void Refresh();
  void Push();
  // One indicator's frame: 0 format, 1 size, 2 aspect, 3 bit rate (tenths), 4 quality, 5 audio.
  void ShowSetting(int kind, int value);
  void ShowSettings();
  void FillPanel();
  void ProgramButtonClick();
  // The option window's fields changed (OK, a terminate choice, a start's commit).
  void TakeOptions(const OptionFields& f);

  ICvt& cvt_;
  ConverterWindowLogic logic_;
  OptionFields options_;
  QTimer poll_;
  HMODULE skin_ = nullptr;
  std::map<std::string, TBmButton*> buttons_;
};

}  // namespace cvtprogram
