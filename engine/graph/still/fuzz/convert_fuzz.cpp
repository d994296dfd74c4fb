// Snapshot conversion with random surface descriptions: layout code, size and pitch from the
// first bytes, the rest as the surface's bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "graph/still_cap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  static const uint32_t kCodes[] = {0x32595559, 0x32315659, 0x56555949, 0x30323449, 0x3231564E, 0x3132564E,
                                    0x59565955, 0x31434D49, 0x32434D49, 0x33434D49, 0x34434D49, 0};
  graph::StillPicture p;
  p.fourcc = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  int16_t w, h;
  int32_t pitch;
  std::memcpy(&w, data + 1, 2);
  std::memcpy(&h, data + 3, 2);
  std::memcpy(&pitch, data + 5, 4);
  p.width = w;
  p.height = h;
  p.pitch = pitch;
  // The bytes after the description, copied so a read past them is caught.
  std::vector<uint8_t> bytes(data + 12, data + size);
  p.data = bytes.data();
  p.size = bytes.size();
  std::vector<uint8_t> out;
  graph::YuvToBgr24(p, out);
  return 0;
}
