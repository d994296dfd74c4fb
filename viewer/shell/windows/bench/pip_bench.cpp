// bench/viewer-windows-pip: what a picture in picture from a second board costs. The main
// picture's live graph runs spans of S seconds alone and with a second live graph (the PIP's,
// another capture at its own pace) beside it, alternated (alone-PIP, PIP-alone, ...) so that a
// change in the machine's load falls on both alike; the figures are the medians over the
// pairs of the processor time a second of each span takes and their ratio. The PIP's graph
// starts and stops outside the measured spans.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_graph.h"

using namespace live_bench;

namespace {

constexpr int kSpanSeconds = 2;  // S
constexpr int kPairs = 5;

// Waits until the player shows pictures (counted, not converted for display), then lets it
// settle; false when none came within 20 s. An H.264 programme re-types the video and brings a
// renderer of its own, so the renderer is asked for again while waiting.
bool Settle(CTsStreamPlayer& p) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto* v = dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter());
    if (v) v->SetConvert(false);
    if (v && v->FramesRendered() > 0) break;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return true;
}

void BM_PipFromASecondBoard(benchmark::State& state) {
  if (!RegisterPlugins()) return state.SkipWithError("plug-ins not registered");
  // The same MPEG-2 carrier on both boards (the pump's loop restarts the stream's clock, and
  // an H.264 decoder then waits for its next IDR picture: spans would go without pictures).
  const std::string mainCapture = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const std::string pipCapture = mainCapture;
  dshow::SkipAheadTimeSource virtualTime;  // renderers and the sound device never wait
  dshow::SetTimeSource(&virtualTime);
  std::vector<double> alone, withPip, ratio;
  for (auto _ : state) {
    CTsStreamPlayer main(0);
    if (const std::string why = StartLive(main, mainCapture, nullptr); !why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    if (!Settle(main)) {
      state.SkipWithError("the main graph shows no pictures");
      break;
    }
    const auto span = [&] {
      const double c0 = CpuSeconds(RUSAGE_SELF);
      std::this_thread::sleep_for(std::chrono::seconds(kSpanSeconds));
      return (CpuSeconds(RUSAGE_SELF) - c0) / kSpanSeconds * 1000;
    };
    std::string failed;
    const auto pipSpan = [&] {
      auto pip = std::make_unique<CTsStreamPlayer>(1);
      if (const std::string why = StartLive(*pip, pipCapture, nullptr); !why.empty()) {
        failed = why;
        return 0.0;
      }
      if (!Settle(*pip)) {
        failed = "no pictures";
        return 0.0;
      }
      const double ms = span();
      pip->Stop();
      pip.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return ms;
    };
    for (int i = 0; i < kPairs && failed.empty(); ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = span();
        b = pipSpan();
      } else {
        b = pipSpan();
        a = span();
      }
      alone.push_back(a);
      withPip.push_back(b);
      if (a > 0) ratio.push_back(b / a);
    }
    main.Stop();
    if (!failed.empty()) {
      state.SkipWithError(("the PIP's graph: " + failed).c_str());
      break;
    }
    state.SetIterationTime(2.0 * kPairs * kSpanSeconds);
  }
  dshow::SetTimeSource(nullptr);
  state.counters["main alone cpu ms/s"] = Median(alone);
  state.counters["main and pip cpu ms/s"] = Median(withPip);
  state.counters["ratio with pip/alone"] = Median(ratio);
  state.counters["pairs"] = double(ratio.size());
}

}  // namespace

BENCHMARK(BM_PipFromASecondBoard)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
