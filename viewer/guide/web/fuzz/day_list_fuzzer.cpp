// Day lists come from outside: any bytes are parsed, at most 28 entries of real dates.
#include <cstdlib>
#include <string_view>

#include "web/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto list = vantra::guide::web::ParseDayList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (list.size() > vantra::guide::web::kMaxDayListEntries) std::abort();
  for (const auto& e : list)
    if (e.date.size() != 8 || e.version > 99) std::abort();
  return 0;
}
