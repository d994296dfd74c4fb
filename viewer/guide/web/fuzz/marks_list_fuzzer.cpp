// Marks lists come from outside: any bytes are parsed, and what parses is within its bounds.
#include <cstdlib>
#include <string_view>

#include "web/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<vantra::guide::web::MarkPair> marks;
  if (!vantra::guide::web::ParseMarksList(std::string_view(reinterpret_cast<const char*>(data), size), marks) &&
      marks.size() > vantra::guide::web::kMaxMarks)
    std::abort();
  return 0;
}
