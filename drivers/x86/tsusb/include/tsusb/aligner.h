// Checks that a buffer of the transport stream continues the packets of the buffer before it
// and, when it does not, rebuilds it from the packets it can find: each 0x47 whose next
// packet 188 bytes later starts with 0x47 too (or that ends the buffer exactly), then the
// partial packet at its end, which the next buffer completes (the bytes completing the
// previous buffer's partial packet stay when the packets follow them). What is carried between
// buffers stays below one packet, and every look stays inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsusb {

class CTsPacketAligner {
 public:
  static constexpr size_t kPacket = 188;
  static constexpr size_t kWork = 0x20400;

  CTsPacketAligner() : work_(kWork) {}
  // The buffer's new length (the same when it was aligned); `compacted` tells whether it
  // was rebuilt.
  size_t Align(uint8_t* buffer, size_t length, bool* compacted);
  // Forgets the partial packet (a new stream begins).
  void Reset() { carry_ = 0; }
  size_t Carried() const { return carry_; }

 private:
  std::vector<uint8_t> work_;
  size_t carry_ = 0;
  std::vector<size_t> starts_;
};

}  // namespace tsusb
