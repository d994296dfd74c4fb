/*
 * Turns the messages the tray receives into work on the database, the power actions, the wake
 * clock and the viewer. Most handlers only note a request, and MessageTick, called repeatedly with
 * the current time, carries it out when it falls due; the listing file and the suspend notice are
 * handled at once. Reservations are reloaded before anything is worked out from them, both in the
 * tick and in Close. The functions at the top read the tray's settings and keep the desktop
 * autostart entry in step with them.
 */
#include "tray/agent.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include "ipc/ipc.h"
#include "settings/pvr_registry.h"
#include "settings/shared_values.h"
#include "win/debug.h"
#include "win/messages.h"
#include "power/power.h"

namespace vantra::tray {

namespace {
// The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
// char can hold, such as the bytes of accented letters.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

int TrayCountryCode(std::string_view country) {
  // The tray's own table: the codes its reservation codes carry, kept as they are even where
  // two names share one.
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"ARGENTINA", 54},   {"AUSTRALIA", 61},     {"BARHAIN", 966},  {"BRAZIL", 55},      {"CANADA", 1},
      {"CHINA", 86},       {"DENMARK", 45},       {"GERMANY", 49},   {"USA", 1},          {"WESTERNEUROPE", 39},
      {"HONGKONG", 852},   {"INIDA", 91},         {"INDONESIA", 62}, {"IRELAND", 353},    {"JAPAN", 81},
      {"KOREA", 82},       {"MEXICO", 52},        {"NETHERLANDS", 31}, {"NEWZEALAND", 64}, {"NORWAY", 47},
      {"PHILIPPINES", 63}, {"RUSSIA", 7},         {"SINGAPORE", 66}, {"SOUTHAFRICA", 27}, {"SWEDEN", 45},
      {"THAILAND", 66},    {"TAIWAN", 886},       {"UK", 44},        {"VIETNAM", 84},     {"FRANCE", 33}};
  const std::string up = Upper(std::string(country));
  for (const auto& [name, code] : kTable)
    if (name == up) return code;
  // An empty or unlisted country gets 82, the same code as KOREA, so callers always have a number
  // for the reservation prefix.
  return 82;
}

TrayConfig ReadTrayConfig(const std::filesystem::path& tray_folder) {
  TrayConfig c;
  settings::TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  c.country = data.ReadString("Country", "");
  const std::string setup = data.ReadString("SetupDir", "");
  // The first run stores the default, so the value exists from then on; a stored 0 is left alone.
  if (!data.ValueExists("Tray AutoRun")) data.WriteInteger("Tray AutoRun", 1);
  c.auto_run = data.ReadInteger("Tray AutoRun", 1) != 0;
  const std::string up = Upper(c.country);
  c.is_usa = up == "USA";
  c.is_french_or_german = up == "FRANCE" || up == "GERMANY";
  c.country_code = TrayCountryCode(c.country);
  std::error_code ec;
  // The setup folder counts only when the viewer program is really in it; otherwise the tray's own
  // folder is used. With `ec` passed, an unreadable path gives false instead of an exception.
  if (!setup.empty() && std::filesystem::is_regular_file(std::filesystem::path(setup) / kViewerProgram, ec))
    c.program_dir = setup;
  else
    c.program_dir = tray_folder;
  return c;
}

std::filesystem::path AutostartEntryPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = xdg && *xdg ? std::filesystem::path(xdg)
                                           : std::filesystem::path(home ? home : "") / ".config";
  return base / "autostart" / "VantraHdtvTray.desktop";
}

// The setting is stored first, so it holds even when the entry file cannot be written; the result
// speaks for the file alone. Switching off when no entry exists succeeds, since remove() does not
// treat an absent file as an error.
bool WriteAutoRun(bool on, const std::filesystem::path& executable) {
  settings::shared::SetTrayAutoRun(on);
  const auto entry = AutostartEntryPath();
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(entry, ec);
    return !ec;
  }
  std::filesystem::create_directories(entry.parent_path(), ec);
  // The path is quoted as desktop entries want Exec arguments quoted.
  std::string exec;
  for (char ch : executable.string()) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') exec += '\\';
    exec += ch;
  }
  std::ofstream out(entry, std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=VantraHDTV Tray\nExec=\"" << exec
      << "\"\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
  return static_cast<bool>(out);
}

TrayAgent::TrayAgent(TrayDatabase& db, IViewerLink& viewer, PowerActions& power, ListingImport& import,
                     WakeClock& clock, IMaintenanceLink* maintenance, std::function<int()> start_mode)
    : db_(db),
      viewer_(viewer),
      power_(power),
      import_(import),
      clock_(clock),
      maintenance_(maintenance),
      scheduler_(db.model(), viewer, std::move(start_mode)) {}

ImportResult TrayAgent::OnLinkFile(WPARAM wparam) {
  const ATOM atom = static_cast<ATOM>(wparam & 0xFFFF);
  if (atom == 0) return {};
  std::string name(kMaxAtomName + 1, '\0');
  const UINT n = GlobalGetAtomName(atom, name.data(), static_cast<int>(name.size()));
  // Deleted after the name is read but before the length is checked, so the atom is released even
  // when no name came back.
  GlobalDeleteAtom(atom);
  if (n == 0) return {};
  name.resize(n);
  OutputDebugStringA(("VantraHdtvTray: listing file \"" + name + "\"").c_str());
  ImportResult r = import_.CheckLinkedFile(name);  // the path as it was passed, case kept
  for (const auto& m : r.messages) OutputDebugStringA(("VantraHdtvTray: " + m).c_str());
  return r;
}

TrayAgent::ListAction TrayAgent::OnLaunchList(WPARAM wparam) {
  switch (wparam & 0xFFFF) {
    case 0: return ListAction::kHide;
    case 1: return ListAction::kShow;
    case 2: shutdown_list_.Request(); return ListAction::kNone;
    default: return ListAction::kNone;
  }
}

void TrayAgent::OnReservationsChanged() { reload_.Request(); }

// An `lparam` of 1 means shutdown whatever the mode; otherwise only 2 and 3 are accepted. True
// says the request was noted, not done, and a second one before the tick replaces the first.
bool TrayAgent::OnPowerRequest(WPARAM mode, LPARAM lparam) {
  const bool shutdown = lparam == 1;
  if (!shutdown && mode != 2 && mode != 3) return false;
  power_mode_ = static_cast<int>(mode);
  power_shutdown_ = shutdown;
  power_request_.Request();
  return true;
}

// Zero starts the polling in MessageTick and -1 means idle; a repeated request starts the count
// again.
void TrayAgent::OnRestartViewer() { restart_polls_ = 0; }

void TrayAgent::OnSuspendNotice(WPARAM event, TDateTime now) {
  if (event != power::PBT_APMQUERYSUSPEND && event != power::PBT_APMSUSPEND) return;
  power_.PrepareForSleep(now);
}

// The rows come first, because RefreshTimes looks up the chosen reservation among them.
void TrayAgent::Reload(TDateTime now) {
  db_.LoadReservations();
  power_.RefreshTimes(false, now);
}

unsigned TrayAgent::MessageTick(TDateTime now) {
  unsigned reloaded = kNothing;
  if (reload_.Due()) {
    Reload(now);
    reloaded |= kReservations;
  }
  if (shutdown_list_.Due()) {
    db_.LoadReservations();
    reloaded |= kReservations | kShutdownList;
  }
  // Handled after the reloads, so a suspend due in the same tick arms the resume timer from fresh
  // rows.
  if (power_request_.Due()) {
    if (power_shutdown_)
      power_.SystemShutdown();
    else
      power_.SetPowerState(power_mode_, now);
  }
  if (restart_polls_ >= 0) {
    if (!viewer_.ViewerRunning()) {
      restart_polls_ = -1;
      viewer_.StartViewer({});
    } else if (++restart_polls_ > kRestartPolls) {
      restart_polls_ = -1;  // the viewer did not go: nothing is started beside it
    }
  }
  return reloaded;
}

void TrayAgent::Close(TDateTime now) {
  // Quit comes last because this load may still ask the maintenance program for a check. When
  // NextWakeTime gives 0 or `now`, ArmOnClose cancels the alarm.
  db_.LoadReservations();
  clock_.ArmOnClose(db_.model().NextWakeTime(now), now);
  if (maintenance_) maintenance_->Quit();
}

}  // namespace vantra::tray
