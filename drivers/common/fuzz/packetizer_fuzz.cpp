// Arbitrary buffers (first byte chooses the packet size) through the packetizer: every
// returned length is whole packets starting with a sync byte, never beyond the input.
#include <cstdlib>
#include <vector>

#include "drvcommon/packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const size_t sizes[] = {188, 204, 0, 800, 1, 13};
  drvcommon::Packetizer p(sizes[data[0] % 6]);
  size_t at = 1;
  while (at < size) {
    size_t n = std::min<size_t>(size - at, size_t(data[at]) * 17 + 1);
    std::vector<uint8_t> buf(data + at, data + at + n);
    size_t out = p.process(buf.data(), buf.size());
    if (out > n || out % p.packet_size()) abort();
    if (out && buf[0] != 0x47) abort();
    at += n;
  }
  return 0;
}
