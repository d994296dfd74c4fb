// Live-mode time stamps of the parser's output pins: a frame's 90 kHz time stamp mapped onto a
// wall clock that starts with the pin threads. The first frame (and every frame marked as a
// discontinuity, on either pin) opens a base half a second after the frame's bytes arrived:
// from its arrival, not from when a pin takes it, so a backlog parsed late (the stream's
// description coming again after a restart) or a frame that waited in the queue behind
// others is not placed later than the stream's own pace, which would hold the renderers and
// fill the parser's queues until its input stalls the capture; a jump of the
// time stamp counter by more than 1,620,000,000 ticks (its 33-bit wrap) is absorbed by a
// correction, so the frame keeps the previous frame's time and later ones continue from it.
#pragma once

#include <cstdint>
#include <mutex>

namespace tdmb {

class CLiveTiming {
 public:
  struct Pin {
    uint64_t last = 0;  // last time stamp this pin delivered (0: none)
  };

  // The pin threads start: clock origin `nowMs`, no base, no correction.
  void Start(uint32_t nowMs);
  // An input discontinuity: the next frame opens a new base.
  void Invalidate();
  // Reference time (100 ns) of a frame with time stamp `ts` whose bytes arrived at tick
  // `arrivalMs`. `syncPoint` turns false for an audio frame that met a wrap. Negative times
  // become 0 (traced).
  int64_t Map(Pin& pin, uint64_t ts, bool discontinuity, bool audio, uint32_t arrivalMs, bool* syncPoint);

  static constexpr int64_t kWrapJump = 1620000000;
  // Elapsed ticks beyond this are an arrival before the start (the tick count's last minute
  // before it), not a run of 49 days.
  static constexpr uint32_t kEarlyArrival = 0xFFFFFFFFu - 60000;

 private:
  std::mutex lock_;  // the two pin threads share the base
  uint32_t runStart_ = 0;
  uint64_t baseTs_ = 0;
  int64_t baseOffset_ = 0;
  bool baseValid_ = false;
  int64_t wrapCorrection_ = 0;
};

}  // namespace tdmb
