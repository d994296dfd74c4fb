// Channel tables and event-information blocks are outside data: the first bytes make a
// channel table, the rest event blocks for UpdateEpgItem.
#include <algorithm>
#include <cstring>
#include <memory>

#include "stream/epg_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto channels = std::make_unique<vantra::psi::VirtualChannelBlock>();
  static auto events = std::make_unique<vantra::psi::EventBlock>();
  vantra::guide::TEpgManager m;
  std::memset(channels.get(), 0, sizeof *channels);
  const size_t head = std::min<size_t>(size, 4 + 122 * 4);
  std::memcpy(channels.get(), data, head);
  m.UpdateEpgCh(7, 7, *channels);
  for (size_t off = head; off < size;) {
    std::memset(events.get(), 0, sizeof *events);
    const size_t n = std::min<size_t>(size - off, 20 + 1832 * 3);
    std::memcpy(events.get(), data + off, n);
    off += n;
    for (const auto& e : m.Entries())
      for (const auto& c : e.channels) {
        m.UpdateEpgItem(*events, e.majorch, c.programNumber);
        break;
      }
  }
  return 0;
}
