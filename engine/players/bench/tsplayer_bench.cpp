// bench/tsplayer: the live player's graph (pump in place of the board, tee, demultiplexer, PSI
// parser, recorders, decoders, renderers that only count; not the time-shift ring) run
// unclocked over an MPEG-2 and an H.264 capture looped to 60 s, against
// `ffmpeg -threads T -i in.ts -map 0:p:N -f null -` with the decoders' own thread counts, in
// the same run, in turns: ratio = ffmpeg's time / the player's time, the median of five pairs
// (target >= 0.8); beside it the same per picture (the player's first pictures, shown at the
// source's pace until the programme's PIDs are mapped, are not timed). Then the zap time
// from a programme change to the first picture of the new programme, median of 50, beside
// the stream's GOP length (a figure).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/video_renderers.h"
#include "players/ts_player.h"
#include "pump/ipump.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using namespace players;

namespace {

constexpr CLSID kClsidPump = guid("34AC98B2-95CE-4807-AF23-6FAB2520A1D7");
using Clock = std::chrono::steady_clock;

struct Setup {
  vt::TempHome home;
  vt::TempDir dir;
  bool ok = false;
  Setup() {
    // The player's default decoders load their codec libraries from their own folder, where an
    // installed suite keeps them beside the programs: here the plug-ins and the build's codec
    // libraries are joined in one folder and registered from there.
    ok = vt::register_plugins_with_codecs(dir / "plugins", VANTRA_BUILD_DIR, VANTRA_REGISTER_PROGRAM);
  }
  // The capture looped to 60 s.
  std::string Looped(const std::string& name) {
    const std::string out = (dir / (name + ".60s.ts")).string();
    if (!fs::exists(out))
      vt::run("ffmpeg -v error -y -stream_loop -1 -i " + vt::shell_quote(vt::testdata("broadcast/" + name).string()) +
              " -map 0 -c copy -t 60 -f mpegts " + vt::shell_quote(out));
    return out;
  }
};
Setup& S() {
  static Setup s;
  return s;
}

ComPtr<IBaseFilter> Pump(const std::string& file) {
  ComPtr<IBaseFilter> f;
  CoCreateInstance(kClsidPump, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void());
  if (f) f.as<IFileSourceFilter>()->Load(dshow::ToUtf16(file).c_str(), nullptr);
  return f;
}

// One pass of the whole graph over the file; seconds, or -1. `pictures`: those shown in the
// timed part; `paced`: those shown before it, while the source kept the stream's pace.
double PlayOnce(const std::string& file, uint32_t expectType, uint64_t* pictures, uint64_t* paced) {
  dshow::SkipAheadTimeSource virtualTime;  // renderers and the sound device never wait
  dshow::SetTimeSource(&virtualTime);
  double secs = -1;
  {
    // The live graph without the time-shift ring, which hands the stream on at the stream's
    // own pace and so cannot run unclocked; the player's default decoders and renderer (the
    // DTV decoder through the accelerator for MPEG-2, the DXVA decoder for H.264, the overlay
    // mixer).
    CTsPlayer p(0);
    auto src = Pump(file);
    p.SetSourceFilter(src.get());
    p.SetPlayMode(kModePreview);
    if (p.Render() == 0) {
      if (auto* v = dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter())) v->SetConvert(false);
      // At the source's pace until the programme's PIDs are mapped, then as fast as it goes.
      int32_t on = 1, off = 0;
      src.as<IPump>()->SetInfo(pump::kSetRealTime, &on);
      ComPtr<IGraphBuilder> g;
      p.GetGraph(g.put());
      g.as<IMediaFilter>()->SetSyncSource(nullptr);
      auto* video = dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter());
      auto pump = src.as<IPump>();
      p.Run();
      for (int i = 0; i < 1000 && !p.CurrentPids().video; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // An H.264 programme re-types the video pin and brings a renderer of its own: that one
      // only counts too.
      for (int i = 0; i < 1000 && p.VideoStreamType() != expectType; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      video = dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter());
      if (video) video->SetConvert(false);
      const uint64_t before = video ? video->FramesRendered() : 0;
      pump->SetInfo(pump::kSetRealTime, &off);
      const auto t0 = Clock::now();
      // Done when the source is at its end and the pictures have stopped coming (the quiet
      // spell is not counted).
      uint64_t last = 0;
      auto lastChange = Clock::now();
      while (Clock::now() - t0 < std::chrono::seconds(300)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint64_t now = video ? video->FramesRendered() : 0;
        if (now != last) last = now, lastChange = Clock::now();
        int32_t end = 0;
        pump->GetInfo(pump::kGetEndReached, &end);
        if (end && Clock::now() - lastChange > std::chrono::milliseconds(300)) break;
      }
      secs = std::chrono::duration<double>(lastChange - t0).count();
      *pictures = last - before;
      *paced = before;
      p.Stop();
    }
  }
  dshow::SetTimeSource(nullptr);
  return secs;
}

// Processor time (user and system) of this process or of its ended children, in seconds.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// ffmpeg's decoding of the looped file's programme; seconds, or -1; its processor time too.
double FfmpegOnce(const std::string& file, const std::string& program, unsigned threads, double* cpu) {
  const double c0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  const int rc = vt::run("ffmpeg -v quiet -threads " + std::to_string(threads) + " -i " + vt::shell_quote(file) +
                         " -map 0:p:" + program + " -f null -");
  *cpu = CpuSeconds(RUSAGE_CHILDREN) - c0;
  return rc == 0 ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

// The player and ffmpeg in turns, a pair per iteration, so that both see the same load of the
// machine; the figure is the median of the pairs' ratios (ffmpeg's time / the player's). The
// ratio of processor times beside it says how much more work the player does, which the
// machine's load hardly moves.
void BM_Ratio(benchmark::State& state, const char* name, uint32_t videoType, unsigned threads) {
  if (!S().ok) return state.SkipWithError("plug-ins not registered");
  const std::string file = S().Looped(name);
  // The looped file's own programme number (the muxer numbers it afresh).
  std::string program;
  vt::run("ffprobe -v quiet -show_entries program=program_num -of csv=p=0 " + vt::shell_quote(file), &program);
  program = program.substr(0, program.find_first_not_of("0123456789"));
  if (program.empty()) return state.SkipWithError("ffprobe finds no programme");
  // The programme's pictures, for the ratio per picture: the paced start is not timed.
  std::string count;
  vt::run("ffprobe -v quiet -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
              vt::shell_quote(file),
          &count);
  const double streamPictures = std::atof(count.c_str());
  uint64_t pictures = 0, paced = 0;
  std::vector<double> ratios, perPicture, player, ffmpeg, cpuRatios;
  for (auto _ : state) {
    const double c0 = CpuSeconds(RUSAGE_SELF);
    const double p = PlayOnce(file, videoType, &pictures, &paced);
    const double playerCpu = CpuSeconds(RUSAGE_SELF) - c0;
    if (p <= 0) return state.SkipWithError("the graph did not build");
    double ffmpegCpu = 0;
    const double f = FfmpegOnce(file, program, threads, &ffmpegCpu);
    if (f <= 0) return state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(p);
    player.push_back(p);
    ffmpeg.push_back(f);
    ratios.push_back(f / p);
    if (streamPictures > 0 && pictures) perPicture.push_back((f / streamPictures) / (p / double(pictures)));
    if (playerCpu > 0) cpuRatios.push_back(ffmpegCpu / playerCpu);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["pictures"] = double(pictures);
  state.counters["paced pictures"] = double(paced);
  state.counters["stream pictures"] = streamPictures;
  state.counters["ratio per picture"] = median(perPicture);
  state.counters["player s"] = median(player);
  state.counters["ffmpeg s"] = median(ffmpeg);
  state.counters["ratio ffmpeg/player"] = median(ratios);
  state.counters["ratio min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["cpu ratio"] = median(cpuRatios);
}

// The stream's GOP length as ffprobe sees it: the median distance between intra pictures.
double GopMs(const std::string& file) {
  std::string out;
  vt::run("ffprobe -v quiet -select_streams v:0 -show_entries frame=pict_type,best_effort_timestamp_time -of csv=p=0 " +
              vt::shell_quote(file),
          &out);
  std::vector<double> intra, gaps;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.find('I', comma) == std::string::npos) continue;
    try {
      intra.push_back(std::stod(line.substr(0, comma)));
    } catch (...) {
    }
  }
  for (size_t i = 1; i < intra.size(); ++i) gaps.push_back((intra[i] - intra[i - 1]) * 1000);
  std::sort(gaps.begin(), gaps.end());
  return gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

// Zap: programme change to the first picture of the other programme in a two-programme
// multiplex, median of 50.
void BM_Zap(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("plug-ins not registered");
  const std::string mux = (S().dir / "two.ts").string();
  vt::run("ffmpeg -v error -y -stream_loop 3 -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
          " -stream_loop 3 -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
          " -map 0:v:0 -map 0:a:0 -map 1:v:0 -map 1:a:0 -c copy -program program_num=10:st=0:st=1"
          " -program program_num=20:st=2:st=3 -f mpegts " + vt::shell_quote(mux));
  std::vector<double> times;
  CTsStreamPlayer p(0);
  auto src = Pump(mux);
  auto pump = src.as<IPump>();
  int32_t on = 1;
  pump->SetInfo(pump::kSetRealTime, &on);
  pump->SetInfo(pump::kSetLoop, &on);
  p.SetSourceFilter(src.get());
  p.SetPlayMode(kModePreview);
  if (p.Render() != 0) return state.SkipWithError("the graph did not build");
  auto* video = dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter());
  std::atomic<uint64_t> pictures{0};
  video->SetPictureTap([&](const dshow::RawPicture&) { ++pictures; });
  p.Run();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      uint32_t program = (i % 2) ? 10 : 20;
      const uint64_t before = pictures;
      const auto t0 = Clock::now();
      p.SetInfo(kPropProgramNumber, &program);
      // A picture after the change that the new programme's PIDs brought.
      while (pictures <= before + 1 && Clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  p.Stop();
  std::sort(times.begin(), times.end());
  state.counters["zap median ms"] = times.empty() ? 0 : times[times.size() / 2];
  state.counters["GOP ms"] = GopMs(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
}

}  // namespace

// The player's default decoders decode each picture on the streaming thread, the software
// accelerator's work included (the renderers leave its worker off): ffmpeg decodes on one
// thread too.
BENCHMARK_CAPTURE(BM_Ratio, mpeg2, "dvb-mpeg2-sd-mp2.ts", 2, 1u)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Ratio, h264, "dvb-h264-mp2.ts", 3, 1u)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_Zap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
