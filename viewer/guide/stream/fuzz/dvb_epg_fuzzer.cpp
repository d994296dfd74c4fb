// Engine blocks of DVB events are outside data: any bytes make a block for AddEvents.
#include <cstring>
#include <memory>

#include "stream/dvb_epg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto block = std::make_unique<vantra::psi::DvbEventBlock>();
  vantra::guide::TDvbEpg epg;
  for (size_t off = 0; off < size; off += sizeof *block) {
    std::memset(block.get(), 0, sizeof *block);
    std::memcpy(block.get(), data + off, std::min(size - off, sizeof *block));
    epg.AddEvents(*block);
  }
  vantra::guide::TDvbEpgEvent now, next;
  for (const auto& s : epg.Services()) {
    epg.GetLastTwoEvents(s.Key, now, next);
    if (!s.Events.empty()) epg.GetNowNext(s.Key, now, next, s.Events[0].Start);
  }
  return 0;
}
