/*
 * Carries out the tray's power choices: closing the viewer, shutting the system down and waking it
 * for the next reservation. Apply checks the choices and stores them in s_, RefreshTimes turns
 * them into target times, and Tick compares those with the clock and acts. A target of 0 means
 * nothing is due. Before sleep, PrepareForSleep saves the settings and arms the wake timer from
 * the model's next reservation.
 */
#include "tray/power.h"

#include <cmath>

#include "power/power.h"
#include "tray/editor.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/error.h"
#include "win/messages.h"
#include "win/named.h"

namespace vantra::tray {

bool LogindPower::PowerOff() { return logind_.PowerOff(); }
bool LogindPower::Suspend() { return logind_.Suspend(); }
bool LogindPower::Hibernate() { return logind_.Hibernate(); }

// An impossible date or time gives 0, which RefreshTimes takes as no target.
TDateTime ToDateTime(const settings::LocalDateTime& t) {
  auto d = schedule::EncodeDate(t.year, t.month, t.day);
  auto h = schedule::EncodeTime(t.hour, t.minute, t.second);
  return d && h ? *d + *h : 0;
}

settings::LocalDateTime ToLocal(TDateTime t) {
  auto c = schedule::DecodeDateTime(t);
  return {c.year, c.month, c.day, c.hour, c.minute, c.second};
}

PowerActions::PowerActions(const ReservationModel& model, IViewerLink& viewer, IPowerBackend& power,
                           bool has_wake_clock)
    : model_(model), viewer_(viewer), power_(power), has_wake_clock_(has_wake_clock) {
  timer_ = CreateWaitableTimer(nullptr, TRUE, kWakeTimerName);
}

PowerActions::~PowerActions() {
  if (timer_) {
    // Closing a handle does not disarm a named timer that another handle keeps open, so it is
    // cancelled first. The wake-up therefore lasts no longer than this object.
    CancelWaitableTimer(timer_);
    CloseHandle(timer_);
  }
}

// Fills in the settings only; the target times stay as they were until RefreshTimes runs.
void PowerActions::Load() {
  s_ = settings::shared::ReadPowerSettings();
  // Missing values are written with their defaults.
  settings::shared::WritePowerSettings(s_);
}

void PowerActions::Save() { settings::shared::WritePowerSettings(s_); }

namespace {
// Accepts 1 to 1439, so a delay is always shorter than a day.
std::optional<int> Minutes(const std::string& text) {
  auto m = ParseWhole(text);
  if (!m || *m < 1 || *m >= 24 * 60) return std::nullopt;
  return m;
}
}  // namespace

bool PowerActions::Apply(const Choices& c, TDateTime now) {
  // Everything is checked before s_ is touched, so a refusal leaves the settings as they were.
  // Both minute fields must be valid even when the chosen modes do not use them.
  const auto tm = Minutes(c.terminate_minutes), sm = Minutes(c.shutdown_minutes);
  const bool shutdown_ok = c.shutdown_mode == 0 || c.shutdown_mode == 1 || c.shutdown_mode == 2 ||
                           (c.shutdown_mode == 4 && has_wake_clock_);
  if (!tm || !sm || c.start_mode < 0 || c.start_mode > 2 || c.terminate_mode < 0 || c.terminate_mode > 4 ||
      !shutdown_ok)
    return false;
  s_.StartProgramMode = c.start_mode;
  s_.ProgramTerminateMode = c.shutdown_mode == 4 ? 0 : c.terminate_mode;  // mode 4 closes the viewer itself
  s_.SystemShutdowmMode = c.shutdown_mode;
  s_.ProgramTerminateIndex = *tm;
  s_.ProgramTerminateTime = ToLocal(now + *tm * schedule::kOneMinute);
  s_.SystemShutdowmTime = c.chosen_reservation;
  s_.SystemShutdowmIndex = *sm;
  s_.SystemShutdowmIndexTime = ToLocal(now + *sm * schedule::kOneMinute);
  // Runs before Save because it may switch a mode off, for instance when the chosen reservation is
  // not in the list, and that result is what gets stored.
  RefreshTimes(false, now);
  Save();
  return true;
}

std::vector<std::string> PowerActions::ShutdownChoices(TDateTime now) const {
  std::vector<std::string> out;
  for (const auto& r : model_.rows()) out.push_back(ReservationModel::ShutdownLabel(r, now));
  return out;
}

void PowerActions::RefreshTimes(bool after_load, TDateTime now) {
  switch (s_.SystemShutdowmMode) {
    case 1:
      shutdown_target_ = s_.SystemShutdowmIndexTime ? ToDateTime(*s_.SystemShutdowmIndexTime) : 0;
      if (shutdown_target_ == 0) s_.SystemShutdowmMode = 0;
      break;
    case 2: {
      shutdown_target_ = 0;
      if (!(after_load && model_.rows().empty()) && s_.SystemShutdowmTime != kNotSelected)
        for (const auto& r : model_.rows())
          if (ReservationModel::ShutdownLabel(r, now) == s_.SystemShutdowmTime) {
            // The shutdown is due when the chosen recording ends, not when it starts.
            shutdown_target_ = r.End_Time;
            break;
          }
      // The chosen reservation is gone: disabled, so that it blocks nothing for good.
      if (shutdown_target_ == 0) {
        s_.SystemShutdowmMode = 0;
        s_.SystemShutdowmTime = kNotSelected;
      }
      break;
    }
    case 3:
    case 4:  // after every scheduled recording: the viewer acts on it
      shutdown_target_ = 0;
      break;
    default:
      s_.SystemShutdowmMode = 0;
      shutdown_target_ = 0;
  }
  if (s_.ProgramTerminateMode == 4) {
    const TDateTime t = s_.ProgramTerminateTime ? ToDateTime(*s_.ProgramTerminateTime) : 0;
    // A closing time that has already passed is dropped, not carried out late.
    if (t == 0 || t < now) {
      s_.ProgramTerminateTime = ToLocal(now);
      s_.ProgramTerminateMode = 0;
      terminate_target_ = 0;
    } else {
      terminate_target_ = t;
    }
  } else {
    s_.ProgramTerminateTime = ToLocal(now);
    terminate_target_ = 0;
  }
}

void PowerActions::Tick(TDateTime now) {
  const int sm = s_.SystemShutdowmMode;
  if (sm == 1 || sm == 2 || sm == 4) {
    // In mode 4 the target is 0, whose date never matches today, so Tick leaves that mode to the
    // viewer.
    if (std::floor(now) != std::floor(shutdown_target_)) return;
    // Acts only within an hour after the target and on the same date, so a tray that comes back
    // much later does not switch the system off. For a target of 23:50 the window ends at
    // midnight.
    if (now > shutdown_target_ && now < shutdown_target_ + 1.0 / 24) {
      SystemShutdown();
      return;
    }
  }
  if (s_.ProgramTerminateMode == 4 && std::floor(now) == std::floor(terminate_target_) && now > terminate_target_ &&
      now < terminate_target_ + 1.0 / 24)
    ProgramTerminate(now);
}

void PowerActions::ProgramTerminate(TDateTime now) {
  // Cleared and saved before the message, since SendToViewer waits for the viewer and the next
  // Tick must not find the same request still due.
  s_.ProgramTerminateMode = 0;
  s_.ProgramTerminateTime = ToLocal(now);
  terminate_target_ = 0;
  Save();
  viewer_.SendToViewer(WM_HDTV_PROGRAM_TERMINATE, 0, 0);
}

void PowerActions::SystemShutdown() {
  viewer_.SendToViewer(WM_HDTV_PROGRAM_TERMINATE, 1, 0);
  // Mode 4 stays set on a system with a wake clock, so it applies again after the next start; the
  // other modes are used once.
  if (!(has_wake_clock_ && s_.SystemShutdowmMode == 4)) s_.SystemShutdowmMode = 0;
  s_.SystemShutdowmTime = "0";
  shutdown_target_ = 0;
  // Saved before the power goes, as nothing after PowerOff can be counted on to run. Otherwise the
  // old mode would be read back at the next start.
  Save();
  win::clock().sleep_ms(1000);
  power_.PowerOff();
}

bool PowerActions::ArmWakeTimer(TDateTime now) {
  const int64_t s = model_.SecondsToNextReservation(now);
  if (s <= 0 || !timer_) return false;
  CancelWaitableTimer(timer_);
  LARGE_INTEGER due{};
  // A negative due time is relative and counts in units of 100 nanoseconds, so 480 seconds become
  // -4,800,000,000.
  due.QuadPart = -s * 10'000'000;
  // SetWaitableTimer can succeed and still report ERROR_NOT_SUPPORTED when the system cannot wake,
  // so the error is cleared first and read even on success. The method may thus return true with
  // wake_supported_ false.
  SetLastError(0);
  const bool ok = SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, TRUE);
  wake_supported_ = GetLastError() != ERROR_NOT_SUPPORTED;
  if (!wake_supported_) OutputDebugStringA("VantraHdtvTray: this PC cannot be woken for the next reservation");
  return ok;
}

void PowerActions::PrepareForSleep(TDateTime now) {
  s_.StartProgramMode = 0;  // the viewer the next reservation starts comes up minimised and stopped
  Save();
  ArmWakeTimer(now);
}

bool PowerActions::SetPowerState(int mode, TDateTime now) {
  // Other modes are refused before PrepareForSleep changes any setting. With 2 or 3 the system
  // goes to sleep even if no wake timer could be armed.
  if (mode != 2 && mode != 3) return false;
  PrepareForSleep(now);
  return mode == 2 ? power_.Suspend() : power_.Hibernate();
}

}  // namespace vantra::tray
