/*
 * Works out where the overlay strip and its controls go, how the buttons look, which station text
 * is shown and when the strip appears or hides. The layout, state and label functions depend only
 * on their arguments. TOverlayAutomation keeps state between calls: CursorMoved arms a show or a
 * hide, and later Tick calls count it down and return the action.
 */
#include "shell/overlay.h"

#include <cctype>

namespace vantra::shell {

// Below 320 the layout is returned with its defaults. Above 522 it is wide; otherwise the shared
// positions move 115 to the left, so ledX goes from 185 to 70 and volumeX from 340 to 225.
OverlayLayout ArrangeOverlay(int panelLeft, int panelWidth, int panelHeight) {
  OverlayLayout l;
  if (panelWidth < 320) return l;
  l.wide = panelWidth > 522;
  const int s = l.wide ? 0 : 115;
  l.barWidth = l.wide ? 377 : 262;
  if (l.wide) {
    l.startWidth = 185;
    l.recordX = 130;
    l.playX = 10;
    l.timeShiftX = 158;
  } else {
    l.startWidth = 70;
    l.playX = 6;
    l.recordX = 38;
    l.timeShiftX = 60;
  }
  l.ledX = 185 - s;
  l.endX = 305 - s;
  l.channelX = 314 - s;
  l.volumeX = 340 - s;
  l.muteX = 360 - s;
  l.labelX = 196 - s;
  l.exitX = l.muteX + 20;
  l.width = l.wide ? 429 : 314;
  l.left = panelLeft;
  l.top = panelHeight - kOverlayHeight + 1;
  return l;
}

OverlayStates OverlayButtonStates(const OverlayInputs& in) {
  OverlayStates s;
  // This state chooses between two pairs of play frames: 3 and 4 when it holds, 1 and 2 when it
  // does not.
  const bool live = in.hasTimeShift && in.digital && in.liveOnlyPreview && in.tuner && !in.recording;
  const bool playing = in.playing && !in.recording;
  if (live)
    s.playFrame = playing ? 3 : in.paused ? 4 : 0;
  else
    s.playFrame = playing ? 1 : in.paused ? 2 : 0;
  if (!in.mainEnabled && !in.mainPauseEnabled) s.playFrame = 0;
  s.timeShiftActivated = live;
  s.timeShiftEnabled = in.mainTimeShiftEnabled;
  s.recordActivated = in.recording;
  s.recordEnabled = !in.filePlaying;
  s.channelEnabled = !in.recording;
  s.trickEnabled = in.mainForwardEnabled;
  return s;
}

// A playing file wins over the tuner, and the tuner's trimmed service name wins over the input.
// selectFrame therefore matters only when neither applies.
std::string OverlayStationLabel(bool filePlaying, const std::string& fileName, bool tuner,
                                const std::string& serviceName, int selectFrame, const std::string& current) {
  if (filePlaying) return fileName;
  if (tuner) {
    size_t b = 0, e = serviceName.size();
    while (b < e && std::isspace(static_cast<unsigned char>(serviceName[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(serviceName[e - 1]))) --e;
    return serviceName.substr(b, e - b);
  }
  switch (selectFrame) {
    case 0: return "S-VIDEO";
    case 1: return "VIDEO";
    case 4: return "DVHS>>>";
    case 5: return ">>>DVHS";
    default: return current;
  }
}

bool InOverlayBand(int x, int y, int panelWidth, int panelHeight) {
  // The band covers the lowest 45 rows: with a height of 600, y runs from 555 to 599.
  const int right = panelWidth > 464 ? 465 : 245;
  return y > panelHeight - 46 && y < panelHeight && x >= 0 && x < right;
}

// A request that is already armed is not armed again, so further mouse moves do not restart its
// count.
void TOverlayAutomation::CursorMoved(bool inBand, bool zoomSelecting, bool overlayShown, bool autoShow) {
  if (inBand && !zoomSelecting) {
    if (!overlayShown && autoShow && !showArmed_) {
      showArmed_ = true;
      counter_ = 0;
    }
    return;
  }
  showArmed_ = false;
  if (overlayShown && !hideArmed_) {
    hideArmed_ = true;
    counter_ = 0;
  }
}

// A show comes on the second tick after arming, provided the cursor is still in the band. A hide
// comes on the sixth, and a single tick with the cursor inside cancels it. The show is handled
// first, so a hide does not count while a show is armed.
TOverlayAutomation::Action TOverlayAutomation::Tick(bool cursorStillInBand) {
  if (showArmed_) {
    if (++counter_ < 2) return Action::None;
    showArmed_ = false;
    counter_ = 0;
    return cursorStillInBand ? Action::Show : Action::None;
  }
  if (hideArmed_) {
    if (cursorStillInBand) {  // back over the strip: the hide is called off
      hideArmed_ = false;
      counter_ = 0;
      return Action::None;
    }
    if (++counter_ < 6) return Action::None;
    hideArmed_ = false;
    counter_ = 0;
    return Action::Hide;
  }
  return Action::None;
}

}  // namespace vantra::shell
