// Arbitrary bytes into the MUSICAM framer and decoder, in pieces whose sizes the first byte
// picks, with a discontinuity now and then.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tdmb/musicam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tdmb::CMusicamDecoder* dec = new tdmb::CMusicamDecoder();
  if (size < 1) return 0;
  size_t piece = 1 + data[0] * 8;
  std::vector<uint8_t> body(data + 1, data + size);
  size_t pcmBytes = 0;
  for (size_t pos = 0; pos < body.size(); pos += piece) {
    size_t n = std::min(piece, body.size() - pos);
    std::vector<uint8_t> chunk(body.begin() + pos, body.begin() + pos + n);
    dec->Receive(chunk.data(), chunk.size(), chunk[0] == 0xD1 && n == 1,
                 [&](const int16_t*, size_t bytes, uint32_t) { pcmBytes += bytes; });
  }
  dec->Receive(nullptr, 0, true, [](const int16_t*, size_t, uint32_t) {});
  uint8_t reset = 0;
  dec->Receive(&reset, 1, true, [](const int16_t*, size_t, uint32_t) {});
  return pcmBytes > 0 ? 0 : 0;
}
