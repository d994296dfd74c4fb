#include "vantra/audiofilt/time_tracker.h"

namespace vantra::audiofilt {

void TimeTracker::OnInput(uint64_t offset, bool has_time, int64_t start) {
  if (!has_time) return;
  if (count_ == kQueue) {  // a source stamping tiny samples: the oldest time is the least useful
    for (size_t i = 1; i < kQueue; ++i) queue_[i - 1] = queue_[i];
    --count_;
  }
  queue_[count_++] = {offset, start};
}

FrameTime TimeTracker::Take(uint64_t frame_offset, int samples, int rate) {
  FrameTime t;
  // The newest queued time whose sample began at or before this frame's start, but only if no
  // earlier frame took it; earlier entries are superseded.
  size_t use = kQueue;
  for (size_t i = 0; i < count_; ++i)
    if (queue_[i].offset <= frame_offset) use = i;
  if (use != kQueue) {
    next_ = queue_[use].start;
    remainder_ = 0;
    valid_ = true;
    t.fresh = true;
    for (size_t i = use + 1; i < count_; ++i) queue_[i - use - 1] = queue_[i];
    count_ -= use + 1;
  }
  if (rate <= 0) rate = 48000;
  if (rate != rate_) {
    remainder_ = 0;
    rate_ = rate;
  }
  t.valid = valid_;
  t.start = next_;
  uint64_t num = static_cast<uint64_t>(samples) * 10'000'000u + remainder_;
  next_ += static_cast<int64_t>(num / static_cast<uint64_t>(rate));
  remainder_ = num % static_cast<uint64_t>(rate);
  t.stop = next_;
  return t;
}

void TimeTracker::Reset() {
  count_ = 0;
  valid_ = false;
  next_ = 0;
  remainder_ = 0;
}

}  // namespace vantra::audiofilt
