// The notification icon: mouse actions on it reach the owner window as the callback message
// (32968 by default) with lParam 515 for a double click and 517 for the right button coming
// up; a tip of at most 127 characters (the original's 128-character field with its
// terminator); a pop-up menu of check items. A missing icon file gives a built-in icon, and
// where the desktop has no tray a small frameless window stands in for the icon.
#pragma once

#include <QObject>
#include <QPoint>
#include <memory>
#include <string>
#include <vector>

#include "win/window.h"

class QSystemTrayIcon;
class QWidget;

namespace gui {

constexpr UINT kTrayCallbackMessage = 32968;
constexpr LPARAM WM_LBUTTONDBLCLK = 0x0203;  // 515
constexpr LPARAM WM_RBUTTONUP = 0x0205;      // 517
constexpr size_t kMaxTipChars = 127;

struct MenuItem {
  UINT id = 0;  // 0: a separator
  std::string text;
  bool checked = false;
  bool enabled = true;
};

class NotifyIcon : public QObject {
 public:
  explicit NotifyIcon(HWND owner, UINT callback_message = kTrayCallbackMessage);
  ~NotifyIcon() override;

  // Loads the icon from a picture file; a missing or unreadable file gives the built-in icon
  // (and false).
  bool SetIcon(const std::string& file);
  void SetTip(const std::string& tip);
  const std::string& Tip() const { return tip_; }
  void Show();
  void Hide();
  // Whether the small stand-in window is used (no tray on this desktop).
  bool UsesFallbackWindow() const { return fallback_ != nullptr; }
  QWidget* FallbackWindow() const;

  // Shows the pop-up menu at `at` and returns the id chosen (0: none).
  static UINT TrackPopupMenu(const std::vector<MenuItem>& items, QPoint at);

  // What a mouse action on the icon or its stand-in posts (for the stand-in and tests).
  void Notify(LPARAM mouse_message);

 private:
  HWND owner_;
  UINT message_;
  std::string tip_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QWidget> fallback_;
};

}  // namespace gui
