// The controller window's logic without its widgets: transport buttons and their states for
// each motion of the main device, time-shift switching with the pause-buffer check, the bar's
// modes and seeks, slow motion and fast rates, the A-B repeat, the position LEDs, rate texts,
// the channel display's frame and digits, snapshots, the playback list, and manual recording.
// The window draws what this holds and forwards its clicks; every wait and due time is on the
// platform clock.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "shell/control_device.h"
#include "shell/control_files.h"
#include "shell/keys.h"
#include "shell/pvr.h"

namespace vantra::shell {

enum class Btn : uint8_t {
  Play, Pause, Stop, Forward, Rewind, Up2Start, Up2End, Replay, Record, Capture, Dvhs, LiveTv, Cut, MarkIn,
  MarkOut, SlowFF, SlowRew, TimeShift, Select, VolUp, VolDown, Mute, Open, ChUp, ChDown, kCount
};
inline constexpr size_t kButtonCount = static_cast<size_t>(Btn::kCount);

struct ButtonState {
  bool enabled = true, lit = false, visible = true;
  int frame = 0, tag = 0;
  std::string image, hint;  // the mark and cut buttons' skin picture and hint
};

struct BarState {
  int mode = 0;               // 0 live, 1 file playback, 2 recording
  int32_t pauseSeconds = 1200, length = 0, position = 0;
  bool filePlay = false, visible = false, dragging = false;
};

struct LedState {
  int32_t length = 0, position = 0;
  bool hms = false, showMinus = false, visible = true;
};

// The settings the controller reads (the settings store's values by their stored names).
struct ControlOptions {
  int32_t ReplaySeconds = 10, PauseMinutes = 60, Quality = 6;
  bool IsDirectRecord = false, IsPreviewOnly = false, SubChannelRecord = false, UseStreamingEPG = false;
  std::string PausePath, SnapshotPath, SnapshotName = "snapshot", RecordPath, VistaConfig;
  static ControlOptions From(const settings::Settings& s);
  // From the registry values the settings store writes; missing values keep the defaults.
  static ControlOptions Read();
};

// The manual recording being made (the reservation record of the guide).
struct CurrentRecording {
  std::string gcode, name, channelName, file, etc = "/////";
  double start = 0, end = 0;  // local date-times
  int32_t devId = 0, attribute = 0x600;
  bool isRecord = false;
};

struct RecordDialogRequest {
  std::string name;      // the text shown in the name box
  bool preview = false, previewEnabled = false;
  int minutes = 120;
};
struct RecordDialogResult {
  std::string name;
  bool preview = false;
  int minutes = 120;
};

// What the logic asks of the windows around it; each call has a harmless default.
class IControlsHost {
 public:
  virtual ~IControlsHost() = default;
  virtual void ShowStatusOsd(const std::string&) {}
  // A box that closes itself after `seconds`.
  virtual void ShowInfoBox(const std::string& /*text*/, const std::string& /*caption*/, int /*seconds*/) {}
  virtual void ShowSnapshotName(const std::string&) {}
  virtual std::optional<RecordDialogResult> RecordDialog(const RecordDialogRequest&) { return std::nullopt; }
  virtual void AddRecordedRow(const CurrentRecording&) {}
  virtual void StoreIsPreviewOnly(bool) {}
  virtual void SwitchPipOff() {}
  virtual void Changed() {}  // buttons, bar or LEDs changed: repaint
  // Key actions of other windows (full screen, guide, channels, menus...); false when not run.
  virtual bool RunKeyAction(KeyAction) { return false; }
  virtual void ShowVolume(const std::string& /*text*/, int /*volume*/) {}
  // A play list's file started: the stream indicators show what it holds.
  virtual void RefreshFileIndicators() {}
};

// The video window's rate text ("FF 4X", "SLOW 0.5X"...); empty when nothing is shown.
std::string RateOsdText(int32_t rate);
// False for the codes of no channel (0, 2000, 5000, 7000).
bool IsValidChannelNumber(int32_t n);

// The channel display: the select button's frame and the digits drawn on it.
struct ChannelDisplayInput {
  TSource source = sourceTuner;
  bool air = true, notLive = false, repeat = false, digitalOnly = false, tdmb = false, radio = false;
  int32_t rfChannel = 0;
  int country = 82;
};
struct ChannelDisplay {
  int frame = 0;
  std::string text;  // empty: no digits
};
ChannelDisplay ChannelNumberDisplay(int32_t number, bool typed, const ChannelDisplayInput& in);
// Where each digit cell of `text` goes on the button's picture (right-aligned, 2 pixels apart,
// in the row of `frame`): x, y and the strip row.
struct DigitCell {
  int x, y, stripY;
};
std::vector<DigitCell> PlaceDigits(const std::string& text, int buttonWidth, int buttonHeight, int stripWidth,
                                   int cellHeight, int frame, int yOffset);

// The pause-buffer warning (empty when the disk holds the wanted buffer).
std::string PauseBufferWarning(const std::string& path, uint64_t freeBytes, uint64_t bufferBytes, uint64_t bytesPerSecond,
                               int32_t pauseMinutes);

class TControls {
 public:
  TControls(IControlDevice& dev, IControlsHost& host, ControlOptions options = {});

  ButtonState& B(Btn b) { return buttons_[static_cast<size_t>(b)]; }
  const ButtonState& B(Btn b) const { return buttons_[static_cast<size_t>(b)]; }
  ControlOptions& Options() { return options_; }
  BarState& Bar() { return bar_; }
  LedState& PosLed() { return posLed_; }
  LedState& LengthLed() { return lengthLed_; }
  bool MinusLedVisible() const { return minusVisible_; }
  TPlayList& PlayList() { return list_; }

  // Device facts the window learns at start-up.
  bool HasTimeShift = true, HasTrickMode = true, HasQam = false, DvhsExists = false, TDmbMode = false;
  bool TunerExists = true, HasHwEncoder = false, Scanning = false;

  // A new input source on a stopped device: file mode left, the playback controls reset.
  void LeaveFileMode() {
    fileMode_ = false;
    ResetPlaybackControls();
  }

  // ---- Transport (button handlers; nothing happens on a disabled button) ----
  void StartPlay();
  void PauseClick();
  void StopClick();
  void ForwardClick() { FastRate(true); }
  void RewindClick() { FastRate(false); }
  void Up2StartClick();
  void Up2EndClick();
  void ReplayClick();
  void SkipForward();
  void RecordClick();
  void CaptureClick();
  void OnMotionChanged(TMotion motion);
  void UpdateTransportButtons(bool active, bool fileMode);
  bool CanTrickPlay();
  bool CanCutFile();
  // Plays the list from its index: one file through its own call, several as one playback.
  void StartPlaybackFiles();
  // The engine's end of stream: the list's next file when one is left and the user did not
  // stop, the list again from its start with `repeat`, else the device stops. True when a
  // file was started.
  bool EndOfStream(bool repeat);
  int PlayState() const { return playState_; }
  bool TransportActive() const { return transportActive_; }
  bool TrickableFile() const { return trickableFile_; }
  // The indicator switch: the resolution, sound and bit-rate indicators show while it is on;
  // files played without indicators turn it off, live TV on again.
  bool IndicatorFile() const { return indicatorFile_; }
  void SetIndicatorFile(bool on) { indicatorFile_ = on; }

  // ---- Time-shift ----
  void ItemTimeShiftClick();
  void SetTimeShift(bool on);
  // Shows the warning when the disk cannot hold the wanted buffer; returns it.
  std::string CheckPauseBufferSpace();
  bool IsLivePlaybackOnly();
  void TimeShiftBarPositionMove(int32_t sliderSeconds);
  void TimeShiftBarChangePos(int32_t sliderSeconds);
  void SlowFFClick() { SlowRate(true); }
  void SlowRewClick() { SlowRate(false); }
  void SupportTimeShiftRate();
  void MarkInClick();
  void MarkOutClick();
  void CutClick();
  void SetRepeatMarks(bool active);
  void ChangeCut2Repeat(bool repeat);
  int32_t MarkA() const { return markA_; }
  int32_t MarkB() const { return markB_; }
  bool RepeatActive() const { return repeatActive_; }

  // ---- Status displays ----
  void SetTimeShiftBarMode(int mode);
  void OnStreamPosition(int32_t length, int32_t position);
  void UpdateClockDisplay();
  // A delayed text waits for the second `RateOsdTick` (the watchdog's ticks).
  void ShowRateOsd(int32_t rate, int delayed);
  // The position display as the user reads it: "-00:00:30" behind live, "00:12:05" in a file.
  std::string PositionLedText() const;
  void RateOsdTick();

  // ---- Keys, wheel and volume ----
  // Runs a key of the table: the controller's own actions here (only when their button is
  // enabled), the others through the host. True when something ran.
  bool HandleKey(int key, ShiftState shift);
  // Typed characters after the channel digits: 'n' mark-in and 'u' mark-out outside time-shift.
  bool KeyPress(char c);
  // The wheel: channel up or down, never while recording or when the settings turn it off.
  bool Wheel(int delta);
  bool UseMouseWheel = true;
  void SetVolume(int v, bool showOsd, bool mute);
  void VolUpClick();
  void VolDownClick();
  void MuteClick();

  // ---- Manual recording ----
  // The record button's dialog, or a 120-minute recording at once with direct recording set.
  bool ShowRecordDialog(const std::string& defaultName);
  bool StartManualRecording(bool preview, const std::string& name, int minutes);
  void StopMainRecording(bool store, bool scheduled = false);
  // Records `rec.file` for a reservation (the alarm's start step); the end is the alarm's.
  bool StartScheduledFile(const CurrentRecording& rec, bool preview);
  // Told after every stop of the main recording (the alarm starts the next one or checks
  // whether the program ends).
  std::function<void(bool store, bool scheduled, bool wasRecording)> OnRecordingStopped;
  // Ends a manual recording at its end time (the progress timer's tick).
  void RecordTick();
  const CurrentRecording& CurRec() const { return curRec_; }
  void SetRecordingEnd(double end) { curRec_.end = end; }
  bool ManualRecording() const { return recordMark_; }
  // Channel, programme and country of the recording's code; the record extension in use.
  int32_t Channel = 0, Program = 0, Country = 82, DeviceId = 0;
  std::string ChannelName, DefaultRecordExt = ".tp";
  // The default recording name: date and time, the channel's kind and display text, and the
  // title of the programme running now (guide) when known.
  std::string ChannelText, NowTitle;
  std::string RecordTitle() const;
  std::string LastError;

 private:
  void FastRate(bool forward);
  void SlowRate(bool forward);
  bool JumpMinuteOnOldEngine(bool forward);
  void ResumeIfPaused();
  void EnableForRecording(bool rec);
  void EnableForFilePlay(bool on);
  void ResetPlaybackControls();
  void ApplyRepeatRule(int32_t length, int32_t position);
  bool PreviewRunning();
  void Changed() { host_.Changed(); }

  IControlDevice& dev_;
  IControlsHost& host_;
  ControlOptions options_;
  std::array<ButtonState, kButtonCount> buttons_{};
  BarState bar_;
  LedState posLed_, lengthLed_;
  bool minusVisible_ = false;
  TPlayList list_;
  int playState_ = 0;
  bool fileMode_ = false, notLive_ = false, isRecording_ = false, transportActive_ = false;
  bool userStopped_ = false, trickableFile_ = true, indicatorFile_ = true;
  TMotion lastMotion_ = motionStop;
  int32_t markA_ = 0, markB_ = 0, volumeBeforeMute_ = 0;
  bool repeatActive_ = false;
  int rateOsdTicks_ = -1;
  CurrentRecording curRec_;
  bool recordMark_ = false;
  int64_t recordEndMs_ = 0;
};

}  // namespace vantra::shell
