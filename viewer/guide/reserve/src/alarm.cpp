/*
 * Computes what the recording windows show and what their buttons do, without drawing anything.
 * Free functions turn times, paths and key presses into display values, and the two logic classes
 * keep those values in fields and act through host_. AlarmLogic goes from a countdown to a
 * progress view and then to Hidden; its instant flag decides which host calls OK and Cancel make.
 * MultiRecLogic is driven by Tick once StartProgress has set its start and length.
 */
#include "reserve/alarm.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>

#include "reserve/record_options.h"
#include "time_text.h"

namespace vantra::reserve {

using detail::Secs;

// Parts that are zero are dropped: 90 gives "1Hr30Min", 120 gives "2Hr" and 0 gives an empty
// string.
std::string DurationText(int minutes) {
  std::string t;
  if (minutes / 60 != 0) t += std::to_string(minutes / 60) + "Hr";
  if (minutes % 60 != 0) t += std::to_string(minutes % 60) + "Min";
  return t;
}

// Paths up to 30 bytes pass unchanged. Longer ones keep only the drive and the file name, in the
// form "D:\..\show.tp"; the name itself is not shortened, so the result can still exceed 30.
std::string ShortenFileName(const std::string& path) {
  if (path.size() <= 30) return path;
  const size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const char sep = path.find('\\') != std::string::npos ? '\\' : '/';
  const std::string drive = path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : "";
  return drive + sep + ".." + sep + name;
}

// Minutes do not roll over into hours, so two hours ahead reads "120:00". A start that has passed
// reads "00:00".
std::string CountdownText(TDateTime now, TDateTime start) {
  long long left = Secs(start) - Secs(now);
  if (left < 0) left = 0;
  char b[32];
  std::snprintf(b, sizeof b, "%02lld:%02lld", left / 60, left % 60);
  return b;
}

std::string ElapsedText(long long s) {
  if (s < 0) s = 0;
  char b[32];
  std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return b;
}

int ProgressPercent(double elapsed, double length) {
  // The negated comparison also rejects a NaN length, which a plain length <= 0 would let through.
  if (!(length > 0) || !std::isfinite(elapsed)) return 0;
  const double p = std::nearbyint(100.0 * elapsed / length);  // default rounding: halves to even
  if (p < 0) return 0;
  // Capped before the cast, because converting a double outside the int range is undefined. Values
  // over 100 are kept.
  return p > 1e6 ? 1000000 : static_cast<int>(p);
}

// Only the last character is looked at, so a whole caption that ends in a file name works as well
// as a bare name.
std::string FormatLabelText(const std::string& caption) {
  if (caption.empty()) return "";
  switch (caption.back()) {
    case 'p': return "REC Format : Transport Stream (.TP)";
    case 'g': return "REC Format : Program Stream (.MPG)";
    case 'i': return "REC Format : avi (.AVI)";
    case '2': return "REC Format : mpeg2 (.MP2)";
    default: return "";
  }
}

int ExtensionMinutes(const std::string& text) {
  const int m = NumberOr(text, 0);
  return m < 0 || m > 1440 ? 0 : m;
}

AlarmKeyState AlarmKeyMove(AlarmKeyState s, AlarmKey key, int combo_count, AlarmFocus* pressed) {
  using F = AlarmFocus;
  // Combo doubles as "no button pressed"; only Enter on one of the three buttons replaces it.
  if (pressed) *pressed = F::Combo;
  switch (key) {
    case AlarmKey::Right:
      s.focus = s.focus == F::Ok ? F::Cancel : s.focus == F::Cancel ? F::Extend : s.focus == F::Extend ? F::Combo : F::Ok;
      break;
    case AlarmKey::Down:
      // On the combo, Down and Up change the selection and stop at its ends, so only Left and
      // Right move the focus away. The inner max keeps the index at 0 for an empty list.
      if (s.focus == F::Combo)
        s.combo_index = std::min(s.combo_index + 1, std::max(combo_count - 1, 0));
      else
        s.focus = s.focus == F::Ok ? F::Cancel : s.focus == F::Cancel ? F::Extend : F::Combo;
      break;
    case AlarmKey::Left:
      s.focus = s.focus == F::Ok ? F::Combo : s.focus == F::Cancel ? F::Ok : s.focus == F::Extend ? F::Cancel : F::Extend;
      break;
    case AlarmKey::Up:
      if (s.focus == F::Combo)
        s.combo_index = std::max(s.combo_index - 1, 0);
      else
        s.focus = s.focus == F::Cancel ? F::Ok : s.focus == F::Extend ? F::Cancel : F::Combo;
      break;
    case AlarmKey::Enter:
      if (pressed && s.focus != F::Combo) *pressed = s.focus;
      break;
  }
  return s;
}

WindowRect PlaceRecordingWindow(bool full_screen, int monitor_height, const WindowRect& main, int width, int height) {
  if (full_screen) return {0, monitor_height - height - 4, width, height};
  // Bottom edges line up: a main window at top 100 with height 600 puts a 200 high window at top
  // 500.
  return {main.left + main.width + 4, main.top + main.height - height, width, height};
}

void AlarmLogic::ShowCountdown(bool first, TDateTime start, TDateTime now) {
  instant = false;
  if (first) {
    layout = Layout::Countdown;
    caption = "Start recording in . . .";
    duration_label.clear();
    // OkButtonClick reads this flag to recognise a countdown, where it must also reload the next
    // reservation.
    finish_shown = false;
  }
  digits = CountdownText(now, start);
  format_label.clear();
}

void AlarmLogic::SetScheduledInfo(const std::string& file_name, TDateTime start, TDateTime end) {
  caption = kProgressCaption + ShortenFileName(file_name);
  duration_label = "(Duration: " + detail::TimeOfDayText(start, false) + "~" + detail::TimeOfDayText(end, false) + ")";
  layout = Layout::Progress;
  finish_shown = true;
  digits = "00:00:00";
  percent = 0;
  format_label = FormatLabelText(caption);
}

void AlarmLogic::SetRecordingInfo(const std::string& file_name, int minutes, bool dvhs) {
  caption = kProgressCaption + (dvhs ? std::string("DVHS") : ShortenFileName(file_name));
  duration_label = "(Duration:" + DurationText(minutes) + ")";
  layout = Layout::Progress;
  finish_shown = true;
  digits = "00:00:00";
  percent = 0;
  format_label = FormatLabelText(caption);
  instant = true;
}

void AlarmLogic::UpdateProgress(bool show_percent, double elapsed, double length) {
  // Elapsed time is a fraction of a day. Rounding matters because whole seconds are rarely exact
  // in that form.
  digits = ElapsedText(std::llround(elapsed * 86400.0));
  if (show_percent && length > 0) percent = ProgressPercent(elapsed, length);
}

void AlarmLogic::OkButtonClick(bool by_main) {
  if (instant) {
    host_.FinishCurrentReservation();
  } else {
    if (!finish_shown) host_.ReloadNextReservation();
    host_.StopMainRecording(true, by_main);
  }
  instant = false;
  layout = Layout::Hidden;
}

void AlarmLogic::Cancel() {
  if (instant)
    host_.TimedMessageBox(kRecordingCanceled, kInfoCaption, 3);
  else
    host_.ReloadNextReservation();
  host_.SetAlarmTimerMode(666, true);
  host_.StopMainRecording(false, true);
  instant = false;
  layout = Layout::Hidden;
}

bool AlarmLogic::CancelButtonClick(TDateTime now) {
  // In the last ten seconds before the running end no question is asked. A declined question
  // returns false and leaves the state alone.
  if (Secs(now) < Secs(host_.RunningEnd()) - 10 && !host_.AskYesNo(kCancelQuestion, kInfoCaption, 5)) return false;
  Cancel();
  return true;
}

bool AlarmLogic::CloseQuery(TDateTime now) {
  if (layout == Layout::Hidden) return true;
  // Closing the window during those last ten seconds counts as OK, so the recording is finished
  // instead of canceled.
  if (layout == Layout::Progress && Secs(now) >= Secs(host_.RunningEnd()) - 10) {
    OkButtonClick(false);
    return true;
  }
  return CancelButtonClick(now);
}

void AlarmLogic::ExtendButtonClick(const std::string& minutes_text) {
  const int m = ExtensionMinutes(minutes_text);
  if (m > 0) host_.ExtendRecording(m * schedule::kOneMinute);
}

void MultiRecLogic::SetRecordInfo(const std::string& name, int mins, bool digital, bool native_mpeg) {
  file_name = name;
  format_label = "(PIP)";
  if (digital) format_label += native_mpeg ? "REC Format : Program Stream (.MPG)" : "REC Format : Transport Stream (.TP)";
  minutes = mins;
  duration_label = "(Duration:" + DurationText(minutes) + ")";
  caption = kProgressCaption + ShortenFileName(name);
}

void MultiRecLogic::StartProgress(TDateTime s, TDateTime len) {
  start = s;
  length = len;
  percent = 0;
  digits = "00:00:00";
  running = true;
}

void MultiRecLogic::StopProgress() { running = false; }

void MultiRecLogic::Tick(TDateTime now) {
  if (!running) return;
  const TDateTime elapsed = now - start;
  digits = ElapsedText(std::llround(elapsed * 86400.0));
  percent = ProgressPercent(elapsed, length);
  // Ends through the same path as the OK button, which clears running so that later ticks do
  // nothing.
  if (percent >= 100) OkButtonClick();
}

void MultiRecLogic::OkButtonClick() {
  running = false;
  host_.StopSubRecording(true);
}

bool MultiRecLogic::CancelButtonClick() {
  if (!host_.AskYesNo(kCancelQuestion, kInfoCaption, 5)) return false;
  running = false;
  host_.StopSubRecording(false);
  return true;
}

void MultiRecLogic::ExtendButtonClick(const std::string& minutes_text) {
  const int m = ExtensionMinutes(minutes_text);
  // The longer length lowers the percentage at the next Tick: 45 of 60 minutes is 75, and after a
  // 30 minute extension it is 50.
  length += m * schedule::kOneMinute;
  minutes += m;
  duration_label = "(Duration:" + DurationText(minutes) + ")";
}

}  // namespace vantra::reserve
