#include <cstring>

#include "deinterlace/deinterlace.h"

namespace deinterlace {

void Process(const uint8_t* in, uint8_t* out, size_t rowBytes, size_t stride, size_t height, int mode, int option) {
  if (!in || !out || !height || !rowBytes) return;
  switch (mode) {
    case kBob: {
      // Each line of the kept field fills its own row and the row of the other field next to
      // it; a second field's top row copies its line below.
      const size_t first = option == 1 ? 1 : 0;
      for (size_t y = 0; y < height; ++y) {
        size_t src = (y & ~size_t(1)) + first;
        if (src >= height) src = src >= 2 ? src - 2 : 0;
        std::memcpy(out + y * stride, in + src * stride, rowBytes);
      }
      break;
    }
    case kBlend:
      for (size_t y = 0; y < height; ++y) {
        const uint8_t* a = in + y * stride;
        const uint8_t* b = in + (y + 1 < height ? y + 1 : y) * stride;
        uint8_t* d = out + y * stride;
        for (size_t x = 0; x < rowBytes; ++x) d[x] = uint8_t((unsigned(a[x]) + b[x] + 1) >> 1);
      }
      break;
    default:
      for (size_t y = 0; y < height; ++y) std::memcpy(out + y * stride, in + y * stride, rowBytes);
      break;
  }
}

}  // namespace deinterlace
