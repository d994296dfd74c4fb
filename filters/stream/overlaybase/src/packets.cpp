#include "overlaybase/packets.h"

#include <algorithm>
#include <cstring>

#include "vantra/bits.h"

namespace vantra::overlay {
namespace {

using vantra::ByteReader;

constexpr uint8_t kSync = 0x47;
constexpr size_t kNone = ~size_t{0};

uint16_t pid_of(const uint8_t* p) { return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]); }

// A 0x47 at p whose partner 188 bytes on is also 0x47, or, for the last packet of the read,
// whose packet ends exactly where the read ends (a read of one packet must find sync too, or a
// stream delivered packet by packet would never be decoded).
size_t find_sync(const uint8_t* buf, size_t from, size_t len) {
  size_t p = from;
  while (p + CTsPacketSplitter::kPacketSize <= len) {
    if (buf[p] == kSync) {
      if (p + CTsPacketSplitter::kPacketSize == len) return p;
      if (buf[p + CTsPacketSplitter::kPacketSize] == kSync) return p;
      p += CTsPacketSplitter::kPacketSize + 1;
    } else {
      ++p;
    }
  }
  return kNone;
}

}  // namespace

void CTsPacketSplitter::Reset() {
  held_.reset();
  carry_ = -2;
  slot_ = 0;
  packets_.clear();
}

void CTsPacketSplitter::Add(const uint8_t* p) {
  uint16_t pid = pid_of(p);
  if (!held_) held_ = pid;
  if (pid == *held_ && packets_.size() < kMaxPackets) packets_.push_back(p);
}

const std::vector<const uint8_t*>& CTsPacketSplitter::Split(const uint8_t* buf, size_t len) {
  packets_.clear();
  size_t p = 0;
  if (carry_ < 0) {
    p = find_sync(buf, 0, len);
    if (p == kNone) return packets_;
  } else if (carry_ > 0) {
    size_t need = kPacketSize - static_cast<size_t>(carry_);
    if (len < need) {
      // The read holds less than the packet still lacks: keep what there is.
      std::memcpy(slots_[slot_].data() + carry_, buf, len);
      carry_ += static_cast<int>(len);
      return packets_;
    }
    std::memcpy(slots_[slot_].data() + carry_, buf, need);
    Add(slots_[slot_].data());
    slot_ ^= 1;
    p = need;
  }
  for (;;) {
    if (p >= len) {
      carry_ = 0;
      return packets_;
    }
    // A whole packet at the very end is delivered with this read: held for the next one, the
    // last packet of a subtitle page would wait for the next page's data.
    if (len < kPacketSize || p > len - kPacketSize) {
      if (buf[p] != kSync) {
        carry_ = -1;
        packets_.clear();
        return packets_;
      }
      // The rest of a packet is completed from the next read.
      size_t rest = len - p;
      std::memcpy(slots_[slot_].data(), buf + p, rest);
      carry_ = static_cast<int>(rest);
      return packets_;
    }
    if (buf[p] != kSync) {
      p = find_sync(buf, p, len);
      if (p == kNone) {
        carry_ = -1;
        packets_.clear();
        return packets_;
      }
      continue;
    }
    Add(buf + p);
    p += kPacketSize;
  }
}

void CPesAssembler::Reset() {
  fill_ = 0;
  held_.reset();
}

bool CPesAssembler::Append(const uint8_t* p, size_t n) {
  if (fill_ + n > kMaxPes) return false;
  std::memcpy(buf_.data() + fill_, p, n);
  fill_ += n;
  return true;
}

std::optional<CPesAssembler::Pes> CPesAssembler::Emit() {
  ByteReader r(buf_.data(), fill_);
  if (fill_ <= 5 || r.u32be() != 0x000001BD) return std::nullopt;
  size_t pes_length = r.u16be();
  if (fill_ < pes_length + 6) return std::nullopt;
  r.skip(1);
  uint8_t flags = r.u8();
  size_t header_end = 9 + size_t{r.u8()};
  if (!r.ok() || header_end > fill_) return std::nullopt;
  Pes pes{out_.data(), fill_ - header_end, false, 0};
  std::memcpy(out_.data(), buf_.data() + header_end, pes.length);
  if (flags >= 0x80 && flags <= 0xBF) {
    uint64_t hi = r.u8(), mid = r.u16be(), lo = r.u16be();
    if (r.ok()) {
      pes.pts = (hi >> 1 & 7) << 30 | (mid >> 1) << 15 | lo >> 1;
      pes.has_pts = true;
    }
  }
  return pes;
}

std::optional<CPesAssembler::Pes> CPesAssembler::Push(const uint8_t* packet) {
  uint16_t pid = pid_of(packet);
  if (held_ && *held_ != pid) return std::nullopt;
  if (!held_) held_ = pid;
  if ((packet[3] & 0xC0) != 0) return std::nullopt;  // scrambled
  size_t start;
  switch (packet[3] >> 4 & 3) {
    case 1: start = 4; break;
    case 3: start = 5 + static_cast<size_t>(packet[4]); break;
    default: return std::nullopt;
  }
  if (start >= CTsPacketSplitter::kPacketSize) return std::nullopt;
  const uint8_t* payload = packet + start;
  size_t n = CTsPacketSplitter::kPacketSize - start;
  if (!(packet[1] & 0x40)) {
    if (fill_ == 0) return std::nullopt;  // the rest of a PES already emitted, or of one never started
    Append(payload, n);
    return EmitIfComplete();
  }
  size_t at = 0;
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1) {
      at = i;
      break;
    }
  }
  Append(payload, at);
  std::optional<Pes> pes = Emit();
  fill_ = 0;
  Append(payload + at, n - at);
  // One PES a call: a new one complete in this packet waits for the next start if the
  // previous one is emitted here.
  return pes ? pes : EmitIfComplete();
}

std::optional<CPesAssembler::Pes> CPesAssembler::EmitIfComplete() {
  // A PES whose length field is set is complete at its length: emitted then, not held until
  // the next one starts (a subtitle page would otherwise show only when the next page comes,
  // and the last page of a stream never). Length 0 (unbounded) waits for the next start.
  if (fill_ < 6 || buf_[0] != 0 || buf_[1] != 0 || buf_[2] != 1) return std::nullopt;
  const size_t total = (size_t{buf_[4]} << 8 | buf_[5]) + 6;
  if (total == 6 || fill_ < total) return std::nullopt;
  fill_ = total;  // the packet's bytes after the PES are no part of it
  std::optional<Pes> pes = Emit();
  fill_ = 0;
  return pes;
}

}  // namespace vantra::overlay
