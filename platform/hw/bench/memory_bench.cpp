// A bus master's writes into buffers out of the caches (capture frames a reader on another
// processor takes): plain copies against stores past the caches, by the length of each write,
// with one fence per 576 writes (a field's lines) as the video engine settles them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hw/memory.h"

namespace {

constexpr size_t kRing = size_t(64) << 20;  // well past the last-level cache
constexpr size_t kPerField = 576;

// Width 0: plain copies; else stores past the caches of at most that many bytes each.
template <size_t Width>
void BM_Writes(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> ring(kRing, 1), from(n + 64, 2);
  size_t at = 0, k = 0;
  for (auto _ : state) {
    {
      hw::PastCachesBatch batch;
      for (size_t i = 0; i < kPerField; ++i, ++k) {
        if (at + n > kRing) at = 0;
        if (Width)
          hw::store_past_caches(ring.data() + at, from.data() + k % 61, n, Width);
        else
          std::memcpy(ring.data() + at, from.data() + k % 61, n);
        at += n;  // one after another, as a frame's lines
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPerField * n));
}
BENCHMARK_TEMPLATE(BM_Writes, 0)->Name("BM_Memcpy")->RangeMultiplier(2)->Range(64, 8192)->Arg(768)->Arg(1440);
BENCHMARK_TEMPLATE(BM_Writes, 16)->Name("BM_StorePastCaches16")->RangeMultiplier(2)->Range(256, 8192)->Arg(1440);
BENCHMARK_TEMPLATE(BM_Writes, 32)->Name("BM_StorePastCaches32")->RangeMultiplier(2)->Range(256, 8192)->Arg(1440);
BENCHMARK_TEMPLATE(BM_Writes, 64)->Name("BM_StorePastCaches64")->RangeMultiplier(2)->Range(256, 8192)->Arg(1440);

}  // namespace

BENCHMARK_MAIN();
