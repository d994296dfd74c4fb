// Decoding speed of a 1080i IBBP stream of about 20 Mbit/s: push source -> "Oska VIVA DxVA
// Decoder(BDA)" -> the old renderer counting pictures (no conversion), unclocked, with a host
// residual row (mode A) and an off-host coefficient row (mode C), against `ffmpeg -threads 1`
// decoding the same stream to nothing in the same run. Prints frames per second and the ratios.
#include <algorithm>
#include <cstdio>

#include "dshow/video_accelerator.h"
#include "dxvafilter/dxvafilter.h"
#include "dxvapin/bench_graph.h"

namespace {

using namespace vantra::dxvapin;

TestStream g_stream;
double g_fps[2] = {}, g_ffmpeg = 0;

// Frames per second through the graph; the renderer accepts mode A or C as asked.
double RunGraph(const GUID& mode) {
  ComPtr<IBaseFilter> dec;
  vantra::dxvafilter::CreateDxvaDecoder(nullptr, IID_IBaseFilter, dec.put_void());
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  *m2 = MPEG2VIDEOINFO{};
  m2->hdr.bmiHeader.biWidth = 1920;
  m2->hdr.bmiHeader.biHeight = 1080;
  m2->hdr.AvgTimePerFrame = 400000;
  return DecoderFps(dec.get(), mt, g_stream.data, CLSID_VideoRenderer, u"Input",
                    [&mode](const AM_MEDIA_TYPE& t) { return t.subtype == mode; });
}

void BM_HostResidual(benchmark::State& state) {
  for (auto _ : state) g_fps[0] = std::max(g_fps[0], RunGraph(DXVA_ModeMPEG2_A));
  state.counters["fps"] = g_fps[0];
}
void BM_OffHostCoefficients(benchmark::State& state) {
  for (auto _ : state) g_fps[1] = std::max(g_fps[1], RunGraph(DXVA_ModeMPEG2_C));
  state.counters["fps"] = g_fps[1];
}
void BM_Ffmpeg(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg = std::max(g_ffmpeg, FfmpegFps(g_stream.file.string(), g_stream.frames));
  state.counters["fps"] = g_ffmpeg;
}
BENCHMARK(BM_HostResidual)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OffHostCoefficients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ffmpeg)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool made = g_stream.Make("dxva", "s.m2v", 100, kMpeg2Interlaced1080);
  return BenchMain(argc, argv, made, "1080i", [] {
    if (g_ffmpeg > 0)
      std::printf(
          "1080i IBBP, one thread: host residual %.1f fps (%.2f of ffmpeg), off-host coefficients %.1f fps (%.2f of "
          "ffmpeg), ffmpeg %.1f fps\n",
          g_fps[0], g_fps[0] / g_ffmpeg, g_fps[1], g_fps[1] / g_ffmpeg, g_ffmpeg);
  });
}
