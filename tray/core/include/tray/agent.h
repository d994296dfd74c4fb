// The tray program's logic, apart from its windows: what it reads at start (country, the
// viewer's folder, auto-run), the messages it obeys (a listing file by atom, list show/hide,
// reservations changed, the power action after a recording, restarting the viewer, the
// system's suspend notice) and its two timers: the message timer (1 s) that runs deferred
// work, and the reservation timer (5 s) that runs the scheduler. Messages arrive only from
// the same user (the platform's windows across processes check the peer); every parameter is
// checked here before anything is done.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tray/database.h"
#include "tray/listing.h"
#include "tray/power.h"
#include "tray/scheduler.h"
#include "tray/wake_clock.h"

namespace vantra::tray {

inline constexpr UINT WM_TRAY_LAUNCH_LIST = 6038;
inline constexpr const char* kViewerProgram = "VantraHDTV";
inline constexpr const char* kTrayProgram = "VantraHdtvTray";

struct TrayConfig {
  std::string country;
  int country_code = 82;
  bool is_usa = false, is_french_or_german = false;
  std::filesystem::path program_dir;  // the viewer's folder
  bool auto_run = true;
};
// The country code of the tray's reservation codes for a "Country" setting (any letter
// case); 82 for a name the tray's table does not hold.
int TrayCountryCode(std::string_view country);
// Reads the settings at start ("Tray AutoRun" is written as 1 when missing); the viewer's
// folder is "SetupDir" when the viewer is there, else the tray's own folder.
TrayConfig ReadTrayConfig(const std::filesystem::path& tray_folder);
// Writes "Tray AutoRun" and the XDG autostart entry (created or removed) for `executable`.
bool WriteAutoRun(bool on, const std::filesystem::path& executable);
std::filesystem::path AutostartEntryPath();

class TrayAgent {
 public:
  TrayAgent(TrayDatabase& db, IViewerLink& viewer, PowerActions& power, ListingImport& import, WakeClock& clock,
            IMaintenanceLink* maintenance, std::function<int()> start_mode);

  // 1026: the file named by a global atom (deleted once read); atom 0 is ignored.
  ImportResult OnLinkFile(WPARAM atom);
  // 6038: 1 show the list, 0 hide it, 2 reload the shutdown choices later; else nothing.
  enum class ListAction { kNone, kShow, kHide };
  ListAction OnLaunchList(WPARAM wparam);
  // 6044: the reservations are reloaded on the sixth message-timer tick.
  void OnReservationsChanged();
  // 6046: lParam 1 shuts the system down (whatever the mode); otherwise 2 suspends and 3
  // hibernates, and any other mode is ignored.
  bool OnPowerRequest(WPARAM mode, LPARAM lparam);
  // 6047: the viewer is started again once its window has gone (polled by the message timer,
  // at most `kRestartPolls` seconds).
  void OnRestartViewer();
  static constexpr int kRestartPolls = 120;
  // WM_POWERBROADCAST with query-suspend or suspend: start mode 0 and the resume timer armed.
  void OnSuspendNotice(WPARAM event, TDateTime now);

  // The 1-second message timer: what it reloaded (0 when nothing).
  enum Reloaded : unsigned { kNothing = 0, kReservations = 1, kShutdownList = 2 };
  unsigned MessageTick(TDateTime now);
  // The 5-second reservation timer.
  bool ReservationTick(TDateTime now) { return scheduler_.Tick(now); }
  // Closing: the board alarm for the next reservation (reloaded first), the maintenance
  // program told to end.
  void Close(TDateTime now);
  void Reload(TDateTime now);

 private:
  struct Deferred {
    bool pending = false;
    int ticks = 0;
    void Request() { pending = true, ticks = 0; }
    bool Due() {
      if (!pending || ++ticks <= 5) return false;
      pending = false;
      return true;
    }
  };
  TrayDatabase& db_;
  IViewerLink& viewer_;
  PowerActions& power_;
  ListingImport& import_;
  WakeClock& clock_;
  IMaintenanceLink* maintenance_;
  Scheduler scheduler_;
  Deferred reload_, shutdown_list_, power_request_;
  int power_mode_ = 0;
  bool power_shutdown_ = false;
  int restart_polls_ = -1;  // -1: no restart pending
};

}  // namespace vantra::tray
