// Sample passing through a graph: 1 GB in 64 KiB samples from a push source through the tee
// to the null renderer (no clock, so nothing waits), against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"

namespace {

constexpr uint64_t kTotal = uint64_t(1) << 30;
constexpr LONG kSample = 64 * 1024;
double g_memcpy_rate = 0;  // bytes per second

void BM_Memcpy(benchmark::State& state) {
  // Two 64 MiB buffers, copied 64 KiB at a time, 1 GB in all.
  std::vector<uint8_t> src(64 << 20, 0x47), dst(64 << 20);
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < kTotal; done += kSample) {
      size_t at = size_t(done % src.size());
      std::memcpy(dst.data() + at, src.data() + at, kSample);
    }
    benchmark::ClobberMemory();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += double(kTotal);
  }
  g_memcpy_rate = bytes / secs;
  state.counters["GB/s"] = bytes / secs / 1e9;
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SourceTeeNullRenderer(benchmark::State& state) {
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IBaseFilter> tee, null;
  dshow::CreateInfTee(nullptr, IID_IBaseFilter, tee.put_void());
  dshow::CreateNullRenderer(nullptr, IID_IBaseFilter, null.put_void());
  src->SetSynthetic(kTotal);
  src->SetSizes({kSample});
  src->SetAllocator(8, kSample);
  g->AddFilter(fsrc.get(), u"Source");
  g->AddFilter(tee.get(), u"Tee");
  g->AddFilter(null.get(), u"Null Renderer");
  ComPtr<IPin> out, in, t1, r;
  fsrc->FindPin(u"Out", out.put());
  tee->FindPin(u"Input", in.put());
  tee->FindPin(u"Output1", t1.put());
  null->FindPin(u"In", r.put());
  if (g->ConnectDirect(out.get(), in.get(), nullptr) != S_OK || g->ConnectDirect(t1.get(), r.get(), nullptr) != S_OK) {
    state.SkipWithError("connect failed");
    return;
  }
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    src->Rewind();
    LONG code = 0;
    secs += dshow::test::TimedRun(g.get(), &code);
    bytes += double(kTotal);
  }
  double rate = bytes / secs;
  state.counters["GB/s"] = rate / 1e9;
  if (g_memcpy_rate > 0) state.counters["ratio_vs_memcpy"] = rate / g_memcpy_rate;
}
BENCHMARK(BM_SourceTeeNullRenderer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
