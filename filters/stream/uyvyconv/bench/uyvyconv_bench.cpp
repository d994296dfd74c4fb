// UYVY to YUY2 at 720 x 576: the converter's row conversion against libswscale's on the
// same frames in the same run. libswscale runs first so the converter's line carries the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "uyvyconv/uyvyconv.h"

namespace {

constexpr int kW = 720, kH = 576, kFrames = 8;
// One frame is 720 x 576 x 2 = 829,440 bytes, so the eight input frames take 6,635,520 bytes.
constexpr size_t kFrame = size_t(kW) * kH * 2;
// Left by BM_Swscale for BM_Uyvyconv; while it is 0, swscale has not been measured and the ratio
// is left out.
double g_swsRate = 0;  // bytes per second

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fixed seed gives both benchmarks the same bytes. The top byte of x is taken because the low
// bits of such a generator repeat after short periods.
std::vector<uint8_t> Input() {
  std::vector<uint8_t> v(kFrame * kFrames);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 24);
  }
  return v;
}

void BM_Swscale(benchmark::State& state) {
  const auto in = Input();
  std::vector<uint8_t> out(kFrame);
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_UYVY422, kW, kH, AV_PIX_FMT_YUYV422, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("no swscale context");
    return;
  }
  size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Packed formats use one plane, so the other entries stay null. The index wraps from frame 7
    // back to frame 0.
    const uint8_t* src[4] = {in.data() + (i++ % kFrames) * kFrame, nullptr, nullptr, nullptr};
    const int srcStride[4] = {kW * 2, 0, 0, 0};
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {kW * 2, 0, 0, 0};
    sws_scale(ctx, src, srcStride, 0, kH, dst, dstStride);
    benchmark::DoNotOptimize(out.data());
  }
  // The library may call this function several times while it looks for an iteration count; the
  // last call's rate stands.
  g_swsRate = double(state.iterations()) * double(kFrame) / Seconds(t0);
  sws_freeContext(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
  state.counters["MBps"] = g_swsRate / 1e6;
}

void BM_Uyvyconv(benchmark::State& state) {
  const auto in = Input();
  std::vector<uint8_t> out(kFrame);
  size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uyvyconv::ConvertUyvyToYuy2(in.data() + (i++ % kFrames) * kFrame, kW * 2, out.data(), kW * 2, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
  const double rate = double(state.iterations()) * double(kFrame) / Seconds(t0);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
  state.counters["MBps"] = rate / 1e6;
  // Above 1 the converter is the faster one: 9,000 MBps against 4,500 gives 2.
  if (g_swsRate > 0) state.counters["ratio_vs_swscale"] = rate / g_swsRate;
}

}  // namespace

// Benchmarks run in the order they are registered, so this line must stay first for the ratio to
// appear.
BENCHMARK(BM_Swscale)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Uyvyconv)->UseRealTime()->MinTime(0.5);

BENCHMARK_MAIN();
