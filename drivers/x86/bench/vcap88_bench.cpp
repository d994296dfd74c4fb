// osk88vcap's capture stream: 640x480 YUY2 frames (both NTSC fields interleaved) from the
// CX2388x model's analog source through the driver's field-slot chain, its stream-request
// completion and the KS view to user-mode buffers, against memcpy of the same bytes per frame.
// The bench plays the chip's DMA engine with the streams' tests' rig (the model runs the x64
// driver's programs, not this chain).
#include <benchmark/benchmark.h>

#include "cx88/capture_formats.h"
#include "drvtesting/bench.h"
#include "ks/user.h"
#include "capture_rig.h"
#include "vantra/testing.h"

namespace {

constexpr int32_t kWidth = 640, kHeight = 480;
constexpr size_t kFrame = size_t(kWidth) * kHeight * 2;
double g_reference = 0;

void BM_FrameMemcpy(benchmark::State& state) { g_reference = drvtesting::frame_memcpy_reference(state, kFrame); }
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

// Argument: the writes into the frames past the caches (as the device host makes them) or not.
void BM_Vcap88Capture(benchmark::State& state) {
  vantra::testing::TempHome home;
  {
    vcap88_test::CaptureRig board;
    board.plug();
    board.machine.memory().set_mapped_writes_past_caches(state.range(0) != 0);
    HANDLE pin = nullptr;
    if (board.start(1).empty())
      pin = board.pin(0, cx88::VideoFormatBytes(cx88::KSDATAFORMAT_SUBTYPE_YUY2, kWidth, kHeight, 16, 0x32595559, 333667));
    if (!pin || ks::user::SetPinState(pin, KSSTATE_RUN) != STATUS_SUCCESS) {
      state.SkipWithError("the capture pin did not run");
    } else {
      drvtesting::capture_frames(state, pin, kFrame, g_reference,
                                 [&](uint64_t frame) { return board.video_frame(frame).empty(); });
    }
    if (pin) ks::user::CloseHandle(pin);
    board.unplug();
  }
}
BENCHMARK(BM_Vcap88Capture)->ArgName("past_caches")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
