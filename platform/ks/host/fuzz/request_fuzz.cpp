// The host's request decoder on arbitrary bytes, fed in pieces: frames or a clear stop.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ks/remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ks::remote::Decoder d;
  std::vector<ks::remote::Frame> frames;
  size_t at = 0, step = size ? (data[0] % 31) + 1 : 1;
  while (at < size) {
    size_t n = std::min(step, size - at);
    if (!d.feed(data + at, n, &frames)) break;
    at += n;
  }
  return 0;
}
