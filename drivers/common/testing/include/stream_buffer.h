// A buffer user mode hands a capture pin: the stream header, the data and the pending read.
#pragma once

#include <cstdint>
#include <vector>

#include "ks/user.h"

namespace drvtesting {

struct Buffer {
  struct alignas(8) Head {
    KSSTREAM_HEADER h;
  } head{};
  std::vector<uint8_t> data;
  ks::user::StreamRequest req;
  explicit Buffer(size_t size) : data(size, 0xEE) {
    head.h.Size = sizeof(KSSTREAM_HEADER);
    head.h.FrameExtent = ULONG(size);
    head.h.Data = data.data();
  }
};

}  // namespace drvtesting
