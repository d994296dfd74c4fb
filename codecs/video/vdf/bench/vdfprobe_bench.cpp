// Decoding speed of 1080i MPEG-2: push source -> "Oska MPEG2 DXVA2(EVR) Decoder" -> the enhanced
// renderer counting pictures (no conversion), unclocked, against `ffmpeg -threads 1` decoding
// the same stream to nothing in the same run. Prints frames per second and the ratio.
#include <algorithm>
#include <cstdio>

#include "dxvapin/bench_graph.h"
#include "vdf/vdf.h"

namespace {

using namespace vantra::dxvapin;

TestStream g_stream;
double g_fps = 0, g_ffmpeg = 0;

double RunGraph() {
  ComPtr<IBaseFilter> dec;
  vantra::vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void());
  const GUID mpeg2 = guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
  return DecoderFps(dec.get(), VideoInfo2Type(mpeg2, 1920, 1088), g_stream.data, CLSID_EnhancedVideoRenderer, u"EVR Input0");
}

void BM_VdfProbe(benchmark::State& state) {
  for (auto _ : state) g_fps = std::max(g_fps, RunGraph());
  state.counters["fps"] = g_fps;
}
void BM_Ffmpeg(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg = std::max(g_ffmpeg, FfmpegFps(g_stream.file.string(), g_stream.frames));
  state.counters["fps"] = g_ffmpeg;
}
BENCHMARK(BM_VdfProbe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ffmpeg)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool made = g_stream.Make("vdfprobe", "s.m2v", 100, kMpeg2Interlaced1080);
  return BenchMain(argc, argv, made, "1080i", [] {
    if (g_ffmpeg > 0)
      std::printf("1080i MPEG-2 through the second accelerator front: %.1f fps (%.2f of ffmpeg -threads 1), ffmpeg %.1f fps\n",
                  g_fps, g_fps / g_ffmpeg, g_ffmpeg);
  });
}
