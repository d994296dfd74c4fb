// OskaVcap's capture stream: 640x480 YUY2 frames (both NTSC fields interleaved) from the
// Bt878 card model's analog source through the card's DMA processor running the driver's
// master program, the driver's interrupt, DPC and request completion and the KS view to
// user-mode buffers, measured in pairs against memcpy of the same bytes a frame.
#include <benchmark/benchmark.h>

#include "capture_bench.h"
#include "capture_rig.h"
#include "vantra/testing.h"

namespace {

using x86bench::BM_FrameMemcpy;
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

void BM_OskaVcapCapture(benchmark::State& state) {
  vantra::testing::TempHome home;
  vcapbt_test::CaptureRig board;
  board.plug();
  x86bench::capture_ntsc_frames(state, board, [&](uint64_t) {
    board.frame();
    return true;
  });
}
BENCHMARK(BM_OskaVcapCapture)->Apply(x86bench::frame_pairs);

}  // namespace

BENCHMARK_MAIN();
