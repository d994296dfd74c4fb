// The frame decoder over arbitrary bytes: fed whole and in small pieces.
#include <cstddef>
#include <cstdint>

#include "ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t frames = 0, bytes = 0;
  auto count = [&](ipc::Frame&& f) {
    ++frames;
    bytes += f.payload.size();
  };
  ipc::FrameDecoder whole;
  whole.feed(data, size, count);
  ipc::FrameDecoder pieces;
  for (size_t i = 0; i < size; i += 7)
    if (!pieces.feed(data + i, size - i < 7 ? size - i : 7, count)) break;
  return frames > bytes ? 0 : 0;
}
