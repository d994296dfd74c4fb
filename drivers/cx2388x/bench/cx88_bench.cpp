// Throughput of the CX2388x capture path: the demodulator model (pacing off) through the
// chip's TS port, the RISC ring writing scatter/gather pages, the interrupt, DPC and stream
// pointers, the KS proxy's output pin and a counting sink, against read() plus memcpy of the
// same capture in same-size buffers in the same run (ratio printed); and the real-time factor
// against the 31.67 Mbit/s of a DVB-T multiplex.
#include <stdlib.h>

#include <filesystem>

#include <cmath>
#include <map>

#include "cx88/tone_detector.h"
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

// The tone detector's cost per poll of the audio thread (one identification poll: fetch and
// three levels), as a share of the 125 ms polling period.
struct ToneRing : cx88::RegisterSpace {
  std::map<uint32_t, uint32_t> words;
  uint32_t read32(uint32_t off) override {
    auto it = words.find(off);
    return it == words.end() ? 0 : it->second;
  }
  void write32(uint32_t off, uint32_t v) override { words[off] = v; }
  void stall_us(uint32_t) override {}
  int64_t now_100ns() override { return 0; }
};

void BM_ToneDetectorPoll(benchmark::State& state) {
  ToneRing ring;
  for (uint32_t b = 0; b < 3; ++b)
    for (uint32_t w = 0; w < 512; ++w)
      ring.words[cx88::ToneDetector::kRing[b] + w * 4] = uint16_t(int16_t(2000 * std::sin(0.7 * (b * 512 + w))));
  ring.words[cx88::ToneDetector::kWritePointer] = cx88::ToneDetector::kRing[1] + 400;
  cx88::ToneDetector d(&ring);
  for (auto _ : state) benchmark::DoNotOptimize(d.DetectA2Tones(5));
  state.counters["percent_of_125ms"] =
      benchmark::Counter(double(state.iterations()) * 0.00125, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToneDetectorPoll);

}  // namespace

BENCHMARK_MAIN();
