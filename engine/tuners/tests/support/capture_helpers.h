// Small pieces the tuner tests use around a capture graph: files, pins, run and stop, waiting
// for bytes on the platform clock, comparing what arrived with a capture.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/testfilters.h"
#include "win/clock.h"

namespace tuners::testing {

inline std::vector<uint8_t> FileBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs or stops a graph; false when it would not run.
inline bool RunGraph(IGraphBuilder* graph) {
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  return SUCCEEDED(mc->Run());
}
inline void StopGraph(IGraphBuilder* graph) {
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  mc->Stop();
}

// Waits on the platform clock until the sink holds `n` bytes or `seconds` have passed.
inline bool WaitBytes(dshow::test::CaptureSink& sink, uint64_t n, int seconds) {
  const int64_t until = win::clock().now() + int64_t(seconds) * UNITS;
  while (sink.ByteCount() < n && win::clock().now() < until) win::clock().sleep_ms(5);
  return sink.ByteCount() >= n;
}

// The first pin of a direction.
inline ComPtr<IPin> PinOf(IBaseFilter* f, PIN_DIRECTION dir) {
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == dir) return ComPtr<IPin>::attach(p);
    p->Release();
  }
  return {};
}

// Whether `got` starts with `n` bytes of `want` from one of its packets on (the broadcast
// plays the capture from wherever it has got to); a capture shorter than that from there
// counts to its end.
inline bool StartsWithAlignedRun(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t n) {
  if (got.size() < n || want.size() < 188) return false;
  for (size_t off = 0; off + 188 <= want.size(); off += 188) {
    const size_t k = std::min(n, want.size() - off);
    if (std::equal(got.begin(), got.begin() + long(k), want.begin() + long(off))) return true;
  }
  return false;
}

}  // namespace tuners::testing
