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
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "live_graph.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using namespace players;

namespace {

constexpr int kSpanSeconds = 2;  // S
constexpr int kPairs = 5;        // alone and recording spans of each iteration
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

}  // namespace

BENCHMARK(BM_TimeShiftResponses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingDuringLiveTv)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
