// Decoding speed of 1080i MPEG-2: push source -> "Oska MPEG2 DXVA2(EVR) Decoder" -> the enhanced
// renderer counting pictures (no conversion), unclocked, against `ffmpeg -threads 1` decoding
// the same stream to nothing in the same run. Prints frames per second and the ratio.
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
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "dxvapin/bench_graph.h"
#include "vdf/vdf.h"

namespace {

constexpr int kFrames = 100;
std::filesystem::path g_dir, g_stream;
std::vector<uint8_t> g_data;
double g_fps = 0, g_ffmpeg = 0;

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

bool Prepare() {
  g_dir = std::filesystem::temp_directory_path() / ("vantra-vdfprobe-bench-" + std::to_string(getpid()));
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

double RunGraph() {
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IBaseFilter> dec, ren;
  vantra::vdf::CreateVdf(nullptr, IID_IBaseFilter, dec.put_void());
  dshow::SoftwareVideo* video = nullptr;
  dshow::CreateSoftwareRenderer(CLSID_EnhancedVideoRenderer, nullptr, IID_IBaseFilter, ren.put_void(), &video);
  video->SetConvert(false);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  const GUID mpeg2 = guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
  mt.SetSubtype(&mpeg2);
  mt.SetFormatType(&FORMAT_VideoInfo2);
  auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  *v = VIDEOINFOHEADER2{};
  v->bmiHeader.biWidth = 1920;
  v->bmiHeader.biHeight = 1088;
  v->AvgTimePerFrame = 400000;
  src->SetData(g_data);
  src->SetSizes({65536});
  src->SetMediaType(mt);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"dec");
  g->AddFilter(ren.get(), u"ren");
  g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr);
  if (g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(ren.get(), u"EVR Input0").get(), nullptr) != S_OK) return 0;
  return vantra::dxvapin::GraphFps(g.get(), src, video);
}

double RunFfmpeg() { return vantra::dxvapin::FfmpegFps(g_stream.string(), kFrames); }

void BM_VdfProbe(benchmark::State& state) {
  for (auto _ : state) g_fps = std::max(g_fps, RunGraph());
  state.counters["fps"] = g_fps;
}
void BM_Ffmpeg(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg = std::max(g_ffmpeg, RunFfmpeg());
  state.counters["fps"] = g_ffmpeg;
}
BENCHMARK(BM_VdfProbe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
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
    std::printf("1080i MPEG-2 through the second accelerator front: %.1f fps (%.2f of ffmpeg -threads 1), ffmpeg %.1f fps\n",
                g_fps, g_fps / g_ffmpeg, g_ffmpeg);
  return 0;
}
