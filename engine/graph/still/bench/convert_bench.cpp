// The snapshot's YUV-to-BGR conversion against libswscale on the same pictures: a PAL YUY2
// picture (the analog and overlay path) and an HD NV12 accelerator surface (the DXVA path).
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

#include "graph/still_cap.h"

namespace {

// One test picture, described twice: fourcc for YuvToBgr24 and av for swscale, so both must name
// the same layout of bytes.
struct Picture {
  uint32_t fourcc;
  AVPixelFormat av;
  int w, h;
  std::vector<uint8_t> bytes;
};

Picture Make(uint32_t fourcc, AVPixelFormat av, int w, int h) {
  Picture p{fourcc, av, w, h, {}};
  // YUY2 takes two bytes a pixel (720 x 576 gives 829440); NV12 takes one and a half (1920 x 1088
  // gives 3133440).
  const size_t n = fourcc == 0x32595559 ? size_t(w) * h * 2 : size_t(w) * h * 3 / 2;
  p.bytes.resize(n);
  // The fixed seed gives the same bytes on every run, so timings compare like with like.
  uint32_t x = 12345;
  for (auto& b : p.bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  return p;
}

const Picture& Pal() {
  // Built on the first call and then shared, outside the timed loops.
  static const Picture p = Make(0x32595559, AV_PIX_FMT_YUYV422, 720, 576);
  return p;
}
const Picture& Hd() {
  static const Picture p = Make(0x3231564E, AV_PIX_FMT_NV12, 1920, 1088);
  return p;
}

void Own(benchmark::State& state, const Picture& p) {
  std::vector<uint8_t> out;
  const int64_t pitch = p.fourcc == 0x32595559 ? int64_t(p.w) * 2 : p.w;
  for (auto _ : state) {
    graph::YuvToBgr24({p.fourcc, p.w, p.h, pitch, p.bytes.data(), p.bytes.size()}, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts BGR bytes written, not YUV bytes read, as Swscale does, so the two rates compare
  // directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.w) * p.h * 3);
}

void Swscale(benchmark::State& state, const Picture& p) {
  SwsContext* sws = sws_getContext(p.w, p.h, p.av, p.w, p.h, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<uint8_t> out(size_t(p.w) * p.h * 3);
  const uint8_t* src[4] = {p.bytes.data(), nullptr, nullptr, nullptr};
  int srcStride[4] = {p.fourcc == 0x32595559 ? p.w * 2 : p.w, 0, 0, 0};
  // The interleaved chroma follows the luma, at byte 2088960 for 1920 x 1088; its half-width pairs
  // fill the same stride.
  if (p.av == AV_PIX_FMT_NV12) src[1] = p.bytes.data() + size_t(p.w) * p.h, srcStride[1] = p.w;
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  // A positive stride writes the top row first, while YuvToBgr24 starts with the bottom row.
  int dstStride[4] = {p.w * 3, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, p.h, dst, dstStride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(sws);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.w) * p.h * 3);
}

void BM_StillYuy2Pal(benchmark::State& s) { Own(s, Pal()); }
void BM_SwscaleYuy2Pal(benchmark::State& s) { Swscale(s, Pal()); }
void BM_StillNv12Hd(benchmark::State& s) { Own(s, Hd()); }
void BM_SwscaleNv12Hd(benchmark::State& s) { Swscale(s, Hd()); }

BENCHMARK(BM_StillYuy2Pal);
BENCHMARK(BM_SwscaleYuy2Pal);
BENCHMARK(BM_StillNv12Hd);
BENCHMARK(BM_SwscaleNv12Hd);

}  // namespace

BENCHMARK_MAIN();
