// The display as the programs see it: monitors with their work areas and modes, read from
// QScreen through one seam (one 1920 x 1080 screen where none is known), and a desktop model
// that keeps the wallpaper, background colour and 60 Hz switch the programs set and gives
// them back, changing nothing visible on the desktop.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gui/vcl.h"
#include "win/seams.h"
#include "win/types.h"

namespace gui {

struct DisplayMode {
  LONG width = 0, height = 0;
  DWORD refresh_hz = 0;
  bool operator==(const DisplayMode&) const = default;
};

struct Monitor {
  std::string name;
  RECT rect{};       // on the virtual desktop
  RECT work_area{};  // without panels and docks
  bool primary = false;
  DisplayMode mode;                // the current mode
  std::vector<DisplayMode> modes;  // the modes offered (at least the current one)
};

// The monitors, primary first: from QScreen while a Qt application runs, else one
// 1920 x 1080 screen at 60 Hz.
win::Seam<std::vector<Monitor>()>& monitors();
// Points the platform's screen seam (win::seams::screen) at the primary monitor, and its
// refresh-rate seams at the monitor nearest a window and the desktop model.
void InstallDisplaySeam();
// The monitor holding the centre of `window` (the primary one when none does).
Monitor MonitorOf(HWND window);

// What the programs set of the desktop, kept and given back; nothing on screen changes.
class DesktopModel {
 public:
  static DesktopModel& instance();

  std::string Wallpaper() const;
  void SetWallpaper(const std::string& path);
  TColor BackgroundColor() const;
  void SetBackgroundColor(TColor color);
  // The switch to a 60 Hz mode for playback; the mode itself is left as it is.
  bool SixtyHz() const;
  void SetSixtyHz(bool on);
  // The refresh rate a program switched to (0: the monitor's own); switching to the
  // monitor's own rate `monitor_hz` ends the switch. A switch to 60 Hz is the 60 Hz switch.
  DWORD Refresh() const;
  void SetRefresh(DWORD hz, DWORD monitor_hz);

 private:
  DesktopModel() = default;
  mutable std::mutex m_;
  std::string wallpaper_;
  TColor background_ = 0x000000;
  bool sixty_hz_ = false;
  DWORD refresh_ = 0;
};

}  // namespace gui
