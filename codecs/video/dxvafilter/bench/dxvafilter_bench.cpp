// Decoding speed of a 1080i IBBP stream of about 20 Mbit/s: push source -> "Oska VIVA DxVA
// Decoder(BDA)" -> the old renderer counting pictures (no conversion), unclocked, with a host
// residual row (mode A) and an off-host coefficient row (mode C), each once with the
// accelerator executing on the decoder's thread and once on its own worker thread. In the same
// run ffmpeg decodes the same stream to nothing with as many threads as our path uses (1
// inline, 2 with the worker), each graph run followed by an ffmpeg run so that both see the
// same load; mpeg2dec (single-threaded) is reported beside them. Prints frames per second and
// the ratios (best of each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dshow/video_accelerator.h"
#include "dxvafilter/dxvafilter.h"
#include "dxvapin/bench_graph.h"

namespace {

using namespace vantra::dxvapin;

TestStream g_stream;

// The graph rows: mode A or C, inline or on the accelerator's worker; with ffmpeg's figure at
// the same thread count, taken beside them.
struct Row {
  const GUID* mode;
  bool worker;
  double fps = 0, ffmpeg = 0;
  int threads() const { return worker ? 2 : 1; }
};
Row g_rows[4] = {{&DXVA_ModeMPEG2_A, false}, {&DXVA_ModeMPEG2_C, false}, {&DXVA_ModeMPEG2_A, true},
                 {&DXVA_ModeMPEG2_C, true}};
double g_mpeg2dec = 0;

// Frames per second through push source -> filter -> old renderer; the renderer's accelerator
// runs on its worker when asked, and the filter's output takes the row's mode.
double RunGraph(const Row& row) {
  ComPtr<IBaseFilter> dec;
  vantra::dxvafilter::CreateDxvaDecoder(nullptr, IID_IBaseFilter, dec.put_void());
  CMediaType in;
  in.SetType(&MEDIATYPE_Video);
  in.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  in.SetFormatType(&FORMAT_MPEG2Video);
  auto* m2 = reinterpret_cast<MPEG2VIDEOINFO*>(in.AllocFormatBuffer(sizeof(MPEG2VIDEOINFO)));
  *m2 = MPEG2VIDEOINFO{};
  m2->hdr.bmiHeader.biWidth = 1920;
  m2->hdr.bmiHeader.biHeight = 1080;
  m2->hdr.AvgTimePerFrame = 400000;

  return DecoderFps(
      dec.get(), in, g_stream.data, CLSID_VideoRenderer, u"Input",
      [&](const AM_MEDIA_TYPE& t) { return t.subtype == *row.mode; },
      [&](dshow::SoftwareVideo& video) { video.SetAcceleratorWorker(row.worker); });
}

// Frames per second of a reference decoder's command line over the stream; 0 when it fails.
double ToolFps(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return double(g_stream.frames) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
std::string Quoted() { return "'" + g_stream.file.string() + "'"; }

void BM_Graph(benchmark::State& state) {
  Row& row = g_rows[state.range(0)];
  const std::string ffmpeg = "ffmpeg -v fatal -threads " + std::to_string(row.threads()) + " -i " + Quoted() + " -f null -";
  for (auto _ : state) {
    row.fps = std::max(row.fps, RunGraph(row));
    state.PauseTiming();
    row.ffmpeg = std::max(row.ffmpeg, ToolFps(ffmpeg));
    state.ResumeTiming();
  }
  state.counters["fps"] = row.fps;
  state.counters["ffmpeg_fps"] = row.ffmpeg;
  state.counters["ratio"] = row.ffmpeg > 0 ? row.fps / row.ffmpeg : 0;
}
void BM_Mpeg2dec(benchmark::State& state) {
  for (auto _ : state) g_mpeg2dec = std::max(g_mpeg2dec, ToolFps("mpeg2dec -o null " + Quoted() + " >/dev/null 2>&1"));
  state.counters["fps"] = g_mpeg2dec;
}
// Rows 0-1 inline (host residual, off-host coefficients), 2-3 the same on the worker.
BENCHMARK(BM_Graph)->ArgName("row")->DenseRange(0, 3)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mpeg2dec)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  const bool made = g_stream.Make("dxva", "s.m2v", 100, kMpeg2Interlaced1080);
  return BenchMain(argc, argv, made, "1080i", [] {
    const char* names[2] = {"host residual", "off-host coefficients"};
    for (const Row& row : g_rows) {
      if (row.fps <= 0 || row.ffmpeg <= 0) continue;
      std::printf("1080i IBBP, %s, %s: %.1f fps, %.2f of ffmpeg -threads %d (%.1f fps), %.2f of mpeg2dec\n",
                  names[row.mode == &DXVA_ModeMPEG2_C], row.worker ? "accelerator on its worker" : "one thread",
                  row.fps, Ratio(row.fps, row.ffmpeg), row.threads(), row.ffmpeg, Ratio(row.fps, g_mpeg2dec));
    }
    if (g_mpeg2dec > 0) std::printf("mpeg2dec -o null: %.1f fps\n", g_mpeg2dec);
  });
}
