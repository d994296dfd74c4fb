// Fuzz target: packet facts from the input (times, time base, size, rate, buffer size) cut
// into samples; the pieces must cover the packet exactly, in order, none larger than a buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "avmedia/samples.h"

namespace {
template <class T>
T Take(const uint8_t*& data, size_t& size) {
  T v{};
  const size_t n = size < sizeof v ? size : sizeof v;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dshow::avmedia;
  PacketFacts p;
  p.pts = Take<int64_t>(data, size);
  p.dts = Take<int64_t>(data, size);
  p.duration = Take<int64_t>(data, size);
  p.timeBase = {Take<int32_t>(data, size), Take<int32_t>(data, size)};
  p.size = Take<uint32_t>(data, size) % (64u << 20);
  p.key = Take<uint8_t>(data, size) & 1;
  SegmentFacts s;
  s.fileStart = Take<int64_t>(data, size);
  s.segmentStart = Take<int64_t>(data, size);
  s.rate = Take<double>(data, size);
  const int64_t buffer = int64_t(Take<uint32_t>(data, size) % (16u << 20)) - 1;
  const auto pieces = MapPacket(p, s, buffer);
  int64_t next = 0;
  for (const auto& piece : pieces) {
    if (piece.offset != next || piece.length <= 0 || piece.length > buffer) std::abort();
    next += piece.length;
  }
  if (!pieces.empty() && next != p.size) std::abort();
  int64_t t = 0;
  PacketTime(p, s.fileStart, &t);
  return 0;
}
