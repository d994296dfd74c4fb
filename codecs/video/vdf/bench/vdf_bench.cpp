// Decoding speed of 1080p H.264 (libx264, B pyramid): push source -> "Oska H264 Dxva1 Decoder"
// -> the old renderer counting pictures (no conversion), unclocked, against `ffmpeg -threads 1`
// decoding the same stream to nothing in the same run. Prints frames per second and the ratio.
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
  const GUID h264 = fourcc_guid(make_fourcc('H', '2', '6', '4'));
  return DecoderFps(dec.get(), VideoInfo2Type(h264, 1920, 1080), g_stream.data, CLSID_VideoRenderer, u"Input");
}

void BM_Dxva1Filter(benchmark::State& state) {
  for (auto _ : state) g_fps = std::max(g_fps, RunGraph());
  state.counters["fps"] = g_fps;
}
void BM_Ffmpeg(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg = std::max(g_ffmpeg, FfmpegFps(g_stream.file.string(), g_stream.frames));
  state.counters["fps"] = g_ffmpeg;
}
BENCHMARK(BM_Dxva1Filter)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ffmpeg)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool made =
      g_stream.Make("vdf", "s.h264", 100, "-pix_fmt yuv420p -c:v libx264 -preset fast -b:v 8M -f h264");
  return BenchMain(argc, argv, made, "1080p", [] {
    if (g_ffmpeg > 0)
      std::printf("1080p H.264 through the accelerator, one thread: %.1f fps (%.2f of ffmpeg), ffmpeg %.1f fps\n", g_fps,
                  g_fps / g_ffmpeg, g_ffmpeg);
  });
}
