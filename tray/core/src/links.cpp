/*
 * Builds the partner page address and carries requests to the viewer and reservation maintenance
 * windows. Each call looks its window up afresh, so no handle goes stale when the other program
 * restarts. Posted messages return at once, while sent ones block until the other window has
 * handled them.
 */
#include "tray/links.h"

#include "win/messages.h"
#include "win/process.h"
#include "win/window.h"

namespace vantra::tray {
namespace {
HWND Viewer() { return FindWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption); }
}  // namespace

std::optional<std::string> PartnerPageAddress(std::string_view host, std::string_view site) {
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  // The limited character set keeps '/', '?' and '@' from changing the shape of the address.
  // Everything after the first colon must be one to nine digits, so "host:" and "host:80:1" are
  // refused.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-' ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
          std::string_view::npos ||
      (colon != std::string_view::npos && !digits(host.substr(colon + 1))) || !digits(site))
    return std::nullopt;
  return "https://" + std::string(host) + "/index.asp?siteid=" + std::string(site);
}

bool WindowViewerLink::ViewerRunning() { return Viewer() != nullptr; }

bool WindowViewerLink::StartViewer(const std::vector<std::string>& args) {
  HANDLE h = win::start_process(program_, args);
  if (!h) return false;
  CloseHandle(h);
  return true;
}

bool WindowViewerLink::PostToViewer(UINT msg, WPARAM wparam, LPARAM lparam) {
  HWND w = Viewer();
  return w && PostMessage(w, msg, wparam, lparam);
}

bool WindowViewerLink::SendToViewer(UINT msg, WPARAM wparam, LPARAM lparam) {
  HWND w = Viewer();
  if (!w) return false;
  SendMessage(w, msg, wparam, lparam);
  return true;
}

bool WindowViewerLink::CopyDataToViewer(ULONG_PTR code, const std::string& text) {
  HWND w = Viewer();
  if (!w) return false;
  COPYDATASTRUCT cds{};
  cds.dwData = code;
  // The count takes in the terminating NUL. SendMessage returns only when the receiver is done, so
  // text stays valid while it is read.
  cds.cbData = static_cast<DWORD>(text.size() + 1);
  cds.lpData = const_cast<char*>(text.c_str());
  SendMessage(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  return true;
}

bool WindowMaintenanceLink::RequestCheck() {
  HWND w = FindWindow(kReservationMaintenanceWindow.class_name, kReservationMaintenanceWindow.caption);
  if (!w) return false;
  // SendMessage's result does not tell whether delivery failed, so the last error decides; an old
  // one left in place would look like a failed check.
  SetLastError(0);
  SendMessage(w, WM_RESERVATION_CHECK, 0, 0);
  return GetLastError() == 0;
}

void WindowMaintenanceLink::Quit() {
  HWND w = FindWindow(kReservationMaintenanceWindow.class_name, kReservationMaintenanceWindow.caption);
  if (w) PostMessage(w, WM_RESERVATION_QUIT, 0, 0);
}

}  // namespace vantra::tray
