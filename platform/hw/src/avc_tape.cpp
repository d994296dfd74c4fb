/*
 * Emulates the transport of a tape deck whose tape is an image file of fixed-size packets. Command
 * decodes a request frame and lets Control change the transport state and the head position.
 * Transmit and Receive then copy packets out of or into the image at that head, as far as the
 * state allows. One mutex guards state, head, tape length and counters. SetState counts a change
 * and wakes the threads in WaitForChange, and TimeCode works out the tape position from the clock
 * stamps inside the packets.
 */
#include "hw/avc_tape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "win/clock.h"

namespace hw {
namespace {

using namespace avc;

bool ForwardPlay(uint8_t op) { return op == kPlayForward || (op >= kPlaySlowestForward && op <= kPlayFastestForward); }
bool ReversePlay(uint8_t op) { return op == kPlayReverse || (op >= kPlaySlowestReverse && op <= kPlayFastestReverse); }
// The lower bounds are strict, so x1 itself is not fast: Transmit skips blocks above that speed
// only.
bool FastPlay(uint8_t op) {
  return (op > kPlayX1Forward && op <= kPlayFastestForward) || (op > kPlayX1Reverse && op <= kPlayFastestReverse);
}
bool KnownPlay(uint8_t op) {
  return ForwardPlay(op) || ReversePlay(op) || op == kPlayNextFrame || op == kPlayPreviousFrame ||
         op == kPlayForwardPause || op == kPlayReversePause;
}
bool KnownWind(uint8_t op) {
  return op == kWindHighSpeedRewind || op == kWindStop || op == kWindRewind || op == kWindFastForward;
}

// One decimal digit per nibble, hundreds dropped: 59 gives 0x59.
uint8_t Bcd(unsigned v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace

AvcTapeDeck::AvcTapeDeck(std::string image) : image_(std::move(image)) {
  fd_ = ::open(image_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // An image that cannot be opened for writing can still be played; readOnly_ then makes Control
  // refuse to record.
  if (fd_ < 0) {
    fd_ = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    readOnly_ = true;
  }
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) packets_ = uint64_t(st.st_size) / kPacket;  // a cut last packet is left out
}

AvcTapeDeck::~AvcTapeDeck() {
  if (fd_ >= 0) ::close(fd_);
}

AvcTapeDeck::State AvcTapeDeck::Transport() const {
  std::lock_guard g(m_);
  return state_;
}

std::vector<AvcTapeDeck::State> AvcTapeDeck::Commands() const {
  std::lock_guard g(m_);
  return log_;
}

uint64_t AvcTapeDeck::HeadPacket() const {
  std::lock_guard g(m_);
  return head_;
}

uint64_t AvcTapeDeck::TapePackets() const {
  std::lock_guard g(m_);
  return packets_;
}

uint64_t AvcTapeDeck::BadPackets() const {
  std::lock_guard g(m_);
  return bad_;
}

uint64_t AvcTapeDeck::Changes() const {
  std::lock_guard g(m_);
  return changes_;
}

void AvcTapeDeck::Wake() {
  {
    std::lock_guard g(m_);
    // A bare notify would send the waiter back to sleep, as its predicate looks at the count.
    ++changes_;
  }
  cv_.notify_all();
}

// The caller passes the count it saw last, so a change made before this call ends the wait at
// once.
bool AvcTapeDeck::WaitForChange(uint64_t seen, uint32_t ms) {
  std::unique_lock l(m_);
  return win::clock().wait_for_ms(cv_, l, ms, [&] { return changes_ != seen; });
}

// Runs with m_ already held by Control or Transmit.
void AvcTapeDeck::SetState(uint8_t opcode, uint8_t operand) {
  state_ = {opcode, operand};
  fastCount_ = 0;
  ++changes_;
  cv_.notify_all();
}

// The response is the request echoed with its first byte replaced by the result. Zero means that
// nothing was written: a frame under four bytes, no buffer or one too small.
size_t AvcTapeDeck::Command(const uint8_t* frame, size_t n, uint8_t* response, size_t capacity) {
  if (!frame || n < 4 || !response) return 0;
  const uint8_t ctype = frame[0], opcode = frame[2], operand = frame[3];
  // The time code takes four bytes behind the four of the header, so a shorter query is padded to
  // eight.
  const size_t length = opcode == kOpTimeCode ? std::max<size_t>(n, 8) : n;
  if (capacity < length) return 0;
  std::memcpy(response, frame, n);
  std::memset(response + n, 0xFF, length - n);
  uint8_t& code = response[0];
  code = kNotImplemented;
  if (frame[1] != kTapeSubunitByte) return length;
  const bool timeCode = ctype == kStatus && opcode == kOpTimeCode && operand == kTimeCodeStatus;
  // TimeCode locks m_ itself, so it has to run before the lock below is taken.
  const uint32_t tc = timeCode ? TimeCode() : 0;
  std::lock_guard g(m_);
  const bool known = (opcode == kOpPlay && KnownPlay(operand)) || (opcode == kOpWind && KnownWind(operand)) ||
                     (opcode == kOpRecord && (operand == kRecord || operand == kRecordPause));
  switch (ctype) {
    case kControl:
      if (!known) break;
      code = Control(opcode, operand) ? kAccepted : kRejected;
      if (code == kAccepted) {
        if (log_.size() == kLogLength) log_.erase(log_.begin());
        log_.push_back({opcode, operand});
      }
      break;
    case kStatus:
      if (opcode == kOpTransportState && operand == kTransportStateQuery) {
        code = kStable;
        response[2] = state_.opcode;
        response[3] = state_.operand;
      } else if (timeCode) {
        code = kStable;
        // Most significant byte first: 0x01020304 goes out as 01 02 03 04, hours to frames.
        for (int i = 0; i < 4; ++i) response[4 + i] = uint8_t(tc >> (24 - 8 * i));
      }
      break;
    case kSpecificInquiry:
    case kGeneralInquiry:
      if (known || (opcode == kOpTransportState) || opcode == kOpTimeCode) code = kStable;  // implemented
      break;
    default: break;
  }
  return length;
}

// Under m_.
bool AvcTapeDeck::Control(uint8_t opcode, uint8_t operand) {
  switch (opcode) {
    case kOpRecord:
      if (readOnly_ || fd_ < 0) return false;
      // A recording starts on a packet border, so a partial packet left by an earlier one is
      // dropped.
      carried_ = 0;
      SetState(kOpRecord, operand);
      return true;
    case kOpWind:
      // The simulated transport winds at once; the deck then stands at the end it wound to.
      if (operand == kWindRewind || operand == kWindHighSpeedRewind) head_ = 0;
      else if (operand == kWindFastForward) head_ = packets_;
      SetState(kOpWind, kWindStop);
      return true;
    case kOpPlay:
      if (operand == kPlayNextFrame) {
        stepPending_ = true;
        SetState(kOpPlay, kPlayForwardPause);
      } else if (operand == kPlayPreviousFrame) {
        // A step back moves the head here, no further than the start, and Transmit leaves it
        // there; a step forward moves it after sending.
        head_ -= std::min<uint64_t>(head_, kBlock);
        stepPending_ = true;
        SetState(kOpPlay, kPlayReversePause);
      } else {
        stepPending_ = false;
        SetState(kOpPlay, operand);
      }
      return true;
    default: return false;
  }
}

bool AvcTapeDeck::ReadPacket(uint64_t index, uint8_t* out) const {
  if (fd_ < 0) return false;
  return ::pread(fd_, out, kPacket, off_t(index * kPacket)) == ssize_t(kPacket);
}

size_t AvcTapeDeck::Transmit(uint8_t* out, size_t maxPackets) {
  std::lock_guard g(m_);
  if (!out || maxPackets == 0 || state_.opcode != kOpPlay) return 0;
  const uint8_t op = state_.operand;
  const bool step = stepPending_;
  if (!step && !ForwardPlay(op) && !ReversePlay(op)) return 0;  // paused
  stepPending_ = false;
  // A step has already put the state into pause, so the kind of pause tells its direction.
  const bool reverse = step ? op == kPlayReversePause : ReversePlay(op);
  // A stretch of tape without one good packet is passed over (a bounded number of blocks a
  // call), so that damaged tape does not hold the stream up.
  for (int stretch = 0; stretch < 1024; ++stretch) {
    // The block sent now: forward from the head, or the block before it in reverse.
    uint64_t from = head_, count = std::min<uint64_t>(maxPackets, kBlock);
    // With head_ at 100 and a count of 8, reverse play sends packets 92 to 99 in rising order and
    // goes on from 92.
    if (reverse && !step) {
      count = std::min<uint64_t>(count, head_);
      from = head_ - count;
    }
    count = std::min<uint64_t>(count, packets_ > from ? packets_ - from : 0);
    if (count == 0) {
      SetState(kOpWind, kWindStop);  // an end of the tape
      return 0;
    }
    size_t sent = 0;
    for (uint64_t i = 0; i < count; ++i) {
      // Indexed by the good packets, so the next one overwrites a bad one and the output has no
      // holes.
      uint8_t* p = out + sent * kPacket;
      if (!ReadPacket(from + i, p)) break;
      if (p[4] != 0x47) {
        ++bad_;
        continue;
      }
      ++sent;
    }
    if (step) {
      if (!reverse) head_ = from + count;
      return sent;
    }
    head_ = reverse ? from : from + count;
    // Fast play passes over the blocks it does not send.
    if (FastPlay(op)) {
      // The head has passed the block just sent, so kFastSkip - 1 more make it one block in
      // kFastSkip.
      const uint64_t skip = (kFastSkip - 1) * kBlock;
      if (reverse) head_ -= std::min(head_, skip);
      else head_ = std::min(packets_, head_ + skip);
    }
    if (sent) return sent;
  }
  return 0;
}

void AvcTapeDeck::Receive(const uint8_t* data, size_t n) {
  std::lock_guard g(m_);
  if (!data || state_.opcode != kOpRecord || state_.operand != kRecord || fd_ < 0 || readOnly_) return;
  auto write = [&](const uint8_t* p) {
    // A failed or short write leaves head_ alone, and the next packet takes the same place.
    if (::pwrite(fd_, p, kPacket, off_t(head_ * kPacket)) != ssize_t(kPacket)) return;
    ++head_;
    packets_ = std::max(packets_, head_);
    // -2 means not looked up yet, -1 looked up and not found. A write may replace the tape's first
    // PCR.
    firstPcr_ = -2;
  };
  size_t i = 0;
  // Chunks may end inside a packet; the bytes held back are completed first.
  if (carried_) {
    const size_t take = std::min(kPacket - carried_, n);
    std::memcpy(carry_ + carried_, data, take);
    carried_ += take;
    i = take;
    if (carried_ < kPacket) return;
    write(carry_);
    carried_ = 0;
  }
  for (; i + kPacket <= n; i += kPacket) write(data + i);
  carried_ = n - i;
  std::memcpy(carry_, data + i, carried_);
}

// Gives the 33-bit PCR base in 90 kHz ticks without its extension, or -1 for a packet without a
// PCR.
int64_t AvcTapeDeck::PacketPcr(const uint8_t* p) {
  const uint8_t* ts = p + 4;
  if (ts[0] != 0x47 || !(ts[3] & 0x20) || ts[4] < 7 || !(ts[5] & 0x10)) return -1;
  return int64_t(ts[6]) << 25 | int64_t(ts[7]) << 17 | int64_t(ts[8]) << 9 | int64_t(ts[9]) << 1 | ts[10] >> 7;
}

// Time from the tape's first PCR to the last one before the head, as BCD at 30 frames a second.
// 5445000 ticks are 60.5 seconds and give 0x00010015; without a PCR the result is 0.
uint32_t AvcTapeDeck::TimeCode() {
  constexpr uint64_t kLook = 200000;  // packets looked through for a PCR either way
  std::lock_guard g(m_);
  uint8_t p[kPacket];
  if (firstPcr_ == -2) {
    firstPcr_ = -1;
    for (uint64_t i = 0; i < std::min(packets_, kLook) && firstPcr_ < 0; ++i)
      if (ReadPacket(i, p)) firstPcr_ = PacketPcr(p);
  }
  int64_t at = -1;
  for (uint64_t i = std::min(head_, packets_), seen = 0; i > 0 && seen < kLook && at < 0; --i, ++seen)
    if (ReadPacket(i - 1, p)) at = PacketPcr(p);
  if (firstPcr_ < 0 || at < 0) return 0;
  const uint64_t ticks = uint64_t(at - firstPcr_) & ((uint64_t(1) << 33) - 1);  // across the 33-bit wrap
  const uint64_t seconds = ticks / 90000;
  const unsigned frames = unsigned((ticks % 90000) * 30 / 90000);
  return uint32_t(Bcd(unsigned(seconds / 3600 % 100))) << 24 | uint32_t(Bcd(unsigned(seconds / 60 % 60))) << 16 |
         uint32_t(Bcd(unsigned(seconds % 60))) << 8 | Bcd(frames);
}

}  // namespace hw
