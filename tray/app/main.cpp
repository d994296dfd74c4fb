// VantraHdtvTray: the notification-area program that keeps the recording schedule while the
// viewer is closed. One per user login: a second start hands its file argument to the running
// tray and ends. Its window ("TVantraHdtvTray", "VIVA Tray") is reachable from the viewer and
// the maintenance program; the logic lives in the tray's plain classes, this file only wires
// them to windows, timers and the notification icon.
#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "forms.h"
#include "gui/application.h"
#include "gui/form.h"
#include "gui/tray_icon.h"
#include "ipc/ipc.h"
#include "power/power.h"
#include "settings/shared_values.h"
#include "tray/agent.h"
#include "tray/harness.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/error.h"
#include "win/messages.h"
#include "win/named.h"
#include "win/process.h"

using namespace vantra;
using schedule::NowLocal;
using schedule::TDateTime;

namespace {

constexpr const char* kErrorCaption = "VantraHDTV Tray Error...";
enum MenuId : UINT { kAutoRun = 1, kSchedule, kLaunch, kAgent, kExit };

std::filesystem::path OwnFolder(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0);
  return self.parent_path();
}

// A second start: the file goes to the running tray (retried while that tray is still
// starting), then this one ends.
int HandOver(const std::string& file) {
  if (file.empty()) return 0;
  const ATOM atom = GlobalAddAtom(file.c_str());
  if (!atom) return 1;
  for (int i = 0; i < 50; ++i) {
    if (HWND w = FindWindow(kTrayWindow.class_name, kTrayWindow.caption))
      if (PostMessage(w, WM_TRAY_LINK_FILE, atom, 0)) return 0;
    Sleep(100);
  }
  GlobalDeleteAtom(atom);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "";
  HANDLE mutex = CreateMutex(nullptr, TRUE, kTrayMutexName);
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
    const int rc = HandOver(file);
    Sleep(300);
    return rc;
  }
  // The tray's notes (what it imported, a database error under a timer, a peer refused by
  // the same-user check) go to its log.
  win::set_debug_sink([](std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  });
  gui::set_window_publisher({[](HWND h, const std::string&, const std::string&) { ipc::Publish(h); },
                             [](HWND h) { ipc::Unpublish(h); }});
  gui::Application app(argc, argv);
  const auto folder = OwnFolder(argv[0]);
  power::InstallWakeAlarm();

  std::unique_ptr<schedule::ScheduleDb> db;
  try {
    db = std::make_unique<schedule::ScheduleDb>();
  } catch (const std::exception& e) {
    MessageBox(nullptr, e.what(), kErrorCaption, MB_OK);
    return 1;
  }
  const tray::TrayConfig config = tray::ReadTrayConfig(folder);
  tray::WindowViewerLink viewer((config.program_dir / tray::kViewerProgram).string());
  tray::WindowMaintenanceLink maintenance;
  tray::TrayDatabase data(*db, &maintenance, config.country_code);
  tray::WakeClock clock(folder);
  std::string clock_error;
  if (!clock.Load(&clock_error)) OutputDebugStringA(("VantraHdtvTray: " + clock_error).c_str());
  power::Logind logind(QDBusConnection::systemBus(), "VantraHdtvTray");
  tray::LogindPower backend(logind);
  tray::PowerActions power(data.model(), viewer, backend, clock.present());
  power.Load();
  tray::LibraryDecryptor decryptor(folder);
  tray::ListingImport import(data, viewer, &decryptor, tray::forms::RunDeviceChooser);
  tray::TrayAgent agent(data, viewer, power, import, clock, &maintenance,
                        [&power] { return power.settings().StartProgramMode; });

  gui::Form window(kTrayWindow.class_name, kTrayWindow.caption);
  tray::forms::CorrectionDialog correction;
  tray::forms::ReservationWindow list(data, viewer, config.country_code, correction);
  tray::forms::TerminateForm terminate(power, clock.present());
  tray::forms::MessageForm message_form;
  list.AfterDelete = [&] { power.RefreshTimes(false, NowLocal()); };
  gui::NotifyIcon icon(window.Handle());
  icon.SetIcon((folder / "VantraHdtvTray.ico").string());  // a built-in icon when it is missing
  icon.SetTip("VantraHDTV Tray");
  icon.Show();

  auto show_messages = [&](const std::vector<std::string>& messages) {
    for (const auto& m : messages) message_form.ShowMessageBox(m);
  };
  // Every show rereads devices and channels and sets the editor's defaults.
  auto reload_and_show = [&] {
    agent.Reload(NowLocal());
    list.RefreshEditor(NowLocal());
    list.Fill(NowLocal());
    list.show();
    list.raise();
  };
  auto show_power_window = [&] {
    agent.Reload(NowLocal());
    terminate.FillShutdownList(NowLocal());
    power.RefreshTimes(false, NowLocal());
    terminate.RestoreControls();
    terminate.show();
    terminate.raise();
  };
  bool closing = false;
  auto close_tray = [&] {
    if (closing) return;
    closing = true;
    tray::forms::RunGuarded([&] { agent.Close(NowLocal()); }, nullptr);
    icon.Hide();
    QApplication::quit();
  };
  window.SetMessageHandler(WM_TRAY_LINK_FILE, [&](WPARAM w, LPARAM l) -> LRESULT {
    if (l == 0) tray::forms::RunGuarded([&] { show_messages(agent.OnLinkFile(w).messages); });
    return 0;
  });
  window.SetMessageHandler(tray::WM_TRAY_LAUNCH_LIST, [&](WPARAM w, LPARAM) -> LRESULT {
    switch (agent.OnLaunchList(w)) {
      case tray::TrayAgent::ListAction::kShow: tray::forms::RunGuarded(reload_and_show); break;
      case tray::TrayAgent::ListAction::kHide: list.hide(); break;
      default: break;
    }
    return 0;
  });
  window.SetMessageHandler(WM_TRAY_SYSTEM_MODE, [&](WPARAM, LPARAM) -> LRESULT {
    agent.OnReservationsChanged();
    return 0;
  });
  window.SetMessageHandler(WM_TRAY_PROGRAM_RESTART, [&](WPARAM w, LPARAM l) -> LRESULT {
    tray::forms::RunGuarded([&] { agent.OnPowerRequest(w, l); });
    return 0;
  });
  window.SetMessageHandler(WM_TRAY_RESERVE_DELETE, [&](WPARAM, LPARAM) -> LRESULT {
    agent.OnRestartViewer();
    return 0;
  });
  window.SetMessageHandler(WM_POWERBROADCAST, [&](WPARAM w, LPARAM) -> LRESULT {
    tray::forms::RunGuarded([&] { agent.OnSuspendNotice(w, NowLocal()); });
    return 0;
  });
  for (UINT m : {WM_CLOSE, WM_QUERYENDSESSION, WM_ENDSESSION})
    window.SetMessageHandler(m, [&](WPARAM, LPARAM) -> LRESULT {
      close_tray();
      return 1;
    });
  window.SetMessageHandler(gui::kTrayCallbackMessage, [&](WPARAM, LPARAM l) -> LRESULT {
    if (l == gui::WM_LBUTTONDBLCLK) viewer.StartViewer({});
    if (l == gui::WM_RBUTTONUP) {
      const bool auto_run = settings::shared::TrayAutoRun();
      switch (gui::NotifyIcon::TrackPopupMenu({{kAutoRun, "Vantra Tray Auto Run (&R)", auto_run},
                                               {kSchedule, "Recording Scheduler (&S)"},
                                               {kLaunch, "Launch VantraHDTV (&L)"},
                                               {kAgent, "VantraHDTV Agent"},
                                               {0, ""},
                                               {kExit, "Exit (&X)"}},
                                              QCursor::pos())) {
        case kAutoRun: tray::WriteAutoRun(!auto_run, folder / tray::kTrayProgram); break;
        case kSchedule: tray::forms::RunGuarded(reload_and_show); break;
        case kLaunch: viewer.StartViewer({}); break;
        case kAgent: tray::forms::RunGuarded(show_power_window); break;
        case kExit: close_tray(); break;
        default: break;
      }
    }
    return 0;
  });

  // The run driver's requests, only in a harness run: fill and press the editor, or delete a
  // reservation by its title. The answer is 1 when it was done.
  if (tray::HarnessEnabled())
    window.SetMessageHandler(WM_COPYDATA, [&](WPARAM, LPARAM l) -> LRESULT {
      const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(l);
      if (!cd || (cd->cbData && !cd->lpData)) return 0;
      const std::string_view text(static_cast<const char*>(cd->lpData), cd->cbData);
      bool done = false;
      tray::forms::RunGuarded(
          [&] {
            if (cd->dwData == tray::kHarnessFillEditor) {
              const auto edit = tray::ParseHarnessEdit(text);
              done = edit && list.HarnessInsert(*edit);
            } else if (cd->dwData == tray::kHarnessDeleteRow) {
              const auto title = tray::ParseHarnessDelete(text);
              done = title && list.HarnessDelete(*title);
            }
          },
          nullptr);  // logged only: the run driver reads the answer
      return done ? 1 : 0;
    });

  gui::FormTimer message_timer, reservation_timer, shutdown_timer;
  message_timer.SetInterval(1000);
  // A database error under a timer is shown once until the action works again, so that a
  // lasting fault does not stack a box every second.
  bool timer_error_shown = false;
  auto timer_action = [&](const std::function<void()>& action) {
    if (tray::forms::RunGuarded(action, [&](const std::string& m) {
          if (!timer_error_shown) tray::forms::ShowTrayError(m);
          timer_error_shown = true;
        }))
      timer_error_shown = false;
  };
  message_timer.OnTimer = [&] {
    timer_action([&] {
      const unsigned reloaded = agent.MessageTick(NowLocal());
      if ((reloaded & tray::TrayAgent::kReservations) && list.isVisible()) list.Fill(NowLocal());
      if (reloaded & tray::TrayAgent::kShutdownList) terminate.FillShutdownList(NowLocal());
    });
  };
  reservation_timer.SetInterval(5000);
  reservation_timer.OnTimer = [&] { timer_action([&] { agent.ReservationTick(NowLocal()); }); };
  shutdown_timer.SetInterval(60000);
  shutdown_timer.OnTimer = [&] { timer_action([&] { power.Tick(NowLocal()); }); };

  // The maintenance program walks the reservations before every load; started when it is not
  // running and is installed beside the viewer.
  const auto ledgerwick = config.program_dir / "Ledgerwick";
  std::error_code ec;
  if (!FindWindow(kReservationMaintenanceWindow.class_name, kReservationMaintenanceWindow.caption) &&
      std::filesystem::is_regular_file(ledgerwick, ec)) {
    if (HANDLE h = win::start_process(ledgerwick.string(), {})) CloseHandle(h);
    Sleep(500);
  }
  // A database that cannot be read now is said once; the tray runs on with an empty list.
  tray::forms::RunGuarded([&] {
    data.ReadDeviceList();
    data.ReadChannelList();
    agent.Reload(NowLocal());
  });
  power.RefreshTimes(true, NowLocal());
  message_timer.SetEnabled(true);
  reservation_timer.SetEnabled(true);
  shutdown_timer.SetEnabled(true);
  if (!file.empty())
    if (const ATOM atom = GlobalAddAtom(file.c_str())) PostMessage(window.Handle(), WM_TRAY_LINK_FILE, atom, 0);
  const int rc = app.exec();
  CloseHandle(mutex);
  return rc;
}
