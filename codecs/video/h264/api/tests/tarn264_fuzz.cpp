/*
 * Feeds raw input to the splitter and decoder: byte 0 sets the chunk size, byte 1 is both the
 * decode flags and the first stream byte, and the units from each chunk are decoded before the
 * next is handed over.
 */
#include <cstddef>
#include <cstdint>

#include "tarn264/tarn264.h"

// Arbitrary bytes through the splitter and decoder in chunks sized by the first byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  void* h = TARN264_Open(TARN264_MODE_SINGLECORE, nullptr, 0, 0);
  if (!h) return 0;
  // The +1 keeps the loop moving: 0 gives 1-byte chunks, 255 gives 2041-byte ones.
  size_t step = data[0] * 8u + 1;
  for (size_t p = 1; p < size; p += step) {
    size_t n = size - p < step ? size - p : step;
    const uint8_t* au;
    int32_t len, hasTime;
    uint32_t t[2];
    bool first = true;
    while (TARN264_CheckFrame(h, first ? data + p : nullptr, first ? static_cast<int32_t>(n) : 0, 1, static_cast<uint32_t>(p), 0,
                              &au, &len, &hasTime, t)) {
      first = false;
      TARN264_Decode(h, au, len, hasTime, t[0], t[1], data[1]);
    }
  }
  while (TARN264_Drain(h)) {
  }
  TARN264_Close(h);
  return 0;
}
