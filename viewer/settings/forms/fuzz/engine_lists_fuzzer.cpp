// The engine's list blocks as they come from its module: any length and content, read as a
// decoder or compressor list and as the Windows Media profile list, within their bounds.
#include <cstdint>
#include <cstdlib>

#include "optionform/engine_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto names = vantra::optionform::ReadNameListBlock({data, size});
  const auto wmv = vantra::optionform::ReadWmvProfileBlock({data, size});
  if (names.names.size() > 400 || wmv.names.size() > 74 || wmv.descriptions.size() != wmv.names.size()) abort();
  for (const auto& n : names.names)
    if (n.size() > 64) abort();
  if (names.current >= static_cast<int32_t>(names.names.size()) || wmv.current >= static_cast<int32_t>(wmv.names.size()))
    abort();
  return 0;
}
