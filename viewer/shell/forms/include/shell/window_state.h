// The viewer's windows as a whole: full screen in and out (the windowed rectangles come back
// exactly), the controller docked under the video window, always-on-top as a window flag in
// the order the windows stack, the saved default video window position, and the display-size
// and aspect menus.
#pragma once

#include <QMenu>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "shell/viewer_rules.h"

namespace vantra::shell {

class TWindowState {
 public:
  TWindowState(QWidget& display, QWidget& controller) : display_(display), controller_(controller) {}

  void SetFullScreen(bool on);
  bool FullScreen() const { return fs_.FullScreen(); }
  // With the magnetic option the controller follows the video window.
  bool Magnetic = true;
  // Whether the controller is meant to be shown: leaving full screen shows it again then.
  bool ControllerWanted = true;
  void DockUnderDisplay();
  // Top-most for the video window, the controller and `others` (in that order, the controller
  // last so that it stays reachable).
  void SetStayOnTop(bool on, const std::vector<QWidget*>& others = {});
  bool StayOnTop() const { return onTop_; }
  // The four "DisplaySize" values of the settings.
  void SaveDefaultPosition();
  bool LoadDefaultPosition();
  WinRect SavedDefaultPosition() const;
  // Into `menu` (the master menu's submenus; old items go): one item per size of the engine's
  // list ("ItemScrSize<i>"), then "Full Screen " ("ItemFullScr"); a click sizes the video
  // window (leaving full screen first). Radio items of the aspect captions
  // ("ItemScreenAspectRatio<i>") with `checked` marked; a click reports its index.
  void FillDisplaySizeMenu(QMenu& menu, const std::vector<std::pair<int, int>>& sizes);
  void FillAspectMenu(QMenu& menu, const std::vector<std::string>& captions, int checked,
                      std::function<void(int)> chosen);

 private:
  static WinRect RectOf(const QWidget& w);
  static void Place(QWidget& w, const WinRect& r);
  QWidget& display_;
  QWidget& controller_;
  TFullScreenState fs_;
  bool onTop_ = false;
};

}  // namespace vantra::shell
