// Cuts a transport stream that arrives in samples of any size into whole 188-byte packets:
// the bytes of an unfinished packet are carried to the next sample (fewer than 188, so the
// carry never overruns), and bytes out of sync are skipped. A sync byte counts when the next
// packet, where the sample shows it, starts with one too; so a cut-off packet is dropped
// rather than taken together with the start of the next one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tsutil/tsutil.h"

namespace tsdump {

class PacketAligner {
 public:
  // Calls onPacket(const uint8_t* packet) for every whole packet, in order.
  template <class Fn>
  void Feed(const uint8_t* data, size_t len, Fn&& onPacket) {
    constexpr size_t N = tsutil::kPacketSize;
    size_t pos = 0;
    if (carryLen_) {
      size_t need = N - carryLen_;
      if (len < need) {
        std::memcpy(carry_.data() + carryLen_, data, len);
        carryLen_ += len;
        return;
      }
      bool cutOff = len > need && data[need] != tsutil::kSyncByte;
      if (!cutOff) {
        std::memcpy(carry_.data() + carryLen_, data, need);
        onPacket(static_cast<const uint8_t*>(carry_.data()));
        pos = need;
      }
      carryLen_ = 0;
    }
    while (len - pos >= N) {
      bool next = len - pos < 2 * N || data[pos + N] == tsutil::kSyncByte;
      if (data[pos] != tsutil::kSyncByte || !next) {
        pos = tsutil::NextSync(data, len, pos + 1);
        continue;
      }
      onPacket(data + pos);
      pos += N;
    }
    pos = tsutil::NextSync(data, len, pos);
    if (pos < len) {
      carryLen_ = len - pos;
      std::memcpy(carry_.data(), data + pos, carryLen_);
    }
  }
  void Clear() { carryLen_ = 0; }
  size_t Carried() const { return carryLen_; }

 private:
  std::array<uint8_t, tsutil::kPacketSize> carry_{};
  size_t carryLen_ = 0;
};

}  // namespace tsdump
