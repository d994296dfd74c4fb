// Day blocks come from outside: any bytes are parsed, and what parses is within its bounds.
#include <cstdlib>
#include <string_view>

#include "web/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vantra::guide::web::DayBlock block;
  if (!vantra::guide::web::ParseDayBlock(text, block)) {
    if (block.records.size() != static_cast<size_t>(block.header.count)) std::abort();
    for (const auto& r : block.records)
      if (r.ec_link.size() != 1 || r.title.size() > vantra::guide::web::kMaxFieldBytes) std::abort();
  }
  vantra::guide::web::IsGuideResponseOk(text);
  return 0;
}
