// D-VHS source packets (IEC 61883-4): a 4-byte big-endian time stamp in the IEEE 1394
// cycle-time layout followed by one 188-byte transport-stream packet. Unwrapping strips the
// stamps for playback from tape; wrapping adds them for recording to tape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dvhs {

constexpr size_t kSourcePacket = 192;
constexpr size_t kTsPacket = 188;
constexpr uint32_t kTicksPerCycle = 3072;  // 24.576 MHz ticks in one 125 us cycle
constexpr uint32_t kCyclesPerSecond = 8000;
constexpr uint32_t kDefaultIncrement = 1700;

// Cycle-time stamp: bits 0-11 offset, 12-24 cycle count, 25-31 seconds (mod 128).
struct TimeStamp {
  uint32_t offset = 0;
  uint32_t cycle = 0;
  uint32_t seconds = 0;

  uint32_t Word() const { return (seconds & 0x7F) << 25 | (cycle & 0x1FFF) << 12 | (offset & 0xFFF); }
  void Advance(uint32_t ticks);
};

// Packs the TS packets of a sample of D-VHS source packets in place; packets without the
// sync byte are dropped. Returns the new length (188 x packets kept).
size_t Unwrap(uint8_t* data, size_t len);

// Per-packet time-stamp increment estimated from the PCR spacing of the stream.
class IncrementEstimator {
 public:
  // Sees one packet starting with the sync byte; returns the current increment.
  uint32_t OnPacket(const uint8_t* packet);
  uint32_t Increment() const { return increment_; }

 private:
  uint64_t packets_ = 0;
  uint64_t lastPcrPacket_ = 0;
  uint32_t lastBase_ = 0;  // low 32 bits of the PCR base
  uint32_t lastExt_ = 0;
  bool havePcr_ = false;
  uint32_t increment_ = kDefaultIncrement;
};

// Wraps a transport stream arriving in arbitrary samples into source packets, carrying a
// partial packet between samples and resynchronising on the sync byte.
class Wrapper {
 public:
  // Starts over (when the output type is proposed): stamp 0, nothing carried.
  void Reset();
  // Appends the source packets made from `in` to `out`; returns the bytes appended.
  size_t Convert(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
  // Same into a fixed buffer: converts whole packets while they fit in `cap`; `consumed`
  // receives the input bytes used, so a caller with a full buffer continues with the rest.
  size_t Convert(const uint8_t* in, size_t len, uint8_t* out, size_t cap, size_t* consumed);
  const TimeStamp& Stamp() const { return stamp_; }
  size_t Carried() const { return carried_; }

 private:
  void Emit(const uint8_t* packet, uint8_t* out);

  TimeStamp stamp_;
  IncrementEstimator estimator_;
  uint8_t carry_[kTsPacket] = {};
  size_t carried_ = 0;
};

}  // namespace dvhs
