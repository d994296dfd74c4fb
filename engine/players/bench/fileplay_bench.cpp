// bench/fileplay: the recorded-file players' graphs (async reader, splitter core, decoder,
// renderers that only count) run unclocked over an ffmpeg-made 1080i MPEG-2 program stream
// (the platform decoder, type 5) and a DivX AVI, against `ffmpeg -threads T -i in -f null -`
// with the decoder's own thread count, in the same run and in turns: ratio = ffmpeg's time /
// the player's, the median of five pairs (target >= 0.8). Then a seek to a random time while
// paused, the median of 30 (a figure).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/video_renderers.h"
#include "players/factory.h"
#include "players/ps_player.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using namespace players;

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  vt::TempHome home;
  vt::TempDir dir;
  bool ok = false;
  std::string ps, avi;
  Setup() {
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    const std::string folder = plugins ? plugins : (fs::path(VANTRA_BUILD_DIR) / "plugins").string();
    ok = vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(folder) + " >/dev/null 2>&1") == 0;
    ps = (dir / "hd1080i.mpg").string();
    avi = (dir / "divx.avi").string();
    ok = ok &&
         vt::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine -t 20"
                 " -c:v mpeg2video -b:v 15M -g 12 -flags +ilme+ildct -top 1 -c:a mp2 -f vob " + vt::shell_quote(ps)) == 0 &&
         vt::run("ffmpeg -v error -y -stream_loop 9 -i " +
                 vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
                 " -t 30 -map 0:v:0 -map 0:a:0 -c:v mpeg4 -vtag DIVX -b:v 2M -g 25 -c:a pcm_s16le -f avi " +
                 vt::shell_quote(avi)) == 0;
  }
};
Setup& S() {
  static Setup s;
  return s;
}

unsigned Threads() { return std::min(std::max(1u, std::thread::hardware_concurrency()), 8u); }

std::unique_ptr<CPlayer> Rendered(PlayerClass kind, const std::string& file) {
  std::unique_ptr<CPlayer> p(MakePlayer(kind, {}));
  if (!p) return p;
  std::vector<uint8_t> list(4 + kPlayListNameBytes, 0);
  const int32_t one = 1;
  std::memcpy(list.data(), &one, 4);
  std::memcpy(list.data() + 4, file.data(), std::min<size_t>(file.size(), kPlayListNameBytes - 1));
  p->SetPlayList(0, list.data());
  PsDecoderBlock block{2, 5, {}};
  p->SetInfo(kPsDecoderBlock, &block);
  p->SetPlayMode(kModePreview);
  if (p->Render() != 0) p.reset();
  return p;
}

// One unclocked pass of the player's graph over the file; seconds, or -1. `pictures` gets the
// count the renderer took.
double PlayOnce(PlayerClass kind, const std::string& file, uint64_t* pictures) {
  dshow::SkipAheadTimeSource virtualTime;  // renderers and the sound device never wait
  dshow::SetTimeSource(&virtualTime);
  double secs = -1;
  {
    auto p = Rendered(kind, file);
    if (p) {
      IBaseFilter* renderer = nullptr;
      p->GetVideoRenderer(&renderer);
      auto* video = dynamic_cast<dshow::SoftwareVideo*>(renderer);
      if (video) video->SetConvert(false);
      IGraphBuilder* g = nullptr;
      p->GetGraph(&g);
      ComPtr<IGraphBuilder> graph(g);
      graph.as<IMediaFilter>()->SetSyncSource(nullptr);
      auto events = graph.as<IMediaEventEx>();
      const auto t0 = Clock::now();
      p->Run();
      LONG code = 0;
      // Polled in real time (the layer's own waits run on the virtual clock).
      while (Clock::now() - t0 < std::chrono::seconds(300)) {
        if (events->WaitForCompletion(0, &code) == S_OK) {
          secs = std::chrono::duration<double>(Clock::now() - t0).count();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      p->Stop();
      *pictures = video ? video->FramesRendered() : 0;
    }
  }
  dshow::SetTimeSource(nullptr);
  return secs;
}

double FfmpegOnce(const std::string& file) {
  const auto t0 = Clock::now();
  const int rc = vt::run("ffmpeg -v quiet -threads " + std::to_string(Threads()) + " -i " + vt::shell_quote(file) +
                         " -map 0:v:0 -map 0:a:0 -f null -");
  return rc == 0 ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Ratio(benchmark::State& state, PlayerClass kind, bool hd) {
  if (!S().ok) return state.SkipWithError("setup failed (ffmpeg or the plug-ins)");
  CoInitialize(nullptr);
  const std::string& file = hd ? S().ps : S().avi;
  std::vector<double> ratios, player, ffmpeg;
  uint64_t pictures = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < 5; ++pair) {
      const double p = PlayOnce(kind, file, &pictures);
      if (p <= 0) return state.SkipWithError("the player's graph failed");
      const double f = FfmpegOnce(file);
      if (f <= 0) return state.SkipWithError("ffmpeg failed");
      player.push_back(p);
      ffmpeg.push_back(f);
      ratios.push_back(f / p);
    }
  }
  CoUninitialize();
  state.counters["threads"] = Threads();
  state.counters["pictures"] = double(pictures);
  state.counters["player s"] = Median(player);
  state.counters["ffmpeg s"] = Median(ffmpeg);
  state.counters["ratio ffmpeg/player"] = Median(ratios);
  state.counters["ratio min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio max"] = *std::max_element(ratios.begin(), ratios.end());
}

// A key-picture seek of the paused MPEG player to a random time: the call's time.
void BM_Seek(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("setup failed (ffmpeg or the plug-ins)");
  CoInitialize(nullptr);
  std::vector<double> ms;
  {
    auto p = Rendered(PlayerClass::MpegFilePlayer, S().ps);
    if (!p) return state.SkipWithError("the player's graph failed");
    IGraphBuilder* g = nullptr;
    p->GetGraph(&g);
    ComPtr<IGraphBuilder>(g).as<IMediaControl>()->Pause();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> at(0, 19000);
    for (auto _ : state) {
      for (int i = 0; i < 30; ++i) {
        int32_t to = at(rng);
        const auto t0 = Clock::now();
        p->SetPositionInfo(kPsPositionMs, &to);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
    p->Stop();
  }
  CoUninitialize();
  state.counters["seek ms median"] = Median(ms);
  state.counters["seek ms max"] = *std::max_element(ms.begin(), ms.end());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Ratio, mpeg2_1080i_ps, PlayerClass::MpegFilePlayer, true)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Ratio, divx_avi, PlayerClass::DivxFilePlayer, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Seek)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
