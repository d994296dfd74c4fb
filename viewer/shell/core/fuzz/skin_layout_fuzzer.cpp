// A skin's layout numbers come from a pack anyone can replace: any entry text reads as a
// number of at most three characters, and any background size gives an outline inside it.
#include <algorithm>
#include <cstring>
#include <string>

#include "shell/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantra::shell::skin;
  // Each line is one entry's text as LoadString hands it over (terminated).
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string entry = text.substr(start, end - start);
    const int v = ParseLayoutNumber(entry.c_str());
    if (v < -99 || v > 999) __builtin_trap();
    start = end + 1;
  }
  if (size >= 5) {
    const int index = data[0] % 4, w = data[1] | data[2] << 8, h = data[3] | data[4] << 8;
    const Outline o = ControllerOutline(index, w, h);
    if (o.bounds.width != w || o.bounds.height != h) __builtin_trap();
    if (o.rounded != (index == 0)) __builtin_trap();
  }
  return 0;
}
