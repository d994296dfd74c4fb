// What the benchmarks of the viewer's live TV share: the engine's live graph as the viewer runs
// it for digital TV, with a pump at the stream's own pace in place of the board's capture and
// renderers that only count, the plug-ins registered once, and the processor-time helpers.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/video_renderers.h"
#include "players/ts_player.h"
#include "pump/ipump.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace live_bench {

namespace vt = vantra::testing;
using namespace players;

inline constexpr CLSID kClsidPump = guid("34AC98B2-95CE-4807-AF23-6FAB2520A1D7");
using Clock = std::chrono::steady_clock;

// One home for the run, its plug-ins registered once from one folder with the build's codec
// libraries beside them, where the player's decoders look for them (as an installed suite
// keeps them).
struct Plugins {
  vt::TempHome home;
  vt::TempDir dir;
  bool ok = false;
  Plugins() {
    ok = vt::register_plugins_with_codecs(dir / "plugins", VANTRA_BINARY_DIR, VANTRA_REGISTER_PROGRAM);
  }
};
inline bool RegisterPlugins() {
  static Plugins p;
  return p.ok;
}

// Processor time (user and system) of this process or of its ended children, in seconds.
inline double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The live graph over `capture` looped at the board's pace, unclocked renderers, running;
// with `notify` the time-shift ring on and its notices to that window. An error text, or empty.
inline std::string StartLive(CTsStreamPlayer& p, const std::string& capture, HWND notify) {
  ComPtr<IBaseFilter> src;
  CoCreateInstance(kClsidPump, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, src.put_void());
  if (!src || src.as<IFileSourceFilter>()->Load(dshow::ToUtf16(capture).c_str(), nullptr) != S_OK) return "no pump";
  int32_t on = 1;
  src.as<IPump>()->SetInfo(pump::kSetRealTime, &on);
  src.as<IPump>()->SetInfo(pump::kSetLoop, &on);
  if (notify) {
    p.SetInfo(kTsOn, &on);
    p.SetNotifyWindow(notify);
  }
  p.SetSourceFilter(src.get());
  p.SetPlayMode(kModePreview);
  if (p.Render() != 0) return "the graph did not build";
  ComPtr<IGraphBuilder> g;
  p.GetGraph(g.put());
  g.as<IMediaFilter>()->SetSyncSource(nullptr);
  if (!dynamic_cast<dshow::SoftwareVideo*>(p.VideoRendererFilter()) || p.Run() != 0) return "the graph did not run";
  return {};
}

}  // namespace live_bench
