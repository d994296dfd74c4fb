// Wall time of full lock searches on the tuner driver double through the TV tuner proxy with
// the stepping clock (settle waits cost nothing): the US cable table (136 channels, channel
// tuning) and the German table (frequency tuning, two passes where a channel has an 8 MHz
// alternative), with the property round trips they make. The cost of one round trip inside
// the scan is compared with the same requests sent straight through KsSynchronousDeviceControl
// to the same filter right after each scan (the requests of one scan as the filter received
// them, sent again in order), so that both see the same load and the same driver work; the
// frequency item alone sent as often is given beside it.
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
using tuners::testing::ReceivedProperty;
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

// Sends `n` of the scan's requests, in order and again from the first, straight through
// KsSynchronousDeviceControl; wall nanoseconds.
double ReplayTrips(HANDLE h, std::vector<ReceivedProperty>& requests, uint64_t n) {
  const auto t0 = std::chrono::steady_clock::now();
  size_t next = 0;
  for (uint64_t i = 0; i < n; ++i) {
    ReceivedProperty& r = requests[next];
    if (++next == requests.size()) next = 0;
    ULONG got = 0;
    benchmark::DoNotOptimize(KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, r.request.data(), ULONG(r.request.size()),
                                                        r.data.data(), ULONG(r.data.size()), &got));
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Sends `n` frequency sets straight through KsSynchronousDeviceControl; wall nanoseconds.
double FrequencyTrips(HANDLE h, uint64_t n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Property = KSPROPERTY{KSPROPSETID_Tuner, KSPROPERTY_TUNER_FREQUENCY, KSPROPERTY_TYPE_SET};
    f.Frequency = 474000008;
    ULONG got = 0;
    benchmark::DoNotOptimize(KsSynchronousDeviceControl(h, IOCTL_KS_PROPERTY, &f, sizeof f, &f, sizeof f, &got));
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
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
  DWORD err = 0;
  HANDLE h = ks::user::OpenDevice(b.kdriver->path(), &err);
  if (!h) {
    state.SkipWithError("no tuner double");
    return;
  }
  auto scan = [&] {
    for (int32_t ch = lo; ch <= hi; ++ch) {
      int32_t reading = 0;
      tuner.IsChannelLocked(ch, &reading);
    }
  };
  // The double's records of what it was sent, emptied outside the timed parts so they do not
  // grow across rounds.
  auto forget = [&] {
    b.logic.log.clear();
    b.logic.frequencies.clear();
  };
  // One scan, untimed, gives the requests to send straight to the filter.
  std::vector<ReceivedProperty> requests;
  KernelTunerDouble::Record(&requests);
  scan();
  KernelTunerDouble::Record(nullptr);
  forget();
  if (requests.empty()) {
    state.SkipWithError("the scan sent no requests");
    ks::user::CloseHandle(h);
    return;
  }
  uint64_t trips = 0, channels = 0;
  double ns = 0, directNs = 0, frequencyNs = 0;
  for (auto _ : state) {
    const uint64_t before = b.logic.requests;
    const auto t0 = std::chrono::steady_clock::now();
    scan();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    channels += uint64_t(hi - lo + 1);
    const uint64_t made = b.logic.requests - before;
    trips += made;
    // As many trips straight to the filter, right after, so both see the same load.
    directNs += ReplayTrips(h, requests, made);
    frequencyNs += FrequencyTrips(h, made);
    forget();
  }
  ks::user::CloseHandle(h);
  const double perTrip = ns / double(trips);
  state.counters["channels"] = double(channels) / double(state.iterations());
  state.counters["round_trips"] = double(trips) / double(state.iterations());
  state.counters["scan_us"] = ns / double(state.iterations()) / 1000;
  state.counters["ns_per_trip"] = perTrip;
  state.counters["direct_ns_per_trip"] = directNs / double(trips);
  state.counters["ratio_direct_to_scan"] = directNs / ns;
  state.counters["frequency_ns_per_trip"] = frequencyNs / double(trips);
  state.counters["ratio_frequency_to_scan"] = frequencyNs / ns;
}

void BM_LockSearchUsCable(benchmark::State& state) { Scan(state, 1, 0); }
void BM_LockSearchGermany(benchmark::State& state) { Scan(state, 49, 1); }

BENCHMARK(BM_LockSearchUsCable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockSearchGermany)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
