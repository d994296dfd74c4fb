// bench/bda: the digital scanner's time per RF channel and the channel change to the first
// picture under stream-buffer time-shift (figures, no reference).
// - Scan: the scanner (DVB-T, through the PSI parser filter) on each of the default scenario's
//   three carriers, the capture looped at its own pace in place of the board: from Run to the
//   channel table holding every service ffprobe finds, on the real clock and on a virtual
//   clock (the stream's own time, whatever the machine's load). The engine's own waits around
//   it (the lock check per channel) are not in the figure.
// - Zap: the stream-buffer player on a two-programme multiplex ffmpeg makes of the MPEG-2
//   capture (three times) and the H.264 capture, looped at its own pace: from the programme
//   change to the first picture of the new programme (both stream-buffer graphs are built
//   again for the other video type; the player resumes the new channel from its position queries, which a viewer's position
//   display makes: read every 100 ms and every 500 ms). Medians of three changes to each
//   programme: the MPEG-2 capture has an intra picture every 0.5 s, the H.264 capture only
//   at 1.4 s and 9.8 s, so a change to it waits for the next one (the iteration time is the
//   change to MPEG-2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "players/bda_player.h"
#include "players/dtv_scanner.h"
#include "ts_player_fixture.h"
#include "win/clock.h"

using namespace tsplayer_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Setup {
  vt::TempHome home;
  vt::TempDir dir;
  bool ok = false;
  Setup() {
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    const std::string folder = plugins ? plugins : VANTRA_PLUGIN_DIR;
    ok = vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(folder) + " >/dev/null 2>&1") == 0;
  }
};

Setup& S() {
  static Setup s;
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One scan of a carrier: from Run to the channel table holding every service ffprobe finds,
// in milliseconds of real time, or of the virtual clock's time when `virtualTime` is given
// (moved on 10 ms at a time, 2 ms of real time apart: the capture plays in at five times its
// pace); -1 when the table stays incomplete.
double ScanOnce(const std::string& file, win::VirtualClock* virtualTime) {
  const std::set<uint32_t> want = ProbeServices(file);
  std::unique_ptr<CPlayer> made(MakePlayer(PlayerClass::DtvScanner, {}));
  auto* s = dynamic_cast<CDtvScanner*>(made.get());
  if (!s) return -1;
  uint32_t dvbT = 1u << 19;
  s->SetInfo(kPropSystemInfo, &dvbT);
  Notify n;
  auto src = Pump(file, true);
  s->SetSourceFilter(src.get());
  s->SetNotifyWindow(n.window());
  s->SetPlayMode(kModePreview);
  if (s->Render() != 0) return -1;
  auto block = std::make_unique<vantra::psi::VirtualChannelBlock>();
  const auto t0 = Clock::now();
  const int64_t v0 = virtualTime ? virtualTime->now() : 0;
  s->Run();
  bool done = false;
  while (!done && Clock::now() - t0 < std::chrono::seconds(60)) {
    n.Pump();
    *block = {};
    s->GetInfo(kPropVirtualChannelInfo, block.get());
    done = ProgrammeNumbers(*block) == want && n.Count(kEvVirtualChannels) > 0;
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (virtualTime) virtualTime->advance_ms(10);
  }
  const double ms = virtualTime ? double(virtualTime->now() - v0) / 10000.0
                                : std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s->Stop();
  return done ? ms : -1;
}

// The scan of each of the default scenario's three carriers; range(0) = 1: on the virtual clock.
void BM_ScanPerRfChannel(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("plug-ins not registered");
  const char* carriers[] = {"dvb-h264-mp2.ts", "dvb-mpeg2-sd-mp2.ts", "dvb-mpeg2-two-programmes.ts"};
  std::unique_ptr<win::VirtualClock> virtualTime;
  std::unique_ptr<win::ScopedClock> installed;
  if (state.range(0)) {
    virtualTime = std::make_unique<win::VirtualClock>();
    installed = std::make_unique<win::ScopedClock>(*virtualTime);
  }
  std::vector<double> times;
  for (auto _ : state) {
    for (const char* name : carriers) {
      const double ms = ScanOnce(vt::testdata(std::string("broadcast/") + name).string(), virtualTime.get());
      if (ms < 0) return state.SkipWithError("a channel table stayed incomplete");
      times.push_back(ms);
    }
    state.SetIterationTime(Median(times) / 1000);
  }
  state.counters["scan ms per RF channel (median)"] = Median(times);
  state.counters["slowest ms"] = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}

dshow::SoftwareVideo* VideoOf(CTsPlayer& p) { return dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter()); }

void BM_ZapToFirstPicture(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("plug-ins not registered");
  // Both programmes over the whole loop: the 3.3 s MPEG-2 capture three times beside the 10 s
  // H.264 capture (the two-programme multiplex of the tests carries the MPEG-2 picture only
  // in its first 3.3 s, so a change to it waits for the loop).
  const std::string mux = MuxTwoProgrammes(S().dir, 2);
  if (mux.empty()) return state.SkipWithError("ffmpeg made no multiplex");
  Notify n;
  CBdaPlayer p;
  p.SetTimeShiftFolder((S().dir / "shift").string());
  int32_t on = 1;
  p.SetInfo(kTsOn, &on);
  auto src = Pump(mux, true);
  p.SetSourceFilter(src.get());
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  std::string error;
  p.SetErrorSink([&](const char* t) { error = t; });
  const int32_t rendered = p.Render();
  if (rendered != 0 || p.Run() != 0)
    return state.SkipWithError(("the graph did not build (" + std::to_string(rendered) + " " + error + ")").c_str());
  auto frames = [&] {
    auto* v = VideoOf(p);
    return v ? v->FramesRendered() : 0;
  };
  // Polls until `done`, reading the position every `range(0)` ms; false after 30 s.
  auto until = [&](auto done) {
    const auto t0 = Clock::now();
    auto read = t0;
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
      n.Pump();
      if (done()) return true;
      if (Clock::now() - read >= std::chrono::milliseconds(state.range(0))) {
        int32_t v = 0;
        p.GetPositionInfo(kPosStreamPosition, &v);
        read = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  uint32_t program = 0;
  if (!until([&] {
        p.GetInfo(kPropProgramNumber, &program);
        return (program == 10 || program == 20) && frames() > 0;
      }) ||
      !p.StreamBufferActive())
    return state.SkipWithError("no picture from the stream buffer");
  std::vector<double> toMpeg2, toH264, typedTimes;
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) {
      uint32_t next = program == 10 ? 20 : 10;
      const auto* before = VideoOf(p);
      const uint64_t shown = frames();
      n.Clear();
      const auto t0 = Clock::now();
      p.SetInfo(kPropProgramNumber, &next);
      // The new programme's picture: the new type told, then a picture on the renderer the
      // rebuilt graph brought (or, on the same renderer, one more than before).
      double typed = -1;
      const bool ok = until([&] {
        const auto* now = VideoOf(p);
        if (typed < 0 && n.Count(kEvVideoStreamType) > 0)
          typed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        return n.Count(kEvVideoStreamType) > 0 && frames() > 0 && (now != before || frames() > shown);
      });
      if (!ok) return state.SkipWithError("no picture after the change");
      (next == 10 ? toMpeg2 : toH264).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      typedTimes.push_back(typed);
      program = next;
    }
    state.SetIterationTime(Median(toMpeg2) / 1000);
  }
  p.Stop();
  state.counters["to MPEG-2 ms (median)"] = Median(toMpeg2);
  state.counters["to H.264 ms (median)"] = Median(toH264);
  state.counters["type told ms (median)"] = Median(typedTimes);
}

}  // namespace

BENCHMARK(BM_ScanPerRfChannel)->ArgName("virtual clock")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZapToFirstPicture)->Arg(100)->Arg(500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
