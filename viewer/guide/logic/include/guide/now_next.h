// The now/next strip over the bottom of the video: the present and next programme of the
// tuned digital service from the stream guide, with their descriptions, recording the present
// one at once and reserving the next. Driven by the arrow, Return and Esc keys; it hides after
// ten quiet seconds. The form draws what this state says.
#pragma once

#include <string>

#include "guide/main_window.h"
#include "guide/stream_reserve.h"

namespace vantra::guide {

// On DVB systems the EPG key opens the strip while the stream guide holds two or more events
// for the tuned service; otherwise it opens the guide window.
bool EpgKeyOpensNowNextStrip(bool dvb_system, int stream_event_count);

struct NowNextLayout {
  int strip_height = 120, title_font = 16, description_font = 11;
  int top_margin = 0, gap = 0;
  int left = 0, top = 0, width = 0;
  int buttons_x = 0;
  int now_info_top = 0, now_record_top = 0, next_info_top = 0, next_record_top = 0;
  int detail_top = 0;
};
// From the video window's position and its panel's rectangle.
NowNextLayout LayoutNowNext(int video_left, int video_top, int panel_left, int panel_top, int panel_width,
                            int panel_height);

// Descriptions in lines of 80 characters, each followed by CR LF (a text whose length is a
// multiple of 80 ends with an empty line).
std::string WrapDescription(const std::string& text, size_t width = 80);

class TNowNextStrip {
 public:
  enum Button { kNone = 0, kNowInfo = 1, kNowRecord, kNextInfo, kNextRecord, kHide, kBackEpg };
  static constexpr const char* kNoInformation = "No Information";

  TNowNextStrip(IGuideMainWindow& main, TStreamReserver& reserver) : main_(main), reserver_(reserver) {}

  void Show();
  void Hide();
  void Tick();  // the one-second timer
  // Virtual key codes: Up 38, Down 40, Left 37, Right 39, Tab 9, Return 13, Esc 27.
  void Key(int vk);

  bool visible() const { return visible_; }
  int mode() const { return mode_; }
  Button focus() const { return focus_; }
  bool ButtonVisible(Button b) const;
  const std::string& present() const { return present_; }
  const std::string& follow() const { return follow_; }
  const std::string& present_detail() const { return present_detail_; }
  const std::string& follow_detail() const { return follow_detail_; }
  bool PresentVisible() const { return mode_ != 2; }
  bool FollowVisible() const { return mode_ != 1; }
  // The two title lines (first line of each label).
  std::string PresentTitle() const;
  std::string FollowTitle() const;
  const std::string& last_reserved() const { return last_reserved_; }
  int quiet_ticks() const { return ticks_; }

 private:
  void SetMode(int m);
  void Press(Button b);
  void RecordPresent();
  void ReserveNext();

  IGuideMainWindow& main_;
  TStreamReserver& reserver_;
  bool visible_ = false, running_ = false, controller_was_shown_ = true;
  int mode_ = 0, focus_index_ = 1, ticks_ = 0;
  Button focus_ = kNone;
  std::string present_ = kNoInformation, follow_ = kNoInformation, present_detail_, follow_detail_;
  std::string last_reserved_;
};

}  // namespace vantra::guide
