// Decoding speed of 48 kHz stereo 192 kbit/s layer II: our decoder against libmpg123 and
// libavcodec's mp2 decoder on the same frames in the same run. Prints decoded seconds per
// second for each and the ratios.
#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "vantra/mpa/mpeg_audio_decoder.h"

namespace {

using vantra::mpa::CMpegAudioDecoder;

std::vector<uint8_t> g_stream;
std::vector<std::pair<size_t, size_t>> g_frames;  // offset, length
std::map<std::string, double> g_rate;             // decoded seconds per second, by mean pass (summed over runs)
std::map<std::string, double> g_best;             // by the fastest pass
std::map<std::string, double> g_cpu;              // by the thread's processor time (summed over runs)
std::map<std::string, int> g_runs;

bool make_stream() {
  char dir[] = "/tmp/vantra_mpa_benchXXXXXX";
  if (!mkdtemp(dir)) return false;
  std::string path = std::string(dir) + "/clip.mp2";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*3150*t*(1+t))|"
                    "0.3*sin(2*PI*660*t)+0.1*random(0)-0.05:s=48000:d=10' -c:a mp2 -b:a 192k '" +
                    path + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream f(path, std::ios::binary);
  g_stream.assign(std::istreambuf_iterator<char>(f), {});
  std::remove(path.c_str());
  std::remove(dir);
  for (size_t pos = 0; pos + 4 <= g_stream.size();) {
    uint32_t w = (uint32_t{g_stream[pos]} << 24) | (uint32_t{g_stream[pos + 1]} << 16) |
                 (uint32_t{g_stream[pos + 2]} << 8) | g_stream[pos + 3];
    vantra::mpa::MpegAudioFrameInfo info;
    if (!vantra::mpa::ParseMpegAudioHeader(w, &info)) {
      ++pos;
      continue;
    }
    size_t len = static_cast<size_t>(info.frame_bytes);
    if (pos + len > g_stream.size()) break;
    g_frames.emplace_back(pos, len);
    pos += len;
  }
  return !g_frames.empty();
}

double stream_seconds() { return static_cast<double>(g_frames.size()) * 1152.0 / 48000.0; }

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `pass` (one pass over all frames) under the benchmark loop and records the rate by
// the mean time per pass (the figure compared), by the fastest pass, and by the mean
// processor time of the decoding thread per pass (steadier on a machine shared with other
// work: time the thread waited for a processor is left out).
template <typename Pass>
void measure(benchmark::State& state, const std::string& name, Pass pass) {
  double best = 1e9, total = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = thread_cpu_seconds();
    pass();
    cpu += thread_cpu_seconds() - c0;
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, t);
    total += t;
  }
  const double passes = static_cast<double>(state.iterations());
  double rate = stream_seconds() * passes / total;
  state.counters["decoded_s_per_s"] = rate;
  g_rate[name] += rate;
  g_cpu[name] += stream_seconds() * passes / cpu;
  g_best[name] = std::max(g_best[name], stream_seconds() / best);
  ++g_runs[name];
}

void BM_Ours(benchmark::State& state) {
  CMpegAudioDecoder dec;
  std::vector<int16_t> pcm(vantra::mpa::kPcmBufferBytes / 2);
  measure(state, "ours", [&] {
    for (auto [off, len] : g_frames) {
      dec.Decode(g_stream.data() + off, len, pcm.data());
      benchmark::DoNotOptimize(pcm.data());
    }
  });
}

void BM_Mpg123(benchmark::State& state) {
  mpg123_init();
  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD, 0.0);
  mpg123_format_none(mh);
  mpg123_format(mh, 48000, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  mpg123_open_feed(mh);
  measure(state, "mpg123", [&] {
    for (auto [off, len] : g_frames) {
      mpg123_feed(mh, g_stream.data() + off, len);
      unsigned char* audio;
      size_t bytes;
      off_t num;
      while (mpg123_decode_frame(mh, &num, &audio, &bytes) == MPG123_NEW_FORMAT) {
      }
      benchmark::DoNotOptimize(audio);
    }
  });
  mpg123_delete(mh);
}

void BM_FFmpeg(benchmark::State& state) {
  const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_MP2);
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  avcodec_open2(ctx, c, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> padded(g_stream);
  padded.resize(g_stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  measure(state, "ffmpeg", [&] {
    for (auto [off, len] : g_frames) {
      pkt->data = padded.data() + off;
      pkt->size = static_cast<int>(len);
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
    }
  });
  av_frame_free(&frame);
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

// Three rounds of the three decoders, so that a machine shared with other work loads each of
// them alike; the rounds' means are averaged.
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Mpg123)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FFmpeg)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Mpg123)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FFmpeg)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Mpg123)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FFmpeg)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  if (!make_stream()) {
    std::fprintf(stderr, "could not make the layer II clip with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto mean = [](const std::string& name) { return g_runs[name] ? g_rate[name] / g_runs[name] : 0.0; };
  auto cpu = [](const std::string& name) { return g_runs[name] ? g_cpu[name] / g_runs[name] : 0.0; };
  if (g_runs["ours"] && g_runs["mpg123"] && g_runs["ffmpeg"]) {
    std::printf("layer II 48 kHz stereo 192 kbit/s, decoded seconds per second by mean pass: ours %.0f, "
                "libmpg123 %.0f, libavcodec %.0f\n",
                mean("ours"), mean("mpg123"), mean("ffmpeg"));
    std::printf("ratio vs libmpg123 %.2f by mean pass (target >= 1.0; %.2f by the fastest pass, %.2f by processor "
                "time), vs libavcodec %.2f\n",
                mean("ours") / mean("mpg123"), g_best["ours"] / g_best["mpg123"], cpu("ours") / cpu("mpg123"),
                mean("ours") / mean("ffmpeg"));
  }
  return 0;
}
