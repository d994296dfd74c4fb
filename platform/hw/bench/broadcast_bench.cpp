// The unpaced broadcast source: runs of packets from a looped capture (counters and
// timestamps moved every pass), each copied once out of the pass as a capture path takes it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hw/broadcast.h"

namespace {

void BM_TsSourceRuns(benchmark::State& state) {
  hw::RfScenario rf;
  hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
  const hw::Carrier* carrier = rf.find(191625000, 0);
  if (!carrier || !carrier->feed) {
    state.SkipWithError("no feed on 191.625 MHz");
    return;
  }
  hw::TsGenerator gen(carrier->feed);
  std::vector<uint8_t> sink(256 * 188);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint8_t* run = nullptr;
    int64_t due = 0;
    const size_t k = gen.next_run(&run, 256, &due);
    std::memcpy(sink.data(), run, 188 * k);
    benchmark::DoNotOptimize(sink.data());
    bytes += 188 * k;
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_TsSourceRuns);

}  // namespace

BENCHMARK_MAIN();
