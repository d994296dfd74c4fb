// Wall time of full lock searches on the tuner driver double through the TV tuner proxy with
// the stepping clock (settle waits cost nothing): the US cable table (136 channels, channel
// tuning) and the German table (frequency tuning, two passes where a channel has an 8 MHz
// alternative), with the property round trips they make. The cost of one round trip inside
// the scan is compared with the same frequency property sent in a loop straight through
// KsSynchronousDeviceControl on the same filter in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "ks/kernel.h"
#include "ks/proxy.h"
#include "ks/tvtuner.h"
#include "ks/user.h"
#include "support/tuner_kdriver.h"
#include "tuners/analog_tuner.h"
#include "vantra/testing.h"

namespace {

using tuners::testing::KernelTunerDouble;
using tuners::testing::TunerDriverDouble;

struct Board {
  vantra::testing::TempHome home;
  ks::SteppingClock clock;
  TunerDriverDouble logic;
  std::unique_ptr<KernelTunerDouble> kdriver;
  ComPtr<IGraphBuilder> graph;
  Board() {
    win::set_clock(&clock);
    kdriver = std::make_unique<KernelTunerDouble>(logic);
    ks::proxy::RegisterKsDevices();
    graph::CDShowHelper::CreateFilterGraph(graph.put());
  }
  ~Board() {
    graph = nullptr;
    kdriver.reset();
    win::set_clock(nullptr);
  }
};

double g_directNsPerTrip = 0;

void BM_DirectFrequencyProperty(benchmark::State& state) {
  Board b;
  DWORD err = 0;
  HANDLE h = ks::user::OpenDevice(b.kdriver->path(), &err);
  if (!h) {
    state.SkipWithError("no tuner double");
    return;
  }
  uint64_t trips = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Property = KSPROPERTY{KSPROPSETID_Tuner, KSPROPERTY_TUNER_FREQUENCY, KSPROPERTY_TYPE_SET};
    f.Frequency = 474000008;
    ULONG got = 0;
    benchmark::DoNotOptimize(
        KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &f, sizeof f, &f, sizeof f, &got));
    ++trips;
  }
  g_directNsPerTrip =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(trips);
  state.counters["ns_per_trip"] = g_directNsPerTrip;
  ks::user::CloseHandle(h);
}

void Scan(benchmark::State& state, int country, int signalType) {
  Board b;
  tuners::CDigitalTuner tuner(b.graph.get(), "Tuner Double", nullptr);
  tuner.SetSignalType(signalType);
  tuner.SetCountry(country);
  b.logic.stations[ks::proxy::NorthAmericaCarrierHz(80, true)] = 90;
  b.logic.stations[474167000] = 80;
  int32_t lo = 0, hi = 0;
  tuner.GetChannelRange(&lo, &hi);
  if (country == 1) {
    lo = 1;
    hi = 136;  // the channels of the cable table
  }
  uint64_t trips = 0, channels = 0;
  double ns = 0;
  for (auto _ : state) {
    const uint64_t before = b.logic.requests;
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t ch = lo; ch <= hi; ++ch) {
      int32_t reading = 0;
      tuner.IsChannelLocked(ch, &reading);
      ++channels;
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    trips += b.logic.requests - before;
  }
  const double perTrip = ns / double(trips);
  state.counters["channels"] = double(channels) / double(state.iterations());
  state.counters["round_trips"] = double(trips) / double(state.iterations());
  state.counters["ns_per_trip"] = perTrip;
  if (g_directNsPerTrip > 0) state.counters["ratio_direct_to_scan"] = g_directNsPerTrip / perTrip;
}

void BM_LockSearchUsCable(benchmark::State& state) { Scan(state, 1, 0); }
void BM_LockSearchGermany(benchmark::State& state) { Scan(state, 49, 1); }

BENCHMARK(BM_DirectFrequencyProperty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockSearchUsCable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockSearchGermany)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
