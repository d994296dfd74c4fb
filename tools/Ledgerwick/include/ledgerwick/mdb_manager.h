// Ledgerwick's hidden window: the tray asks it to tidy the reservation table before every
// load (WM_RESERVATION_CHECK runs the schedule library's pass and raises the hand-shake flag
// before the send returns) and to end (WM_RESERVATION_QUIT). One copy per user.
#pragma once

#include <memory>
#include <string>

#include "schedule/database.h"
#include "win/window.h"

namespace vantra::ledgerwick {

// The name of the single-instance mutex.
inline constexpr const char* kMutexName = "Ledgerwick";

class MdbManager {
 public:
  MdbManager() = default;
  ~MdbManager();
  MdbManager(const MdbManager&) = delete;
  MdbManager& operator=(const MdbManager&) = delete;

  // Opens the schedule database (a missing database with a backup is first restored from
  // it). False, with the reason in last_error(), when it cannot be opened.
  bool ConnectDatabase();
  // One pass over the reservations, then "MdbCheckingState" = 1. A database that cannot be
  // opened raises no flag, so the tray's wait ends without a false "done".
  bool CheckReservations();
  // Releases the database; a second call does nothing.
  void CloseDatabase();
  bool connected() const { return db_ != nullptr; }
  const std::string& last_error() const { return last_error_; }

  // Creates the hidden window ("TMdbManagerForm", "MdbManagerForm") on the calling thread;
  // `publish` makes it reachable from other programs. Destroying it posts WM_QUIT.
  HWND CreateFormWindow(bool publish);
  HWND window() const { return hwnd_; }

 private:
  LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  std::unique_ptr<schedule::ScheduleDb> db_;
  std::string last_error_;
  HWND hwnd_ = nullptr;
};

}  // namespace vantra::ledgerwick
