// The encoder's picture path over arbitrary input kinds, sizes and encoder sizes: every read
// stays inside the input picture and every write inside the planes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mpeg2enc/frame_convert.h"

using namespace mpeg2enc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  const InputKind kinds[] = {InputKind::Yv12, InputKind::Yuy2, InputKind::Rgb24};
  const InputKind kind = kinds[data[0] % 3];
  auto dim = [&](size_t i, int max) { return 2 * (1 + int((data[i] | data[i + 1] << 8) % (max / 2))); };
  const int W = dim(1, 800), H = dim(3, 600), w = dim(5, 800), h = dim(7, 600);
  const bool deinterlace = data[0] & 0x80;
  std::vector<uint8_t> picture(InputFrameBytes(kind, W, H));
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = data[9 + i % (size - 9)];
  PlaneSet one, two, core;
  one.Allocate(W, H);
  two.Allocate(W, H);
  core.Allocate(w, h);
  const PlaneView in = one.View(W, H);
  ConvertToYuv420(kind, picture.data(), data[0] & 0x40, in);
  if (w == W && h == H) {
    if (deinterlace) Deinterlace(in, core.View(w, h));
  } else {
    ScaleToEncoder(in, two, deinterlace, core.View(w, h));
  }
  return 0;
}
