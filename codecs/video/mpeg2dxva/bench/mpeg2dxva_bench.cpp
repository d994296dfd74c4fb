// 1080i decoding speed: Decode + GetPicture of kx_mpeg2dxva's object through the connector
// into the platform's software accelerator, against `ffmpeg -threads 1` decoding the same
// stream to nothing (one thread: our path decodes on the calling thread), in the same run; also
// reported: libavcodec's MPEG-2 decoder called in this process, and "Oska VIVA DxVA
// Decoder(BDA)" on the same stream and row (the connector locks the first row the accelerator
// accepts, a host-residual row of mode A, as the filter does under mode A). Prints frames per
// second and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "dshow/video_accelerator.h"
#include "dxva/accelerator.h"
#include "dxvafilter/dxvafilter.h"
#include "dxvapin/bench_graph.h"
#include "mpeg2dxva/mpeg2dxva.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace vantra::mpeg2dxva;

using namespace vantra::dxvapin;

TestStream g_stream;
std::vector<Bytes> g_units;
int g_frames = 0;
double g_ours = 0, g_libav = 0, g_ffmpeg = 0, g_filter = 0;

// Broadcast-like 1080i (interlaced coding, IBBP groups of 12, about 20 Mbit/s) cut into one
// unit per picture, each beginning at its sequence, group or picture start code.
bool Prepare() {
  if (!g_stream.Make("mpeg2dxva", "s.m2v", 100, kMpeg2Interlaced1080)) return false;
  const Bytes& es = g_stream.data;
  size_t start = 0;
  bool picture = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
    const uint8_t c = es[i + 3];
    if (c != 0x00 && c != 0xB3 && c != 0xB8) continue;
    if (picture) {
      g_units.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(i));
      start = i;
      picture = false;
    }
    picture |= c == 0x00;
  }
  if (picture) g_units.emplace_back(es.begin() + static_cast<long>(start), es.end());
  g_frames = static_cast<int>(g_units.size());
  return g_frames > 0;
}

void Ours(benchmark::State& state) {
  vantra::dxva::AcceleratorSettings s;
  s.width = 1920;
  s.height = 1088;
  s.surfaces = 5;
  vantra::dxva::Accelerator accel(s);
  auto* conn = CreateIDxvaConnector();
  auto* dec = CreateIMpeg2Dxva();
  if (conn->Connect(&accel, 1920, 1088) != S_OK || dec->Init(conn) != 1) {
    state.SkipWithError("no connection");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    dec->Flush();
    int out = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Bytes& u : g_units) {
      dec->Decode(u.data(), static_cast<int32_t>(u.size()), 0, 0, 0, 0);
      DecodedPicture p;
      while (dec->GetPicture(&p)) ++out;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (out < g_frames - 1) state.SkipWithError("pictures missing");
  }
  g_ours = g_frames * double(state.iterations()) / seconds;
  state.counters["fps"] = g_ours;
  CloseIMpeg2Dxva(dec);
  CloseIDxvaConnector(conn);
}

void Libav(benchmark::State& state) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
  double seconds = 0;
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int out = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Bytes& u : g_units) {
      av_new_packet(pkt, static_cast<int>(u.size()));
      std::copy(u.begin(), u.end(), pkt->data);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) ++out;
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) ++out;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (out < g_frames - 1) state.SkipWithError("pictures missing");
  }
  g_libav = g_frames * double(state.iterations()) / seconds;
  state.counters["fps"] = g_libav;
}

// The DXVA MPEG-2 filter on the same stream, mode A, into the old renderer, unclocked.
double FilterFps() {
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
                    [](const AM_MEDIA_TYPE& t) { return t.subtype == DXVA_ModeMPEG2_A; });
}

void Filter(benchmark::State& state) {
  for (auto _ : state) g_filter = std::max(g_filter, FilterFps());
  state.counters["fps"] = g_filter;
}
void Ffmpeg(benchmark::State& state) {
  for (auto _ : state) g_ffmpeg = std::max(g_ffmpeg, FfmpegFps(g_stream.file.string(), g_stream.frames));
  state.counters["fps"] = g_ffmpeg;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

BENCHMARK(Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Libav)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Ffmpeg)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Filter)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (!Prepare()) {
    std::fprintf(stderr, "could not make the 1080i stream with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "kx_mpeg2dxva into the accelerator: %.1f frames/s; ffmpeg -threads 1: %.1f frames/s, ratio %.2f (target >= 0.5); "
      "libavcodec in this process (1 thread): %.1f frames/s, ratio %.2f; the DXVA MPEG-2 filter on the same row: "
      "%.1f frames/s, ratio %.2f (target within 10 %%)\n",
      g_ours, g_ffmpeg, Ratio(g_ours, g_ffmpeg), g_libav, Ratio(g_ours, g_libav), g_filter, Ratio(g_ours, g_filter));
  return 0;
}
