// OskaVcap's capture stream: 640x480 YUY2 frames (both NTSC fields interleaved) from the
// Bt878 card model's analog source through the card's DMA processor running the driver's
// master program, the driver's interrupt, DPC and request completion and the KS view to
// user-mode buffers, against memcpy of the same bytes per frame.
#include <benchmark/benchmark.h>

#include "capture_rig.h"
#include "cx88/capture_formats.h"
#include "drvtesting/bench.h"
#include "ks/user.h"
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
    drvtesting::capture_frames(state, pin, kFrame, g_reference, [&](uint64_t) {
      board.frame();
      return true;
    });
  }
  if (pin) ks::user::CloseHandle(pin);
  board.unplug();
}
BENCHMARK(BM_OskaVcapCapture)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
