// A buffer user mode hands a capture pin: the stream header, the data and the pending read;
// and two pins running at once with a buffer each.
#pragma once

#include <cstdint>
#include <string>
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

// Two pins of one filter (say capture and preview) with a `bytes`-byte buffer each: `run` sets
// both running and queues `a` on the first and `b` on the second. Both pins are stopped and
// closed at the end (the closing cancels a buffer still queued).
struct PinPair {
  HANDLE first, second;
  Buffer a, b;
  PinPair(HANDLE p, HANDLE q, size_t bytes) : first(p), second(q), a(bytes), b(bytes) {}
  PinPair(const PinPair&) = delete;
  PinPair& operator=(const PinPair&) = delete;
  ~PinPair() {
    for (HANDLE h : {first, second}) {
      if (!h) continue;
      ks::user::SetPinState(h, KSSTATE_STOP);
      ks::user::CloseHandle(h);
    }
  }
  // What failed, "" when both pins run with their buffer queued.
  std::string run() {
    if (!first || !second) return "a pin was not made";
    if (ks::user::SetPinState(first, KSSTATE_RUN) != STATUS_SUCCESS ||
        ks::user::SetPinState(second, KSSTATE_RUN) != STATUS_SUCCESS)
      return "a pin did not run";
    if (!a.req.Submit(first, true, &a.head.h) || !b.req.Submit(second, true, &b.head.h)) return "a buffer was refused";
    return "";
  }
};

}  // namespace drvtesting
