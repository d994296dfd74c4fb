// Arbitrary section bytes into the table state as the PSI parser filter hands them over,
// while the engine's reads run in between: nothing may read outside a section or a block.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "psi/psi_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto tables = [] {
    auto t = std::make_unique<vantra::psi::CPsiTables>(vantra::psi::CPsiTables::Host::kParserFilter);
    t->SetRunState(1);
    return t;
  }();
  static auto av = std::make_unique<vantra::psi::AvBlock>();
  // The first byte picks the system information; the rest is cut into sections by length.
  if (size < 1) return 0;
  uint32_t dvb = data[0] & 1, country = (data[0] & 2) ? 1 : 44;
  tables->SetInfo(vantra::psi::kInfoDvb, &dvb);
  tables->SetInfo(vantra::psi::kInfoCountry, &country);
  size_t pos = 1;
  while (pos + 3 <= size) {
    size_t len = 3 + (((data[pos + 1] & 0x0F) << 8) | data[pos + 2]);
    if (len > size - pos) len = size - pos;
    tables->Parse(data + pos, len);
    tables->GetInfo(vantra::psi::kInfoAvBlock, av.get());
    uint32_t program = data[pos + 1];
    tables->SetInfo(vantra::psi::kInfoProgramNumber, &program);
    pos += len;
  }
  return 0;
}
