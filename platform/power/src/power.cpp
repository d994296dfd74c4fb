/*
 * Turns calls on two D-Bus services and one sysfs file into the power interface the windows know.
 * Requests to logind are blocking calls, while its notices come back through a small receiver
 * object that forwards them to the handlers, which send window messages in turn. Inhibitors are
 * held as file descriptors in two members, so assigning an empty descriptor is how they are given
 * back, and the delay one is dropped only after the messages have been handled. The screen saver
 * is tracked by a cookie instead, where zero means nothing is held. The wake alarm keeps no state
 * here.
 */
#include "power/power.h"

#include <QDBusInterface>
#include <QDBusReply>
#include <filesystem>
#include <fstream>
#include <vector>

#include "win/clock.h"
#include "win/debug.h"
#include "win/sync.h"
#include "win/window.h"

namespace power {

namespace {

const char* kLogindService = "org.freedesktop.login1";
const char* kLogindPath = "/org/freedesktop/login1";
const char* kLogindManager = "org.freedesktop.login1.Manager";
// Also passed as the interface name, since for this service the two are the same.
const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

// Adds no line end, so callers put the "\n" in the text themselves.
void trace(const std::string& text) { OutputDebugStringA(text.c_str()); }

}  // namespace

// Receives logind's signals (QtDBus delivers them to slots).
class LogindSignals : public QObject {
  Q_OBJECT
 public:
  // The callbacks are called without a check, so both must be set.
  explicit LogindSignals(std::function<void(bool)> sleep, std::function<void(bool)> shutdown)
      : sleep_(std::move(sleep)), shutdown_(std::move(shutdown)) {}
 public slots:
  // SLOT() finds these by name and signature at run time, so a rename here must be repeated in
  // WatchSleepAndShutdown or the connect fails.
  void PrepareForSleep(bool start) { sleep_(start); }
  void PrepareForShutdown(bool start) { shutdown_(start); }

 private:
  std::function<void(bool)> sleep_, shutdown_;
};

bool BroadcastToTopLevelWindows(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT answer) {
  // The list is complete before anything is sent, so a handler that opens or closes windows cannot
  // disturb the enumeration.
  std::vector<HWND> windows;
  EnumWindows(
      [](HWND h, LPARAM list) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(list)->push_back(h);
        // TRUE keeps the enumeration going past windows of other processes.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  bool answered = false;
  // No early exit: a window after the first match must still get the message. With no windows the
  // result is false.
  for (HWND h : windows)
    if (SendMessage(h, msg, wparam, lparam) == answer) answered = true;
  return answered;
}

// ---- logind ----

Logind::Logind(const QDBusConnection& bus, std::string who) : bus_(bus), who_(std::move(who)) {}

// Destroying the descriptors closes them, which ends any inhibitor still held.
Logind::~Logind() = default;

bool Logind::Call(const char* method) {
  QDBusInterface manager(kLogindService, kLogindPath, kLogindManager, bus_);
  // Not interactive: nothing prompts, and logind keeps to every program's block inhibitors.
  const QDBusMessage reply = manager.call(method, false);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    trace("power: " + std::string(method) + " refused: " + reply.errorMessage().toStdString() + "\n");
    return false;
  }
  return true;
}

bool Logind::PowerOff() { return Call("PowerOff"); }
bool Logind::Suspend() { return Call("Suspend"); }
bool Logind::Hibernate() { return Call("Hibernate"); }

// Returns an invalid descriptor on failure, so callers test isValid(). The inhibitor lasts as long
// as the descriptor is open, and the caller must keep it.
QDBusUnixFileDescriptor Logind::Inhibit(const char* what, const std::string& why, const char* mode) {
  QDBusInterface manager(kLogindService, kLogindPath, kLogindManager, bus_);
  QDBusReply<QDBusUnixFileDescriptor> reply =
      manager.call("Inhibit", QString(what), QString::fromStdString(who_), QString::fromStdString(why), QString(mode));
  if (!reply.isValid()) {
    trace("power: inhibitor not taken: " + reply.error().message().toStdString() + "\n");
    return {};
  }
  return reply.value();
}

// Giving up a refusal succeeds even when none is held. While one is held, a further call with
// `refuse` keeps it along with its first reason; the new `why` is not sent.
bool Logind::SetSuspendRefusal(bool refuse, const std::string& why) {
  if (!refuse) {
    block_ = QDBusUnixFileDescriptor();  // closing our end gives the inhibitor back
    return true;
  }
  if (!block_.isValid()) block_ = Inhibit("sleep", why, "block");
  return block_.isValid();
}

// Shares block_ with SetSuspendRefusal, so a round in which no window denies also ends a refusal
// set there directly. A denial for which logind gave no inhibitor returns false.
bool Logind::UpdateSuspendRefusalFromWindows() {
  const bool deny = BroadcastToTopLevelWindows(WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0, BROADCAST_QUERY_DENY);
  SetSuspendRefusal(deny, "A window refuses suspend");
  return deny && RefusingSuspend();
}

// Call once per object: each call adds another receiver, and every receiver forwards each notice.
// False means at least one of the three steps failed; those that worked stay in effect.
bool Logind::WatchSleepAndShutdown() {
  auto* receiver = new LogindSignals([this](bool s) { OnPrepareForSleep(s); }, [this](bool s) { OnPrepareForShutdown(s); });
  // The lambdas hold `this`, so the receiver is made a child and goes with this object.
  receiver->setParent(this);
  const bool a = bus_.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForSleep", receiver,
                              SLOT(PrepareForSleep(bool)));
  const bool b = bus_.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForShutdown", receiver,
                              SLOT(PrepareForShutdown(bool)));
  delay_ = Inhibit("sleep:shutdown", "Recordings and playback end cleanly", "delay");
  return a && b && delay_.isValid();
}

void Logind::OnPrepareForSleep(bool start) {
  if (start) {
    BroadcastToTopLevelWindows(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    delay_ = QDBusUnixFileDescriptor();  // the windows are ready: let the machine sleep
    return;
  }
  BroadcastToTopLevelWindows(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
  BroadcastToTopLevelWindows(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  // The descriptor closed before the sleep cannot be used again, so the next sleep or shutdown
  // needs a new one. One still held is kept.
  if (!delay_.isValid()) delay_ = Inhibit("sleep:shutdown", "Recordings and playback end cleanly", "delay");
}

void Logind::OnPrepareForShutdown(bool start) {
  if (!start) return;  // a shutdown called off
  BroadcastToTopLevelWindows(WM_QUERYENDSESSION, 0, 0);
  BroadcastToTopLevelWindows(WM_ENDSESSION, TRUE, 0);
  delay_ = QDBusUnixFileDescriptor();
}

// ---- Screen saver ----

ScreenSaver::ScreenSaver(const QDBusConnection& bus, std::string application)
    : bus_(bus), application_(std::move(application)) {}

ScreenSaver::~ScreenSaver() { Release(); }

bool ScreenSaver::Inhibit(const std::string& reason) {
  if (cookie_) return true;
  QDBusInterface saver(kScreenSaverService, kScreenSaverPath, kScreenSaverService, bus_);
  QDBusReply<uint32_t> reply = saver.call("Inhibit", QString::fromStdString(application_), QString::fromStdString(reason));
  // A zero cookie counts as failure because cookie_ uses zero for "nothing held".
  if (!reply.isValid() || reply.value() == 0) {
    trace("power: screen saver not held off: " + reply.error().message().toStdString() + "\n");
    return false;
  }
  cookie_ = reply.value();
  return true;
}

void ScreenSaver::Release() {
  if (!cookie_) return;
  QDBusInterface saver(kScreenSaverService, kScreenSaverPath, kScreenSaverService, bus_);
  saver.call("UnInhibit", cookie_);
  // Cleared whatever the service replied, so the next Inhibit asks afresh.
  cookie_ = 0;
}

// ---- Wake alarm ----

win::WakeAlarm ArmRtcWakeAlarm(const std::string& sysfs_root, int64_t at_utc) {
  namespace fs = std::filesystem;
  // With an error code a missing sysfs root gives an empty list, hence kUnsupported, instead of an
  // exception.
  std::error_code ec;
  std::vector<fs::path> rtcs;
  for (const auto& e : fs::directory_iterator(sysfs_root, ec))
    if (e.path().filename().string().rfind("rtc", 0) == 0 && fs::exists(e.path() / "wakealarm", ec))
      rtcs.push_back(e.path());
  if (rtcs.empty()) return win::WakeAlarm::kUnsupported;
  // Directory order is unspecified; sorting makes rtc0 win over rtc1 every time.
  std::sort(rtcs.begin(), rtcs.end());
  const fs::path file = rtcs.front() / "wakealarm";
  // The kernel takes a new time only after the old one is cleared.
  auto write = [&](const std::string& text) {
    std::ofstream out(file, std::ios::trunc);
    out << text << "\n";
    // Flushed before the state is read, so that an error from the write itself shows in the
    // result.
    out.flush();
    return static_cast<bool>(out);
  };
  if (!write("0")) return win::WakeAlarm::kFailed;
  if (at_utc == 0) return win::WakeAlarm::kSet;
  // Rounds up: 1.5 seconds after the Unix epoch gives 2, exactly 1 second stays 1.
  const int64_t seconds = (at_utc - win::kFiletimeUnixEpoch + UNITS - 1) / UNITS;  // not before the time asked
  // A time at or before the Unix epoch ends here, with the earlier alarm already cleared.
  if (seconds <= 0) return win::WakeAlarm::kFailed;
  return write(std::to_string(seconds)) ? win::WakeAlarm::kSet : win::WakeAlarm::kFailed;
}

void InstallWakeAlarm(const std::string& sysfs_root) {
  // The path is captured by value, as the function outlives this call.
  win::seams::wake_alarm().set([sysfs_root](int64_t at_utc) { return ArmRtcWakeAlarm(sysfs_root, at_utc); });
}

}  // namespace power

#include "power.moc"
