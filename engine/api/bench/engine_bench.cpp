// The handler's cost: IPvrHandler2 calls per second (motion query, a new-form get the engine
// answers itself, a legacy get) against direct virtual calls on the same engine object, in
// one run (ratio = handler / direct, target at least 0.5). And adapter select/release pairs per
// second with two processes racing on the shared device-use block.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "engine_harness.h"
#include "graph/device_use.h"
#include "vantra/testing.h"

using namespace harness;
using namespace pvr;

namespace {

// The engine and its simulated world, built once and played before timing starts. Members are
// built in order and destroyed in reverse, so the temporary home exists before the world and the
// engine and outlasts both.
struct Setup {
  vantra::testing::TempHome home;
  World world;
  Engine engine;
  IPvr* object = nullptr;
  Setup() {
    engine.Create();
    engine.Set(0xA000050B, 1);
    engine.Set(0xA0000504, 2);
    engine.Call(PVR_PLAY);
    // Logging goes off before either benchmark loop runs, so its cost stays out of both rates.
    world.log.on = false;
    // The player's callback is the engine object itself, and the cast reaches its IPvr side.
    // Without a player or a callback the object stays null, and the direct benchmark stops with an
    // error.
    if (world.player && world.player->callback) object = dynamic_cast<IPvr*>(world.player->callback);
  }
};

// Shared by both call benchmarks so that they measure the same engine. It is never deleted, so no
// teardown runs at exit.
Setup& TheSetup() {
  static Setup* s = new Setup;
  return *s;
}

// Direct calls per second by kind, left here for BM_Handler to divide by. Zero means that kind has
// not been measured, for instance when a filter leaves it out.
double g_direct[3] = {};
const char* const kKinds[3] = {"motion_2035", "get_source_new_form", "get_source_legacy"};

void BM_DirectVirtual(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.object) {
    state.SkipWithError("no engine object");
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  int32_t v = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (kind == 0) s.object->GetMotion(&v);
    else s.object->GetInfo(kind == 1 ? 0xA0000202 : 3, &v);
    benchmark::DoNotOptimize(v);
  }
  // The ratio needs a plain number inside the function, so both benchmarks time themselves with
  // the same clock; the kIsRate counter is only worked out by the library afterwards.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_direct[kind] = static_cast<double>(state.iterations()) / secs;
  state.SetLabel(kKinds[kind]);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Handler(benchmark::State& state) {
  Setup& s = TheSetup();
  const int kind = static_cast<int>(state.range(0));
  int32_t v = 0;
  PvrInfoArgs args{kind == 1 ? 0xA0000202u : 3u, &v};
  const int32_t command = kind == 0 ? PVR_GET_MOTION : PVR_GET_INFO;
  // The motion command takes the address of the integer itself, while the info command takes a
  // record that holds the id and that address.
  const intptr_t param = kind == 0 ? reinterpret_cast<intptr_t>(&v) : reinterpret_cast<intptr_t>(&args);
  auto handler = Lib().handler;
  const int32_t index = s.engine.index;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler(index, command, param));
    benchmark::DoNotOptimize(v);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rate = static_cast<double>(state.iterations()) / secs;
  state.SetLabel(kKinds[kind]);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // With 40 million handler calls against 50 million direct ones the ratio is 0.8.
  if (g_direct[kind] > 0) state.counters["ratio_vs_direct"] = rate / g_direct[kind];
}

// Two processes each select and release an adapter `rounds` times on one shared block.
void BM_TwoProcessSelectRelease(benchmark::State& state) {
  vantra::testing::TempHome home;
  auto adapters = std::make_unique<graph::AdapterArray>();
  std::memset(adapters.get(), 0, sizeof *adapters);
  adapters->count = 2;
  for (int i = 0; i < 2; ++i) {
    adapters->adapters[i].uiNumber = 20 + i;
    adapters->adapters[i].filterCount = 1;
  }
  { graph::DeviceUseBlock init; }
  constexpr int kRounds = 2000;
  double pairs = 0;
  for (auto _ : state) {
    pid_t kids[2];
    for (pid_t& k : kids) {
      k = fork();
      if (k == 0) {
        // Each child opens the block after the fork, so the two meet only through the shared block
        // and not through an inherited object.
        graph::DeviceUseBlock block;
        for (int i = 0; i < kRounds; ++i) {
          graph::AdapterRecord r;
          int32_t index = 0;
          if (block.Select(*adapters, 0, &index, &r, 0)) block.Release(r.uiNumber);
        }
        // Leaves without exit handlers or static destructors, which belong to the parent.
        _exit(0);
      }
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    pairs += 2.0 * kRounds;
  }
  state.counters["pairs_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
}

}  // namespace

// Benchmarks run in the order registered, so the direct rates are there when the handler needs
// them.
BENCHMARK(BM_DirectVirtual)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Handler)->Arg(0)->Arg(1)->Arg(2);
// The parent mostly sleeps in waitpid, so its CPU time would say little; wall time covers the
// children's work.
BENCHMARK(BM_TwoProcessSelectRelease)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
