// Pieces the BDA drivers of the PCI card and the USB stick share: the instance numbers of a
// driver's devices, and the allocator framing their transport-stream outputs answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "ks/avstream.h"

namespace drvcommon {

// Instance numbers in use (bit n: number n): a device takes the lowest free one and gives it
// back at removal, so that numbers stay unique however devices come and go.
class InstanceNumbers {
 public:
  static constexpr ULONG kNone = 64;  // every number is in use
  ULONG Take() {
    uint64_t used = used_.load();
    for (;;) {
      ULONG n = 0;
      while (n < kNone && (used >> n & 1)) ++n;
      if (n == kNone) return kNone;
      if (used_.compare_exchange_weak(used, used | 1ull << n)) return n;
    }
  }
  void Give(ULONG n) {
    if (n < kNone) used_.fetch_and(~(1ull << n));
  }

 private:
  std::atomic<uint64_t> used_{0};
};

// The transport-stream output's allocator framing (the connection set's item 3): in-place
// modifier, non-paged pool, five frames of `FrameSize` bytes.
struct AllocatorFraming {
  ULONG requirements, poolType, frames, frameSize, fileAlignment, reserved;
};
template <ULONG FrameSize>
NTSTATUS TsAllocatorFraming(PIRP, KSIDENTIFIER*, void* data) {
  if (!data) return STATUS_UNSUCCESSFUL;
  const AllocatorFraming f = {2, 0, 5, FrameSize, 0, 0};
  std::memcpy(data, &f, sizeof f);
  return STATUS_SUCCESS;
}

}  // namespace drvcommon
