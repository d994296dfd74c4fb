// bench/viewer: CPU seconds the viewer and the device host spend per second of live TV
// (dvb-h264-mp2.ts on the default board, a 960 x 540 picture, under an X server of its own)
// against ffplay showing the same capture at that size with its audio decoded to a dummy
// device, in the same run; ratio printed (ours over ffplay's). VANTRA_BENCH_SECONDS sets the
// measured span (60 s unless given), counted from once the picture is up ("picture" 1).
// Also: the viewer's start to its first picture and the first-start scan on its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vantra/testing.h"

namespace {

void BM_LiveTvCpuVsFfplay(benchmark::State& state) {
  const char* s = std::getenv("VANTRA_BENCH_SECONDS");
  const int seconds = s && std::atoi(s) > 0 ? std::atoi(s) : 60;
  const std::string capture = std::string(VANTRA_TESTDATA_DIR) + "/broadcast/dvb-h264-mp2.ts";
  for (auto _ : state) {
    std::string said;
    const int rc = vantra::testing::run(vantra::testing::xvfb_run("1280x720x24") + " " +
                                            vantra::testing::shell_quote(BENCH_SCRIPT) + " " +
                                            vantra::testing::shell_quote(BIN_DIR) + " " +
                                            vantra::testing::shell_quote(capture) + " " + std::to_string(seconds),
                                        &said);
    long viewer = 0, ffplay = 0, hz = 0, startMs = 0, scanMs = 0;
    int picture = 0, width = 0, height = 0;
    if (rc != 0 ||
        std::sscanf(said.c_str(), "viewer %ld %d ffplay %ld hz %ld start %ld scan %ld window %dx%d", &viewer, &picture,
                    &ffplay, &hz, &startMs, &scanMs, &width, &height) < 6 ||
        hz <= 0) {
      state.SkipWithError(("the measurement failed: " + said).c_str());
      return;
    }
    const double ours = double(viewer) / double(hz) / seconds, theirs = double(ffplay) / double(hz) / seconds;
    state.counters["viewer_cpu_s_per_s"] = ours;
    state.counters["ffplay_cpu_s_per_s"] = theirs;
    state.counters["ratio_vs_ffplay"] = theirs > 0 ? ours / theirs : 0;
    state.counters["picture"] = picture;
    state.counters["start_to_picture_s"] = double(startMs) / 1000.0;
    state.counters["first_start_scan_s"] = double(scanMs) / 1000.0;
    state.counters["window_width"] = width;
    state.counters["window_height"] = height;
  }
}

}  // namespace

BENCHMARK(BM_LiveTvCpuVsFfplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
