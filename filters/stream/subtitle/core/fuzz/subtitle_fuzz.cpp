// Segment parser and both render paths on arbitrary PES payloads; the first two bytes choose
// the page ids.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "subtitle/renderer.h"

using namespace vantra::subtitle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static CSubtitleParser parser;
  static CSubtitleRenderer renderer(parser);
  static std::vector<uint8_t> image(704 * 576 * 4);
  parser.SetPages(data[0], data[1]);
  auto result = parser.Parse(data + 2, size - 2, 0);
  if (result.consumed > size - 2) __builtin_trap();
  if (result.objects == 0) return 0;
  renderer.RenderToImage(image.data(), 704, 576, 704 * 4);
  renderer.RenderToBitmap();
  return 0;
}
