// What the filter path costs: a 10-second 5.1 AC-3 stream (448 kbit/s, made by ffmpeg) decoded
// to stereo by the AC-3 core alone, and through push source -> VIVA audio decoder filter ->
// null renderer in 2 to 4 KiB samples, in the same run; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "vantra/audiofilt/headers.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"
#include "viva/viva_filter.h"

namespace {

using namespace vantra::audiofilt;

// Filled by whichever benchmark runs first and shared by both. Empty means not made yet or failed,
// so after a failure the next benchmark tries again.
std::vector<uint8_t> g_stream;
// Stays 0 until BM_CoreAlone finishes. A run that selects only the filter benchmark therefore
// prints no ratio.
double g_core_rate = 0;  // seconds of audio per second

// Returns the encoded bytes, or an empty vector when the directory, ffmpeg or opening the file
// fails. At 448 kbit/s and 48 kHz a frame of 1536 samples lasts 32 ms and takes 1792 bytes, so ten
// seconds come to about 313 frames.
std::vector<uint8_t> MakeStream() {
  char dir[] = "/tmp/audiofilterXXXXXX";
  if (!mkdtemp(dir)) return {};
  setenv("VANTRA_HOME", dir, 1);  // the filter reads its speaker mode from this registry
  std::string out = std::string(dir) + "/s.ac3";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs=0.3*sin(2*PI*220*t)|0.3*sin(2*PI*330*t)|"
                    "0.3*sin(2*PI*440*t)|0.3*sin(2*PI*60*t)|0.2*sin(2*PI*550*t)|0.2*sin(2*PI*660*t):s=48000:d=10:c=5.1\" "
                    "-c:a ac3 -b:a 448k " + out;
  std::vector<uint8_t> all;
  if (std::system(cmd.c_str()) == 0) {
    FILE* f = std::fopen(out.c_str(), "rb");
    uint8_t buf[65536];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) all.insert(all.end(), buf, buf + n);
    if (f) std::fclose(f);
  }
  return all;
}

// Must equal d=10 in the ffmpeg command: both benchmarks credit this length for each pass instead
// of counting decoded samples.
constexpr double kSeconds = 10.0;

void BM_CoreAlone(benchmark::State& state) {
  if (g_stream.empty()) g_stream = MakeStream();
  if (g_stream.empty()) return state.SkipWithError("ffmpeg failed");
  std::vector<int16_t> pcm(vantra::ac3::kAc3PcmBufferBytes / 2);
  double secs = 0, audio = 0;
  for (auto _ : state) {
    vantra::ac3::Ac3Decoder dec(vantra::ac3::Ac3Build::kViva);
    // The same three parameters as in the VivaAudioPath constructor, so both benchmarks ask the
    // core for the same decode. They are set before t0, which keeps setup out of x_realtime,
    // though the time per iteration still includes it.
    int32_t config = 7, lfe = 1, routing[6] = {0, 2, 1, 5, 3, 4};
    dec.SetParam(vantra::ac3::kAc3ParamOutputConfig, &config);
    dec.SetParam(vantra::ac3::kAc3ParamLfeOutput, &lfe);
    dec.SetParam(vantra::ac3::kAc3ParamRouting, routing);
    dec.SetSpeakerLayout(kModeStereo);
    auto t0 = std::chrono::steady_clock::now();
    FrameHeader h;
    for (size_t i = 0; i + kHeaderBytes <= g_stream.size() && ParseAc3Header(&g_stream[i], g_stream.size() - i, &h);
         i += h.length) {
      size_t produced = 0;
      dec.DecodeFrameBytes(&g_stream[i], h.length, pcm.data(), pcm.size() * 2, &produced);
    }
    benchmark::DoNotOptimize(pcm.data());
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audio += kSeconds;
  }
  g_core_rate = audio / secs;
  state.counters["x_realtime"] = g_core_rate;
}
// Benchmarks run in registration order by default, so this one must stay first for the ratio to
// appear.
BENCHMARK(BM_CoreAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ThroughFilter(benchmark::State& state) {
  if (g_stream.empty()) g_stream = MakeStream();
  if (g_stream.empty()) return state.SkipWithError("ffmpeg failed");
  ComPtr<IGraphBuilder> g;
  dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void());
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IBaseFilter> viva, null;
  viva::VivaFilter::CreateViva(nullptr, nullptr)->NonDelegatingQueryInterface(IID_IBaseFilter, viva.put_void());
  dshow::CreateNullRenderer(nullptr, IID_IBaseFilter, null.put_void());
  src->SetData(g_stream);
  // With 1792-byte frames, samples of varying size cut through frames, so the cost of reassembly
  // is measured too.
  src->SetRandomSizes(2048, 4096, 1);
  src->SetAllocator(8, 4096);
  CMediaType in;
  in.SetType(&MEDIATYPE_Audio);
  in.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  in.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX w{};
  w.nChannels = 6;
  w.nSamplesPerSec = 48000;
  in.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  src->SetMediaType(in);
  g->AddFilter(fsrc.get(), u"Source");
  g->AddFilter(viva.get(), u"Audio");
  g->AddFilter(null.get(), u"Null Renderer");
  ComPtr<IPin> so, vi, vo, ri;
  fsrc->FindPin(u"Out", so.put());
  viva->FindPin(u"In", vi.put());
  viva->FindPin(u"Out", vo.put());
  null->FindPin(u"In", ri.put());
  // The input side comes first: the output type is built from the stream type and rate that the
  // input connection leaves in the filter.
  if (g->ConnectDirect(so.get(), vi.get(), nullptr) != S_OK || g->ConnectDirect(vo.get(), ri.get(), nullptr) != S_OK)
    return state.SkipWithError("connect failed");
  // Without a clock the renderer does not wait for sample times, so the graph runs as fast as it
  // can.
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  double secs = 0, audio = 0;
  for (auto _ : state) {
    src->Rewind();
    LONG code = 0;
    secs += dshow::test::TimedRun(g.get(), &code);
    audio += kSeconds;
  }
  double rate = audio / secs;
  state.counters["x_realtime"] = rate;
  // At 400 times real time against 500 for the core alone, the ratio is 0.8.
  if (g_core_rate > 0) state.counters["ratio_vs_core"] = rate / g_core_rate;
}
BENCHMARK(BM_ThroughFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
