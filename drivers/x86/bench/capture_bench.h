// What the x86 analog capture benchmarks share: 640x480 YUY2 frames (both NTSC fields
// interleaved) from a driver's capture pin, measured in pairs against memcpy of the same
// bytes a frame (drvtesting::measure_paired): slices of memcpy of frames and slices of the
// path in turns, their order swapped each pair, the median ratio with the lowest and highest.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cx88/capture_formats.h"
#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "ks/user.h"
#include "stream_buffer.h"

namespace x86bench {

inline constexpr int32_t kWidth = 640, kHeight = 480;
inline constexpr size_t kFrame = size_t(kWidth) * kHeight * 2;
inline constexpr uint64_t kSlice = 1024 * kFrame;  // some 40 ms of the path, 13 of memcpy
inline constexpr int kPairs = 21;

inline void BM_FrameMemcpy(benchmark::State& state) { drvtesting::frame_memcpy_reference(state, kFrame); }

// The rig's board played frame after frame on a thread of its own, as its field clock would
// run it, into four user-mode buffers: frame n completes buffer (n - 1) % 4 (the driver's
// slots take their first buffer after one frame), which goes back at once. Held, the thread
// parks between frames, so that nothing of the path runs while the reference does.
class FramePlayer {
 public:
  // `play(frame)` runs one frame through the rig (false: it failed).
  template <class Play>
  FramePlayer(HANDLE pin, Play&& play) : pin_(pin) {
    for (int i = 0; i < 4; ++i) {
      buffers_.push_back(std::make_unique<drvtesting::Buffer>(kFrame));
      buffers_.back()->req.Submit(pin, true, &buffers_.back()->head.h);
    }
    thread_ = std::thread([this, play] { run(play); });
  }
  ~FramePlayer() {
    {
      std::lock_guard g(m_);
      stop_ = true;
      held_ = false;
    }
    cv_.notify_all();
    thread_.join();
    ks::user::SetPinState(pin_, KSSTATE_STOP);
    for (auto& b : buffers_) b->req.Wait(30000);
  }
  FramePlayer(const FramePlayer&) = delete;
  FramePlayer& operator=(const FramePlayer&) = delete;

  uint64_t bytes() const { return frames_.load(std::memory_order_relaxed) * kFrame; }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Held: returns once the thread is parked between frames.
  void hold(bool on) {
    std::unique_lock l(m_);
    held_ = on;
    cv_.notify_all();
    if (on) cv_.wait(l, [&] { return parked_ || done_; });
  }
  drvtesting::HeldStream stream() {
    return {[this] { return bytes(); }, [this](bool on) { hold(on); }};
  }

 private:
  template <class Play>
  void run(Play& play) {
    for (uint64_t frame = 0;; ++frame) {
      {
        std::unique_lock l(m_);
        if (held_ && !stop_) {
          parked_ = true;
          cv_.notify_all();
          cv_.wait(l, [&] { return !held_ || stop_; });
          parked_ = false;
        }
        if (stop_) break;
      }
      bool ok = play(frame);
      if (frame >= 1 && ok) {
        drvtesting::Buffer& b = *buffers_[(frame - 1) % buffers_.size()];
        ok = b.req.Wait(30000) == STATUS_SUCCESS && b.head.h.DataUsed == kFrame;
        b.head.h.DataUsed = 0;
        b.head.h.OptionsFlags = 0;
        ok = ok && b.req.Submit(pin_, true, &b.head.h);
        if (ok) frames_.fetch_add(1, std::memory_order_relaxed);
      }
      if (!ok) {
        failed_ = true;
        break;
      }
    }
    std::lock_guard g(m_);
    done_ = true;
    cv_.notify_all();
  }

  HANDLE pin_;
  std::vector<std::unique_ptr<drvtesting::Buffer>> buffers_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> failed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, parked_ = false, stop_ = false, done_ = false;
  std::thread thread_;
};

// The driver of the plugged `rig` started on NTSC, its capture pin (pin 0) made for the frames
// and run, its frames played with `play(frame)` (false: it failed) and measured in pairs
// against memcpy of frames; then the pin closed and the rig unplugged. Skipped when the pin
// did not run or a frame did not arrive.
template <class Rig, class Play>
void capture_ntsc_frames(benchmark::State& state, Rig& rig, Play&& play) {
  HANDLE pin = nullptr;
  if (rig.start(1).empty())
    pin = rig.pin(0, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, kWidth, kHeight, 16, 0x32595559, 333667));
  if (!pin || ks::user::SetPinState(pin, KSSTATE_RUN) != STATUS_SUCCESS) {
    state.SkipWithError("the capture pin did not run");
  } else {
    FramePlayer player(pin, play);
    drvtesting::FrameMemcpy reference(kFrame);
    const double fps = drvtesting::measure_paired(
                           state, [&](uint64_t bytes) { return reference.copy(bytes); }, player.stream(), kSlice,
                           {"ratio_median", "memcpy_frames_per_second", double(kFrame)}) /
                       double(kFrame);
    if (player.failed()) state.SkipWithError("a frame did not arrive");
    state.counters["frames_per_second"] = fps;
    state.counters["realtime_factor_30fps"] = fps / 29.97;
  }
  if (pin) ks::user::CloseHandle(pin);
  rig.unplug();
}

// The benchmarks' settings: one pair an iteration.
inline void frame_pairs(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);
}

}  // namespace x86bench
