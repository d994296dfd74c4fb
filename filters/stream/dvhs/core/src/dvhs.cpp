/*
 * Converts between 188-byte transport packets and 192-byte stamped ones. Unwrapping keeps no state
 * and compacts the caller's buffer. When wrapping, each whole packet passes through Emit, where
 * the estimator may revise the step from a PCR, the stamp moves by that step and its word goes out
 * ahead of the packet, so the first stamp is one step past zero. Convert holds a partial packet
 * between calls, so samples must come in stream order.
 */
#include "dvhs/dvhs.h"

#include <cstring>

#include "tsutil/tsutil.h"

namespace dvhs {

void TimeStamp::Advance(uint32_t ticks) {
  uint32_t o = offset + ticks;
  if (o < kTicksPerCycle) {
    offset = o;
    return;
  }
  offset = o % kTicksPerCycle;
  cycle += o / kTicksPerCycle;
  while (cycle >= kCyclesPerSecond) {
    cycle -= kCyclesPerSecond;
    seconds = (seconds + 1) & 0x7F;
  }
}

size_t Unwrap(uint8_t* data, size_t len) {
  size_t kept = 0;
  for (size_t i = 0; i + kSourcePacket <= len; i += kSourcePacket) {
    if (data[i + 4] != tsutil::kSyncByte) continue;
    // The ranges overlap (the first packet moves from byte 4 to byte 0), hence memmove; the write
    // end stays behind the packets still to be read.
    std::memmove(data + kept * kTsPacket, data + i + 4, kTsPacket);
    ++kept;
  }
  return kept * kTsPacket;
}

uint32_t IncrementEstimator::OnPacket(const uint8_t* p) {
  ++packets_;
  int afc = tsutil::AdaptationFieldControl(p);
  // A PCR needs the adaptation field to hold the flags byte and the six PCR bytes.
  if ((afc == 2 || afc == 3) && p[4] >= 7 && p[4] <= 183 && (p[5] & 0x10)) {
    uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) | (uint64_t{p[9]} << 1) |
                    (p[10] >> 7);
    uint32_t ext = static_cast<uint32_t>(((p[10] & 1) << 8) | p[11]);
    uint32_t base32 = static_cast<uint32_t>(base);
    if (havePcr_ && packets_ - lastPcrPacket_ > 50) {
      // 27 MHz ticks between the PCRs (wrapping in 32 bits of the base), per packet, in
      // 24.576 MHz ticks (x 0.91).
      int64_t ticks27 = static_cast<int64_t>(static_cast<uint32_t>(base32 - lastBase_)) * 300 +
                        static_cast<int64_t>(ext) - static_cast<int64_t>(lastExt_);
      double inc = static_cast<double>(ticks27) / static_cast<double>(packets_ - lastPcrPacket_) * 0.91;
      increment_ = (inc < 100 || inc > 3000) ? kDefaultIncrement : static_cast<uint32_t>(inc);
    }
    // PCRs 50 packets apart or closer leave the reference where it is, so the distance grows until
    // an estimate can be made from it.
    if (!havePcr_ || packets_ - lastPcrPacket_ > 50) {
      lastBase_ = base32;
      lastExt_ = ext;
      lastPcrPacket_ = packets_;
      havePcr_ = true;
    }
  }
  return increment_;
}

void Wrapper::Reset() {
  stamp_ = TimeStamp{};
  estimator_ = IncrementEstimator{};
  carried_ = 0;
}

void Wrapper::Emit(const uint8_t* packet, uint8_t* out) {
  if (packet[0] == tsutil::kSyncByte) estimator_.OnPacket(packet);
  stamp_.Advance(estimator_.Increment());
  uint32_t w = stamp_.Word();
  out[0] = static_cast<uint8_t>(w >> 24);
  out[1] = static_cast<uint8_t>(w >> 16);
  out[2] = static_cast<uint8_t>(w >> 8);
  out[3] = static_cast<uint8_t>(w);
  std::memcpy(out + 4, packet, kTsPacket);
}

size_t Wrapper::Convert(const uint8_t* in, size_t len, uint8_t* out, size_t cap, size_t* consumed) {
  size_t written = 0;
  size_t pos = 0;
  auto resync = [&] {
    size_t limit = len < kTsPacket ? len : kTsPacket;
    size_t s = tsutil::NextSync(in, limit, 0);
    pos = s < limit ? s : 0;
  };
  if (carried_ > 0) {
    size_t need = kTsPacket - carried_;
    if (len < need) {  // still inside the carried packet
      std::memcpy(carry_ + carried_, in, len);
      carried_ += len;
      if (consumed) *consumed = len;
      return 0;
    }
    if (len == need || in[need] == tsutil::kSyncByte) {
      // With no room, nothing is consumed and the carried bytes stay, so the same input can be
      // offered again with an emptied or larger buffer.
      if (cap < kSourcePacket) {
        if (consumed) *consumed = 0;
        return 0;
      }
      std::memcpy(carry_ + carried_, in, need);
      Emit(carry_, out);
      written = kSourcePacket;
      pos = need;
    } else {
      resync();  // the carried bytes do not continue here: drop them
    }
    carried_ = 0;
  } else if (len > 0 && in[0] != tsutil::kSyncByte) {
    resync();
  }
  while (pos + kTsPacket <= len && written + kSourcePacket <= cap) {
    Emit(in + pos, out + written);
    written += kSourcePacket;
    pos += kTsPacket;
  }
  // At least 188 bytes are left here only when the output is full; they stay with the caller, who
  // goes on from pos.
  if (len - pos < kTsPacket) {
    // The partial packet after the last whole one waits for the next sample.
    carried_ = len - pos;
    std::memcpy(carry_, in + pos, carried_);
    pos = len;
  }
  if (consumed) *consumed = pos;
  return written;
}

size_t Wrapper::Convert(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
  size_t before = out.size();
  // Room for the whole packets in len, one finished from the carry and one spare: 940 bytes after
  // a carry of 88 make 5 packets, and there is room for 7.
  out.resize(before + (len / kTsPacket + 2) * kSourcePacket);
  size_t consumed = 0;
  size_t n = Convert(in, len, out.data() + before, out.size() - before, &consumed);
  out.resize(before + n);
  return n;
}

}  // namespace dvhs
