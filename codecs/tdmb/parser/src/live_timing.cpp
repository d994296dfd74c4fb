/*
 * Maps 90 kHz stream timestamps to 100 ns reference times under one lock. The first Map after
 * Start or Invalidate, or one with a discontinuity, ties its timestamp to the arrival time, and
 * both pins share that base.
 */
#include "tdmb/live_timing.h"

#include <cstdio>

#include "win/debug.h"

namespace tdmb {

void CLiveTiming::Start(uint32_t nowMs) {
  std::lock_guard lock(lock_);
  runStart_ = nowMs;
  baseTs_ = 0;
  baseOffset_ = 0;
  baseValid_ = false;
  wrapCorrection_ = 0;
}

void CLiveTiming::Invalidate() {
  std::lock_guard lock(lock_);
  baseTs_ = 0;
  baseValid_ = false;
}

int64_t CLiveTiming::Map(Pin& pin, uint64_t ts, bool discontinuity, bool audio, uint32_t arrivalMs, bool* syncPoint) {
  std::lock_guard lock(lock_);
  if (syncPoint) *syncPoint = true;
  if (!baseValid_ || discontinuity) {
    // Elapsed milliseconds across the 49.7-day wrap of the tick count; bytes that came a
    // moment before the pins started count from the start.
    uint32_t elapsed = arrivalMs - runStart_;
    if (elapsed > kEarlyArrival) elapsed = 0;
    // Adds half a second of lead, in 90 kHz ticks: 200 ms elapsed gives (200 + 500) * 90 = 63,000.
    baseOffset_ = (static_cast<int64_t>(elapsed) + 500) * 90;
    baseTs_ = ts;
    baseValid_ = true;
  }
  if (pin.last != 0) {
    int64_t jump = static_cast<int64_t>(ts - pin.last);
    if (jump > kWrapJump || jump < -kWrapJump) {
      // With the base unchanged, this maps the unit to the same time as the pin's previous one.
      wrapCorrection_ -= jump;
      if (audio && syncPoint) *syncPoint = false;
    }
  }
  pin.last = ts;
  int64_t t = static_cast<int64_t>(ts - baseTs_) + baseOffset_ + wrapCorrection_;
  // 63,000 ticks become 7,000,000 units, or 0.7 s.
  int64_t ref = static_cast<int64_t>(static_cast<double>(t) * 111.111111 + 0.5);
  if (ref < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%s Time=  %lld\n", audio ? "Audio" : "Video", 0LL);
    OutputDebugStringA(text);
    ref = 0;
  }
  return ref;
}

}  // namespace tdmb
