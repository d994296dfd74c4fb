// CStreamRing: the ring of transport-stream blocks that the engine's transport-stream player
// allocates for picture in picture. The main graph's tee writes blocks into it and a
// sub-player's push source reads them, in one process. One writer and one reader; the fill
// count is the hand-over between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pump {

constexpr uint32_t kStreamRingSlots = 32;
constexpr size_t kStreamRingSlotBytes = 96'256;  // 512 packets

struct StreamRingSlot {
  uint32_t length;
  uint8_t data[kStreamRingSlotBytes];
};

struct CStreamRing {
  uint32_t slotCount;   // 32
  uint32_t fillCount;   // filled slots
  uint32_t writeIndex;
  uint32_t readIndex;
  uint8_t area[65'604];
  StreamRingSlot slots[kStreamRingSlots];
  uint32_t readerCount;  // sub-players reading (each adds 1 while it runs)
  uint32_t reserved;
};
static_assert(sizeof(StreamRingSlot) == 96'260);
static_assert(offsetof(CStreamRing, area) == 16);
static_assert(offsetof(CStreamRing, slots) == 65'620);
static_assert(offsetof(CStreamRing, readerCount) == 3'145'940);
static_assert(sizeof(CStreamRing) == 3'145'948);

// Empties the ring: counts, indices, slots and the two last words; the slot count is 32.
inline void StreamRingClear(CStreamRing& r) {
  r.slotCount = kStreamRingSlots;
  r.fillCount = r.writeIndex = r.readIndex = 0;
  std::memset(r.slots, 0, sizeof r.slots);
  r.readerCount = r.reserved = 0;
}

inline uint32_t StreamRingFilled(CStreamRing& r) {
  return std::atomic_ref<uint32_t>(r.fillCount).load(std::memory_order_acquire);
}

// Writer side: false when the ring is full or the block too long for a slot.
inline bool StreamRingPush(CStreamRing& r, const uint8_t* data, size_t len) {
  if (len > kStreamRingSlotBytes || StreamRingFilled(r) >= kStreamRingSlots) return false;
  StreamRingSlot& s = r.slots[r.writeIndex % kStreamRingSlots];
  std::memcpy(s.data, data, len);
  s.length = static_cast<uint32_t>(len);
  r.writeIndex = (r.writeIndex + 1) % kStreamRingSlots;
  std::atomic_ref<uint32_t>(r.fillCount).fetch_add(1, std::memory_order_acq_rel);
  return true;
}

// Reader side: takes the oldest block into `buf`. Returns false when the ring is empty; a
// block longer than `cap` (or with a length past its slot) is taken and skipped, with *len 0.
inline bool StreamRingPop(CStreamRing& r, uint8_t* buf, size_t cap, size_t* len) {
  if (StreamRingFilled(r) == 0) return false;
  const StreamRingSlot& s = r.slots[r.readIndex % kStreamRingSlots];
  const size_t n = s.length;
  *len = 0;
  if (n <= cap && n <= kStreamRingSlotBytes) {
    std::memcpy(buf, s.data, n);
    *len = n;
  }
  r.readIndex = (r.readIndex + 1) % kStreamRingSlots;
  std::atomic_ref<uint32_t>(r.fillCount).fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace pump
