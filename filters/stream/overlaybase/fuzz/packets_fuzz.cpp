// Arbitrary reads through the packet splitter and the PES assembler.
#include <cstddef>
#include <cstdint>

#include "overlaybase/packets.h"

// Feeds the input piecewise through one splitter and one assembler, both kept for the whole run,
// touching each finished PES packet's last byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantra::overlay::CTsPacketSplitter splitter;
  vantra::overlay::CPesAssembler assembler;
  size_t pos = 0;
  while (pos < size) {
    // The piece's first byte also sets its length: 0 gives 1, 255 gives 1 + 1785 % 997 = 789, so
    // pos always advances.
    size_t n = 1 + data[pos] * 7 % 997;
    if (n > size - pos) n = size - pos;
    for (const uint8_t* p : splitter.Split(data + pos, n)) {
      if (auto pes = assembler.Push(p)) {
        volatile uint8_t sink = pes->length ? pes->data[pes->length - 1] : 0;
        (void)sink;
      }
    }
    splitter.Clear();
    pos += n;
  }
  return 0;
}
