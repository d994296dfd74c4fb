// OskaVcap's capture stream: 640x480 YUY2 frames (both NTSC fields interleaved) from the
// Bt878 card model's analog source through the card's DMA processor running the driver's
// master program, the driver's interrupt, DPC and request completion and the KS view to
// user-mode buffers, against memcpy of the same bytes per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "capture_rig.h"
#include "cx88/capture_formats.h"
#include "drvtesting/bench.h"
#include "ks/user.h"
#include "stream_buffer.h"
#include "vantra/testing.h"

namespace {

constexpr int32_t kWidth = 640, kHeight = 480;
constexpr size_t kFrame = size_t(kWidth) * kHeight * 2;
double g_reference = 0;

void BM_FrameMemcpy(benchmark::State& state) { g_reference = drvtesting::frame_memcpy_reference(state, kFrame); }
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

void BM_OskaVcapCapture(benchmark::State& state) {
  vantra::testing::TempHome home;
  vcapbt_test::CaptureRig board;
  board.plug();
  HANDLE pin = nullptr;
  if (board.start(1).empty())
    pin = board.pin(0, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, kWidth, kHeight, 16, 0x32595559, 333667));
  if (!pin || ks::user::SetPinState(pin, KSSTATE_RUN) != STATUS_SUCCESS) {
    state.SkipWithError("the capture pin did not run");
  } else {
    std::vector<std::unique_ptr<drvtesting::Buffer>> buffers;
    for (int i = 0; i < 4; ++i) {
      buffers.push_back(std::make_unique<drvtesting::Buffer>(kFrame));
      buffers.back()->req.Submit(pin, true, &buffers.back()->head.h);
    }
    // The slots take their first buffer after the first frame: frame n completes buffer
    // (n - 1) % 4.
    uint64_t frame = 0, frames = 0;
    std::chrono::steady_clock::time_point t0;
    for (auto _ : state) {
      board.frame();
      bool ok = true;
      if (frame >= 1) {
        drvtesting::Buffer& b = *buffers[(frame - 1) % buffers.size()];
        const NTSTATUS st = b.req.Wait(30000);
        ok = st == STATUS_SUCCESS && b.head.h.DataUsed == kFrame;
        b.head.h.DataUsed = 0;
        b.head.h.OptionsFlags = 0;
        ok = ok && b.req.Submit(pin, true, &b.head.h);
        if (frames++ == 0) t0 = std::chrono::steady_clock::now();
      }
      if (!ok) {
        state.SkipWithError("a frame did not arrive");
        break;
      }
      ++frame;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double fps = frames > 1 ? double(frames - 1) / secs : 0;
    state.counters["frames_per_second"] = fps;
    state.counters["realtime_factor_30fps"] = fps / 29.97;
    state.counters["MB_per_second"] = fps * double(kFrame) / 1e6;
    if (g_reference > 0) state.counters["ratio_to_memcpy"] = fps / g_reference;
    ks::user::SetPinState(pin, KSSTATE_STOP);
    for (auto& b : buffers) b->req.Wait(30000);
  }
  if (pin) ks::user::CloseHandle(pin);
  board.unplug();
}
BENCHMARK(BM_OskaVcapCapture)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
