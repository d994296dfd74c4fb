// CListQueue: a first-in first-out queue of copied byte blocks. A player queues the records it
// announces by event and hands the oldest out when the viewer reads the matching property.
// The queue is bounded: when it is full the oldest block is dropped, so a viewer that never
// reads cannot make it grow without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace players {

class CListQueue {
 public:
  static constexpr size_t kDefaultLimit = 64;
  explicit CListQueue(size_t limit = kDefaultLimit) : limit_(limit ? limit : 1) {}

  // Copies `length` bytes in; nothing for a null pointer or a length of 0. A full queue drops
  // its oldest block first, handed to `dropped` when given (else cleared there).
  void AddListQueue(const void* data, uint32_t length, std::vector<uint8_t>* dropped = nullptr);
  // Copies the oldest block to `out` (when not null) and removes it; an empty queue changes
  // nothing. `outSize` bounds the copy.
  void DeleteListQueue(void* out, size_t outSize = SIZE_MAX);
  uint32_t Count() const { return static_cast<uint32_t>(blocks_.size()); }
  uint32_t Dropped() const { return dropped_; }

 private:
  size_t limit_;
  uint32_t dropped_ = 0;
  std::deque<std::vector<uint8_t>> blocks_;
};

}  // namespace players
