// Throughput of the CX2388x capture path: the demodulator model (pacing off) through the
// chip's TS port, the RISC ring writing scatter/gather pages, the interrupt, DPC and stream
// pointers, the KS proxy's output pin and a counting sink, against read() plus memcpy of the
// same capture in same-size buffers in the same run (ratio printed); and the real-time factor
// against the 31.67 Mbit/s of a DVB-T multiplex.
#include <stdlib.h>

#include <filesystem>

#include "drvtesting/bench.h"
#include "drvtesting/rig.h"
#include "hw/broadcast.h"
#include "hw/cx2388x.h"
#include "osk88avs/osk88avs.h"

namespace {

constexpr size_t kChunk = osk88avs::kLinesPerBlock * 752;  // one capture buffer
constexpr uint64_t kPerIteration = 64 * kChunk;
double g_reference = 0;

std::filesystem::path capture() { return hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts"; }

void BM_ReadMemcpy(benchmark::State& state) { g_reference = drvtesting::read_memcpy_reference(state, capture(), kChunk, kPerIteration); }
BENCHMARK(BM_ReadMemcpy)->UseRealTime();

// The default board unpaced, its driver in-process, tuned to the capture's carrier, running.
struct Pipeline : drvtesting::BoardRig {
  std::string home;
  std::unique_ptr<hw::Cx88Board> board;

  bool start() {
    char tmpl[] = "/tmp/vantra-cx88bench-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("VANTRA_HOME", home.c_str(), 1);
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<hw::Cx88Board>(hw::Cx88Board::Kind::Dvbt, rf, /*paced=*/false);
    machine.set_access_cost(0, 0);
    return start_device(*board, "osk88avs", osk88avs::DriverEntry, {ks::seed_dword("BdaTunerType", 267)}).empty() &&
           build_graph(/*withSink=*/true, /*keepBytes=*/false).empty() && SUCCEEDED(run()) && tune(191625, 7, 3) == S_OK;
  }
  ~Pipeline() {
    if (board) stop(*board, [this] { board->shut(); });
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

void BM_Cx88Capture(benchmark::State& state) {
  Pipeline p;
  if (!p.start()) {
    state.SkipWithError("the pipeline did not start");
    return;
  }
  const double rate = drvtesting::measure_sink(state, p.sink, kPerIteration, g_reference);
  state.counters["realtime_factor_31_67Mbit"] = rate * 8 / 31.67e6;
}
BENCHMARK(BM_Cx88Capture)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
