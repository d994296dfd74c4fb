// The converter's option window on Qt (TOptionForm): a borderless light-grey form over the
// option window's rules, with the skin's background and OK and Cancel buttons. It opens
// above the main window; OK takes the choices, Cancel shows the stored ones again.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "bm_button.h"
#include "cvtprogram/option_form.h"
#include "win/module.h"

namespace cvtprogram {

class OptionForm : public QWidget {
 public:
  // `changed` runs after OK and after a terminate choice, with the fields as they now stand.
  OptionForm(const OptionFields& fields, std::function<void(const OptionFields&)> changed);

  // The pictures from the main window's skin library (null: the form stays bare).
  void LoadSkin(HMODULE skin);
  // Shows the form above `main` (its left edge, its top minus the form's height).
  void Open(const QWidget& main);
  // The controls into the fields (before every start); the fields.
  const OptionFields& Commit() { return logic_.Commit(); }
  const OptionFields& Fields() const { return logic_.Fields(); }
  const OptionControls& Controls() const { return logic_.Controls(); }

  QLabel* optionImage;
  QCheckBox* native;
  QGroupBox *tvOutBox, *formatBox, *qualityBox, *encodeModeBox, *audioBox, *terminateBox;
  QButtonGroup *tvOut, *format, *quality, *encodeMode, *audio, *terminate;
  QComboBox *size, *aspect, *mp2;
  QLineEdit* bitRate;
  QToolButton *bitRateUp, *bitRateDown;
  TBmButton *ok, *cancel;

 private:
  QButtonGroup* Group(QGroupBox** box, const char* title, QRect place, std::initializer_list<const char*> items);
  QComboBox* Combo(QRect place, std::initializer_list<const char*> items);
  void Label(const char* text, int left, int top);
  // The controls as the rules left them, without running their handlers.
  void Show();

  OptionFormLogic logic_;
  std::function<void(const OptionFields&)> changed_;
};

}  // namespace cvtprogram
