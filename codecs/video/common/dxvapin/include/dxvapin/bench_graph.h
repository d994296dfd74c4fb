// What the accelerator-decoder benchmarks share: frames per second of a built graph run
// unclocked from a gated push source into a counting renderer, and of single-threaded ffmpeg
// decoding the same file to nothing.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"

namespace vantra::dxvapin {

inline double GraphFps(IGraphBuilder* g, dshow::test::PushSource* src, dshow::SoftwareVideo* video) {
  ComPtr<IGraphBuilder> graph(g);
  graph.as<IMediaFilter>()->SetSyncSource(nullptr);
  auto mc = graph.as<IMediaControl>();
  auto ev = graph.as<IMediaEventEx>();
  src->Gate(true);
  mc->Run();
  const auto t0 = std::chrono::steady_clock::now();
  src->Gate(false);
  LONG code = 0;
  ev->WaitForCompletion(LONG(dshow::kInfinite), &code);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  mc->Stop();
  return double(video->FramesRendered()) / s;
}

inline double FfmpegFps(const std::string& file, int frames) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = "ffmpeg -v fatal -threads 1 -i '" + file + "' -f null -";
  if (std::system(cmd.c_str()) != 0) return 0;
  return double(frames) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vantra::dxvapin
