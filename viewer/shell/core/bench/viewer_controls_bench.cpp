// bench/viewer-controls: what recording adds to live TV. The engine's live graph as the viewer
// runs it for digital TV (the transport-stream player with a pump at the stream's own pace in
// place of the board's capture, the player's decoders, renderers that only count) runs spans
// of S seconds alone and with the TS recorder joined as the record key joins it, alternated
// (alone-recording, recording-alone, ...) so that a change in the machine's load falls on both
// alike; what recording adds per recorded second is the median over the pairs of the
// recording span's processor time less the alone span's, and is set against
// `ffmpeg -re -i capture -map 0 -c copy -f mpegts` of the same capture for as long in the
// same run (ratio = added / ffmpeg's, target at most 2). Beside it the time from the record
// key to the recording's first byte, median of 20. With the time-shift ring on, the
// responses of the transport keys, medians of 20: pause to the still picture (the last picture
// shown after the pause), resume to the first moving picture, and a bar release 3 s behind
// live to the first picture after it.
//
// The same figures through the whole viewer on the simulated board (BM_WholeViewer): the
// viewer started as the run driver starts it (the device host with the default board, the
// viewer with its run harness, under an X server of its own, by bench/viewer's script), live
// TV after its first-start scan; the processor time of the viewer and the device host over
// spans alone and recording (the remote's record key, direct recording; after each span a
// few shots check that the live picture still moves), against ffmpeg's paced copy of the
// capture the board broadcasts, with the spread of the pairs; the record key to the recording's first
// byte in the record folder; and, seen in the harness's shots (each a grab and a reduction,
// so the figures are good to about that interval), the remote's play/pause key to the still
// picture, again to the moving picture, and a bar release at the ring's start to the first
// picture there. VANTRA_BENCH_REPEATS sets the repetitions (20 unless given).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fstream>
#include <map>
#include <sstream>

#include "harness_request.h"
#include "live_graph.h"
#include "rundemo/picture.h"
#include "rundemo/record_steps.h"
#include "shell/controls.h"
#include "win/messages.h"
#include "win/window.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using namespace players;

namespace {

constexpr int kSpanSeconds = 2;  // S
constexpr int kPairs = 5;        // alone and recording spans of each iteration
// Pairs of the whole viewer's spans (each 2 S): its live picture costs about a processor, and
// that cost swings by some tens of ms/s from span to span on a shared machine, so the median
// of what recording adds needs more pairs than the engine's figure.
constexpr int kViewerPairs = 12;
using live_bench::Clock;
using live_bench::CpuSeconds;
using live_bench::Median;
using live_bench::RegisterPlugins;
using live_bench::StartLive;

uint64_t RecordedBytes(CTsStreamPlayer& p) {
  uint64_t bytes = 0;
  p.GetInfo(kPropRecordBytes, &bytes);
  return bytes;
}

void Record(CTsStreamPlayer& p, const std::string& file) {
  p.SetRecordFile(kModeRecordFile, file.c_str());
  p.SetPlayMode(kModePreview | kModeRecordFile);
  p.Run();  // the running graph takes the recorder in
}

void StopRecording(CTsStreamPlayer& p) {
  p.SetPlayMode(kModePreview);
  p.Run();
}

void BM_RecordingDuringLiveTv(benchmark::State& state) {
  vt::TempDir dir;
  if (!RegisterPlugins()) return state.SkipWithError("plug-ins not registered");
  const std::string capture = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  dshow::SkipAheadTimeSource virtualTime;  // renderers and the sound device never wait
  dshow::SetTimeSource(&virtualTime);
  std::vector<double> added, live, ffmpeg, firstByte;  // added and live: per pair, ms/s
  std::vector<double> recordedKb;  // kB a second the recording spans wrote
  int cheaper = 0;
  for (auto _ : state) {
    CTsStreamPlayer p(0);
    if (const std::string why = StartLive(p, capture, nullptr); !why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    for (int i = 0; i < 1000 && !p.CurrentPids().video; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (auto* v = dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter())) v->SetConvert(false);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Alone and recording spans alternated, the order turned every pair; the recorder joins
    // and leaves outside the measured spans.
    const auto span = [&] {
      const double c0 = CpuSeconds(RUSAGE_SELF);
      std::this_thread::sleep_for(std::chrono::seconds(kSpanSeconds));
      return CpuSeconds(RUSAGE_SELF) - c0;
    };
    const auto recordingSpan = [&](int n) {
      const std::string out = (dir / ("live" + std::to_string(n) + ".tp")).string();
      Record(p, out);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double cpu = span();
      const uint64_t got = RecordedBytes(p);
      StopRecording(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fs::remove(out);
      return std::pair(cpu, got);
    };
    uint64_t bytes = 0;
    for (int i = 0; i < kPairs; ++i) {
      double alone = 0, recording = 0;
      uint64_t got = 0;
      if (i % 2 == 0) {
        alone = span();
        std::tie(recording, got) = recordingSpan(i);
      } else {
        std::tie(recording, got) = recordingSpan(i);
        alone = span();
      }
      bytes += got;
      live.push_back(alone / kSpanSeconds * 1000);
      added.push_back((recording - alone) / kSpanSeconds * 1000);
      if (recording < alone) ++cheaper;
    }
    if (bytes == 0) {
      state.SkipWithError("nothing recorded");
      break;
    }
    recordedKb.push_back(double(bytes) / 1000 / (kPairs * kSpanSeconds));
    // The record key to the first byte, twenty times.
    for (int i = 0; i < 20; ++i) {
      const std::string file = (dir / ("key" + std::to_string(i) + ".tp")).string();
      const auto t0 = Clock::now();
      Record(p, file);
      while (RecordedBytes(p) == 0 && Clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      firstByte.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      StopRecording(p);
      fs::remove(file);
    }
    p.Stop();
    // The same capture copied by ffmpeg at its own pace for as long as the recording spans.
    const double f0 = CpuSeconds(RUSAGE_CHILDREN);
    const int rc = vt::run("ffmpeg -v quiet -y -re -stream_loop -1 -i " + vt::shell_quote(capture) + " -map 0 -c copy -t " +
                           std::to_string(kPairs * kSpanSeconds) + " -f mpegts /dev/null");
    const double ffmpegCpu = CpuSeconds(RUSAGE_CHILDREN) - f0;
    if (rc != 0 || ffmpegCpu <= 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    ffmpeg.push_back(ffmpegCpu / (kPairs * kSpanSeconds) * 1000);
    state.SetIterationTime(2.0 * kPairs * kSpanSeconds);
  }
  dshow::SetTimeSource(nullptr);
  // A cost below nothing is the load's swing, not a saving: it is shown as none, and how many
  // pairs measured cheaper while recording tells how noisy the run was.
  const double addedMs = std::max(0.0, Median(added));
  const double ffmpegMs = Median(ffmpeg);
  state.counters["live cpu ms/s"] = Median(live);
  state.counters["recording adds cpu ms/s"] = addedMs;
  state.counters["ffmpeg copy cpu ms/s"] = ffmpegMs;
  state.counters["ratio added/ffmpeg"] = ffmpegMs > 0 ? addedMs / ffmpegMs : 0.0;
  state.counters["pairs cheaper while recording"] = cheaper;
  state.counters["pairs"] = double(added.size());
  state.counters["recorded kB/s"] = Median(recordedKb);
  state.counters["key to first byte median ms"] = Median(firstByte);
}

// The window's messages (the player's notices to it) for `ms`.
void PumpFor(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  do {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (Clock::now() < end);
}

void BM_TimeShiftResponses(benchmark::State& state) {
  if (!RegisterPlugins()) return state.SkipWithError("plug-ins not registered");
  const std::string capture = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  HWND window = CreateWindow("ViewerControlsBench", "notify",
                             [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return DefWindowProc(h, m, w, l); });
  std::vector<double> still, moving, seek;
  for (auto _ : state) {
    CTsStreamPlayer p(0);
    if (const std::string why = StartLive(p, capture, window); !why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    auto* video = dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter());
    // Each picture shown: how many and when the last came.
    std::atomic<uint64_t> pictures{0};
    std::atomic<int64_t> lastAt{0};
    video->SetPictureTap([&](const dshow::RawPicture&) {
      lastAt = Clock::now().time_since_epoch().count();
      ++pictures;
    });
    const auto since = [&](Clock::time_point t) {
      return std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(lastAt.load())) - t).count();
    };
    PumpFor(4000);  // some seconds in the ring
    if (pictures == 0) {
      state.SkipWithError("no pictures");
      break;
    }
    for (int i = 0; i < 20; ++i) {
      // Pause: pictures stop; the still one is the last that came (quiet for 300 ms).
      auto t0 = Clock::now();
      p.Pause();
      uint64_t seen = pictures;
      auto quietFrom = Clock::now();
      while (Clock::now() - t0 < std::chrono::seconds(3)) {
        PumpFor(5);
        if (pictures != seen) seen = pictures, quietFrom = Clock::now();
        if (Clock::now() - quietFrom > std::chrono::milliseconds(300)) break;
      }
      still.push_back(std::max(0.0, since(t0)));
      // Resume: the first picture after it.
      const uint64_t paused = pictures;
      t0 = Clock::now();
      p.Pause();
      while (pictures == paused && Clock::now() - t0 < std::chrono::seconds(3)) PumpFor(1);
      moving.push_back(since(t0));
      PumpFor(300);
      // The bar released 3 s behind live: the first picture at the new place.
      const uint64_t before = pictures;
      int32_t target = -3000;
      t0 = Clock::now();
      p.SetPositionInfo(kPosStreamPosition, &target);
      while (pictures <= before + 1 && Clock::now() - t0 < std::chrono::seconds(3)) PumpFor(1);
      seek.push_back(since(t0));
      PumpFor(300);
    }
    video->SetPictureTap(nullptr);
    p.Stop();
    state.SetIterationTime(1);
  }
  DestroyWindow(window);
  state.counters["pause to still median ms"] = Median(still);
  state.counters["resume to moving median ms"] = Median(moving);
  state.counters["bar release to picture median ms"] = Median(seek);
}

// ---- The whole viewer ----

// The processes named `program` this bench started (below it in the process tree).
std::vector<int> StartedProcesses(const std::string& program) {
  std::map<int, std::pair<int, std::string>> all;  // pid -> parent, name
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    all[std::stoi(name)] = {parent, text.substr(open + 1, close - open - 1)};
  }
  const int self = getpid();
  std::vector<int> pids;
  for (const auto& [pid, entry] : all) {
    if (entry.second != program) continue;
    for (int up = entry.first; up > 1 && all.count(up); up = all[up].first)
      if (up == self) {
        pids.push_back(pid);
        break;
      }
  }
  return pids;
}

double ProcessSeconds(const std::vector<int>& pids) {
  long ticks = 0;
  for (int pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// The .tp files of the record folder and their sizes.
std::vector<std::pair<fs::path, uint64_t>> Recordings(const fs::path& folder) {
  std::vector<std::pair<fs::path, uint64_t>> v;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".tp") v.emplace_back(it->path(), it->file_size(ec));
  return v;
}

struct WholeViewerFigures {
  std::vector<double> live, added, hostAdded, firstByte, still, moving, seek;  // added: of both, hostAdded: of the device host
  double ffmpeg = 0;
  uint64_t recorded = 0;
  int cheaper = 0;      // pairs whose recording span cost less than the span alone
  int stillSpans = 0;   // spans after which the live picture did not move
  std::string failed;
};

// Drives the running viewer: spans alone and recording, the record key, the transport keys.
WholeViewerFigures DriveViewer(const fs::path& out, const fs::path& work, int repeats,
                               const std::string& capture) {
  WholeViewerFigures f;
  HWND main = FindWindow("VelmoLumacastApp", "VantraHDTV");
  const std::vector<int> viewer = StartedProcesses("VantraHDTV"), host = StartedProcesses("vantra-devhost");
  if (!main || viewer.empty() || host.empty()) {
    f.failed = "the viewer or the device host was not found";
    return f;
  }
  const auto command = [&](int code, int argument = 0) { PostMessage(main, WM_REMOTE_COMMAND, WPARAM(argument), code); };
  const auto wait = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  const fs::path folder = vantra::shell::ControlOptions::Read().RecordPath;
  const auto newRecording = [&](const std::vector<std::pair<fs::path, uint64_t>>& before) -> uint64_t {
    for (const auto& [file, size] : Recordings(folder))
      if (size > 0 && std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.first == file; }))
        return size;
    return 0;
  };
  int shot = 0;
  const auto take = [&] { return vantra::rundemo::TakePanelShot(out, work, "bench" + std::to_string(shot++)); };
  constexpr double kSame = 45;  // dB: a still picture against itself
  // Whether the live picture moves: a shot unlike the one before it, within a few shots.
  const auto moving = [&] {
    vantra::rundemo::PanelShot previous = take();
    for (int i = 0; i < 4; ++i) {
      wait(200);
      vantra::rundemo::PanelShot now = take();
      if (!now.grey.empty() && !previous.grey.empty() && vantra::rundemo::GreyPsnr(now.grey, previous.grey) < kSame)
        return true;
      previous = std::move(now);
    }
    return false;
  };
  // A span of 2 S; after it (outside the measured time, the shots cost the viewer too) the
  // live picture is checked to be moving, for a picture no longer drawn makes a span cheap.
  const auto span = [&] {
    const double v0 = ProcessSeconds(viewer), h0 = ProcessSeconds(host);
    wait(kSpanSeconds * 2000);
    const auto cpu = std::pair(ProcessSeconds(viewer) - v0, ProcessSeconds(host) - h0);
    if (!moving()) ++f.stillSpans;
    return cpu;
  };
  // Spans alone and recording, alternated as in the engine's figures.
  for (int i = 0; i < kViewerPairs; ++i) {
    const auto recordingSpan = [&] {
      const auto before = Recordings(folder);
      command(5194);
      wait(1000);
      const auto cpu = span();
      command(5194);
      wait(1000);
      f.recorded += newRecording(before);
      return cpu;
    };
    std::pair<double, double> alone, recording;  // viewer, device host
    if (i % 2 == 0) {
      alone = span();
      recording = recordingSpan();
    } else {
      recording = recordingSpan();
      alone = span();
    }
    const auto perSecond = [](double s) { return s / (kSpanSeconds * 2) * 1000; };
    f.live.push_back(perSecond(alone.first + alone.second));
    f.added.push_back(perSecond(recording.first + recording.second - alone.first - alone.second));
    f.hostAdded.push_back(perSecond(recording.second - alone.second));
    if (recording.first + recording.second < alone.first + alone.second) ++f.cheaper;
  }
  if (f.recorded == 0) {
    f.failed = "the record key recorded nothing in " + folder.string();
    return f;
  }
  // The record key to the first byte.
  for (int i = 0; i < repeats; ++i) {
    const auto before = Recordings(folder);
    const auto t0 = Clock::now();
    command(5194);
    while (newRecording(before) == 0 && Clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (newRecording(before) > 0) f.firstByte.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    command(5194);
    wait(1500);
  }
  for (const auto& [file, size] : Recordings(folder)) fs::remove(file);
  // The transport keys under time-shift, seen in shots.
  const auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  // The first shot after `t0` for which `done(shot, previous)` holds; its time after t0 in ms.
  const auto until = [&](Clock::time_point t0, const std::function<bool(const vantra::rundemo::PanelShot&,
                                                                         const vantra::rundemo::PanelShot&)>& done)
      -> std::optional<double> {
    vantra::rundemo::PanelShot previous = take();
    while (Clock::now() - t0 < std::chrono::seconds(15)) {
      const auto asked = Clock::now();
      const vantra::rundemo::PanelShot now = take();
      if (!now.grey.empty() && done(now, previous)) return ms(t0, asked);
      previous = now;
    }
    return std::nullopt;
  };
  for (int i = 0; i < repeats; ++i) {
    // Play/pause: time-shift on, paused a few ticks later: the first of two equal shots.
    auto t0 = Clock::now();
    command(5104, 11);
    if (auto t = until(t0, [&](const auto& now, const auto& prev) { return vantra::rundemo::GreyPsnr(now.grey, prev.grey) >= kSame; }))
      f.still.push_back(*t);
    wait(1000);
    const vantra::rundemo::PanelShot paused = take();
    // Again: the first shot unlike the paused picture.
    t0 = Clock::now();
    command(5104, 11);
    if (auto t = until(t0, [&](const auto& now, const auto&) { return vantra::rundemo::GreyPsnr(now.grey, paused.grey) < kSame; }))
      f.moving.push_back(*t);
    wait(1500);
    // The bar let go at its start (the ring's oldest second): the first shot unlike the last
    // picture before it.
    const vantra::rundemo::PanelShot before = take();
    t0 = Clock::now();
    HWND h = FindWindow(vantra::shell::kHarnessClass, vantra::shell::kHarnessCaption);
    std::string zero = "0";
    COPYDATASTRUCT cd{vantra::shell::kBarDragRequest, DWORD(zero.size()), zero.data()};
    DWORD_PTR dragged = 0;
    if (h && SendMessageTimeout(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_NORMAL, 10000, &dragged) && dragged)
      if (auto t = until(t0, [&](const auto& now, const auto&) { return vantra::rundemo::GreyPsnr(now.grey, before.grey) < 30; }))
        f.seek.push_back(*t);
    // Back to live: stop leaves time-shift, play/pause starts live TV.
    command(5102);
    wait(2000);
    command(5104, 11);
    wait(2500);
  }
  // ffmpeg's paced copy of the capture for as long as the recording spans.
  const double f0 = CpuSeconds(RUSAGE_CHILDREN);
  const int seconds = kViewerPairs * kSpanSeconds * 2;
  if (vt::run("ffmpeg -v quiet -y -re -stream_loop -1 -i " + vt::shell_quote(capture) + " -map 0 -c copy -t " +
              std::to_string(seconds) + " -f mpegts /dev/null") == 0)
    f.ffmpeg = (CpuSeconds(RUSAGE_CHILDREN) - f0) / seconds * 1000;
  return f;
}

void BM_WholeViewer(benchmark::State& state) {
  const char* r = std::getenv("VANTRA_BENCH_REPEATS");
  const int repeats = r && std::atoi(r) > 0 ? std::atoi(r) : 20;
  const std::string capture = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  WholeViewerFigures f;
  for (auto _ : state) {
    vt::TempHome home;
    vt::TempDir keys;
    const vantra::rundemo::RecordSettingsGuard direct;  // the record key records at once
    setenv("VANTRA_BENCH_HOME", home.path().c_str(), 1);
    setenv("VANTRA_BENCH_KEYS", keys.path().c_str(), 1);
    std::thread driver([&] {
      for (int i = 0; i < 36000 && !fs::exists(keys.path() / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(keys.path() / "ready");
      std::string out;
      std::getline(in, out);
      if (!out.empty()) f = DriveViewer(out, keys.path(), repeats, capture);
      std::ofstream(keys.path() / "done") << "\n";
    });
    std::string said;
    // bench/viewer's script: the device host, the viewer with its harness, the scan, live TV
    // (its own short span of live TV against ffplay is not used here).
    const int rc = vt::run(vt::xvfb_run("1280x720x24") + " " + vt::shell_quote(BENCH_SCRIPT) + " " +
                               vt::shell_quote(BIN_DIR) + " " + vt::shell_quote(capture) + " 1",
                           &said);
    std::ofstream(keys.path() / "ready", std::ios::app) << "";  // ends a driver still waiting
    driver.join();
    unsetenv("VANTRA_BENCH_KEYS");
    unsetenv("VANTRA_BENCH_HOME");
    if (rc != 0 && f.failed.empty()) f.failed = "the viewer's run failed: " + said;
    if (!f.failed.empty()) return state.SkipWithError(f.failed.c_str());
    state.SetIterationTime(1);
  }
  // Processor ticks over a span give multiples of a few ms/s; the rounding keeps a difference
  // of equal spans at 0 rather than a rounding error's trace.
  const auto round = [](double v) { return std::round(v * 100) / 100; };
  const double added = std::max(0.0, round(Median(f.added)));
  std::vector<double> sorted = f.added;
  std::sort(sorted.begin(), sorted.end());
  state.counters["viewer live cpu ms/s"] = Median(f.live);
  // The first span alone comes before any recording: set against the median it shows whether
  // live TV after a recording costs what it cost before (a picture no longer drawn would lower
  // every later span alone and so raise what recording seems to add).
  state.counters["live before any recording ms/s"] = f.live.empty() ? 0.0 : f.live.front();
  state.counters["viewer recording adds cpu ms/s"] = added;
  // The spread of what recording adds over the pairs (its quartiles) against the median: how
  // far the load's swing lets the figure be read.
  state.counters["added lower quartile ms/s"] = sorted.empty() ? 0.0 : round(sorted[sorted.size() / 4]);
  state.counters["added upper quartile ms/s"] = sorted.empty() ? 0.0 : round(sorted[sorted.size() * 3 / 4]);
  state.counters["pairs cheaper while recording"] = f.cheaper;
  state.counters["pairs"] = double(f.added.size());
  // Nonzero when the live picture stood still after some span: the figure is then not fair.
  state.counters["spans with a still picture"] = f.stillSpans;
  state.counters["of which device host ms/s"] = round(Median(f.hostAdded));
  state.counters["ffmpeg copy cpu ms/s"] = f.ffmpeg;
  state.counters["ratio added/ffmpeg"] = f.ffmpeg > 0 ? added / f.ffmpeg : 0.0;
  state.counters["recorded kB"] = double(f.recorded) / 1000;
  state.counters["key to first byte median ms"] = Median(f.firstByte);
  state.counters["pause to still median ms"] = Median(f.still);
  state.counters["resume to moving median ms"] = Median(f.moving);
  state.counters["bar release to picture median ms"] = Median(f.seek);
  state.counters["still/moving/seek measured"] = double(f.still.size() * 10000 + f.moving.size() * 100 + f.seek.size());
}

}  // namespace

BENCHMARK(BM_TimeShiftResponses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingDuringLiveTv)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_WholeViewer)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
