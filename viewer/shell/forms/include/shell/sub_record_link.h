// The second device's recording: while the picture in picture shows a second device, its
// binding records the PIP channel into the record folder and the second-device window counts
// the time, finishes at the end, cancels (deleting the files) or extends. A kept recording
// gets its recorded-list row.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "reserve/reserve_rec.h"
#include "reserveforms/forms.h"
#include "shell/alarm_link.h"
#include "shell/controller.h"
#include "shell/pip_link.h"

namespace vantra::shell {

class TSubRecordLink : public reserve::IRecordingHost {
 public:
  TSubRecordLink(TPipLink& pip, TControllerPanel& panel, TAlarmLink& alarm, QWidget* owner = nullptr);
  ~TSubRecordLink() override;

  // Records the second device for `minutes` under `name` (cleaned, made unique in the record
  // folder); false (told) when no second device shows or no free name is left.
  bool StartSubRecording(const std::string& name, int minutes);
  bool Recording() const { return recording_; }
  const CurrentRecording& Current() const { return rec_; }
  reserve::TMultiRecForm& Window() { return *window_; }

  // IRecordingHost: the second-device window's buttons.
  void StopSubRecording(bool store) override;
  void ExtendRecording(schedule::TDateTime span) override;
  schedule::TDateTime RunningEnd() override { return rec_.end; }
  bool AskYesNo(const std::string& text, const std::string& caption, int seconds) override {
    return alarm_.AskYesNo(text, caption, seconds);
  }
  void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) override {
    alarm_.TimedMessageBox(text, caption, seconds);
  }
  // The main device's recording is the alarm window's.
  void FinishCurrentReservation() override {}
  void ReloadNextReservation() override {}
  void StopMainRecording(bool, bool) override {}
  void SetAlarmTimerMode(int, bool) override {}

 private:
  TPipLink& pip_;
  TControllerPanel& panel_;
  TAlarmLink& alarm_;
  std::unique_ptr<reserve::TMultiRecForm> window_;
  CurrentRecording rec_;
  bool recording_ = false;
};

// With two or more capture devices the reservations are recorded by the multi-device
// scheduler and its window: the main device through the alarm link's device side, the second
// device on the picture in picture's engine (started for the recording when the PIP is off),
// every other device on a multi-card binding of its own.
class TReserveRecLink : public reserve::IDeviceHost {
 public:
  TReserveRecLink(TAlarmLink& alarm, TSubRecordLink& sub, TPipLink& pip, TPvr& main, QWidget* owner = nullptr);
  ~TReserveRecLink() override;

  reserve::ReserveRecScheduler& Scheduler() { return *scheduler_; }
  reserve::TReserveRecForm& Window() { return *window_; }
  // Whether a slot records now.
  bool Recording() const;
  // Whether a slot records or a recording reservation starts within 5 minutes (the viewer
  // must not close then).
  bool Busy();
  // Before a system shutdown: every running slot stops and is filed.
  void StopAll();
  // The second device goes (another input or signal): its running slots stop and are filed.
  void StopSecondDevice();
  // A slot started (advancing its reservation) or ended (filing its recording).
  std::function<void()> OnReservationsChanged;

  // IDeviceHost
  int DeviceCount() override { return pip_.DeviceCount(); }
  int FindDeviceIndex(int32_t devId) override { return devId >= 0 && devId < DeviceCount() ? devId : -1; }
  std::string GetDeviceModelName(int device) override;
  bool TuneDeviceForRecord(const schedule::TReserveItem& item, int device, int channel, int program) override;
  std::string RecordExtension(int device, int channel, int program) override;
  std::filesystem::path DeviceRecordPath(int device) override { return alarm_.DeviceRecordPath(device); }
  bool AutoNamed() override { return alarm_.AutoNamed(); }
  bool StartDeviceRecording(int device, const std::filesystem::path& path) override;
  void StopDeviceRecording(int device, bool store, bool lastNormal, const std::string& path) override;
  // The recordings are filed as the main device's are, whether or not the stream guide is in
  // use (this viewer's recorded list is the guide window's recorded page).
  bool UseStreamingEPG() override { return false; }
  int CountryCode() override { return alarm_.CountryCode(); }
  int StationChannelOfCode(const std::string& code) override { return alarm_.StationChannelOfCode(code); }
  void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) override {
    alarm_.TimedMessageBox(text, caption, seconds);
  }

 private:
  int SecondDevice();
  bool Tune(const schedule::TReserveItem& item, int device, int channel, int program);
  TAlarmLink& alarm_;
  TSubRecordLink& sub_;
  TPipLink& pip_;
  TPvr& main_;
  schedule::RecordedStore recorded_;
  std::unique_ptr<reserve::ReserveRecScheduler> scheduler_;
  std::unique_ptr<reserve::TReserveRecForm> window_;
  // Devices a started slot records on; a reservation armed for one of them is tuned when its
  // own recording starts, not while the device still records the one before.
  std::set<int> busy_;
  struct Tuning {
    schedule::TReserveItem item;
    int channel = 0, program = 0;
  };
  std::map<int, Tuning> deferred_;
  // The second device's last tuning, given again when its engine has gone before the start.
  std::optional<Tuning> secondTuning_;
  // The other devices' last tunings, given again when their recordings start.
  std::map<int, Tuning> otherTuning_;
  void StopSlotsWhere(const std::function<bool(const reserve::Slot&)>& which);
};

}  // namespace vantra::shell
