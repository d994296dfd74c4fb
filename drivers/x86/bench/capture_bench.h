// What the x86 analog capture benchmarks share: 640x480 YUY2 frames (both NTSC fields
// interleaved) from a driver's capture pin, into user-mode buffers of the pin's own or through
// the KS proxy of the capture filter into a null renderer in a graph, measured in pairs
// against memcpy of the same bytes a frame (drvtesting::measure_paired): slices of memcpy of
// frames and slices of the path in turns, their order swapped each pair, the median ratio
// with the lowest and highest.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cx88/capture_formats.h"
#include "drvtesting/bench.h"
#include "drvtesting/paired_bench.h"
#include "drvtesting/rig.h"
#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/testfilters.h"
#include "ks/analog.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "stream_buffer.h"

namespace x86bench {

inline constexpr int32_t kWidth = 640, kHeight = 480;
inline constexpr size_t kFrame = size_t(kWidth) * kHeight * 2;
inline constexpr uint64_t kSlice = 1024 * kFrame;  // some 40 ms of the path, 13 of memcpy
inline constexpr int kPairs = 21;

inline void BM_FrameMemcpy(benchmark::State& state) { drvtesting::frame_memcpy_reference(state, kFrame); }

// The frames' format on the capture pins: 640x480 YUY2 at 29.97 frames a second.
inline std::vector<uint8_t> frame_format() {
  return cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, kWidth, kHeight, 16, 0x32595559, 333667);
}

// The rig's board played frame after frame on a thread of its own, as its field clock would
// run it: `play(frame)` runs one frame through the rig (false: it failed, and the thread
// ends). Held, the thread parks between frames, so that nothing of the path runs while the
// reference does.
class FramePlayer {
 public:
  explicit FramePlayer(std::function<bool(uint64_t)> play) : play_(std::move(play)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FramePlayer() {
    {
      std::lock_guard g(m_);
      stop_ = true;
      held_ = false;
    }
    cv_.notify_all();
    thread_.join();
  }
  FramePlayer(const FramePlayer&) = delete;
  FramePlayer& operator=(const FramePlayer&) = delete;

  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Held: returns once the thread is parked between frames.
  void hold(bool on) {
    std::unique_lock l(m_);
    held_ = on;
    cv_.notify_all();
    if (on) cv_.wait(l, [&] { return parked_ || done_; });
  }

 private:
  void run() {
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
      if (!play_(frame)) {
        failed_ = true;
        break;
      }
    }
    std::lock_guard g(m_);
    done_ = true;
    cv_.notify_all();
  }

  std::function<bool(uint64_t)> play_;
  std::atomic<bool> failed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, parked_ = false, stop_ = false, done_ = false;
  std::thread thread_;
};

// Four user-mode buffers on a running capture pin: frame n completes buffer (n - 1) % 4 (the
// driver's slots take their first buffer after one frame), which goes back at once. The pin
// is stopped at the end, which gives back what it still holds.
class PinBuffers {
 public:
  explicit PinBuffers(HANDLE pin) : pin_(pin) {
    for (int i = 0; i < 4; ++i) {
      buffers_.push_back(std::make_unique<drvtesting::Buffer>(kFrame));
      buffers_.back()->req.Submit(pin, true, &buffers_.back()->head.h);
    }
  }
  ~PinBuffers() {
    ks::user::SetPinState(pin_, KSSTATE_STOP);
    for (auto& b : buffers_) b->req.Wait(30000);
  }
  PinBuffers(const PinBuffers&) = delete;
  PinBuffers& operator=(const PinBuffers&) = delete;

  // After `frame` was played: its buffer waited for, checked and given back (false: it did
  // not arrive whole or was refused).
  bool take(uint64_t frame) {
    if (frame < 1) return true;
    drvtesting::Buffer& b = *buffers_[(frame - 1) % buffers_.size()];
    bool ok = b.req.Wait(30000) == STATUS_SUCCESS && b.head.h.DataUsed == kFrame;
    b.head.h.DataUsed = 0;
    b.head.h.OptionsFlags = 0;
    ok = ok && b.req.Submit(pin_, true, &b.head.h);
    if (ok) frames_.fetch_add(1, std::memory_order_relaxed);
    return ok;
  }
  uint64_t bytes() const { return frames_.load(std::memory_order_relaxed) * kFrame; }

 private:
  HANDLE pin_;
  std::vector<std::unique_ptr<drvtesting::Buffer>> buffers_;
  std::atomic<uint64_t> frames_{0};
};

// The paired measure of the frames `player` plays, counted by `bytes`; sets the frame
// counters, or skips when a frame did not arrive.
inline void measure_frames(benchmark::State& state, FramePlayer& player, std::function<uint64_t()> bytes,
                           std::function<void(bool)> hold) {
  const double fps =
      drvtesting::measure_frames_paired(state, {std::move(bytes), std::move(hold)}, kFrame, kSlice);
  if (player.failed()) state.SkipWithError("a frame did not arrive");
  state.counters["frames_per_second"] = fps;
  state.counters["realtime_factor_30fps"] = fps / 29.97;
}

// The driver of the plugged `rig` started on NTSC, its capture pin (pin 0) made for the frames
// and run, its frames played with `play(frame)` (false: it failed) into four user-mode buffers
// and measured in pairs against memcpy of frames; then the pin closed and the rig unplugged.
// Skipped when the pin did not run or a frame did not arrive.
template <class Rig>
void capture_ntsc_frames(benchmark::State& state, Rig& rig, std::function<bool(uint64_t)> play) {
  HANDLE pin = nullptr;
  if (rig.start(1).empty()) pin = rig.pin(0, frame_format());
  if (!pin || ks::user::SetPinState(pin, KSSTATE_RUN) != STATUS_SUCCESS) {
    state.SkipWithError("the capture pin did not run");
  } else {
    PinBuffers buffers(pin);
    FramePlayer player([&](uint64_t frame) { return play(frame) && buffers.take(frame); });
    measure_frames(state, player, [&] { return buffers.bytes(); }, [&](bool on) { player.hold(on); });
  }
  if (pin) ks::user::CloseHandle(pin);
  rig.unplug();
}

// The capture filter of `devicePath` through the KS proxy in a graph of its own, its first
// pin (the capture pin) set to the frames' format through its stream configuration and
// connected to a counting sink that keeps no bytes (a null renderer). Stopped and released at
// the end.
struct ProxyGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> capture, sinkFilter;
  dshow::test::CaptureSink* sink = nullptr;

  ProxyGraph() = default;
  ProxyGraph(const ProxyGraph&) = delete;
  ProxyGraph& operator=(const ProxyGraph&) = delete;
  ~ProxyGraph() {
    if (ComPtr<IMediaControl> mc; graph && SUCCEEDED(graph->QueryInterface(IID_IMediaControl, mc.put_void())))
      mc->Stop();
    capture.reset();
    sinkFilter.reset();
    graph.reset();
  }
  // Builds and runs the graph: what failed, "" when it runs.
  std::string run(const std::string& devicePath) {
    if (ks::proxy::CreateProxy(ks::CLSID_KsProxy, devicePath, capture.put()) != S_OK) return "no capture proxy";
    if (FAILED(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph.put_void())))
      return "no graph";
    sinkFilter = dshow::test::CaptureSink::Create(&sink);
    sink->KeepBytes(false);
    graph->AddFilter(capture.get(), u"capture");
    graph->AddFilter(sinkFilter.get(), u"sink");
    ComPtr<IEnumPins> pins;
    ComPtr<IPin> out;
    ComPtr<IAMStreamConfig> config;
    if (FAILED(capture->EnumPins(pins.put())) || pins->Next(1, out.put(), nullptr) != S_OK ||
        FAILED(out->QueryInterface(iid_of<IAMStreamConfig>, config.put_void())))
      return "the capture pin has no stream configuration";
    const auto format = frame_format();
    CMediaType mt;
    if (!ks::proxy::MediaTypeOfFormat(format.data(), format.size(), &mt) || config->SetFormat(&mt) != S_OK)
      return "the capture pin refused the format";
    ComPtr<IPin> in = ComPtr<IPin>::attach(drvtesting::pin_of(sinkFilter.get(), PINDIR_INPUT));
    if (graph->ConnectDirect(out.get(), in.get(), nullptr) != S_OK) return "the capture pin did not connect";
    ComPtr<IMediaControl> mc;
    if (FAILED(graph->QueryInterface(IID_IMediaControl, mc.put_void())) || FAILED(mc->Run()))
      return "the graph did not run";
    return "";
  }
};

// The driver of the plugged `rig` started on NTSC and its capture filter opened through the
// KS proxy in a graph into a null renderer (ProxyGraph), its frames played unpaced with
// `play(frame)` (false: it failed) and measured at the renderer in pairs against memcpy of
// frames; then the graph stopped and the rig unplugged. Skipped when the graph did not run or
// a frame did not arrive.
template <class Rig>
void capture_ntsc_frames_proxy(benchmark::State& state, Rig& rig, std::function<bool(uint64_t)> play) {
  std::string failed = rig.start(1);
  {
    ProxyGraph g;
    if (failed.empty()) {
      const auto found = ks::active_interfaces(KSCATEGORY_CAPTURE);
      failed = found.empty() ? "no capture interface" : g.run(found[0].symbolicLink);
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
    } else {
      FramePlayer player(std::move(play));
      const auto bytes = [&g] { return g.sink->ByteCount(); };
      // Held, what the proxy's pin still has under way reaches the renderer before the
      // reference runs.
      measure_frames(state, player, bytes, [&](bool on) {
        player.hold(on);
        if (on) drvtesting::wait_quiet(bytes);
      });
      // The renderer counts bytes: each sample must be a whole frame of the format set.
      if (g.sink->ByteCount() != g.sink->SampleCount() * kFrame) state.SkipWithError("a frame came short");
    }
  }
  rig.unplug();
}

// The benchmarks' settings: one pair an iteration.
inline void frame_pairs(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);
}

}  // namespace x86bench
