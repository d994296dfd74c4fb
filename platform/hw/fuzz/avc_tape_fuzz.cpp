// The tape deck over damaged tape images and command frames: the first part of the input is
// the tape, the rest a run of frames (a length byte, then the frame); every answer fits the
// buffer given, and what the deck plays is whole packets that carry the sync byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hw/avc_tape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t tape = std::min<size_t>(size - 1, size_t(data[0]) * 192 + data[1] % 192);
  char name[] = "/tmp/avc-tape-fuzz-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  if (write(fd, data + 2, std::min(tape, size - 2)) < 0) {}
  close(fd);
  {
    hw::AvcTapeDeck deck(name);
    std::vector<uint8_t> out(192 * hw::AvcTapeDeck::kBlock);
    for (size_t i = 2 + std::min(tape, size - 2); i < size;) {
      const size_t n = std::min<size_t>(data[i], size - i - 1);
      std::vector<uint8_t> frame(data + i + 1, data + i + 1 + n), response(n + 8);
      if (deck.Command(frame.data(), frame.size(), response.data(), response.size()) > response.size()) std::abort();
      deck.Receive(frame.data(), frame.size());
      const size_t sent = deck.Transmit(out.data(), 1 + n % hw::AvcTapeDeck::kBlock);
      for (size_t k = 0; k < sent; ++k)
        if (out[k * 192 + 4] != 0x47) std::abort();
      (void)deck.TimeCode();
      i += 1 + n;
    }
  }
  unlink(name);
  return 0;
}
