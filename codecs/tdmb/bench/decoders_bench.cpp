// Speed of the T-DMB decoders against their references, in the same run: dmbaudio's
// MP2_decode_frame against libmpg123 on the same layer II frames (48 kHz stereo 192 kbit/s and
// 24 kHz stereo 96 kbit/s, from ffmpeg), and tdmb_vdec's decoding path (Tarn264 decode plus
// the YUY2 packing the filter writes) against `ffmpeg -threads 1 -f null` on a T-DMB stream of
// the ensemble writer. Prints frames per second for each and the ratios.
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tdmb/dmb_video_decoder.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/musicam.h"

namespace fs = std::filesystem;

namespace {

struct Clip {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> frames;
};

fs::path Dir() {
  static fs::path dir = [] {
    char d[] = "/tmp/vantra_tdmb_decXXXXXX";
    return fs::path(mkdtemp(d) ? d : "/tmp");
  }();
  return dir;
}

Clip& Audio(int rate) {
  static std::map<int, Clip> clips;
  Clip& c = clips[rate];
  if (!c.bytes.empty()) return c;
  const fs::path f = Dir() / ("clip" + std::to_string(rate) + ".mp2");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)+0.1*random(0):s=" +
                          std::to_string(rate) + ":d=20' -c:a mp2 -b:a " + (rate == 48000 ? "192k" : "96k") + " " +
                          f.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return c;
  std::ifstream in(f, std::ios::binary);
  c.bytes.assign(std::istreambuf_iterator<char>(in), {});
  for (size_t pos = 0; pos + 4 <= c.bytes.size();) {
    tdmb::MusicamHeader h;
    if (!tdmb::ParseMusicamHeader(c.bytes.data() + pos, h) || h.length == 0 || pos + h.length > c.bytes.size()) {
      ++pos;
      continue;
    }
    c.frames.emplace_back(pos, h.length);
    pos += h.length;
  }
  return c;
}

std::map<std::string, double> g_fps;

template <class Pass>
void Measure(benchmark::State& state, const std::string& name, size_t frames, Pass pass, const char* reference) {
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!pass()) return state.SkipWithError("the pass failed");
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double fps = double(frames) * double(state.iterations()) / secs;
  state.counters["frames/s"] = fps;
  g_fps[name] = fps;
  if (reference && g_fps.count(reference)) state.counters["x reference"] = fps / g_fps[reference];
}

void BM_Mpg123(benchmark::State& state) {
  const int rate = int(state.range(0));
  Clip& c = Audio(rate);
  if (c.frames.empty()) return state.SkipWithError("ffmpeg missing");
  mpg123_init();
  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD, 0.0);
  mpg123_open_feed(mh);
  Measure(state, "mpg123/" + std::to_string(rate), c.frames.size(), [&] {
    for (auto [off, len] : c.frames) {
      mpg123_feed(mh, c.bytes.data() + off, len);
      unsigned char* audio;
      size_t bytes;
      off_t num;
      while (mpg123_decode_frame(mh, &num, &audio, &bytes) == MPG123_NEW_FORMAT) {
      }
      benchmark::DoNotOptimize(audio);
    }
    return true;
  }, nullptr);
  mpg123_delete(mh);
}
BENCHMARK(BM_Mpg123)->Arg(48000)->Arg(24000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_Dmbaudio(benchmark::State& state) {
  const int rate = int(state.range(0));
  Clip& c = Audio(rate);
  if (c.frames.empty()) return state.SkipWithError("ffmpeg missing");
  void* h = tdmb::MP2_decode_init();
  std::vector<int16_t> pcm(tdmb::kMusicamPcmBytes / 2);
  const std::string ref = "mpg123/" + std::to_string(rate);
  Measure(state, "dmbaudio/" + std::to_string(rate), c.frames.size(), [&] {
    for (auto [off, len] : c.frames) {
      int bytes = 0;
      tdmb::MP2_decode_frame(h, pcm.data(), &bytes, c.bytes.data() + off, int(len));
      benchmark::DoNotOptimize(pcm.data());
    }
    return true;
  }, ref.c_str());
  tdmb::MP2_decode_close(h);
}
BENCHMARK(BM_Dmbaudio)->Arg(48000)->Arg(24000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// 60 s of 320 x 240 pictures at 15 a second, as a T-DMB stream and as access units.
struct Video {
  tdmb::testing::EncodedMedia media;
  std::vector<std::vector<uint8_t>> units;
  fs::path ts;
  bool ok = false;
  Video() {
    if (!tdmb::testing::EncodeMedia(Dir(), 60, media, 48000, 15)) return;
    tdmb::testing::Description d;
    d.sps = media.sps;
    d.pps = media.pps;
    const auto bytes = tdmb::testing::EnsembleWriter(d).Mux(media, 900000);
    ts = Dir() / "service.ts";
    std::ofstream(ts, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const uint8_t sc[] = {0, 0, 0, 1};
    for (size_t i = 0; i < media.videoUnits.size(); ++i) {
      std::vector<uint8_t> u;
      auto add = [&](const std::vector<uint8_t>& nal) {
        u.insert(u.end(), sc, sc + 4);
        u.insert(u.end(), nal.begin(), nal.end());
      };
      if (media.videoKey[i]) add(media.sps), add(media.pps);
      for (const auto& nal : media.videoUnits[i]) add(nal);
      units.push_back(std::move(u));
    }
    ok = !units.empty();
  }
};
Video& V() {
  static Video v;
  return v;
}

void BM_FfmpegH264(benchmark::State& state) {
  if (!V().ok) return state.SkipWithError("ffmpeg missing");
  const std::string cmd = "ffmpeg -v error -threads 1 -i " + V().ts.string() + " -map 0:v:0 -f null - >/dev/null 2>&1";
  Measure(state, "ffmpeg", V().units.size(), [&] { return std::system(cmd.c_str()) == 0; }, nullptr);
}
BENCHMARK(BM_FfmpegH264)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TdmbVdec(benchmark::State& state) {
  if (!V().ok) return state.SkipWithError("ffmpeg missing");
  std::vector<uint8_t> yuy2(320 * 240 * 2);
  Measure(state, "tdmb_vdec", V().units.size(), [&] {
    tdmb::CDmbVideoDecoder dec;
    if (!dec.Open()) return false;
    for (const auto& u : V().units)
      dec.Decode(u.data(), u.size(), [&](const tdmb::PackedPicture& p) {
        tdmb::PlanesToYuy2(p, yuy2.data(), size_t(p.width) * 2, yuy2.size());
      });
    return true;
  }, "ffmpeg");
}
BENCHMARK(BM_TdmbVdec)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Dir(), ec);
  return 0;
}
