// What the "PVR Control" page does, apart from its form: the "PVR" check box sets up and
// switches time-shift, and the track bar spans the buffered time with live at its right end.
#pragma once

#include <string>

#include "timeshift/itimeshift.h"

namespace timeshift {

class TimeShiftPage {
 public:
  static constexpr const char* kTitle = "PVR Control";
  static constexpr int kPageSeconds = 600;

  TimeShiftPage(ITimeShift* ts, ITimeShift2* ts2) : ts_(ts), ts2_(ts2) {}

  struct TrackBar {
    int min = 0;
    int max = 0;    // buffered milliseconds (16-bit)
    int page = 0;   // a tenth of the range
    int thumb = 0;  // max + play position: live at the right end
  };
  // On activation: the range and thumb from the buffered time and the play position.
  TrackBar Activate();
  // Page up/down, thumb position, end of tracking: seeks when the value changed.
  void OnTrack(int value);
  // Checked: the temporary folder, 600 seconds, on (each step only after the previous
  // succeeded); cleared: off. Returns the last result.
  HRESULT OnCheck(bool checked, const std::string& tempFolder);

 private:
  ITimeShift* ts_;
  ITimeShift2* ts2_;
  TrackBar bar_;
};

}  // namespace timeshift
