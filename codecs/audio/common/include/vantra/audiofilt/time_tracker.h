// Output times of an audio framer: an input sample's time belongs to the first frame that
// starts in that sample's bytes; every other frame is stamped with the previous frame's time
// plus its duration (sample count / rate, carried exactly so long runs do not drift).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::audiofilt {

struct FrameTime {
  bool valid = false;     // no time known yet: the frame goes out unstamped
  bool fresh = false;     // the time came from an input sample (a sync point)
  int64_t start = 0;      // 100 ns
  int64_t stop = 0;
};

class TimeTracker {
 public:
  // Bytes of an input sample begin at stream offset `offset`; when it carried a time, record it.
  void OnInput(uint64_t offset, bool has_time, int64_t start);
  // The frame that starts at stream offset `frame_offset` and decodes to `samples` sample frames
  // at `rate` Hz: its times. Advances the running time past the frame.
  FrameTime Take(uint64_t frame_offset, int samples, int rate);
  // Forget queued times and the running time (discontinuity, flush, stop).
  void Reset();
  // Forget queued input times but keep the running time (a frame start search restarted).
  void DropPending() { count_ = 0; }

 private:
  struct Pending {
    uint64_t offset;
    int64_t start;
  };
  static constexpr size_t kQueue = 16;
  Pending queue_[kQueue] = {};
  size_t count_ = 0;
  bool valid_ = false;
  int64_t next_ = 0;        // running time of the next frame
  uint64_t remainder_ = 0;  // fraction of 100 ns, in units of 1 / rate_
  int rate_ = 0;
};

}  // namespace vantra::audiofilt
