/*
 * Describes the screens as monitors and answers the platform's screen and refresh-rate seams from
 * them. Each query reads the monitor list anew, so a changed screen layout shows up without
 * reinstalling anything. Refresh rates asked for go into the desktop model, whose fields are
 * guarded by one mutex, and reads prefer the rate kept there to the monitor's own.
 */
#include "gui/display.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>

#include "win/window.h"

namespace gui {

namespace {

// Right and bottom are exclusive here, whereas QRect::right() is the last pixel inside: 1920 wide
// at x = 0 gives right = 1920, not 1919.
RECT rect_of(const QRect& r) { return RECT{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()}; }

std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "default";
  m.rect = m.work_area = RECT{0, 0, 1920, 1080};
  m.primary = true;
  m.mode = DisplayMode{1920, 1080, 60};
  m.modes = {m.mode};
  return {m};
}

std::vector<Monitor> screen_monitors() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return default_monitors();
  std::vector<Monitor> list;
  QScreen* primary = QGuiApplication::primaryScreen();
  for (QScreen* s : QGuiApplication::screens()) {
    Monitor m;
    m.name = s->name().toStdString();
    m.rect = rect_of(s->geometry());
    m.work_area = rect_of(s->availableGeometry());
    m.primary = s == primary;
    // The mode is in physical pixels while the rectangles stay in Qt's scaled units: 1280 x 720 at
    // ratio 1.5 is a 1920 x 1080 mode.
    const QSize px = s->size() * s->devicePixelRatio();
    m.mode = DisplayMode{px.width(), px.height(), static_cast<DWORD>(std::lround(s->refreshRate()))};
    m.modes = {m.mode};
    // Callers take front() as the primary monitor, so it must lead the list, and the list must not
    // be empty.
    if (m.primary)
      list.insert(list.begin(), m);
    else
      list.push_back(m);
  }
  return list.empty() ? default_monitors() : list;
}

}  // namespace

win::Seam<std::vector<Monitor>()>& monitors() {
  static win::Seam<std::vector<Monitor>()> s(screen_monitors);
  return s;
}

// The monitor holding the centre of `window` (the primary one when none does, or without a
// window).
Monitor MonitorOf(HWND window) {
  const auto list = monitors()();
  RECT r{};
  if (window && GetWindowRect(window, &r)) {
    // Edges are half-open, so with two 1920-wide monitors side by side a centre at x = 1920
    // belongs to the right one alone.
    const LONG x = r.left + (r.right - r.left) / 2, y = r.top + (r.bottom - r.top) / 2;
    for (const auto& m : list)
      if (x >= m.rect.left && x < m.rect.right && y >= m.rect.top && y < m.rect.bottom) return m;
  }
  return list.front();
}

void InstallDisplaySeam() {
  win::seams::screen().set([] { return monitors()().front().rect; });
  // Refresh-rate changes are kept in the desktop model: the rate asked for is what the
  // programs read back, while the monitor's own mode is left alone.
  win::seams::display_refresh().set([](HWND window) {
    const DWORD kept = DesktopModel::instance().Refresh();
    return kept ? kept : MonitorOf(window).mode.refresh_hz;
  });
  win::seams::set_display_refresh().set([](HWND window, DWORD hz) {
    // Zero is refused because the model uses it for "no switch".
    if (hz == 0) return false;
    DesktopModel::instance().SetRefresh(hz, MonitorOf(window).mode.refresh_hz);
    return true;
  });
}

DesktopModel& DesktopModel::instance() {
  static DesktopModel model;
  return model;
}

std::string DesktopModel::Wallpaper() const {
  std::lock_guard g(m_);
  return wallpaper_;
}
void DesktopModel::SetWallpaper(const std::string& path) {
  std::lock_guard g(m_);
  wallpaper_ = path;
}
TColor DesktopModel::BackgroundColor() const {
  std::lock_guard g(m_);
  return background_;
}
void DesktopModel::SetBackgroundColor(TColor color) {
  std::lock_guard g(m_);
  background_ = color;
}
bool DesktopModel::SixtyHz() const {
  std::lock_guard g(m_);
  return sixty_hz_;
}
void DesktopModel::SetSixtyHz(bool on) {
  std::lock_guard g(m_);
  sixty_hz_ = on;
}
DWORD DesktopModel::Refresh() const {
  std::lock_guard g(m_);
  return refresh_;
}
// On a 75 Hz monitor, 60 is kept and turns the 60 Hz switch on; asking for 75 afterwards stores 0
// and turns it off. On a 60 Hz monitor, asking for 60 stores 0, so the switch stays off.
void DesktopModel::SetRefresh(DWORD hz, DWORD monitor_hz) {
  std::lock_guard g(m_);
  refresh_ = hz == monitor_hz ? 0 : hz;
  sixty_hz_ = refresh_ == 60;
}

}  // namespace gui
