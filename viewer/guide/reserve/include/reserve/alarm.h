// The recording windows' logic, on the caller's clock: the main device's alarm (countdown to a
// scheduled start, then progress with FINISH, CANCEL and EXTEND) and the second device's
// recording window. The main window's side goes through `IRecordingHost`.
#pragma once

#include <string>

#include "schedule/datetime.h"

namespace vantra::reserve {

using schedule::TDateTime;

inline constexpr const char* kCancelQuestion = "Really want to cancel recording?";
inline constexpr const char* kRecordingCanceled = "Recording canceled";
inline constexpr const char* kInfoCaption = "VantraHDTV Info";
inline constexpr const char* kErrorCaption = "VantraHDTV Error";
inline constexpr const char* kProgressCaption = "Recording progress ";

// What the recording windows ask of the main window.
class IRecordingHost {
 public:
  virtual ~IRecordingHost() = default;
  virtual void FinishCurrentReservation() = 0;
  virtual void ReloadNextReservation() = 0;
  virtual void StopMainRecording(bool store, bool by_time) = 0;
  virtual void SetAlarmTimerMode(int mode, bool enable) = 0;
  virtual void ExtendRecording(TDateTime span) = 0;
  virtual void StopSubRecording(bool store) = 0;
  // The end of the recording the main window runs.
  virtual TDateTime RunningEnd() = 0;
  // A Yes/No question that closes itself (No) after `seconds`; true for Yes.
  virtual bool AskYesNo(const std::string& text, const std::string& caption, int seconds) = 0;
  virtual void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) = 0;
};

// "1Hr30Min", "1Hr", "5Min", "" for 0.
std::string DurationText(int minutes);
// Names longer than 30 characters: drive (or root) + "..", then the file name.
std::string ShortenFileName(const std::string& path);
// "mm:ss" of the time left until `start` (0 once passed).
std::string CountdownText(TDateTime now, TDateTime start);
// "hh:nn:ss" of a span in seconds.
std::string ElapsedText(long long seconds);
// 100 x elapsed / length, rounded to the nearest whole number, halves to even; 0 without a
// length; never below 0.
int ProgressPercent(double elapsed, double length);
// The format label by the caption's last character ("p" .tp, "g" .mpg, "i" .avi, "2" .mp2).
std::string FormatLabelText(const std::string& caption);
// Extension minutes typed: the number when 0..1440, else 0.
int ExtensionMinutes(const std::string& text);

// The alarm window's keys: focus moves among FINISH, CANCEL, EXTEND and the extension combo;
// on the combo Up and Down choose the previous or next minutes (stopping at the ends); Enter
// presses the focused button.
enum class AlarmFocus { Ok, Cancel, Extend, Combo };
enum class AlarmKey { Up, Down, Left, Right, Enter };
struct AlarmKeyState {
  AlarmFocus focus = AlarmFocus::Ok;
  int combo_index = 0;
};
// The new state; `pressed` gets the button Enter pressed (Combo when none).
AlarmKeyState AlarmKeyMove(AlarmKeyState s, AlarmKey key, int combo_count, AlarmFocus* pressed = nullptr);

// Where a recording window goes: at full screen the bottom-left corner above 4 pixels of the
// monitor; otherwise just right of the main window (4 pixels apart), bottom edges aligned.
struct WindowRect {
  int left = 0, top = 0, width = 0, height = 0;
};
WindowRect PlaceRecordingWindow(bool full_screen, int monitor_height, const WindowRect& main, int width, int height);

class AlarmLogic {
 public:
  explicit AlarmLogic(IRecordingHost& host) : host_(host) {}

  void ShowCountdown(bool first, TDateTime start, TDateTime now);
  void SetScheduledInfo(const std::string& file_name, TDateTime start, TDateTime end);
  void SetRecordingInfo(const std::string& file_name, int minutes, bool dvhs = false);
  void UpdateProgress(bool show_percent, double elapsed, double length);

  // FINISH: `by_main` when the runner ends it at its end time.
  void OkButtonClick(bool by_main);
  // CANCEL: asks unless within the last 10 s; true when cancelled.
  bool CancelButtonClick(TDateTime now);
  // The window closed by other means: within the last 10 s the recording is finished, else the
  // cancel question is asked (No keeps recording and the window). True when it may close.
  bool CloseQuery(TDateTime now);
  void ExtendButtonClick(const std::string& minutes_text);

  enum class Layout { Hidden, Countdown, Progress };
  Layout layout = Layout::Hidden;
  bool instant = false;
  bool finish_shown = false;
  std::string caption, digits, duration_label, format_label;
  int percent = 0;

 private:
  void Cancel();
  IRecordingHost& host_;
};

class MultiRecLogic {
 public:
  explicit MultiRecLogic(IRecordingHost& host) : host_(host) {}
  void SetRecordInfo(const std::string& file_name, int minutes, bool digital, bool native_mpeg);
  void StartProgress(TDateTime start, TDateTime length);
  void StopProgress();
  // One second of the record timer: elapsed and percent; FINISH at 100.
  void Tick(TDateTime now);
  void OkButtonClick();
  bool CancelButtonClick();
  void ExtendButtonClick(const std::string& minutes_text);

  bool running = false;
  std::string caption, digits, duration_label, format_label, file_name;
  int minutes = 0, percent = 0;
  TDateTime start = 0, length = 0;

 private:
  IRecordingHost& host_;
};

}  // namespace vantra::reserve
