// 1080p decoding speed: push source -> "Tarn264 H.264 Decoder" (multicore) -> null renderer,
// against ffmpeg decoding the same stream to its null output with the same thread count, in
// the same run. Prints frames per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "h264_filter.h"

namespace {

std::string g_es;
std::vector<uint8_t> g_data;
int g_frames = 0;
double g_filterFps = 0, g_ffmpegFps = 0;
int Threads() { return static_cast<int>(std::min(16u, std::max(1u, std::thread::hardware_concurrency()))); }

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

bool Prepare() {
  char tmpl[] = "/tmp/h264benchXXXXXX";
  if (!mkdtemp(tmpl)) return false;
  setenv("VANTRA_HOME", tmpl, 1);  // the filter's settings file goes there
  g_es = std::string(tmpl) + "/hd.264";
  // Twenty seconds of broadcast-like 1080p: High profile, CABAC, B-frames, 8 Mbit/s.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 500 -c:v libx264 "
                    "-preset veryfast -b:v 8M -x264-params bframes=3:keyint=50 -pix_fmt yuv420p -f h264 '" +
                    g_es + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(g_es, std::ios::binary);
  g_data.assign(std::istreambuf_iterator<char>(in), {});
  return !g_data.empty();
}

int DecodeThroughGraph() {
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IBaseFilter> null;
  dshow::CreateNullRenderer(nullptr, IID_IBaseFilter, null.put_void());
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> dec;
  tarn264::CTestTarn264DecFilter::CreateInstance(nullptr, &hr)->NonDelegatingQueryInterface(IID_IBaseFilter,
                                                                                            dec.put_void());
  dec.as<IProp>()->SetDecodingMode(0x2000000);
  dec.as<IProp>()->SetDeblockMode(3);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_H264);
  src->SetMediaType(mt);
  src->SetData(g_data);
  src->SetSizes({65536});
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(dec.get(), u"dec");
  g->AddFilter(null.get(), u"null");
  g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(dec.get(), u"In").get(), nullptr);
  g->ConnectDirect(Pin(dec.get(), u"Out").get(), Pin(null.get(), u"In").get(), nullptr);
  g.as<IMediaFilter>()->SetSyncSource(nullptr);  // as fast as it decodes
  auto mc = g.as<IMediaControl>();
  mc->Run();
  LONG code = 0;
  g.as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code);
  mc->Stop();
  return 0;
}

void BM_FilterToNullRenderer(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    DecodeThroughGraph();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_filterFps = g_frames * double(state.iterations()) / seconds;
  state.counters["fps"] = g_filterFps;
}

void BM_FfmpegNull(benchmark::State& state) {
  std::string cmd = "ffmpeg -v error -threads " + std::to_string(Threads()) + " -i '" + g_es + "' -f null -";
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_ffmpegFps = g_frames * double(state.iterations()) / seconds;
  state.counters["fps"] = g_ffmpegFps;
}

BENCHMARK(BM_FilterToNullRenderer)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_FfmpegNull)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the 1080p stream (ffmpeg and the broadcast capture are needed)\n");
    return 1;
  }
  std::string count = "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
                      g_es + "'";
  if (FILE* p = popen(count.c_str(), "r")) {
    if (std::fscanf(p, "%d", &g_frames) != 1) g_frames = 0;
    pclose(p);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("1080p, %d threads: filter %.1f fps, ffmpeg %.1f fps, ratio %.3f\n", Threads(), g_filterFps,
              g_ffmpegFps, g_ffmpegFps > 0 ? g_filterFps / g_ffmpegFps : 0.0);
  std::filesystem::remove_all(std::filesystem::path(g_es).parent_path());
  return 0;
}
