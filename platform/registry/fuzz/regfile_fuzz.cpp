// REGEDIT4 parser on arbitrary text: no crash, and what parses is well formed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<vantra::registry::RegFileSection> sections;
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vantra::registry::ParseRegText(text, sections, &error)) {
    for (const auto& s : sections) {
      if (!s.root) __builtin_trap();
      for (const auto& v : s.values)
        if ((v.type == REG_DWORD && v.data.size() != 4) || (v.type == REG_QWORD && v.data.size() != 8))
          __builtin_trap();
    }
  }
  return 0;
}
