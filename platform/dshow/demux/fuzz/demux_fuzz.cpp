// The demultiplexer's packet intake with every content on a few PIDs, fed in pieces whose
// sizes come from the input itself.
#include <cstddef>
#include <cstdint>

#include "dshow/ts_demux_core.h"

namespace {
class Discard final : public dshow::demux::Sink {
 public:
  void Deliver(int, int, std::span<const uint8_t> data, const dshow::demux::SampleInfo&) override {
    volatile uint8_t x = 0;
    for (uint8_t b : data) x = x ^ b;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Discard sink;
  dshow::demux::DemuxCore core(&sink);
  // PIDs 0 and 1 (low bits of the PID) carry everything on three outputs.
  std::vector<dshow::demux::Route> routes;
  for (int out = 0; out < 3; ++out)
    for (uint16_t pid : {uint16_t(0), uint16_t(1), uint16_t(0x100)}) routes.push_back({out, pid, out});
  core.SetRoutes(routes);
  core.SetMaxSample(1, 1024 + data[0] * 8);
  const size_t step = 1 + data[1];
  for (size_t pos = 2; pos < size; pos += step) {
    size_t n = std::min(step, size - pos);
    core.Feed(data + pos, n);
    if (data[pos] == 0x00 && data[1] & 1) core.Reset();
  }
  core.EndOfStream();
  return 0;
}
