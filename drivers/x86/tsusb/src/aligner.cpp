#include "tsusb/aligner.h"

#include <cstring>

namespace tsusb {

size_t CTsPacketAligner::Align(uint8_t* buf, size_t n, bool* compacted) {
  if (compacted) *compacted = false;
  if (!buf || n == 0) return n;
  const size_t first = carry_ ? kPacket - carry_ : 0;
  if (n < first) {
    // The whole buffer continues the partial packet; nothing to judge yet.
    carry_ += n;
    return n;
  }
  // The usual buffer continues the stream: a sync byte at every packet start, the last one
  // the partial packet's when the buffer ends inside it. That is the answer the search below
  // gives for such a buffer, found at one look per packet.
  size_t next = first;
  while (next < n && buf[next] == 0x47) next += kPacket;
  if (next >= n) {
    carry_ = next - n ? n - (next - kPacket) : 0;
    return n;
  }
  // Packet starts, and the partial packet's start (n when none).
  starts_.clear();
  size_t partial = n;
  size_t pos = first;
  while (pos < n) {
    if (buf[pos] == 0x47) {
      if (pos + kPacket < n ? buf[pos + kPacket] == 0x47 : pos + kPacket == n) {
        starts_.push_back(pos);
        pos += kPacket;
        continue;
      }
      if (pos + kPacket > n) {
        // A packet that runs past the end: right after the last packet it is the partial
        // packet (0x47 bytes inside it are data); elsewhere the last such 0x47 is taken.
        partial = pos;
        if (!starts_.empty() ? pos == starts_.back() + kPacket : pos == first) break;
      }
    }
    ++pos;
  }
  bool aligned = true;
  size_t expect = first;
  for (size_t s : starts_) {
    if (s != expect) aligned = false;
    expect = s + kPacket;
  }
  // After the last packet: the partial packet right there, or nothing.
  if (partial != n ? partial != expect : expect != n) aligned = false;
  const size_t tail = partial != n ? n - partial : 0;
  carry_ = tail;
  if (aligned) return n;

  // The previous buffer's partial packet is completed by this buffer's first bytes when its
  // first packet start follows them: they stay, so no half packet goes out.
  const size_t lead = !starts_.empty() && starts_.front() == first ? first : (partial == first ? first : 0);
  const size_t out = lead + starts_.size() * kPacket + tail;
  if (work_.size() < out) work_.resize(out);
  std::memcpy(work_.data(), buf, lead);
  size_t at = lead;
  for (size_t s : starts_) {
    std::memcpy(work_.data() + at, buf + s, kPacket);
    at += kPacket;
  }
  if (tail) std::memcpy(work_.data() + at, buf + partial, tail);
  if (out) std::memcpy(buf, work_.data(), out);
  if (compacted) *compacted = true;
  return out;
}

}  // namespace tsusb
