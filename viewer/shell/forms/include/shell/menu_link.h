// The settings key's windows: the settings window ("Configurations"), or with the advanced OSD
// the on-screen menu over the main window, the video moved into the menu's frame while it is
// up and back when it goes. The menu's choices reach the engine and the main window as the
// settings window's OK does.
#pragma once

#include <QRect>
#include <memory>

#include "optionform/advanced_option_form.h"
#include "optionform/option_form.h"
#include "shell/forms.h"

namespace vantra::shell {

class TMenuLink {
 public:
  TMenuLink(optionform::TOptionForm& options, settings::Settings& s, TMainForm& main);
  ~TMenuLink();

  // The settings key.
  void SettingsKey();
  // The on-screen menu (made on its first showing).
  optionform::TAdvancedOptionForm* Menu() const { return menu_.get(); }

 private:
  void ShowMenu();
  optionform::TOptionForm& options_;
  settings::Settings& s_;
  TMainForm& main_;
  std::unique_ptr<optionform::TAdvancedOptionForm> menu_;
  QRect displayBefore_;
};

}  // namespace vantra::shell
