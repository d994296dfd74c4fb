// Re-encoding speed: frames per second through velmo_mpeg2enc in a graph (YV12 pictures in,
// MPEG-2 elementary stream out) against `ffmpeg -c:v mpeg2video` of the same pictures with the
// same size, bit rate, GOP and B pictures, on one thread each, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "mpeg2enc/mpeg2enc_filter.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;

namespace {

// One picture is 720 * 480 * 3 / 2 = 518,400 bytes, so 120 of them make 62,208,000 raw bytes. Both
// ffmpeg command lines spell the size out as 720x480 and must change with these.
constexpr int kWidth = 720, kHeight = 480, kFrames = 120;
// Text because it is spliced into the ffmpeg command; the filter gets the same rate as a number
// below, and the two must stay equal for a fair ratio.
constexpr const char* kRate = "8000000";

// Members initialise in declaration order: the path needs the directory, and the ffmpeg run behind
// `ok` needs the path.
struct Pictures {
  vt::TempHome home;
  vt::TempDir dir;
  fs::path raw = dir / "in.yuv";
  bool ok = vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -frames:v " +
                    std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " + vt::shell_quote(raw.string())) == 0;
};
// The clip is made on the first call and shared; both benchmarks ask for it before their loops, so
// making it is not timed.
Pictures& In() {
  static Pictures p;
  return p;
}
// Set by the ffmpeg benchmark and read by the filter's, which is registered after it; while it is
// 0 the ratio is left out.
double g_ffmpeg = 0;

// Three runs in 1.5 s give 120 * 3 / 1.5 = 240 frames/s; against a reference of 120 the ratio
// reads 2.
void Report(benchmark::State& state, double secs, int runs, double* out, double reference) {
  const double fps = kFrames * runs / secs;
  state.counters["frames/s"] = fps;
  if (out) *out = fps;
  if (reference > 0) state.counters["x ffmpeg"] = fps / reference;
}

void BM_FfmpegMpeg2video(benchmark::State& state) {
  if (!In().ok) return state.SkipWithError("ffmpeg missing");
  double secs = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vt::run("ffmpeg -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s 720x480 -r 30000/1001 -i " +
            vt::shell_quote(In().raw.string()) + " -c:v mpeg2video -threads 1 -b:v " + kRate +
            " -g 15 -bf 2 -sc_threshold 1000000000 -f null -");
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  Report(state, secs, runs, &g_ffmpeg, 0);
}
// Real time, since the encoding runs in a child process.
BENCHMARK(BM_FfmpegMpeg2video)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Mpeg2EncoderFilter(benchmark::State& state) {
  if (!In().ok) return state.SkipWithError("ffmpeg missing");
  {
    vantra::registry::RegKey k(HKEY_CURRENT_USER, mpeg2enc::kSettingsKey, true);
    k.WriteDword("width", kWidth);
    k.WriteDword("height", kHeight);
    k.WriteDword("encode_mode", 1);
    k.WriteDword("aspact_ratio", 2);
    k.WriteDword("bit_rate", 8'000'000);
  }
  const auto data = vt::read_file(In().raw);
  const LONG frame = kWidth * kHeight * 3 / 2;
  double secs = 0;
  int runs = 0;
  for (auto _ : state) {
    ComPtr<IGraphBuilder> graph;
    dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void());
    dshow::test::PushSource* src = nullptr;
    dshow::test::CaptureSink* sink = nullptr;
    auto fsrc = dshow::test::PushSource::Create(&src);
    auto fsink = dshow::test::CaptureSink::Create(&sink);
    HRESULT hr = S_OK;
    ComPtr<IBaseFilter> enc;
    CreateMpeg2VideoEncoder(nullptr, &hr)->NonDelegatingQueryInterface(IID_IBaseFilter, enc.put_void());
    VIDEOINFOHEADER v{};
    // In 100 ns units: 10,000,000 * 1001 / 30000, rounded.
    v.AvgTimePerFrame = 333667;
    v.bmiHeader = {sizeof(BITMAPINFOHEADER), kWidth, kHeight, 1, 12, make_fourcc('Y', 'V', '1', '2'), 0, 0, 0, 0, 0};
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_YV12);
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
    src->SetMediaType(mt);
    src->SetData(data);
    src->SetSizes({frame});
    src->SetAllocator(2, frame);
    graph->AddFilter(fsrc.get(), u"src");
    graph->AddFilter(enc.get(), u"encoder");
    graph->AddFilter(fsink.get(), u"sink");
    graph->Connect(dshow::test::Pin(fsrc.get(), u"Out").get(), dshow::test::Pin(enc.get(), u"In").get());
    graph->Connect(dshow::test::Pin(enc.get(), u"Out").get(), dshow::test::Pin(fsink.get(), u"In").get());
    auto mc = graph.as<IMediaControl>();
    // Run only starts the stream, so the clock goes on until completion or the 120 s limit;
    // building and stopping the graph stay outside `secs`.
    const auto t0 = std::chrono::steady_clock::now();
    mc->Run();
    LONG code = 0;
    graph.as<IMediaEventEx>()->WaitForCompletion(120'000, &code);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    mc->Stop();
    ++runs;
    if (sink->Bytes().empty()) return state.SkipWithError("no stream");
  }
  Report(state, secs, runs, nullptr, g_ffmpeg);
}
BENCHMARK(BM_Mpeg2EncoderFilter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
