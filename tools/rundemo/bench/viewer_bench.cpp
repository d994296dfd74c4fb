// bench/viewer: CPU seconds the viewer and the device host spend per second of live TV
// (dvb-h264-mp2.ts on the default board, a 960 x 540 picture, under an X server of its own)
// against ffplay showing the same capture at that size with its audio decoded to a dummy
// device, in the same run; ratio printed (ours over ffplay's). VANTRA_BENCH_SECONDS sets the
// measured span (60 s unless given), counted from once the picture is up ("picture" 1).
// Also: the viewer's start to its first picture, the first-start scan on its own, and the
// median of 20 channel keys (up, down, ...) from the key to the first new picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_request.h"
#include "ipc/ipc.h"
#include "rundemo/picture.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Panel = vantra::rundemo::PanelShot;
using vantra::rundemo::TakePanelShot;
constexpr auto Psnr = vantra::rundemo::GreyPsnr;

// Channel up and down (the remote's 5108 and 5107) through the viewer's 33509 message, `keys`
// times, each after the picture has settled; per key the milliseconds from the key to the
// shot that first shows the other channel: a picture from another decoder than the old
// channel's, clearly unlike the old channel's last picture (a stale frame is not new). A shot
// costs a grab and a reduction, so the figures are good to about that interval. Every key is
// pressed whatever came of the last; keys with no picture before them, or none new within
// 20 s, are left out of the list (and said on the error output).
struct KeyTime {
  int code;  // 5108 up, 5107 down
  double ms;
};

std::vector<KeyTime> KeyToNewPicture(const fs::path& out, const fs::path& work, int keys) {
  std::vector<KeyTime> ms;
  HWND main = FindWindow("VelmoLumacastApp", "VantraHDTV");
  if (!main) return ms;
  int shot = 0;
  for (int k = 0; k < keys; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the 800 ms key merge
    const Panel old = TakePanelShot(out, work, "key" + std::to_string(shot++));
    const bool hadPicture = old.info.picture && !old.grey.empty();
    const Clock::time_point pressed = Clock::now();
    const int code = k % 2 == 0 ? 5108 : 5107;
    if (!PostMessage(main, 33509, 0, code)) break;
    Panel last;
    bool seen = false;
    while (!seen && Clock::now() - pressed < std::chrono::seconds(20)) {
      const Clock::time_point asked = Clock::now();
      last = TakePanelShot(out, work, "key" + std::to_string(shot++));
      seen = last.info.picture && !last.grey.empty() &&
             (!hadPicture || (last.info.decoder != old.info.decoder && Psnr(last.grey, old.grey) < 20.0));
      if (seen && hadPicture) ms.push_back({code, std::chrono::duration<double, std::milli>(asked - pressed).count()});
    }
    // Per key on the error output, so a run with few figures says why.
    std::fprintf(stderr, "key %d: %s, decoder %s -> %s, %.1f dB against the old picture%s\n", k + 1,
                 seen ? (hadPicture ? std::to_string(long(ms.back().ms)) + " ms" : std::string("a picture")).c_str()
                      : "no new picture", old.info.decoder.c_str(),
                 last.info.decoder.c_str(), Psnr(last.grey, old.grey), hadPicture ? "" : " (none before the key)");
  }
  return ms;
}

void BM_LiveTvCpuVsFfplay(benchmark::State& state) {
  const char* s = std::getenv("VANTRA_BENCH_SECONDS");
  const int seconds = s && std::atoi(s) > 0 ? std::atoi(s) : 60;
  const std::string capture = std::string(VANTRA_TESTDATA_DIR) + "/broadcast/dvb-h264-mp2.ts";
  for (auto _ : state) {
    // The key presses run here while the script keeps the viewer up.
    // The viewer's windows are found per home: the script runs in this one.
    vantra::testing::TempHome home;
    vantra::testing::TempDir keys;
    setenv("VANTRA_BENCH_HOME", home.path().c_str(), 1);
    setenv("VANTRA_BENCH_KEYS", keys.path().c_str(), 1);
    std::vector<KeyTime> keyMs;
    std::thread presser([&] {
      for (int i = 0; i < 36000 && !fs::exists(keys.path() / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string out = ReadText(keys.path() / "ready");
      while (!out.empty() && out.back() == '\n') out.pop_back();
      if (!out.empty()) keyMs = KeyToNewPicture(out, keys.path(), 20);
      std::ofstream(keys.path() / "done") << "\n";
    });
    std::string said;
    const int rc = vantra::testing::run(vantra::testing::xvfb_run("1280x720x24") + " " +
                                            vantra::testing::shell_quote(BENCH_SCRIPT) + " " +
                                            vantra::testing::shell_quote(BIN_DIR) + " " +
                                            vantra::testing::shell_quote(capture) + " " + std::to_string(seconds),
                                        &said);
    std::ofstream(keys.path() / "ready", std::ios::app) << "";  // ends a waiting presser
    presser.join();
    unsetenv("VANTRA_BENCH_KEYS");
    unsetenv("VANTRA_BENCH_HOME");
    long viewer = 0, ffplay = 0, hz = 0, startMs = 0, scanMs = 0;
    int picture = 0, width = 0, height = 0;
    if (rc != 0 ||
        std::sscanf(said.c_str(), "viewer %ld %d ffplay %ld hz %ld start %ld scan %ld window %dx%d", &viewer, &picture,
                    &ffplay, &hz, &startMs, &scanMs, &width, &height) < 6 ||
        hz <= 0) {
      state.SkipWithError(("the measurement failed: " + said).c_str());
      return;
    }
    const double ours = double(viewer) / double(hz) / seconds, theirs = double(ffplay) / double(hz) / seconds;
    state.counters["viewer_cpu_s_per_s"] = ours;
    state.counters["ffplay_cpu_s_per_s"] = theirs;
    state.counters["ratio_vs_ffplay"] = theirs > 0 ? ours / theirs : 0;
    state.counters["picture"] = picture;
    state.counters["start_to_picture_s"] = double(startMs) / 1000.0;
    state.counters["first_start_scan_s"] = double(scanMs) / 1000.0;
    // The median over all keys, and per key: the channels may differ much (a channel whose
    // key pictures are far apart takes long to show).
    const auto median = [&](int code) {
      std::vector<double> v;
      for (const KeyTime& t : keyMs)
        if (code == 0 || t.code == code) v.push_back(t.ms);
      std::sort(v.begin(), v.end());
      const size_t n = v.size();
      return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    state.counters["key_to_new_picture_ms"] = median(0);
    state.counters["channel_up_to_new_picture_ms"] = median(5108);
    state.counters["channel_down_to_new_picture_ms"] = median(5107);
    state.counters["keys_with_new_picture"] = double(keyMs.size());
    state.counters["window_width"] = width;
    state.counters["window_height"] = height;
  }
}

}  // namespace

BENCHMARK(BM_LiveTvCpuVsFfplay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
