// The on-screen settings menu's window: a borderless 800 x 600 platform window
// ("TAdvancedOptionForm", "AdvancedOptionForm", found in front by the remote program) that
// shows the menu's column, the open page's items with their values and the video's place,
// and hands the arrow keys and Enter to the menu's logic.
#pragma once

#include <QImage>
#include <QRect>
#include <functional>
#include <map>
#include <string>

#include "gui/form.h"
#include "optionform/advanced_menu.h"
#include "win/module.h"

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
  // Before showing: the menu on the main window's monitor, the whole monitor in full screen
  // with the 800 x 600 layout in its middle.
  void PlaceOn(const QRect& monitor, bool fullScreen);
  // The menu's pictures from the image pack (every one it has; those missing are drawn as
  // text). A DVB device shows the 576-line size picture.
  void LoadSkin(HMODULE images);
  bool Skinned() const { return !pictures_.empty(); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void Refresh();
  // Frame `frame` of `frames` of a picture drawn at `at`; false when the picture is missing.
  bool DrawFrame(QPainter& p, const std::string& name, int frame, int frames, QPoint at) const;
  TAdvancedOptionMenu menu_;
  std::map<std::string, QImage> pictures_;
  QPoint offset_;  // where the 800 x 600 layout starts
  bool fullScreen_ = false;
  // A title picture's name: its large version in full screen when the pack has one.
  std::string Title(const char* name) const;
};

}  // namespace vantra::optionform
