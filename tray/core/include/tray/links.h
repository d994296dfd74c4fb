// What the tray's plain classes need of the other programs: the viewer (found by its main
// window, started through the platform's process start, told of changes by message) and the
// reservation maintenance program. The window-message forms live in links.cpp; tests fake
// these interfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace vantra::tray {

class IViewerLink {
 public:
  virtual ~IViewerLink() = default;
  // The viewer's main window exists.
  virtual bool ViewerRunning() = 0;
  // Starts the viewer with an argument vector (never through a shell); false when it could
  // not be started.
  virtual bool StartViewer(const std::vector<std::string>& args) = 0;
  // Posts to the viewer's window; false when it does not exist.
  virtual bool PostToViewer(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  // Sends and waits for the viewer to handle it; false when it does not exist.
  virtual bool SendToViewer(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  // WM_COPYDATA with `code` and the text (terminated) to the viewer's window.
  virtual bool CopyDataToViewer(ULONG_PTR code, const std::string& text) = 0;
};

class IMaintenanceLink {
 public:
  virtual ~IMaintenanceLink() = default;
  // Sends the maintenance program the reservation check and returns once it handled the
  // message; false when the program is not running or the send failed.
  virtual bool RequestCheck() = 0;
  // Tells it to end with the tray.
  virtual void Quit() = 0;
};

// The listing service's partner page, "https://<host>/index.asp?siteid=<site>", from its two
// settings; nullopt unless the host is a plain host name (letters, digits, dots, hyphens,
// an optional port) and the site a number, so that a setting cannot steer the address.
std::optional<std::string> PartnerPageAddress(std::string_view host, std::string_view site);

// The real links over the platform's windows across processes and its process start.
class WindowViewerLink final : public IViewerLink {
 public:
  explicit WindowViewerLink(std::string program) : program_(std::move(program)) {}
  bool ViewerRunning() override;
  bool StartViewer(const std::vector<std::string>& args) override;
  bool PostToViewer(UINT msg, WPARAM wparam, LPARAM lparam) override;
  bool SendToViewer(UINT msg, WPARAM wparam, LPARAM lparam) override;
  bool CopyDataToViewer(ULONG_PTR code, const std::string& text) override;

 private:
  std::string program_;
};

class WindowMaintenanceLink final : public IMaintenanceLink {
 public:
  bool RequestCheck() override;
  void Quit() override;
};

}  // namespace vantra::tray
