// Decoding speed of a 1080i IBBP stream of about 20 Mbit/s: push source -> "Oska VIVA DxVA
// Decoder(BDA)" -> the old renderer counting pictures (no conversion), unclocked, with a host
// residual row (mode A) and an off-host coefficient row (mode C), against `ffmpeg -threads 1`
// decoding the same stream to nothing in the same run. Prints frames per second and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "dshow/graph.h"
#include "dxvapin/bench_graph.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "dxvafilter/dxvafilter.h"

namespace {

constexpr int kFrames = 100;
std::filesystem::path g_dir, g_stream;
std::vector<uint8_t> g_data;
double g_fps[2] = {}, g_ffmpeg = 0;

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

bool Prepare() {
  g_dir = std::filesystem::temp_directory_path() / ("vantra-dxva-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  g_stream = g_dir / "s.m2v";
  const std::string cmd = "ffmpeg -v fatal -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                          std::to_string(kFrames) +
                          " -pix_fmt yuv420p -c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -g 12 -b:v 20M -maxrate 20M "
                          "-bufsize 9M -f mpeg2video '" +
                          g_stream.string() + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(g_stream, std::ios::binary);
  g_data.assign(std::istreambuf_iterator<char>(in), {});
  return !g_data.empty();
}

// Frames per second through the graph; the renderer accepts mode A or C as asked.
double RunGraph(const GUID& mode) {
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IBaseFilter> dec, ren;
  vantra::dxvafilter::CreateDxvaDecoder(nullptr, IID_IBaseFilter, dec.put_void());
  dshow::SoftwareVideo* video = nullptr;
  dshow::CreateSoftwareRenderer(CLSID_VideoRenderer, nullptr, IID_IBaseFilter, ren.put_void(), &video);
  video->SetConvert(false);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(mt.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  *m2 = MPEG2VIDEOINFO{};
  m2->hdr.bmiHeader.biWidth = 1920;
  m2->hdr.bmiHeader.biHeight = 1080;
  m2->hdr.AvgTimePerFrame = 400000;
  src->SetData(g_data);
  src->SetSizes({65536});
  src->SetMediaType(mt);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"dec");
  g->AddFilter(ren.get(), u"ren");
  g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr);
  // The output type of the mode asked for.
  CMediaType out;
  ComPtr<IEnumMediaTypes> types;
  Pin(dec.get(), u"Out")->EnumMediaTypes(types.put());
  AM_MEDIA_TYPE* t = nullptr;
  while (types->Next(1, &t, nullptr) == S_OK) {
    const bool match = t->subtype == mode;
    if (match) out = CMediaType(*t);
    DeleteMediaType(t);
    if (match) break;
  }
  if (g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), u"Input").get(), &out) != S_OK) return 0;
  return vantra::dxvapin::GraphFps(g.get(), src, video);
}

double RunFfmpeg() { return vantra::dxvapin::FfmpegFps(g_stream.string(), kFrames); }

void BM_HostResidual(benchmark::State& state) {
  for (auto _ : state) g_fps[0] = std::max(g_fps[0], RunGraph(DXVA_ModeMPEG2_A));
  state.counters["fps"] = g_fps[0];
}
void BM_OffHostCoefficients(benchmark::State& state) {
  for (auto _ : state) g_fps[1] = std::max(g_fps[1], RunGraph(DXVA_ModeMPEG2_C));
  state.counters["fps"] = g_fps[1];
}
void BM_Ffmpeg(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg = std::max(g_ffmpeg, RunFfmpeg());
  state.counters["fps"] = g_ffmpeg;
}
BENCHMARK(BM_HostResidual)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OffHostCoefficients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ffmpeg)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!Prepare()) {
    std::fprintf(stderr, "could not make the 1080i stream with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  if (g_ffmpeg > 0)
    std::printf("1080i IBBP, one thread: host residual %.1f fps (%.2f of ffmpeg), off-host coefficients %.1f fps (%.2f of "
                "ffmpeg), ffmpeg %.1f fps\n",
                g_fps[0], g_fps[0] / g_ffmpeg, g_fps[1], g_fps[1] / g_ffmpeg, g_ffmpeg);
  return 0;
}
