// The overlay strip over the bottom of the picture: its layout for the picture's width (wide,
// narrow or none), the states of its buttons, its station label, and when the display window
// shows and hides it as the cursor comes to rest in the picture's bottom band.
#pragma once

#include <string>

namespace vantra::shell {

inline constexpr int kOverlayHeight = 36;

struct OverlayLayout {
  int width = 0;  // 0: the picture is too narrow for the strip
  bool wide = false;
  int startWidth = 0, playX = 0, recordX = 0, timeShiftX = 0;
  int ledX = 0, endX = 0, channelX = 0, volumeX = 0, muteX = 0, labelX = 0, exitX = 0;
  int barWidth = 0;  // the time-shift bar's width and track end
  int left = 0, top = 0;  // in the display window's client area
};
// For a video panel at (panelLeft, 0) of panelWidth x panelHeight.
OverlayLayout ArrangeOverlay(int panelLeft, int panelWidth, int panelHeight);

struct OverlayInputs {
  bool hasTimeShift = true, digital = true, liveOnlyPreview = false, tuner = true;
  bool playing = false, paused = false, recording = false, filePlaying = false;
  // The main window's own buttons.
  bool mainEnabled = true, mainPauseEnabled = true, mainTimeShiftEnabled = true, mainForwardEnabled = true;
};
struct OverlayStates {
  int playFrame = 0;
  bool timeShiftActivated = false, timeShiftEnabled = true;
  bool recordActivated = false, recordEnabled = true;
  bool channelEnabled = true, trickEnabled = true;
};
OverlayStates OverlayButtonStates(const OverlayInputs& in);

// The label: the file's name while a file plays, the tuned service's name (trimmed) on the
// tuner, else by the input button's frame ("S-VIDEO", "VIDEO", "DVHS>>>", ">>>DVHS"); other
// frames keep `current`.
std::string OverlayStationLabel(bool filePlaying, const std::string& fileName, bool tuner,
                                const std::string& serviceName, int selectFrame, const std::string& current);

// The bottom band of the picture where a resting cursor brings the strip.
bool InOverlayBand(int x, int y, int panelWidth, int panelHeight);

// Show and hide on the 500 ms overlay timer: a show armed by the cursor in the band happens on
// the second tick if the cursor is still there; a hide armed by the cursor leaving happens on
// the sixth.
class TOverlayAutomation {
 public:
  enum class Action { None, Show, Hide };
  void CursorMoved(bool inBand, bool zoomSelecting, bool overlayShown, bool autoShow);
  Action Tick(bool cursorStillInBand);
  bool ShowArmed() const { return showArmed_; }
  bool HideArmed() const { return hideArmed_; }

 private:
  bool showArmed_ = false, hideArmed_ = false;
  int counter_ = 0;
};

}  // namespace vantra::shell
