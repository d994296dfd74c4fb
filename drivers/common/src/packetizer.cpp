#include "drvcommon/packetizer.h"

#include <cstring>

namespace drvcommon {

size_t Packetizer::checked_packet_size(uint32_t requested) {
  return requested >= 1 && requested <= 768 ? requested : 188;
}

Packetizer::Packetizer(size_t packet_size)
    : p_(checked_packet_size(uint32_t(packet_size))), saved_(p_), scratch_(p_) {}

bool Packetizer::synced_at(const uint8_t* data, size_t length, size_t o) const {
  if (o >= length || data[o] != 0x47) return false;
  for (size_t k = 1; k < 3; ++k) {
    size_t at = o + k * p_;
    if (at >= length) return k > 1 || length - o < p_;  // near the end: what is there must match
    if (data[at] != 0x47) return false;
  }
  return true;
}

long Packetizer::find_sync(const uint8_t* data, size_t length) const {
  if (saved_len_ && synced_at(data, length, p_ - saved_len_)) return long(p_ - saved_len_);
  // Whole-buffer search: a buffer whose first packets lost sync still yields the rest.
  for (size_t o = 0; o < length; ++o) {
    if (synced_at(data, length, o)) return long(o);
  }
  return -1;
}

size_t Packetizer::process(uint8_t* data, size_t length) {
  const long found = find_sync(data, length);
  if (found < 0) {
    saved_len_ = 0;
    ++unsynced_;
    return 0;
  }
  size_t b = size_t(found);
  if (b == 0 && length % p_ == 0) {
    saved_len_ = 0;
    return length;
  }
  if (b < p_ && length % p_ == 0) {
    const size_t d = p_ - b;  // head of the last packet, cut off at the buffer's end
    std::memcpy(scratch_.data(), data + length - d, d);
    if (d == saved_len_ && saved_[0] == 0x47) {
      std::memmove(data + d, data, length - d);
      std::memcpy(data, saved_.data(), d);
    } else {
      // Nothing to join the leading fragment with: drop it and the tail fragment.
      std::memmove(data, data + b, length - p_);
      length -= p_;
      ++realigned_;
    }
    std::memcpy(saved_.data(), scratch_.data(), d);
    saved_len_ = d;
    return length;
  }
  // Sync found further in (garbage before it) or a buffer that is not whole packets: keep
  // the packets from the sync on, save the cut-off tail for the next buffer.
  const size_t whole = (length - b) / p_ * p_;
  const size_t d = length - b - whole;
  std::memcpy(scratch_.data(), data + b + whole, d);
  std::memmove(data, data + b, whole);
  std::memcpy(saved_.data(), scratch_.data(), d);
  saved_len_ = d;
  ++realigned_;
  return whole;
}

}  // namespace drvcommon
