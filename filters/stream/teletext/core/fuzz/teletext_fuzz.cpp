// Packet decoder and page drawing on arbitrary PES payloads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "teletext/presentation.h"

using namespace vantra::teletext;

// fontconfig keeps a little of its configuration unreachable once it has loaded it; that is
// not ours to find.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CTeletextParser parser;
  static CTeletextPresentation presentation(parser);
  parser.Clear();
  parser.Parse(data, size);
  static std::vector<uint8_t> image(200 * 120 * 4);
  for (uint8_t m = 0; m < 8; ++m) {
    for (auto& [byte, page] : parser.Magazine(m)) {
      presentation.RenderForVideo(m, byte, 1, 200, 120, image.data(), 200 * 4);
      presentation.HitTest(50, 30);
      return 0;
    }
  }
  return 0;
}
