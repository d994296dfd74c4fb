// 1080p decoding speed: push source -> "Tarn264 H.264 Decoder" (multicore) -> null renderer,
// against libavcodec called directly in this process on the same access units with the same
// threads, its pictures packed to YUY2 as the filter packs them, in the same run, pass against
// pass. Prints frames per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "h264_filter.h"
#include "stream_helpers.h"
#include "tarn264/tarn264.h"

namespace {

std::string g_es;
std::vector<uint8_t> g_data;
std::vector<std::vector<uint8_t>> g_units;  // the access units, cut by the decoder's own splitter
int g_frames = 0;
std::vector<double> g_filterFps, g_libavFps;  // one per pass
std::vector<double> g_ratio, g_cpuRatio;       // filter against libavcodec, by wall and processor time, per pair

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
int Threads() { return static_cast<int>(std::min(16u, std::max(1u, std::thread::hardware_concurrency()))); }

using dshow::test::Pin;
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
  if (g_data.empty()) return false;
  void* h = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
  if (!h) return false;
  static const uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0};  // closes the last unit
  for (int pass = 0; pass < 2; ++pass) {
    const uint8_t* src = pass == 0 ? g_data.data() : aud;
    int32_t n = pass == 0 ? static_cast<int32_t>(g_data.size()) : static_cast<int32_t>(sizeof aud);
    const uint8_t* au = nullptr;
    int32_t len = 0;
    for (bool first = true; TARN264_CheckFrame(h, first ? src : nullptr, first ? n : 0, 0, 0, 0, &au, &len, nullptr,
                                               nullptr);
         first = false)
      g_units.emplace_back(au, au + len);
  }
  TARN264_Close(h);
  return !g_units.empty();
}

// Processor seconds of the whole process (every thread): on a machine shared with other work
// the work done is steadier than the time it took.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The graph is built first (the source takes its own copy of the stream); the pass is timed from
// Run to Stop, which open and close the filter's decoder as the other pass opens and frees its
// context.
bool DecodeThroughGraph(double* seconds, double* cpu) {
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
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = ProcessCpuSeconds();
  mc->Run();
  LONG code = 0;
  g.as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code);
  mc->Stop();
  *cpu = ProcessCpuSeconds() - c0;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return code == EC_COMPLETE;
}

// libavcodec as the filter drives it: the same access units, threads and loop filter, and
// every picture packed to a YUY2 frame buffer.
int DecodeWithLibavcodec() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = Threads();
  ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> yuy2(size_t{1920} * 2 * 1088);
  int pictures = 0;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const ptrdiff_t pitch = ptrdiff_t{frame->width} * 2;
      if (yuy2.size() < size_t(pitch) * size_t(frame->height)) yuy2.resize(size_t(pitch) * size_t(frame->height));
      tarn264::PlanarToYuy2(frame->data[0], frame->data[1], frame->data[2], frame->linesize[0], frame->linesize[1],
                            frame->width, frame->height, yuy2.data(), pitch);
      benchmark::DoNotOptimize(yuy2.data());
      ++pictures;
      av_frame_unref(frame);
    }
  };
  for (const auto& u : g_units) {
    // A fresh packet for each unit, as the filter's decoder makes one.
    if (av_new_packet(pkt, static_cast<int>(u.size())) < 0) break;
    std::memcpy(pkt->data, u.data(), u.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    take();
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

// One pass of libavcodec: wall and processor seconds, false when it gave another number of
// pictures.
bool DecodeWithLibavcodec(double* seconds, double* cpu) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = ProcessCpuSeconds();
  const bool ok = DecodeWithLibavcodec() == g_frames;
  *cpu = ProcessCpuSeconds() - c0;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok;
}

// The two in pairs of passes, one right after the other and in alternating order, so that the
// changing load of a machine shared with other work falls on both passes of a pair alike; each
// pair's ratio is kept and the median of the ratios compared.
void BM_FilterAgainstLibavcodecDirect(benchmark::State& state) {
  int pair = 0;
  for (auto _ : state) {
    double fs = 0, fc = 0, ls = 0, lc = 0;
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (pair % 2 == 0))
        ok &= DecodeThroughGraph(&fs, &fc);
      else
        ok &= DecodeWithLibavcodec(&ls, &lc);
    }
    ++pair;
    if (!ok) {
      state.SkipWithError("a pass did not complete or gave another number of pictures");
      return;
    }
    g_filterFps.push_back(g_frames / fs);
    g_libavFps.push_back(g_frames / ls);
    g_ratio.push_back(ls / fs);
    g_cpuRatio.push_back(lc / fc);
  }
  state.counters["filter_fps"] = Median(g_filterFps);
  state.counters["libav_fps"] = Median(g_libavFps);
  state.counters["ratio"] = Median(g_ratio);
}

BENCHMARK(BM_FilterAgainstLibavcodecDirect)->Unit(benchmark::kMillisecond)->Iterations(24)->UseRealTime();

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
  const double filter = Median(g_filterFps), libav = Median(g_libavFps);
  std::vector<double> sorted = g_ratio;
  std::sort(sorted.begin(), sorted.end());
  std::printf("1080p, %d threads, %zu pairs of passes: filter %.1f fps, libavcodec direct (decode + YUY2) %.1f fps "
              "(medians); ratio %.3f by the median pair (target >= 0.95; pairs %.3f to %.3f), %.3f by processor "
              "time\n",
              Threads(), g_ratio.size(), filter, libav, Median(g_ratio), sorted.empty() ? 0.0 : sorted.front(),
              sorted.empty() ? 0.0 : sorted.back(), Median(g_cpuRatio));
  std::filesystem::remove_all(std::filesystem::path(g_es).parent_path());
  return 0;
}
