/*
 * Copies blocks into a circle of 16 preallocated slots and hands them out oldest first, with one
 * mutex over positions, lengths and the drop count. A push signals the consumer, and a pop signals
 * pushers waiting for room. Front gives out a pointer into the slot itself, so the consumer must
 * finish with it before calling Pop.
 */
#include "timeshift/block_queue.h"

#include <algorithm>
#include <cstring>

#include "win/clock.h"

namespace timeshift {

BlockQueue::BlockQueue() : slots_(kHalfSlots, std::vector<uint8_t>(kSlotBytes)), lengths_(kHalfSlots, 0) {}

bool BlockQueue::PushOne(const uint8_t* data, size_t len) {
  // Room is counted in half slots: seven pieces of 65,424 bytes use 14, leaving room for one more
  // or for two blocks of up to 32,768. The caller holds m_.
  if (count_ == kHalfSlots || units_ + Units(len) > kHalfSlots) return false;
  const size_t at = (read_ + count_) % kHalfSlots;
  std::memcpy(slots_[at].data(), data, len);
  lengths_[at] = len;
  ++count_;
  units_ += Units(len);
  return true;
}

size_t BlockQueue::Push(const uint8_t* data, size_t len, DWORD waitMs) {
  size_t dropped = 0;
  {
    std::unique_lock l(m_);
    // All pieces of a split sample share this deadline, so the wait does not start afresh for
    // each.
    const int64_t deadline = win::clock().deadline_after_ms(waitMs);
    while (len > 0) {
      const size_t n = len > kSlotBytes ? kSplitBytes : len;
      auto fits = [&] { return count_ < kHalfSlots && units_ + Units(n) <= kHalfSlots; };
      while (!fits() && waitMs && win::clock().wait_until(room_, l, deadline)) {
      }
      if (!PushOne(data, n)) dropped += n;
      data += n;
      len -= n;
    }
    dropped_ += dropped;
  }
  cv_.notify_one();
  return dropped;
}

bool BlockQueue::Front(const uint8_t** data, size_t* len) {
  std::lock_guard g(m_);
  if (count_ == 0) return false;
  *data = slots_[read_].data();
  *len = lengths_[read_];
  return true;
}

void BlockQueue::Pop() {
  {
    std::lock_guard g(m_);
    if (count_ == 0) return;
    units_ -= Units(lengths_[read_]);
    read_ = (read_ + 1) % kHalfSlots;
    --count_;
  }
  room_.notify_all();
}

bool BlockQueue::WaitForBlock(DWORD ms) {
  std::unique_lock l(m_);
  win::clock().wait_for_ms(cv_, l, ms, [&] { return count_ > 0 || woken_; });
  // A Wake that came before the wait still ends it, and is used up here.
  woken_ = false;
  return count_ > 0;
}

void BlockQueue::Wake() {
  {
    std::lock_guard g(m_);
    woken_ = true;
  }
  cv_.notify_all();
  room_.notify_all();
}

void BlockQueue::Clear() {
  {
    std::lock_guard g(m_);
    read_ = count_ = units_ = 0;
  }
  room_.notify_all();
}

size_t BlockQueue::Count() const {
  std::lock_guard g(m_);
  return count_;
}

uint64_t BlockQueue::DroppedBytes() const {
  std::lock_guard g(m_);
  return dropped_;
}

}  // namespace timeshift
