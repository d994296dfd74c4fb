/*
 * Runs the strip that shows the current and the following programme at the bottom of the video
 * panel, with its layout and texts. Show opens it in mode 0, Press moves between mode 0 and the
 * detail modes 1 and 2, and SetMode fetches the events again at each change. Key and Tick share
 * ticks_: a key sets it back to zero, and the tenth tick without one hides the strip. The record
 * actions hide the strip before they do anything else.
 */
#include "guide/now_next.h"

#include <cmath>
#include <cstdio>

#include "schedule/codes.h"
#include "settings/channel_codes.h"

namespace vantra::guide {

namespace {

std::string Format(schedule::TDateTime t, bool with_date) {
  const auto c = schedule::DecodeDateTime(t);
  char buf[40];
  if (with_date)
    std::snprintf(buf, sizeof buf, "%02d %02d %04d - (%02d:%02d", c.day, c.month, c.year, c.hour, c.minute);
  else
    std::snprintf(buf, sizeof buf, " ~ %02d:%02d) ", c.hour, c.minute);
  return buf;
}

// The two Format calls make one bracketed range, as in "14 03 2026 - (20:00 ~ 21:00) ".
// PresentTitle and FollowTitle cut at the first line break, so the title has to stay on the first
// line.
std::string EventText(const char* prefix, const TDvbEpgEvent& e) {
  return prefix + e.Title + "\r\n" + Format(e.Start, true) + Format(e.Start + e.Duration, false);
}

// Whole minutes of a span, as hours x 60 + minutes of its time of day.
int MinutesOf(schedule::TDateTime span) {
  const auto c = schedule::DecodeDateTime(span);
  return c.hour * 60 + c.minute;
}

}  // namespace

bool EpgKeyOpensNowNextStrip(bool dvb_system, int stream_event_count) { return dvb_system && stream_event_count >= 2; }

NowNextLayout LayoutNowNext(int video_left, int video_top, int panel_left, int panel_top, int panel_width,
                            int panel_height) {
  NowNextLayout l;
  // Size class 0 to 4: a panel height of 768 gives (768 - 600) / 100 = 1, hence a strip of 140, a
  // title font of 17 and a description font of 12.
  const int cls = panel_height < 700 ? 0 : panel_height >= 1000 ? 4 : (panel_height - 600) / 100;
  l.strip_height = 120 + 20 * cls;
  l.title_font = 16 + cls;
  l.description_font = 11 + cls;
  const int h = l.strip_height, b = h - 120;
  // b is 0 in the smallest class, where b / 4 - 1 would give a margin of -1. For a strip of 140, b
  // is 20 and the margin 4.
  l.top_margin = b > 3 ? b / 4 - 1 : 0;
  l.gap = b > 3 ? 2 : 0;
  l.width = panel_width;
  l.left = video_left + panel_left;
  l.top = video_top + panel_top + panel_height - h;
  l.buttons_x = panel_width - 210;
  l.now_info_top = l.top_margin;
  l.now_record_top = l.top_margin + l.gap + 30;
  l.next_info_top = l.top_margin + h / 2;
  l.next_record_top = l.top_margin + h / 2 + l.gap + 30;
  l.detail_top = h / 2 + l.top_margin;
  return l;
}

std::string WrapDescription(const std::string& text, size_t width) {
  std::string out;
  size_t i = 0;
  for (;;) {
    // Count `width` characters, never splitting a UTF-8 sequence.
    size_t end = i, chars = 0;
    while (end < text.size() && chars < width) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      ++chars;
    }
    out += text.substr(i, end - i) + "\r\n";
    // A short piece ends the loop, so empty text still yields one line break, and text that fills
    // its last line exactly gets an extra blank line. The width must be above zero, or this test
    // would never hold.
    if (chars < width) break;
    i = end;
  }
  return out;
}

void TNowNextStrip::Show() {
  visible_ = true;
  running_ = true;
  ticks_ = 0;
  // Remembered so that Hide can put the controller back as it was.
  controller_was_shown_ = main_.IsControllerShown();
  SetMode(0);
}

void TNowNextStrip::Hide() {
  // Without this, a second Hide would apply the saved controller state again over whatever has
  // been set since.
  if (!visible_) return;
  visible_ = false;
  mode_ = 0;
  ticks_ = 0;
  running_ = false;
  main_.ShowController(controller_was_shown_);
  main_.RestoreChannelListVisibility();
}

void TNowNextStrip::Tick() {
  if (!running_) return;
  if (++ticks_ >= 10) Hide();
}

// Mode 0 shows both programmes, mode 1 the current one in detail and mode 2 the following one, so
// a detail mode hides the other programme's record button.
bool TNowNextStrip::ButtonVisible(Button b) const {
  switch (b) {
    case kHide:
    case kNowInfo:
    case kNextInfo:
      return mode_ == 0;
    case kBackEpg:
      return mode_ != 0;
    case kNowRecord:
      return mode_ != 2;
    case kNextRecord:
      return mode_ != 1;
    default:
      return false;
  }
}

std::string TNowNextStrip::PresentTitle() const { return present_.substr(0, present_.find("\r\n")); }
std::string TNowNextStrip::FollowTitle() const { return follow_.substr(0, follow_.find("\r\n")); }

// Texts start from the no-information message and are replaced for an event with a title, so
// nothing from an earlier programme remains when the fetch fails.
void TNowNextStrip::SetMode(int m) {
  mode_ = m;
  focus_index_ = 1;
  focus_ = m == 0 ? kNowInfo : kBackEpg;
  present_ = follow_ = kNoInformation;
  present_detail_.clear();
  follow_detail_.clear();
  TDvbEpgEvent now, next;
  if (main_.GetNowNextEvents(now, next)) {
    if (!now.Title.empty()) {
      present_ = EventText("Now : ", now);
      present_detail_ = WrapDescription(now.Text);
    }
    if (!next.Title.empty()) {
      follow_ = EventText("Next : ", next);
      follow_detail_ = WrapDescription(next.Text);
    }
  }
}

void TNowNextStrip::Key(int vk) {
  if (!visible_) return;
  ticks_ = 0;
  switch (vk) {
    case 38:  // Up
    case 40: {
      if (mode_ == 0) {
        // Steps through 1 to 5 and wraps: Down from 5 gives (4 + 1) % 5 + 1 = 1, Up from 1 gives
        // (0 + 4) % 5 + 1 = 5. The result is cast to Button, so the enum values must keep matching
        // this focus order.
        focus_index_ = (focus_index_ - 1 + (vk == 40 ? 1 : 4)) % 5 + 1;
        focus_ = static_cast<Button>(focus_index_);
      } else {
        // A detail mode has two buttons to focus, so Up and Down both just swap them.
        const Button record = mode_ == 1 ? kNowRecord : kNextRecord;
        focus_ = focus_ == kBackEpg ? record : kBackEpg;
      }
      break;
    }
    case 13:
      Press(focus_);
      break;
    case 27:
      Hide();
      break;
    default:  // Left, Right, Tab: only the quiet time starts again
      break;
  }
}

void TNowNextStrip::Press(Button b) {
  switch (b) {
    case kHide:
      Hide();
      break;
    case kBackEpg:
      SetMode(0);
      break;
    case kNowInfo:
      SetMode(1);
      break;
    case kNextInfo:
      SetMode(2);
      break;
    case kNowRecord:
      if (main_.IsTunerSource() && main_.IsLivePlaying()) RecordPresent();
      break;
    case kNextRecord:
      if (main_.IsTunerSource() && main_.IsLivePlaying()) ReserveNext();
      break;
    default:
      break;
  }
}

void TNowNextStrip::RecordPresent() {
  Hide();
  TDvbEpgEvent e;
  if (!main_.GetNowEvent(e) || e.Title.empty()) return;
  const schedule::TDateTime now = main_.Now(), end = e.Start + e.Duration;
  if (now > e.Start && now > end) {
    main_.TimedMessageBox(kPassedHoursMessage, kErrorCaption, 12);
    return;
  }
  // Records for the time that is left, not the full length: at 20:15, a programme ending at 21:00
  // gives 45 minutes.
  main_.StartManualRecording(1, e.Title, MinutesOf(end - now));
}

void TNowNextStrip::ReserveNext() {
  Hide();
  TDvbEpgEvent e;
  if (!main_.GetNextEvent(e) || e.Title.empty()) return;
  const schedule::TDateTime now = main_.Now(), end = e.Start + e.Duration;
  // The conversion below changes channel in place, and the converted number goes into the
  // reservation code.
  int32_t channel = main_.GetTunedDisplayChannel();
  if (main_.IsAirSignal())
    settings::ToDigitalChannel(channel);
  else
    settings::ToDigitalCatvChannel(channel);
  if (e.Start < now || now > end) {
    main_.TimedMessageBox(kPassedHoursMessage, kErrorCaption, 12);
    return;
  }
  const std::string overlap = reserver_.FindOverlapName(e.Start, end);
  if (!overlap.empty()) {
    main_.TimedMessageBox(OverlapMessage(overlap), kErrorCaption, 12);
    return;
  }
  // Holds an empty string when the reservation is refused; the early returns above leave the
  // previous value.
  last_reserved_ = reserver_.ReserveStreamProgram(main_.ProgramNumber(), channel, e.Title, {6, 0, 0}, end, e.Start,
                                                  std::floor(e.Start));
  main_.TakeFocus();
}

}  // namespace vantra::guide
