// osk88vcap's capture stream: 640x480 YUY2 frames (both NTSC fields interleaved) from the
// CX2388x model's analog source through the driver's field-slot chain, its stream-request
// completion and the KS view to user-mode buffers, measured in pairs against memcpy of the
// same bytes a frame; and the same frames through the KS proxy of the capture filter into a
// null renderer in a graph, as a viewing application takes them.
// The bench plays the chip's DMA engine with the streams' tests' rig (the model runs the x64
// driver's programs, not this chain).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

#include "capture_bench.h"
#include "capture_rig.h"
#include "vantra/testing.h"

namespace {

using x86bench::BM_FrameMemcpy;
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

// The rig plugged, its writes into the frames past the caches (as the device host makes
// them, argument 1) or not, and its frames played by `capture` (capture_ntsc_frames or
// capture_ntsc_frames_proxy).
void vcap88_frames(benchmark::State& state,
                   void (*capture)(benchmark::State&, vcap88_test::CaptureRig&, std::function<bool(uint64_t)>)) {
  vantra::testing::TempHome home;
  vcap88_test::CaptureRig board;
  board.plug();
  board.machine.memory().set_mapped_writes_past_caches(state.range(0) != 0);
  capture(state, board, [&](uint64_t frame) { return board.video_frame(frame).empty(); });
}

void BM_Vcap88Capture(benchmark::State& state) { vcap88_frames(state, x86bench::capture_ntsc_frames); }
BENCHMARK(BM_Vcap88Capture)->ArgName("past_caches")->Arg(0)->Arg(1)->Apply(x86bench::frame_pairs);

// The same frames through the capture filter's KS proxy: its capture pin set to 640x480 YUY2
// through its stream configuration, into a null renderer in a graph, the frames played
// unpaced (a frame that finds no buffer of the proxy's in the driver's slots is dropped there,
// as the board's field clock would drop it).
void BM_Vcap88CaptureProxy(benchmark::State& state) { vcap88_frames(state, x86bench::capture_ntsc_frames_proxy); }
BENCHMARK(BM_Vcap88CaptureProxy)->ArgName("past_caches")->Arg(0)->Arg(1)->Apply(x86bench::frame_pairs);

}  // namespace

BENCHMARK_MAIN();
