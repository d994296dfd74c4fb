// The resource-pack reader over arbitrary bytes, and a look-up in what it accepts.
#include <cstddef>
#include <cstdint>

#include "win/pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = win::pack::Pack::parse(std::vector<uint8_t>(data, data + size));
  if (p)
    for (const auto& i : p->items()) {
      const auto* f = p->find(i.type, i.id, i.name, 0x0407);
      if (f && f->size) (void)p->data(*f)[f->size - 1];
    }
  return 0;
}
