// The second device's recording: while the picture in picture shows a second device, its
// binding records the PIP channel into the record folder and the second-device window counts
// the time, finishes at the end, cancels (deleting the files) or extends. A kept recording
// gets its recorded-list row.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

}  // namespace vantra::shell
