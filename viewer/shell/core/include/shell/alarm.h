// Scheduled recording in the viewer: the next reservation of the day carried through idle,
// pre-alarm, preparation (source, channel and programme, with the user's consent when
// something else is watched) and start, the running recording followed to its end time, its
// extension, and the end of the program afterwards (the tray's request included). Every step
// runs on a timer of the platform clock; every question is a timed box with a stated answer
// for when nobody answers.
#pragma once

#include <cstdint>
#include <string>

#include "schedule/database.h"
#include "shell/controls.h"
#include "shell/shell_core.h"

namespace vantra::shell {

// What the alarm needs of the guide, the alarm window, the tuning and the tray.
class IAlarmPeers {
 public:
  virtual ~IAlarmPeers() = default;
  // ---- Guide ----
  virtual int GetReservationCount() = 0;
  // Repeating reservations move to their next date, one-time ones are deleted.
  virtual void AdvanceReservation(const schedule::TReserveItem& item, double now) = 0;
  // Asks for the nearest reservation; the guide answers with `SetNextReservation`.
  virtual void GetLatestReserved() = 0;
  // The name of a reservation overlapping (start, end), other than `code`; empty when none.
  virtual std::string FindOverlap(const std::string& code, double start, double end) = 0;
  virtual void AddRecordedRow(const CurrentRecording&) {}
  // ---- Alarm window ----
  virtual void ShowCountdown(double /*start*/) {}
  virtual void SetScheduledInfo(const std::string& /*file*/, double /*start*/, double /*end*/) {}
  virtual void HideAlarm() {}
  virtual bool AlarmVisible() { return false; }
  virtual void UpdateProgress(double /*duration*/, double /*elapsed*/) {}
  virtual void SetDurationLabel(const std::string&) {}
  // ---- Boxes: `unanswered` is the answer when the time runs out ----
  virtual bool Ask(const std::string& text, const std::string& caption, int seconds, bool unanswered) = 0;
  virtual void Message(const std::string& /*text*/, const std::string& /*caption*/, int /*seconds*/) {}
  // ---- Tuning ----
  // Switches the source the channel needs (0 composite, 9999 S-Video, else the tuner); true when
  // it changed.
  virtual bool SwitchSourceForRecord(int channel, bool dmb) = 0;
  // Whether the tuned channel or programme differs from the reservation's.
  virtual bool NeedsChannelChange(int channel, int programme) = 0;
  virtual void ChangeChannel(int channel, int programme) = 0;
  virtual std::string ChannelText(int channel) { return std::to_string(channel); }
  // ---- Program and tray ----
  // The second-device or reservation-record windows are busy.
  virtual bool OtherRecordingWindows() { return false; }
  virtual bool TrayExists() = 0;
  virtual void SendTray(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
  virtual void Terminate() = 0;
};

struct AlarmOptions {
  bool AutoNamed = false;
  int32_t ProgramTerminateMode = 0, SystemShutdowmMode = 0;
  int32_t RecPrerollSeconds = 0;
  int CountryCode = 82;
};

// Channel (decimal, characters 5-8) and programme (hexadecimal, characters 9-12) of a
// reservation code; nullopt when the fields do not read.
struct CodeChannel {
  int channel = 0, programme = 0;
};
std::optional<CodeChannel> ChannelOfCode(const std::string& gcode);

class TRecAlarm {
 public:
  TRecAlarm(IControlDevice& dev, TControls& controls, IAlarmPeers& peers, AlarmOptions options = {});

  void SetNextReservation(const schedule::TReserveItem& item);
  void GetNextReserved(const std::string& gcode);
  void SetAlarmTimerMode(int mode, bool enable);
  // Runs the steps whose timers are due (the window's pump calls it).
  void Pump();
  void ExtendRecording(double span);
  void StopCurrentRecording();
  // 6045 (fromTray, force = wParam 1) and the end-of-recording check (false, false).
  void TrayToHdtvTerminateProgram(bool fromTray, bool force);
  bool CanProgramBeTerminated(bool ignoreAlarmWindow = false);
  // Tunes the main device to a reservation's channel and programme, asking first (unanswered:
  // yes) while something else is watched. False when the user refused; `changed` tells whether
  // a change was requested.
  bool ChangeChannelForRecord(const schedule::TReserveItem& item, int channel, int programme, bool* changed);
  // The record size limit the engine reported.
  void RecordLimitReached();

  int Mode() const { return mode_; }
  bool TimerEnabled() const { return alarm_.Enabled(); }
  const schedule::TReserveItem& NextRec() const { return next_; }
  bool EndCheckPending() const { return endCheckPending_; }
  bool Scheduled() const { return scheduledRecording_; }
  AlarmOptions& Options() { return options_; }

 private:
  void AlarmIdle();
  void AlarmPreAlarm();
  void PrepareScheduledRecording();
  void StartScheduledRecording();
  void RecProgressTick();
  void Skip();
  void AfterStop(bool store, bool wasRecording);
  double Now() const;

  IControlDevice& dev_;
  TControls& controls_;
  IAlarmPeers& peers_;
  AlarmOptions options_;
  ClockTimer alarm_{10000}, progress_{1000};
  int mode_ = -1;
  schedule::TReserveItem next_;
  bool scheduledRecording_ = false, suppressEndQuestion_ = false, endCheckPending_ = false, resumeLive_ = false;
};

}  // namespace vantra::shell
