// Power, screen saver and wake-up on a Linux desktop. logind (org.freedesktop.login1 on the
// system bus) takes power-off, suspend and hibernate as ordinary requests, so other programs'
// inhibitors count; a program that would refuse suspend holds a block inhibitor meanwhile;
// logind's PrepareForSleep / PrepareForShutdown reach this process's top-level windows as
// WM_POWERBROADCAST and WM_QUERYENDSESSION / WM_ENDSESSION under a delay inhibitor released
// once their handlers return. The screen saver (and monitor power saving) is held off through
// org.freedesktop.ScreenSaver on the session bus and given back at the latest at exit. The
// wake alarm arms an RTC's sysfs `wakealarm`.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <cstdint>
#include <string>

#include "win/seams.h"
#include "win/types.h"

namespace power {

// WM_POWERBROADCAST events.
constexpr WPARAM PBT_APMQUERYSUSPEND = 0x0000;
constexpr WPARAM PBT_APMSUSPEND = 0x0004;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;
// What a window answers to PBT_APMQUERYSUSPEND to refuse.
constexpr LRESULT BROADCAST_QUERY_DENY = 0x424D5144;

class Logind : public QObject {
 public:
  // `bus`: the system bus in programs, a test's private bus in tests. `who` names this
  // program in the inhibitors it takes.
  explicit Logind(const QDBusConnection& bus = QDBusConnection::systemBus(), std::string who = "Vantra");
  ~Logind() override;

  // Ordinary requests (not interactive, inhibitors respected); false when logind refused or
  // is not reachable.
  bool PowerOff();
  bool Suspend();
  bool Hibernate();

  // While `refuse` holds, a block inhibitor on "sleep" stands for the program's refusal of
  // suspend (logind asks no program before it suspends).
  bool SetSuspendRefusal(bool refuse, const std::string& why);
  bool RefusingSuspend() const { return block_.isValid(); }
  // Asks this process's top-level windows as the original asked before a suspend
  // (WM_POWERBROADCAST PBT_APMQUERYSUSPEND) and holds the block inhibitor while any answers
  // BROADCAST_QUERY_DENY; call it when a window's answer may have changed (a timer does).
  // Returns whether suspend is refused now.
  bool UpdateSuspendRefusalFromWindows();

  // Passes logind's sleep and shutdown notices to this process's top-level windows:
  // suspend -> WM_POWERBROADCAST PBT_APMSUSPEND; resume -> PBT_APMRESUMESUSPEND and
  // PBT_APMRESUMEAUTOMATIC; shutdown -> WM_QUERYENDSESSION, then WM_ENDSESSION. A delay
  // inhibitor holds the machine until the windows' handlers have returned.
  bool WatchSleepAndShutdown();
  bool HoldingDelay() const { return delay_.isValid(); }

 private:
  bool Call(const char* method);
  QDBusUnixFileDescriptor Inhibit(const char* what, const std::string& why, const char* mode);
  void OnPrepareForSleep(bool start);
  void OnPrepareForShutdown(bool start);

  QDBusConnection bus_;
  std::string who_;
  QDBusUnixFileDescriptor block_;
  QDBusUnixFileDescriptor delay_;
};

// Sends `msg` to every top-level window of this process (in order) and waits for each;
// returns whether any answered `answer`.
bool BroadcastToTopLevelWindows(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT answer = 0);

// The screen saver and monitor power saving held off through org.freedesktop.ScreenSaver.
// Hand Inhibit/Release to the graph utilities' CScreenSaverGuard::SetInhibitor. An inhibit
// still held when this object ends (at exit) is given back.
class ScreenSaver {
 public:
  explicit ScreenSaver(const QDBusConnection& bus = QDBusConnection::sessionBus(), std::string application = "Vantra");
  ~ScreenSaver();
  ScreenSaver(const ScreenSaver&) = delete;
  ScreenSaver& operator=(const ScreenSaver&) = delete;

  bool Inhibit(const std::string& reason = "Playing video");
  void Release();
  bool Inhibited() const { return cookie_ != 0; }

 private:
  QDBusConnection bus_;
  std::string application_;
  uint32_t cookie_ = 0;
};

// Arms (or with 0 clears) the first RTC under `sysfs_root` ("/sys/class/rtc") that has a
// `wakealarm` file for `at_utc` (FILETIME scale). kUnsupported without one.
win::WakeAlarm ArmRtcWakeAlarm(const std::string& sysfs_root, int64_t at_utc);
// Installs ArmRtcWakeAlarm behind the wake seam (win::seams::wake_alarm).
void InstallWakeAlarm(const std::string& sysfs_root = "/sys/class/rtc");

}  // namespace power
