/*
 * Places the picture window and the controller together: full screen and back, docking, staying on
 * top, and the saved position. The full-screen state object remembers both rectangles on the way
 * in and returns them on the way out. Size choices and the saved position leave full screen first,
 * then place the picture, then dock the controller under it.
 */
#include "shell/window_state.h"

#include <QActionGroup>
#include <QScreen>

#include "settings/pvr_registry.h"

namespace vantra::shell {

WinRect TWindowState::RectOf(const QWidget& w) {
  const QRect g = w.geometry();
  return {g.left(), g.top(), g.width(), g.height()};
}

void TWindowState::Place(QWidget& w, const WinRect& r) { w.setGeometry(r.left, r.top, r.width, r.height); }

void TWindowState::SetFullScreen(bool on) {
  if (on == fs_.FullScreen()) return;
  if (on) {
    // Without a screen a 1920 by 1080 area at the origin is assumed.
    const QRect s = display_.screen() ? display_.screen()->geometry() : QRect(0, 0, 1920, 1080);
    WinRect ctrl;
    // Both rectangles are read before showFullScreen, which changes the picture's geometry.
    const WinRect full = fs_.Enter(RectOf(display_), RectOf(controller_), {s.left(), s.top(), s.width(), s.height()}, &ctrl);
    display_.showFullScreen();
    Place(display_, full);
    Place(controller_, ctrl);
    controller_.raise();
  } else {
    WinRect ctrl;
    const WinRect video = fs_.Leave(&ctrl);
    fs_.Leave();
    display_.showNormal();
    // Set after showNormal, so the remembered rectangle has the last word.
    Place(display_, video);
    Place(controller_, ctrl);
    // A controller the user has switched off stays hidden on leaving full screen.
    if (ControllerWanted) controller_.show();
    controller_.raise();
  }
}

void TWindowState::DockUnderDisplay() {
  if (!Magnetic || !display_.isVisible()) return;
  Place(controller_, DockUnder(RectOf(display_), controller_.width(), controller_.height(), fs_.FullScreen()));
}

void TWindowState::SetStayOnTop(bool on, const std::vector<QWidget*>& others) {
  onTop_ = on;
  std::vector<QWidget*> order = {&display_};
  order.insert(order.end(), others.begin(), others.end());
  // Last in the list, so the controller is raised above the picture and the other windows.
  order.push_back(&controller_);
  for (QWidget* w : order) {
    const bool shown = w->isVisible();
    w->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (shown) w->show();  // a flag change hides a window until it is shown again
    if (on && shown) w->raise();
  }
}

void TWindowState::SaveDefaultPosition() {
  settings::TPvrRegistry r(HKEY_CURRENT_USER, settings::kDataKey);
  const WinRect v = RectOf(display_);
  r.WriteInteger("DisplaySizeLeft", v.left);
  r.WriteInteger("DisplaySizeTop", v.top);
  r.WriteInteger("DisplaySizeWidth", v.width);
  r.WriteInteger("DisplaySizeHeight", v.height);
}

WinRect TWindowState::SavedDefaultPosition() const {
  settings::TPvrRegistry r(HKEY_CURRENT_USER, settings::kDataKey);
  // Missing values read as 0, which LoadDefaultPosition takes as nothing saved.
  return {r.ReadInteger("DisplaySizeLeft", 0), r.ReadInteger("DisplaySizeTop", 0), r.ReadInteger("DisplaySizeWidth", 0),
          r.ReadInteger("DisplaySizeHeight", 0)};
}

bool TWindowState::LoadDefaultPosition() {
  const WinRect s = SavedDefaultPosition();
  if (s.width <= 0 || s.height <= 0) return false;
  // Has to come before the placing: leaving full screen restores the old rectangle and would
  // overwrite the saved one.
  SetFullScreen(false);
  Place(display_, s);
  DockUnderDisplay();
  return true;
}

void TWindowState::FillDisplaySizeMenu(QMenu& menu, const std::vector<std::pair<int, int>>& sizes) {
  menu.clear();
  const std::vector<std::string> captions = DisplaySizeCaptions(sizes);
  for (size_t i = 0; i < captions.size(); ++i) {
    QAction* a = menu.addAction(QString::fromStdString(captions[i]));
    // Captions beyond the list of sizes stand for full screen.
    if (i < sizes.size()) {
      const auto [w, h] = sizes[i];
      a->setObjectName(QString::fromStdString("ItemScrSize" + std::to_string(i)));
      QObject::connect(a, &QAction::triggered, [this, w, h] {
        SetFullScreen(false);
        display_.resize(w, h);
        DockUnderDisplay();
      });
    } else {
      a->setObjectName("ItemFullScr");
      QObject::connect(a, &QAction::triggered, [this] {
        // Choosing the item in full screen changes nothing; it does not toggle.
        if (!FullScreen()) SetFullScreen(true);
      });
    }
  }
}

void TWindowState::FillAspectMenu(QMenu& menu, const std::vector<std::string>& captions, int checked,
                                  std::function<void(int)> chosen) {
  menu.clear();
  // An action group is exclusive by default, so checking one ratio unchecks the others. An index
  // outside the list leaves all of them unchecked.
  auto* group = new QActionGroup(&menu);
  for (size_t i = 0; i < captions.size(); ++i) {
    QAction* a = menu.addAction(QString::fromStdString(captions[i]));
    a->setObjectName(QString::fromStdString("ItemScreenAspectRatio" + std::to_string(i)));
    a->setCheckable(true);
    a->setChecked(static_cast<int>(i) == checked);
    group->addAction(a);
    QObject::connect(a, &QAction::triggered, [chosen, i] {
      if (chosen) chosen(static_cast<int>(i));
    });
  }
}

}  // namespace vantra::shell
