// The analog capture's control: which of the video, second video and VBI pins are open and
// run, the frame geometry of the widest video pin, and the bridge's analog stream opened with
// the first pin, started with the first running one, stopped and closed with the last; the
// capture mode's options and frame-buffer count.
#pragma once

#include "usbstick/hardware.h"

namespace usbstick {

class CCaptureControl {
 public:
  enum : ULONG { kVideo = 1, kVideo2 = 2, kVbi = 3 };
  // A pin as the control sees it: its kind and, for video pins, its format's size.
  struct Pin {
    ULONG kind = kVideo;
    ULONG width = 0, height = 0;
  };

  // Binds the bridge and the video state, with the default geometry (720 x 480).
  NTSTATUS Bind(CBridgeHardware* bridge, CVideoState* state);
  // The capture mode (the configured noise-reduction level): options A and B and the number
  // of frame buffers (8 or 3).
  void SetCaptureMode(ULONG mode);
  void SetPaused(bool on);

  NTSTATUS PinOpen(const Pin& pin);
  NTSTATUS PinClose(const Pin& pin);
  NTSTATUS PinRun(const Pin& pin);
  NTSTATUS PinStop(const Pin& pin);
  bool Started() const { return started_; }

 private:
  std::atomic<ULONG>* RunningWord(ULONG kind);

  CBridgeHardware* bridge_ = nullptr;
  CVideoState* state_ = nullptr;
  bool open_[4] = {};
  ULONG openCount_ = 0, runCount_ = 0;
  bool started_ = false;
};

}  // namespace usbstick
