#include "tray/links.h"

#include "win/messages.h"
#include "win/process.h"
#include "win/window.h"

namespace vantra::tray {
namespace {
HWND Viewer() { return FindWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption); }
}  // namespace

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
  cds.cbData = static_cast<DWORD>(text.size() + 1);
  cds.lpData = const_cast<char*>(text.c_str());
  SendMessage(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  return true;
}

bool WindowMaintenanceLink::RequestCheck() {
  HWND w = FindWindow(kReservationMaintenanceWindow.class_name, kReservationMaintenanceWindow.caption);
  if (!w) return false;
  SetLastError(0);
  SendMessage(w, WM_RESERVATION_CHECK, 0, 0);
  return GetLastError() == 0;
}

void WindowMaintenanceLink::Quit() {
  HWND w = FindWindow(kReservationMaintenanceWindow.class_name, kReservationMaintenanceWindow.caption);
  if (w) PostMessage(w, WM_RESERVATION_QUIT, 0, 0);
}

}  // namespace vantra::tray
