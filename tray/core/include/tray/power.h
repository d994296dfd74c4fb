// The tray's power actions: the choices kept in the settings (start mode, program terminate
// mode, system shutdown mode and their times), the once-a-minute check that shuts the PC down
// or closes the viewer at the set time, suspend and hibernate after a scheduled recording
// with the resume timer armed for the next reservation, and the shutdown itself. Power
// requests are ordinary ones (logind respects other programs' inhibitors; nothing is forced).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/shared_values.h"
#include "tray/links.h"
#include "tray/model.h"

namespace power {
class Logind;
}

namespace vantra::tray {

class IPowerBackend {
 public:
  virtual ~IPowerBackend() = default;
  virtual bool PowerOff() = 0;
  virtual bool Suspend() = 0;
  virtual bool Hibernate() = 0;
};

// Through logind on the given bus (the system bus in the program).
class LogindPower final : public IPowerBackend {
 public:
  explicit LogindPower(power::Logind& logind) : logind_(logind) {}
  bool PowerOff() override;
  bool Suspend() override;
  bool Hibernate() override;

 private:
  power::Logind& logind_;
};

inline constexpr const char* kNotSelected = "Not Selected";  // 280
inline constexpr const char* kWakeTimerName = "VelmoWaitableTimer";

TDateTime ToDateTime(const settings::LocalDateTime& t);
settings::LocalDateTime ToLocal(TDateTime t);

class PowerActions {
 public:
  // `has_wake_clock`: the board's wake-up clock answered at start (shutdown mode 4 offered).
  PowerActions(const ReservationModel& model, IViewerLink& viewer, IPowerBackend& power, bool has_wake_clock);
  ~PowerActions();
  PowerActions(const PowerActions&) = delete;
  PowerActions& operator=(const PowerActions&) = delete;

  void Load();  // from the settings
  void Save();
  const settings::shared::PowerSettings& settings() const { return s_; }

  // The window's choices on OK. Minutes texts are checked first: a text that is not a whole
  // number from 1 to 1439, a mode out of range or mode 4 without a wake clock changes
  // nothing (false).
  struct Choices {
    int start_mode = 0, terminate_mode = 0, shutdown_mode = 0;
    std::string terminate_minutes, shutdown_minutes;
    std::string chosen_reservation;  // a label of ShutdownChoices, or kNotSelected
  };
  bool Apply(const Choices& c, TDateTime now);

  // The labels of the shutdown choice, one per reservation in list order.
  std::vector<std::string> ShutdownChoices(TDateTime now) const;
  // Recomputes the two targets from the settings and the reservations: a chosen reservation
  // that is gone, or a set time that passed, falls back to "disabled".
  void RefreshTimes(bool after_load, TDateTime now);
  TDateTime shutdown_target() const { return shutdown_target_; }
  TDateTime terminate_target() const { return terminate_target_; }

  // The 60-second timer.
  void Tick(TDateTime now);
  // 6046 from the viewer: 2 suspend, 3 hibernate (start mode back to 0 and the resume timer
  // armed first); other modes do nothing. False when the request was refused or not made.
  bool SetPowerState(int mode, TDateTime now);
  // The system is about to sleep (by any request): start mode 0 and the resume timer armed.
  void PrepareForSleep(TDateTime now);
  // Arms "VelmoWaitableTimer" with the resume flag for the next reservation (the reservations
  // reloaded by the caller). False when nothing lies ahead or the timer failed;
  // `wake_supported()` tells whether the machine can be woken by it.
  bool ArmWakeTimer(TDateTime now);
  bool wake_supported() const { return wake_supported_; }
  void SystemShutdown();
  void ProgramTerminate(TDateTime now);

 private:
  const ReservationModel& model_;
  IViewerLink& viewer_;
  IPowerBackend& power_;
  bool has_wake_clock_;
  settings::shared::PowerSettings s_;
  TDateTime shutdown_target_ = 0, terminate_target_ = 0;
  HANDLE timer_ = nullptr;
  bool wake_supported_ = true;
};

}  // namespace vantra::tray
