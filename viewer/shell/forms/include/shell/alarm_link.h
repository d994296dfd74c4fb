// The viewer's scheduled recording wired to its peers: the reservation store and recorded list
// of the schedule database, timed boxes with stated answers, the tuning of the shell logic, the
// tray window, the recording alarm window that counts down and follows the recording, and the
// reserved list window. It is also the device side the multi-device scheduler tunes, starts and
// stops recordings through (this viewer drives its main device).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>

#include "schedule/database.h"
#include "schedule/recorded.h"
#include "schedule/reservations.h"
#include "reserveforms/forms.h"
#include "shell/ch_manager.h"
#include "shell/alarm.h"
#include "shell/controller.h"
#include "shell/shell_core.h"

namespace vantra::shell {

// The main device's record folder: the settings' folder, else the default one.
std::filesystem::path RecordFolderOf(const ControlOptions& o);
// The name the recording windows give the main device and the second (PIP) one.
std::string DeviceModelName(bool second);

class TAlarmLink : public IAlarmPeers,
                   public schedule::IMainWindow,
                   public reserve::IRecordingHost,
                   public reserve::IListHost,
                   public reserve::IDeviceHost {
 public:
  TAlarmLink(TPvr& pvr, TControllerPanel& panel, TShellCore& core, std::function<void()> terminate,
             QWidget* owner = nullptr);
  ~TAlarmLink() override;

  // Reads the reservations again and takes the nearest one (at start and after the tray's
  // 6044), refreshes an open reserved list, then tells `OnReservationsChanged`.
  void Reload();
  // Told whenever reservations change outside the guide: the reserved list's edits, the
  // tray's 6044, a reservation advanced by the alarm, a recording filed (the guide reloads
  // its marks).
  std::function<void()> OnReservationsChanged;
  // The guide window changed reservations: the tray is told and this list is read again (an
  // open reserved list with it; the guide has its marks already).
  void GuideChangedReservations();
  // The reservation list the main window runs (opened on first use) and its database.
  schedule::ReservationStore& Store();
  schedule::ScheduleDb& Database() { return Db(); }
  // The number of capture devices reservations go to (the main one and the second one of the
  // engine's list); with two the multi-device scheduler runs the recording reservations, not
  // this alarm.
  std::function<int()> Devices;
  // Runs the alarm's due steps, and the end-of-recording check with the power actions the
  // tray wrote.
  void Pump();
  TRecAlarm& Alarm() { return *alarm_; }
  // The recording alarm window (created hidden with the link).
  reserve::TAlarmForm& AlarmWindow() { return *window_; }
  // The reserved list ("Recording Scheduler") over the reservation store, shown in list mode
  // (else entry mode), offering the devices and the channels of `SetChannelTable`'s table.
  reserve::TRecordListForm& ShowReservedList(bool listMode = true);
  void SetChannelTable(TChManager* channels) { channels_ = channels; }
  // The skin the reserved list's buttons take their strips from (the guide's).
  HMODULE SkinModule = nullptr;
  // Plays recordings chosen in the guide window through the controller's playback list.
  void PlayRecordings(const std::vector<std::string>& paths);
  // Replaces the timed boxes (tests answer and record them instead of waiting).
  std::function<bool(const std::string& text, int seconds, bool unanswered)> AskAnswer;
  std::function<void(const std::string& text)> OnMessage;
  // Whether another device's recording runs or is about to start (the program then does not
  // end).
  std::function<bool()> SecondDeviceRecording;
  bool OtherRecordingWindows() override { return SecondDeviceRecording && SecondDeviceRecording(); }

  // IMainWindow
  void SetNextReservation(const schedule::TReserveItem& item) override { alarm_->SetNextReservation(item); }
  bool IsAlarmIdle() override { return alarm_->Mode() == -1; }
  std::string RunningCode() override;
  int DeviceCount() override { return Devices ? std::max(1, Devices()) : 1; }
  schedule::TDateTime Now() override { return schedule::NowLocal(); }
  std::vector<uint32_t> DeviceCapabilities() override {
    return std::vector<uint32_t>(static_cast<size_t>(DeviceCount()), 2u);
  }
  int StationChannelOfCode(const std::string& code) override { return schedule::GetGCodeChannel(code); }

  // IAlarmPeers
  int GetReservationCount() override;
  void AdvanceReservation(const schedule::TReserveItem& item, double now) override;
  void GetLatestReserved() override;
  std::string FindOverlap(const std::string& code, double start, double end) override;
  void AddRecordedRow(const CurrentRecording& rec) override;
  bool Ask(const std::string& text, const std::string& caption, int seconds, bool unanswered) override;
  void Message(const std::string& text, const std::string& caption, int seconds) override;
  void ShowCountdown(double start) override;
  void SetScheduledInfo(const std::string& file, double start, double end) override;
  void HideAlarm() override;
  bool AlarmVisible() override { return window_->isVisible(); }
  void UpdateProgress(double duration, double elapsed) override;
  void SetDurationLabel(const std::string& text) override;
  bool SwitchSourceForRecord(int channel, bool dmb) override;
  bool NeedsChannelChange(int channel, int programme) override;
  void ChangeChannel(int channel, int programme) override;
  bool TrayExists() override;
  void SendTray(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  void Terminate() override { terminate_(); }

  // IRecordingHost: the alarm window's buttons.
  void FinishCurrentReservation() override { alarm_->StopCurrentRecording(); }
  void ReloadNextReservation() override { GetLatestReserved(); }
  void StopMainRecording(bool store, bool byTime) override { panel_.Controls().StopMainRecording(store, byTime); }
  void SetAlarmTimerMode(int mode, bool enable) override;
  void ExtendRecording(schedule::TDateTime span) override { alarm_->ExtendRecording(span); }
  // No second device's recording runs in this viewer.
  void StopSubRecording(bool) override {}
  schedule::TDateTime RunningEnd() override { return panel_.Controls().CurRec().end; }
  bool AskYesNo(const std::string& text, const std::string& caption, int seconds) override {
    return Ask(text, caption, seconds, false);
  }
  void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) override {
    Message(text, caption, seconds);
  }

  // IListHost: the reserved list's edits.
  void GetNextReserved(const std::string& code) override { alarm_->GetNextReserved(code); }
  void PostTrayListCommand(int command) override;
  void PostTrayReserveChanged() override;
  std::string CleanProgramName(const std::string& title) override;

  // IDeviceHost: device 0 is the main device; no other device has a binding here.
  int FindDeviceIndex(int32_t devId) override { return devId == panel_.Controls().DeviceId ? 0 : -1; }
  std::string GetDeviceModelName(int) override { return DeviceModelName(false); }
  bool TuneDeviceForRecord(const schedule::TReserveItem& item, int device, int channel, int program) override;
  std::string RecordExtension(int device, int channel, int program) override;
  std::filesystem::path DeviceRecordPath(int device) override;
  bool AutoNamed() override { return alarm_->Options().AutoNamed; }
  bool StartDeviceRecording(int device, const std::filesystem::path& path) override;
  void StopDeviceRecording(int device, bool store, bool lastNormal, const std::string& path) override;
  bool UseStreamingEPG() override { return panel_.Controls().Options().UseStreamingEPG; }
  int CountryCode() override { return pvr_.CountryCode(); }

 private:
  schedule::ScheduleDb& Db();
  void TellTrayReserveChanged();
  void RefreshOpenList();
  void Changed() {
    if (OnReservationsChanged) OnReservationsChanged();
  }
  void PlaceWindow();
  void Log(const std::string& text);
  TPvr& pvr_;
  TControllerPanel& panel_;
  TShellCore& core_;
  std::function<void()> terminate_;
  std::unique_ptr<schedule::ScheduleDb> db_;
  std::unique_ptr<schedule::ReservationStore> store_;
  std::unique_ptr<TRecAlarm> alarm_;
  TPvrControlDevice dev_;
  std::unique_ptr<reserve::TAlarmForm> window_;
  std::unique_ptr<reserve::TRecordListForm> list_;
  TChManager* channels_ = nullptr;
  QWidget* owner_;
  // The manual recording the window shows (its file), so that it is shown once and hidden
  // when it ends.
  std::string shownManual_;
};

}  // namespace vantra::shell
