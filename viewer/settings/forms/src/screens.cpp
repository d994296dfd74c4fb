/*
 * Reads the monitor layout for the settings environment and places the menu on a monitor.
 */
#include "optionform/screens.h"

#include "gui/display.h"

namespace vantra::optionform {

namespace {

// RECT's right and bottom lie just outside the area, while QRect's corner is inside it. Without
// the minus one, 0 to 1920 would become 1921 pixels wide.
QRect ToQRect(const RECT& r) { return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)); }

}  // namespace

void ReadScreens(settings::SettingsEnvironment& env) {
  const auto monitors = gui::monitors()();
  if (monitors.empty()) return;  // nothing known: the defaults stand
  env.monitors.clear();
  for (const auto& m : monitors) env.monitors.push_back({m.rect.left, m.rect.top, m.rect.right, m.rect.bottom});
  const RECT& primary = monitors.front().rect;
  env.screen_width = primary.right - primary.left;
  env.screen_height = primary.bottom - primary.top;
}

QRect MonitorAt(const QPoint& point) {
  const auto monitors = gui::monitors()();
  if (monitors.empty()) return QRect(0, 0, 1920, 1080);
  for (const auto& m : monitors)
    if (ToQRect(m.rect).contains(point)) return ToQRect(m.rect);
  // A point outside every monitor falls back to the first one.
  return ToQRect(monitors.front().rect);
}

QPoint CentreOn(const QRect& monitor, const QSize& size) {
  return {monitor.left() + monitor.width() / 2 - size.width() / 2, monitor.top() + monitor.height() / 2 - size.height() / 2};
}

MenuPlace PlaceMenu(const QRect& monitor, bool fullScreen) {
  // The menu is never smaller than 800 by 600. Full screen on 1920 by 1080 gives an offset of 560,
  // 240.
  const QSize size = (fullScreen ? monitor.size() : QSize(800, 600)).expandedTo(QSize(800, 600));
  MenuPlace m;
  m.geometry = QRect(CentreOn(monitor, size), size);
  m.offset = QPoint((size.width() - 800) / 2, (size.height() - 600) / 2);
  return m;
}

}  // namespace vantra::optionform
