/*
 * Makes the decisions around starting the viewer: whether this process should run, what it does
 * first, and how its command line and stored settings apply. Several functions are pure choices
 * that take facts gathered elsewhere and return an enum or text, leaving the action to the caller.
 * Others read per-user registry values and fall back to a default or a "not set" result when one
 * is missing. Named system objects let separate processes notice each other, which works only
 * while their handles stay open.
 */
#include "shell/startup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include <sys/resource.h>

#include "registry/reg_key.h"
#include "win/debug.h"
#include "settings/shared_values.h"
#include "win/messages.h"
#include "win/module.h"
#include "win/window.h"
#include "win/named.h"
#include "win/shell.h"

namespace vantra::shell {

StartDecision DecideStart(bool signalCheckerRunning, bool otherViewerRuns, const std::string& firstArgument) {
  // Tested first, so a running signal checker blocks the start even when another viewer could take
  // the argument.
  if (signalCheckerRunning) return StartDecision::kSignalCheckerRunning;
  if (!otherViewerRuns) return StartDecision::kRun;
  return firstArgument.empty() ? StartDecision::kAlreadyRunning : StartDecision::kHandOver;
}

// An empty result means nothing is stored and the priority should be left alone. That differs from
// a stored but unlisted number such as 5, which asks for the normal class.
std::optional<DWORD> PriorityClassFor(std::optional<int32_t> p) {
  if (!p) return std::nullopt;
  switch (*p) {
    case 1:
    case 3: return HIGH_PRIORITY_CLASS;
    case 2:
    case 4: return ABOVE_NORMAL_PRIORITY_CLASS;
    case 6: return BELOW_NORMAL_PRIORITY_CLASS;
    case 7: return IDLE_PRIORITY_CLASS;
    default: return NORMAL_PRIORITY_CLASS;
  }
}

// Returns an empty string unless a requested raise did not take effect; the text is for reporting
// and the start can go on.
std::string ApplyTaskPriority() {
  vantra::registry::RegKey key(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true);
  std::optional<int32_t> stored;
  if (auto v = key.ReadDword("TaskPriority")) stored = static_cast<int32_t>(*v);
  const auto cls = PriorityClassFor(stored);
  if (!cls) return {};
  errno = 0;
  const int before = getpriority(PRIO_PROCESS, 0);
  SetPriorityClass(GetCurrentProcess(), *cls);
  const int after = getpriority(PRIO_PROCESS, 0);
  // A lower nice value means a higher priority. Stored 1 selects the high class and wants -10, so
  // a nice value still at 0 produces the message. For classes that don't raise the priority,
  // wanted equals after and the next test always passes.
  const int wanted = *cls == HIGH_PRIORITY_CLASS ? -10 : *cls == ABOVE_NORMAL_PRIORITY_CLASS ? -5 : after;
  if (after <= wanted) return {};
  // Reading stored is valid here because a class exists only when a value was stored.
  return "TaskPriority " + std::to_string(*stored) + ": raising the priority was refused by the system; nice stays " +
         std::to_string(before);
}

std::pair<int32_t, int32_t> StoredDevice(const char* pidName, const char* uidName) {
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  if (!key.OpenKeyReadOnly("Software\\Velmo\\OskaHDTV\\Data")) return {-1, -1};
  const auto pid = key.ReadDword(pidName);
  // Without the first value the pair is {-1, -1}; if only the second is missing, the first is kept
  // and -1 stands in for the other.
  if (!pid) return {-1, -1};
  const auto uid = key.ReadDword(uidName);
  return {static_cast<int32_t>(*pid), uid ? static_cast<int32_t>(*uid) : -1};
}

bool IsDemoSwitch(const std::string& arg) {
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  std::string text = "dkgexeym_qdfk!";
  if (key.OpenKeyReadOnly("Software\\Velmo\\OskaHDTV\\Data"))
    if (auto v = key.ReadString("DemoSwitchText"); v && !v->empty()) text = *v;
  const auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  };
  // Both sides are lowered, so case doesn't matter, and an empty argument never matches.
  return !arg.empty() && lower(arg) == lower(text);
}

bool StartTrayAgent() {
  if (!settings::shared::TrayAutoRun()) return false;
  // An existing tray window means an agent is already up, so no second one is launched. False
  // therefore covers disabled, already running and failed to launch.
  if (FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) return false;
  const std::string tray = (win::program_folder() / "VantraHdtvTray").string();
  // ShellExecute reports success as a value above 32; smaller values are error codes.
  return reinterpret_cast<intptr_t>(ShellExecute(nullptr, "open", tray.c_str(), nullptr, nullptr, SW_SHOWMINIMIZED)) > 32;
}

bool ViewerInstance::ClaimMapping() {
  // Never closed: the mapping tells other programs a viewer runs for as long as it does.
  HANDLE m = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, "Lumacast");
  // False only when the name already existed. A mapping that couldn't be created counts as
  // claimed, so that failure doesn't block the start.
  return m == nullptr || GetLastError() != ERROR_ALREADY_EXISTS;
}

ViewerInstance::ViewerInstance() {
  mutex_ = CreateMutex(nullptr, FALSE, "VantraHDTV");
  // GetLastError must be read straight after CreateMutex, before another call can overwrite it.
  // The mutex is never waited on; its name alone is the signal, and holding the handle until
  // destruction keeps it visible to later processes.
  existed_ = mutex_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

ViewerInstance::~ViewerInstance() {
  if (mutex_) CloseHandle(mutex_);
}

// The order is the priority: the first match wins. A missing tuner skips the scan question even if
// nothing was scanned, and instant play is then considered.
FirstAction DecideFirstAction(const FirstActionInputs& in) {
  if (in.distributionDemo) return FirstAction::kDistributionDemo;
  if (in.demonstration && in.demoSwitch) return FirstAction::kDemoPlaylist;
  if (in.autoTune && !in.scanned && in.tunerExists) return FirstAction::kAskChannelScan;
  if (in.instantPlay) return FirstAction::kInstantPlay;
  return FirstAction::kNothing;
}

std::string OpenDialogFilter(bool digitalOrTdmb, bool tdmbOnlyMode) {
  if (!digitalOrTdmb) return "Recorded Video Files | *.mpg";
  // Filter entries alternate description and pattern, separated by a bar, so additions must come
  // in pairs.
  const std::string first =
      "Recorded Video Files(*.tp,*.trp,*.tpl,*.mpl,*.ts) | *.tp;*.trp;*.tpl;*.mpl;*.ts";
  if (tdmbOnlyMode) return first;
  return first + "|Recorded Video Files(*.mpg, *.mpgl)| *.mpg; *.mpgl|Recorded Video Files(*.avi, *.wmv)| *.avi; *.wmv"
                 "|All files(*.*)| *.*";
}

int SafeDefaultAnswer(UINT type) {
  // The low four bits hold the button set, the rest icons and flags: 0x24, a Yes/No question,
  // masks to 0x4 and gives IDNO.
  switch (type & 0xF) {
    case 0x1: return IDCANCEL;  // OK, Cancel
    case 0x2: return IDABORT;   // Abort, Retry, Ignore
    case 0x3: return IDCANCEL;  // Yes, No, Cancel
    case 0x4: return IDNO;      // Yes, No
    case 0x5: return IDCANCEL;  // Retry, Cancel
    default: return IDOK;
  }
}

std::string FormatVersionText(DWORD ms, DWORD ls) {
  if (ms == 0 && ls == 0) return {};
  char buf[48];
  // Each part is a 16-bit word, and the low word of ls is left out: ms 0x00020005 with ls
  // 0x00030001 gives "Ver. 2.05.03".
  std::snprintf(buf, sizeof buf, "Ver. %.1u.%.2u.%.2u", unsigned(ms >> 16), unsigned(ms & 0xFFFF), unsigned(ls >> 16));
  return buf;
}

StartCommand ParseStartCommand(const std::string& arg, const std::string& second, bool programViewActive) {
  std::string lower = arg;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (arg.empty()) return {StartCommand::kPlay, {}};
  // Tray commands are matched with exact case, and an unknown second word does nothing instead of
  // falling through to play.
  if (arg == "TrayStopStart") {
    if (second == "STOPONMINI") return {StartCommand::kStopAndMinimise, {}};
    if (second == "STOP") return {StartCommand::kStop, {}};
    if (second == "PLAY") return {StartCommand::kPlay, {}};
    return {StartCommand::kNothing, {}};
  }
  // The search uses the lowered copy so "A.TP" matches too, but the original spelling is returned
  // because file names can be case-sensitive.
  if (lower.find(".tp") != std::string::npos) return {StartCommand::kPlayFile, arg};
  if (arg.find("#V#") != std::string::npos) {
    if (!programViewActive) return {StartCommand::kNothing, {}};
    return {StartCommand::kProgramView, arg.substr(3)};
  }
  return {StartCommand::kPlay, {}};
}

std::string ActivationErrorText(int32_t code) {
  switch (code) {
    case 7: return "VantraHDTV not found - Execution terminated";
    case 42: return "MPEG2 decoder not found. Execute the setup.exe again.";
    case 46: return "EP46: Invalid DirectX version.";
    // An empty string means the code has no message of its own here.
    default: return {};
  }
}

}  // namespace vantra::shell
