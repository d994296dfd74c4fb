// 1080i decoding speed: Decode + GetPicture of kx_mpeg2dxva's object through the connector
// into the platform's software accelerator, against libavcodec's MPEG-2 decoder called in this
// process on the same stream with the same number of threads (one: our path decodes on the
// calling thread), in the same run. Prints frames per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "dxva/accelerator.h"
#include "mpeg2dxva/mpeg2dxva.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace vantra::mpeg2dxva;

Bytes g_es;
std::vector<Bytes> g_units;
int g_frames = 0;
double g_ours = 0, g_libav = 0;

bool Prepare() {
  char tmpl[] = "/tmp/mpeg2dxvabenchXXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const std::string es = std::string(tmpl) + "/s.m2v";
  // Broadcast-like 1080i: interlaced coding, IBBP groups of 12, about 20 Mbit/s.
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 100 -c:v mpeg2video "
      "-b:v 20M -maxrate 20M -bufsize 9M -g 12 -bf 2 -flags +ildct+ilme -top 1 -f mpeg2video '" + es + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(es, std::ios::binary);
  g_es.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove_all(tmpl);
  size_t start = 0;
  bool picture = false;
  for (size_t i = 0; i + 3 < g_es.size(); ++i) {
    if (g_es[i] || g_es[i + 1] || g_es[i + 2] != 1) continue;
    const uint8_t c = g_es[i + 3];
    if (c != 0x00 && c != 0xB3 && c != 0xB8) continue;
    if (picture) {
      g_units.emplace_back(g_es.begin() + static_cast<long>(start), g_es.begin() + static_cast<long>(i));
      start = i;
      picture = false;
    }
    picture |= c == 0x00;
  }
  if (picture) g_units.emplace_back(g_es.begin() + static_cast<long>(start), g_es.end());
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

}  // namespace

BENCHMARK(Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Libav)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  if (!Prepare()) {
    std::fprintf(stderr, "could not make the 1080i stream with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("kx_mpeg2dxva into the accelerator: %.1f frames/s; libavcodec mpeg2video (1 thread): %.1f frames/s; "
              "ratio %.2f (target >= 0.5)\n",
              g_ours, g_libav, g_libav > 0 ? g_ours / g_libav : 0.0);
  return 0;
}
