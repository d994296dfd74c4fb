/*
 * Turns 33-bit, 90 kHz PCR and PTS values into milliseconds since the first PCR, into sample times
 * in 100 ns units and into a page's time-out. OnPcr feeds atomics that RelativeMs and WaitMs read
 * without the mutex, while the latched first PTS and the page deadline are guarded by it. Until a
 * first PCR sets the base, relative times and waits are 0.
 */
#include "subtitle/clock.h"

namespace vantra::subtitle {
namespace {

constexpr uint64_t kMask = CSubtitleClock::kWrap - 1;

// The signed distance from a to b on the 33-bit circle (within half a wrap).
int64_t circle_diff(uint64_t from, uint64_t to) {
  // The masked difference is the forward distance: from 90 ticks before the wrap to 90 after it is
  // 180. The reverse gives kWrap - 180, which the next line turns into -180.
  uint64_t d = (to - from) & kMask;
  return d >= CSubtitleClock::kWrap / 2 ? static_cast<int64_t>(d) - static_cast<int64_t>(CSubtitleClock::kWrap)
                                        : static_cast<int64_t>(d);
}

}  // namespace

void CSubtitleClock::OnPcr(uint64_t pcr) {
  pcr &= kMask;
  if (!has_base_.load(std::memory_order_acquire)) {
    base_.store(pcr, std::memory_order_relaxed);
    latest_.store(pcr, std::memory_order_relaxed);
    clock_ms_.store(0, std::memory_order_relaxed);
    // Stored last with release order, so a thread that acquires the flag as true also sees the
    // base.
    has_base_.store(true, std::memory_order_release);
  } else {
    uint64_t latest = latest_.load(std::memory_order_relaxed);
    // The sum is kept unwrapped and may pass 33 bits, so subtracting the base needs no wrap
    // handling.
    latest = static_cast<uint64_t>(static_cast<int64_t>(latest) + circle_diff(latest & kMask, pcr));
    latest_.store(latest, std::memory_order_relaxed);
    clock_ms_.store((static_cast<int64_t>(latest) - static_cast<int64_t>(base_.load(std::memory_order_relaxed))) / 90,
                    std::memory_order_release);
  }
}

void CSubtitleClock::Reset() {
  has_base_.store(false, std::memory_order_release);
  clock_ms_.store(0, std::memory_order_release);
  std::lock_guard<std::mutex> g(lock_);
  latched_ = false;
  pending_ = false;
}

int64_t CSubtitleClock::RelativeMs(uint64_t pts) const {
  if (!HasBase()) return 0;
  uint64_t latest = latest_.load(std::memory_order_acquire);
  int64_t pts_ext = static_cast<int64_t>(latest) + circle_diff(latest & kMask, pts & kMask);
  return (pts_ext - static_cast<int64_t>(base_.load(std::memory_order_acquire))) / 90;
}

int64_t CSubtitleClock::WaitMs(uint64_t pts, bool has_pts) const {
  if (!has_pts || !HasBase()) return 0;
  int64_t wait = RelativeMs(pts) - ClockMs();
  if (wait <= 0) return 0;
  return wait < kMaxWaitMs ? wait : kMaxWaitMs;
}

int64_t CSubtitleClock::SampleTime(uint64_t pts, bool has_pts, int64_t stream_time) {
  std::lock_guard<std::mutex> g(lock_);
  if (!has_pts) return latched_ ? latched_time_ : stream_time;
  pts &= kMask;
  if (!latched_) {
    latched_ = true;
    first_pts_ = pts;
    latched_time_ = stream_time;
  }
  int64_t d = circle_diff(first_pts_, pts);
  // A PTS before the latched one counts as the latched one, so sample times do not fall below
  // latched_time_.
  if (d < 0) d = 0;
  return d * 10'000'000 / 90'000 + latched_time_;
}

void CSubtitleClock::ResetLatch() {
  std::lock_guard<std::mutex> g(lock_);
  latched_ = false;
}

void CSubtitleClock::PageShown(int64_t shown_ms, uint8_t time_out_s) {
  std::lock_guard<std::mutex> g(lock_);
  time_out_s_ = time_out_s;
  deadline_ms_ = shown_ms + int64_t{time_out_s} * 1000;
  pending_ = true;
}

void CSubtitleClock::SetDelay(int64_t delay_ms) {
  std::lock_guard<std::mutex> g(lock_);
  // Only the change moves the deadline: going from 0 to 300 turns 3500 into 3800.
  deadline_ms_ += delay_ms - delay_ms_;
  delay_ms_ = delay_ms;
}

int64_t CSubtitleClock::Delay() const {
  std::lock_guard<std::mutex> g(lock_);
  return delay_ms_;
}

bool CSubtitleClock::TakeExpired() {
  std::lock_guard<std::mutex> g(lock_);
  if (!pending_ || ClockMs() <= deadline_ms_) return false;
  pending_ = false;
  return true;
}

bool CSubtitleClock::Pending() const {
  std::lock_guard<std::mutex> g(lock_);
  return pending_;
}

}  // namespace vantra::subtitle
