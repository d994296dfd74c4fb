// The hand-over between the live streaming thread and the ring writer: a bounded queue of
// blocks that never makes the live path wait, and the gathering of small samples into
// larger blocks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "win/types.h"

namespace timeshift {

constexpr size_t kSlotBytes = 65'552;      // a whole slot
constexpr size_t kHalfSlotBytes = 32'768;  // a block this long or shorter takes half a slot
constexpr size_t kHalfSlots = 16;          // 8 whole slots
constexpr size_t kSplitBytes = 65'424;     // longer samples go in pieces of whole packets
constexpr size_t kGatherTarget = 8'192;
constexpr size_t kGatherBytes = 16'384;

// Holds up to 8 blocks of up to 65,552 bytes, or 16 of up to 32,768 (a mix counts in half
// slots). A sample longer than a slot is queued in pieces. When the writer falls behind, a
// push waits a little for room (the live sample has already gone downstream), then drops what
// does not fit and counts it: only the ring loses it.
class BlockQueue {
 public:
  BlockQueue();

  // Queues `len` bytes, waiting up to `waitMs` for room; returns the bytes dropped (0
  // normally).
  size_t Push(const uint8_t* data, size_t len, DWORD waitMs = 0);
  // The oldest block, valid until Pop; false when the queue is empty.
  bool Front(const uint8_t** data, size_t* len);
  void Pop();
  // Waits up to `ms` (through the suite's clock) for a block or a Wake.
  bool WaitForBlock(DWORD ms);
  void Wake();
  void Clear();

  size_t Count() const;
  uint64_t DroppedBytes() const;

 private:
  static size_t Units(size_t len) { return len > kHalfSlotBytes ? 2 : 1; }
  bool PushOne(const uint8_t* data, size_t len);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<size_t> lengths_;
  size_t read_ = 0, count_ = 0, units_ = 0;
  uint64_t dropped_ = 0;
  bool woken_ = false;
};

// Buffer mode 3: samples shorter than 8,192 bytes are gathered and handed on as one block once
// 8,192 bytes or more are together. A longer sample first hands on what is gathered, so that
// the stream keeps its order.
class Gatherer {
 public:
  template <class Sink>
  void Add(const uint8_t* data, size_t len, Sink&& sink) {
    if (len < kGatherTarget) {
      std::copy(data, data + len, buf_ + fill_);
      fill_ += len;
      if (fill_ >= kGatherTarget) Flush(sink);
      return;
    }
    Flush(sink);
    sink(data, len);
  }
  template <class Sink>
  void Flush(Sink&& sink) {
    if (fill_) sink(static_cast<const uint8_t*>(buf_), fill_);
    fill_ = 0;
  }
  void Clear() { fill_ = 0; }
  size_t Gathered() const { return fill_; }

 private:
  uint8_t buf_[kGatherBytes];
  size_t fill_ = 0;
};

}  // namespace timeshift
