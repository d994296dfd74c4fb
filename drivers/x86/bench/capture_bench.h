// What the x86 analog capture benchmarks share: 640x480 YUY2 frames (both NTSC fields
// interleaved) from a driver's capture pin against memcpy of the same bytes a frame.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "cx88/capture_formats.h"
#include "drvtesting/bench.h"
#include "ks/user.h"

namespace x86bench {

inline constexpr int32_t kWidth = 640, kHeight = 480;
inline constexpr size_t kFrame = size_t(kWidth) * kHeight * 2;
inline double g_reference = 0;  // frames a second of memcpy, set by BM_FrameMemcpy

inline void BM_FrameMemcpy(benchmark::State& state) { g_reference = drvtesting::frame_memcpy_reference(state, kFrame); }

// The driver of the plugged `rig` started on NTSC, its capture pin (pin 0) made for the frames
// and run, each frame played with `play(frame)` (false: it failed); then the pin closed and the
// rig unplugged. Skipped when the pin did not run.
template <class Rig, class Play>
void capture_ntsc_frames(benchmark::State& state, Rig& rig, Play&& play) {
  HANDLE pin = nullptr;
  if (rig.start(1).empty())
    pin = rig.pin(0, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, kWidth, kHeight, 16, 0x32595559, 333667));
  if (!pin || ks::user::SetPinState(pin, KSSTATE_RUN) != STATUS_SUCCESS)
    state.SkipWithError("the capture pin did not run");
  else
    drvtesting::capture_frames(state, pin, kFrame, g_reference, play);
  if (pin) ks::user::CloseHandle(pin);
  rig.unplug();
}

}  // namespace x86bench
