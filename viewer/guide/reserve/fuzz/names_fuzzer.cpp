// Name cleaning and recording path building on any bytes: the path stays in its folder and
// its file name part fits a file system's name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reserve/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string clean = vantra::reserve::CleanRecordName(text);
  if (clean.find('/') != std::string::npos || clean.size() > vantra::reserve::kMaxNameBytes) std::abort();
  const std::filesystem::path folder = "/rec/folder";
  int taken = size ? data[0] % 4 : 0;
  auto p = vantra::reserve::BuildRecordPath(folder, text, ".tp", size % 2, 45000.5,
                                            [&](const std::filesystem::path&) { return taken-- > 0; });
  if (!p || p->parent_path() != folder || p->filename().string().size() > vantra::reserve::kMaxNameBytes ||
      p->filename() == ".." || p->filename() == ".")
    std::abort();
  return 0;
}
