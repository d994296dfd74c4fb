// The viewer's scheduled recording wired to its peers: the reservation store and recorded list
// of the schedule database, timed boxes with stated answers, the tuning of the shell logic and
// the tray window.
#pragma once

#include <memory>

#include "schedule/database.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "shell/alarm.h"
#include "shell/controller.h"
#include "shell/shell_core.h"

namespace vantra::shell {

class TAlarmLink : public IAlarmPeers, public schedule::IMainWindow {
 public:
  TAlarmLink(TPvr& pvr, TControllerPanel& panel, TShellCore& core, std::function<void()> terminate);
  ~TAlarmLink() override;

  // Reads the reservations again and takes the nearest one (after the tray's 6044).
  void Reload();
  // Runs the alarm's due steps, and the end-of-recording check with the power actions the
  // tray wrote.
  void Pump();
  TRecAlarm& Alarm() { return *alarm_; }

  // IMainWindow
  void SetNextReservation(const schedule::TReserveItem& item) override { alarm_->SetNextReservation(item); }
  bool IsAlarmIdle() override { return alarm_->Mode() == -1; }
  std::string RunningCode() override;
  int DeviceCount() override { return 1; }
  std::vector<uint32_t> DeviceCapabilities() override { return {2}; }
  int StationChannelOfCode(const std::string& code) override { return schedule::GetGCodeChannel(code); }

  // IAlarmPeers
  int GetReservationCount() override;
  void AdvanceReservation(const schedule::TReserveItem& item, double now) override;
  void GetLatestReserved() override;
  std::string FindOverlap(const std::string& code, double start, double end) override;
  void AddRecordedRow(const CurrentRecording& rec) override;
  bool Ask(const std::string& text, const std::string& caption, int seconds, bool unanswered) override;
  void Message(const std::string& text, const std::string& caption, int seconds) override;
  bool SwitchSourceForRecord(int channel, bool dmb) override;
  bool NeedsChannelChange(int channel, int programme) override;
  void ChangeChannel(int channel, int programme) override;
  bool TrayExists() override;
  void SendTray(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  void Terminate() override { terminate_(); }

 private:
  schedule::ScheduleDb& Db();
  TPvr& pvr_;
  TControllerPanel& panel_;
  TShellCore& core_;
  std::function<void()> terminate_;
  std::unique_ptr<schedule::ScheduleDb> db_;
  std::unique_ptr<schedule::ReservationStore> store_;
  std::unique_ptr<TRecAlarm> alarm_;
  TPvrControlDevice dev_;
};

}  // namespace vantra::shell
