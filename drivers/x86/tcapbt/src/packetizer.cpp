#include "tcapbt/packetizer.h"

#include <cstring>

namespace tcapbt {

namespace {
constexpr uint8_t kSyncByte = 0x47;

bool synced_at(const uint8_t* line, size_t length, size_t i) {
  return i + 2 * kPacket < length && line[i] == kSyncByte && line[i + kPacket] == kSyncByte &&
         line[i + 2 * kPacket] == kSyncByte;
}

// A line's bytes through the library's vector copy: with the length a constant the compiler
// puts an inline string move in its place, which takes about twice as long for a line.
void copy_line(uint8_t* to, const uint8_t* from, size_t n) {
  asm("" : "+r"(n));
  std::memcpy(to, from, n);
}
}  // namespace

long FindSync(const uint8_t* line, size_t length) {
  for (size_t i = 0; i + 2 * kPacket < length; ++i)
    if (synced_at(line, length, i)) return long(i);
  return -1;
}

void Packetizer::Reset() {
  resync_ = true;
  carried_ = 0;
  sync_ = 0;
  std::memset(carry_, 0, sizeof carry_);
}

bool Packetizer::Locate(const uint8_t* h, bool discontinuity) {
  if (discontinuity || resync_) {
    const long i = FindSync(h, kLineSize);
    if (i < 0) {
      resync_ = true;
      return false;
    }
    carried_ = 0;
    sync_ = size_t(i);
  } else if (sync_ >= kLineSize || !synced_at(h, kLineSize, sync_)) {
    resync_ = true;
    return false;
  }
  return true;
}

size_t Packetizer::Size() const {
  const size_t tail = (kProgramBytes - sync_) % kPacket;
  return (carried_ ? kPacket : 0) + kProgramBytes - sync_ - tail;
}

Packetizer::Outcome Packetizer::Fill(const uint8_t* const lines[kLines], uint8_t* out, size_t room) {
  Outcome o;
  const size_t s = sync_, n = carried_;
  const size_t tail = (kProgramBytes - s) % kPacket;
  const size_t total = Size();
  if (!out || room < total) {
    resync_ = true;
    o.result = Result::TooSmall;
    return o;
  }
  const uint8_t* h = lines[0];
  uint8_t* p = out;
  if (n) {
    std::memcpy(p, carry_, n);
    std::memcpy(p + n, h, kPacket - n);
    p += kPacket;
  }
  copy_line(p, h + s, kLineSize - s);
  p += kLineSize - s;
  for (size_t j = 1; j + 1 < kLines; ++j) {
    copy_line(p, lines[j], kLineSize);
    p += kLineSize;
  }
  copy_line(p, lines[kLines - 1], kLineSize - tail);
  p += kLineSize - tail;
  // Each packet's first byte is judged where it came from (the carried head, the program's
  // lines, still in the cache), not read back from the output just written.
  const auto mark = [&o](uint8_t* q) {
    q[0] = kSyncByte;
    q[1] = 0x9F;  // transport error, PID 0x1FFF
    q[2] = 0xFF;
    q[3] = 0x00;
    o.rewritten = true;
  };
  uint8_t* q = out;
  if (n) {
    if (carry_[0] != kSyncByte) mark(q);
    q += kPacket;
  }
  // Line by line: the packets that start in each, from where the one before left off.
  for (size_t j = 0, off = s; q < p; ++j, off -= kLineSize)
    for (const uint8_t* line = lines[j]; off < kLineSize && q < p; off += kPacket, q += kPacket)
      if (line[off] != kSyncByte) mark(q);
  std::memcpy(carry_, lines[kLines - 1] + kLineSize - tail, tail);
  carried_ = tail;
  sync_ = tail ? kPacket - tail : 0;
  // A damaged packet is marked, not taken for lost alignment: the next program's check at the
  // expected offset decides, so the packet cut by this program's end is not thrown away.
  resync_ = false;
  o.result = Result::Delivered;
  o.used = size_t(p - out);
  return o;
}

Packetizer::Outcome Packetizer::Pack(const uint8_t* const lines[kLines], bool discontinuity, uint8_t* out,
                                     size_t room) {
  if (!Locate(lines[0], discontinuity)) return Outcome{};
  return Fill(lines, out, room);
}

}  // namespace tcapbt
