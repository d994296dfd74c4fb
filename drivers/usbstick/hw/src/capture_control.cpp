/*
 * Counts the open and the running capture pins and turns the first and the last of them into calls
 * on the bridge. The first pin opened sets the geometry and opens the video stream, and the last
 * closed closes it; in the same way the first run starts the capture and the last stop ends it.
 * Bind has to come first, because the pin calls fail until a bridge is stored. The geometry, the
 * capture options and the running words live in the video state, which the bridge works from too.
 */
#include "usbstick/capture_control.h"

namespace usbstick {

NTSTATUS CCaptureControl::Bind(CBridgeHardware* bridge, CVideoState* state) {
  if (!bridge || !state) return STATUS_INVALID_PARAMETER;
  bridge_ = bridge;
  state_ = state;
  const NTSTATUS st = SetVideoGeometry(state_, 0, 0);
  if (NT_SUCCESS(st)) bridge_->BindVideoState(state_);
  return st;
}

void CCaptureControl::SetCaptureMode(ULONG mode) {
  if (!state_) return;
  struct Options {
    ULONG a, b, buffers;
  };
  static constexpr Options table[7] = {{0, 0, 3}, {1, 1, 8}, {1, 1, 3}, {0, 1, 8}, {0, 0, 8}, {1, 0, 3}, {1, 0, 8}};
  // Modes 1 to 6 have rows of their own and any other number falls back to row 0, so mode 2 gives
  // 1, 1 and 3 buffers while mode 9 gives 0, 0 and 3.
  const Options& o = table[mode >= 1 && mode <= 6 ? mode : 0];
  state_->optionA = o.a;
  state_->optionB = o.b;
  state_->frameBuffers = o.buffers;
}

void CCaptureControl::SetPaused(bool on) {
  if (state_) state_->paused = on ? 1 : 0;
}

std::atomic<ULONG>* CCaptureControl::RunningWord(ULONG kind) {
  switch (kind) {
    case kVideo: return &state_->runningVideo;
    case kVideo2: return &state_->runningVideo2;
    case kVbi: return &state_->runningVbi;
  }
  return nullptr;
}

NTSTATUS CCaptureControl::PinOpen(const Pin& pin) {
  if (!bridge_ || pin.kind < kVideo || pin.kind > kVbi || open_[pin.kind]) return STATUS_UNSUCCESSFUL;
  const bool video = pin.kind != kVbi;
  NTSTATUS st = STATUS_SUCCESS;
  if (openCount_ == 0) {
    st = video ? SetVideoGeometry(state_, pin.width, pin.height) : SetVideoGeometry(state_, 0, 0);
    if (NT_SUCCESS(st)) st = bridge_->OpenVideoStream();
  } else if (video && pin.width > state_->width) {
    // A wider picture: the stream is made again for the new geometry; not under a running
    // capture, whose transfers and frames live in the buffers a close frees.
    if (started_) return STATUS_INVALID_DEVICE_STATE;
    st = bridge_->CloseVideoStream();
    if (NT_SUCCESS(st)) st = SetVideoGeometry(state_, pin.width, pin.height);
    if (NT_SUCCESS(st)) st = bridge_->OpenVideoStream();
    if (!NT_SUCCESS(st)) {
      // The other pins' stream is gone with the failure; they close it no more.
      openCount_ = 0;
      for (bool& o : open_) o = false;
    }
  }
  if (!NT_SUCCESS(st)) return st;
  open_[pin.kind] = true;
  ++openCount_;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureControl::PinClose(const Pin& pin) {
  if (!bridge_ || pin.kind < kVideo || pin.kind > kVbi || !open_[pin.kind]) return STATUS_UNSUCCESSFUL;
  open_[pin.kind] = false;
  if (--openCount_ == 0) return bridge_->CloseVideoStream();
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureControl::PinRun(const Pin& pin) {
  std::atomic<ULONG>* running = bridge_ && open_[pin.kind] ? RunningWord(pin.kind) : nullptr;
  if (!running) return STATUS_UNSUCCESSFUL;
  // A pin already running is not counted twice, so one PinStop is enough to undo it.
  if (*running) return STATUS_SUCCESS;
  *running = 1;
  ++runCount_;
  // Radio reception opens the capture but never starts it.
  if (runCount_ == 1 && !state_->radio && !started_) {
    const NTSTATUS st = bridge_->StartVideoStream();
    if (!NT_SUCCESS(st)) {
      *running = 0;
      // The count goes back with the flag, so the next PinRun is again the first and tries the
      // start anew.
      --runCount_;
      return st;
    }
    started_ = true;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureControl::PinStop(const Pin& pin) {
  std::atomic<ULONG>* running = bridge_ ? RunningWord(pin.kind) : nullptr;
  if (!running || !*running) return STATUS_UNSUCCESSFUL;
  *running = 0;
  if (--runCount_ == 0 && started_) {
    started_ = false;
    return bridge_->StopVideoStream();
  }
  return STATUS_SUCCESS;
}

}  // namespace usbstick
