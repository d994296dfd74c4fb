// The on-screen settings menu's window: a borderless 800 x 600 platform window
// ("TAdvancedOptionForm", "AdvancedOptionForm", found in front by the remote program) that
// shows the menu's column, the open page's items with their values and the video's place,
// and hands the arrow keys and Enter to the menu's logic.
#pragma once

#include <QRect>
#include <functional>

#include "gui/form.h"
#include "optionform/advanced_menu.h"

namespace vantra::optionform {

class TAdvancedOptionForm : public gui::Form {
 public:
  TAdvancedOptionForm(TPageValues& values, TAdvancedOptionMenu::Context context, TAdvancedOptionMenu::Actions actions,
                      QWidget* owner = nullptr);

  TAdvancedOptionMenu& Menu() { return menu_; }
  // Set by the main window before showing: the File page opens at once.
  bool OpenFileListOnShow = false;
  // The main window puts the video into this rectangle of the menu (large on the main column,
  // small beside an open page).
  std::function<void(const QRect& r)> placeVideo;
  QRect VideoRect() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void Refresh();
  TAdvancedOptionMenu menu_;
};

}  // namespace vantra::optionform
