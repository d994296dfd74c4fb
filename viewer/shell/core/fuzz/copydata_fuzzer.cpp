// Copy-data texts and programme-view requests from another program.
#include <vector>

#include "shell/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The record says cbData; the reader must stay inside it even when the text has no zero.
  std::vector<uint8_t> exact(data, data + size);
  const std::string text = vantra::shell::CopyDataText(exact.data(), static_cast<uint32_t>(exact.size()));
  if (auto v = vantra::shell::ParseProgramView(text)) {
    if (v->position < 1 || v->code < 0 || v->code > 9999) __builtin_trap();
  }
  return 0;
}
