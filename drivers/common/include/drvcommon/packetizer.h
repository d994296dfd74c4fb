// Realigns captured transport-stream buffers to packet boundaries: a capture that starts in
// the middle of a packet (or a DMA ring whose blocks are not packet-aligned) hands out
// buffers whose first sync byte is not at offset 0. The packetizer keeps the cut-off head of
// the last packet of one buffer and puts it in front of the next buffer, so that every
// buffer it returns starts with a whole packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drvcommon {

class Packetizer {
 public:
  // Packet sizes outside 1..768 fall back to 188.
  explicit Packetizer(size_t packet_size);
  static size_t checked_packet_size(uint32_t requested);

  size_t packet_size() const { return p_; }
  // Rewrites `data` in place; returns the bytes of it now holding whole aligned packets
  // (0 when no sync was found).
  size_t process(uint8_t* data, size_t length);
  // The offset of the first sync with two more at packet spacing (those beyond the buffer's
  // end are not asked for), trying the saved partial's continuation first; -1 without one.
  long find_sync(const uint8_t* data, size_t length) const;
  size_t saved() const { return saved_len_; }
  // Buffers that lost their partial (realigned one packet shorter) and buffers without sync.
  uint64_t realigned() const { return realigned_; }
  uint64_t unsynced() const { return unsynced_; }

 private:
  bool synced_at(const uint8_t* data, size_t length, size_t o) const;
  size_t p_;
  std::vector<uint8_t> saved_, scratch_;
  size_t saved_len_ = 0;
  uint64_t realigned_ = 0, unsynced_ = 0;
};

}  // namespace drvcommon
