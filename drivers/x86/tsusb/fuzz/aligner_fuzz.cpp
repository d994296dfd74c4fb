// The packet aligner on arbitrary bytes cut into buffers of arbitrary sizes: never reads or
// writes outside a buffer, never grows one, and carries less than a packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tsusb/aligner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsusb::CTsPacketAligner a;
  size_t at = 0;
  while (at < size) {
    const size_t cut = 1 + data[at] * 7u;
    const size_t n = cut < size - at ? cut : size - at;
    std::vector<uint8_t> b(data + at, data + at + n);
    bool compacted = false;
    const size_t out = a.Align(b.data(), b.size(), &compacted);
    if (out > n || a.Carried() >= tsusb::CTsPacketAligner::kPacket) std::abort();
    at += n;
  }
  return 0;
}
