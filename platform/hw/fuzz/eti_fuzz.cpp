// ETI reader and the outer decoder over damaged input: every length checked against the
// bytes given, no read outside them; whatever the decoder hands on is whole packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hw/eti.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hw::EtiFrame eti;
  hw::OuterDecoder dec;
  std::vector<uint8_t> ts;
  // The input as a frame (in a buffer of its own size, so overreads show), its sub-channels
  // through the decoder, then the raw input through the decoder too.
  std::vector<uint8_t> frame(data, data + size);
  if (hw::ReadEtiFrame(frame.data(), frame.size(), eti) == hw::EtiError::None) {
    for (const auto& s : eti.subchannels) dec.Feed(s.data, s.size, ts);
    if (eti.fic && eti.ficSize > 32) (void)hw::DabCrc16(eti.fic, 30);
  }
  dec.Feed(data, size, ts);
  if (ts.size() % 188) std::abort();
  if (size >= 204) {
    std::vector<uint8_t> pkt(data, data + 204);
    if (hw::Rs204::Decode(pkt.data()) > 8) std::abort();
  }
  return 0;
}
