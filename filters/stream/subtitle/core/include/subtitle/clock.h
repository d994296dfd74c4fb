// Presentation timing of DVB subtitles against the programme clock: PCR and PTS are 33-bit
// 90 kHz counters that wrap every 26.5 hours, so both are carried on as 64-bit values. The
// PCR arrives on the streaming thread while the decoding thread reads the clock, so the clock
// is atomic; the wait before a page is shown is capped, since the stream controls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vantra::subtitle {

class CSubtitleClock {
 public:
  static constexpr uint64_t kWrap = uint64_t{1} << 33;
  static constexpr int64_t kMaxWaitMs = 10'000;

  // A PCR base value (90 kHz, 33 bits); the first after a reset becomes the clock's zero.
  void OnPcr(uint64_t pcr);
  // Stop: the clock loses its zero, the first-PTS latch is cleared, nothing is pending.
  void Reset();
  bool HasBase() const { return has_base_.load(std::memory_order_acquire); }
  // Milliseconds from the first PCR to the latest.
  int64_t ClockMs() const { return clock_ms_.load(std::memory_order_acquire); }

  // The PTS in milliseconds from the first PCR (the PTS taken on the side of the wrap nearest
  // the clock); 0 without a PCR yet.
  int64_t RelativeMs(uint64_t pts) const;
  // How long a page stamped `pts` waits before it is shown: 0 when it is due (or has no PTS),
  // never more than kMaxWaitMs.
  int64_t WaitMs(uint64_t pts, bool has_pts) const;

  // Sample time (100 ns) of a page: the first PTS after a reset is latched with the stream
  // time at that moment; later ones count from it (earlier ones as the first). Without a PTS
  // the latched stream time, or `stream_time` when nothing is latched.
  int64_t SampleTime(uint64_t pts, bool has_pts, int64_t stream_time);
  void ResetLatch();

  // A page is shown from clock time `shown_ms` (the end of its wait, the user delay included)
  // for `time_out_s` seconds: it becomes pending until the clock passes its deadline.
  void PageShown(int64_t shown_ms, uint8_t time_out_s);
  // The user's delay; a change moves the deadline of the shown page by the difference.
  void SetDelay(int64_t delay_ms);
  int64_t Delay() const;
  // True once when the clock has passed the deadline of a pending page (which stops pending).
  bool TakeExpired();
  bool Pending() const;

 private:
  std::atomic<bool> has_base_{false};
  std::atomic<int64_t> clock_ms_{0};
  std::atomic<uint64_t> base_{0}, latest_{0};  // 64-bit carried-on PCR values
  mutable std::mutex lock_;                     // the latch and the deadline
  bool latched_ = false;
  uint64_t first_pts_ = 0;
  int64_t latched_time_ = 0;
  int64_t delay_ms_ = 0;
  int64_t deadline_ms_ = 0;
  uint8_t time_out_s_ = 0;
  bool pending_ = false;
};

}  // namespace vantra::subtitle
