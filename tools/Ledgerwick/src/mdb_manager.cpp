/*
 * Keeps the reservation database open behind a hidden window and tidies it on request. Messages
 * reach WndProc, which calls CheckReservations, and that opens the database first when db_ is
 * empty. A std::exception from the schedule library ends here as false plus last_error_.
 * Destroying the window closes the database and posts the quit message that ends the loop.
 */
#include "ledgerwick/mdb_manager.h"

#include "ipc/ipc.h"
#include "schedule/datetime.h"
#include "schedule/maintenance.h"
#include "win/debug.h"
#include "win/messages.h"

namespace vantra::ledgerwick {

MdbManager::~MdbManager() {
  // The window's procedure captures this, so the window has to go before the object does.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  CloseDatabase();
}

bool MdbManager::ConnectDatabase() {
  if (db_) return true;
  try {
    // A throwing constructor leaves db_ null, so the next call tries again.
    db_ = std::make_unique<schedule::ScheduleDb>();
    last_error_.clear();
    return true;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    OutputDebugStringA(("Ledgerwick: the schedule database cannot be opened: " + last_error_).c_str());
    return false;
  }
}

bool MdbManager::CheckReservations() {
  if (!ConnectDatabase()) return false;
  try {
    schedule::RunReservationCheck(*db_, schedule::NowLocal());
    return true;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    OutputDebugStringA(("Ledgerwick: reservation pass failed: " + last_error_).c_str());
    return false;
  }
}

void MdbManager::CloseDatabase() { db_.reset(); }

HWND MdbManager::CreateFormWindow(bool publish) {
  hwnd_ = CreateWindow(kReservationMaintenanceWindow.class_name, kReservationMaintenanceWindow.caption,
                       [this](HWND h, UINT m, WPARAM w, LPARAM l) { return WndProc(h, m, w, l); });
  if (hwnd_ && publish) ipc::Publish(hwnd_);
  return hwnd_;
}

LRESULT MdbManager::WndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_RESERVATION_CHECK:
      CheckReservations();
      break;
    case WM_RESERVATION_QUIT:
      // Posting lets this message finish first; DefWindowProc then answers WM_CLOSE by destroying
      // the window.
      PostMessage(hwnd, WM_CLOSE, 0, 0);
      break;
    case WM_QUERYENDSESSION:
      CloseDatabase();
      break;
    case WM_DESTROY:
      CloseDatabase();
      if (hwnd == hwnd_) hwnd_ = nullptr;
      PostQuitMessage(0);
      break;
    default:
      break;
  }
  return DefWindowProc(hwnd, msg, wparam, lparam);
}

}  // namespace vantra::ledgerwick
