/*
 * Keeps two circular stores in step, one of bytes and one of sample entries, for one writer and
 * one reader. The writer calls WaitEntryRoom, PutEntry and Write in that order; the reader calls
 * Read and then Done. All waits share one mutex and condition variable, so each change notifies
 * every waiter.
 */
#include "overlaybase/ring.h"

#include <algorithm>
#include <cstring>

namespace vantra::overlay {

CSampleRing::CSampleRing() = default;

size_t CSampleRing::Available() const {
  uint32_t r = read_.load(std::memory_order_acquire), w = write_.load(std::memory_order_acquire);
  // Adding kDataSize keeps the difference positive after a wrap: read at 131000 and write at 100
  // gives 172.
  return (w + kDataSize - r) % kDataSize;
}

// One byte stays unused, because equal positions mean empty.
size_t CSampleRing::Free() const { return kDataSize - 1 - Available(); }

uint32_t CSampleRing::UnreadEntries() const {
  return (entry_write_.load(std::memory_order_acquire) + kEntries - entry_read_.load(std::memory_order_acquire)) %
         kEntries;
}

void CSampleRing::Wake() {
  std::lock_guard<std::mutex> g(m_);
  cv_.notify_all();
}

bool CSampleRing::WaitEntryRoom(const std::function<bool()>& abort) {
  std::unique_lock<std::mutex> lk(m_);
  // At most 999 entries are unread; one more would make a full table look empty.
  cv_.wait(lk, [&] { return abort() || UnreadEntries() < kEntries - 1; });
  return !abort();
}

void CSampleRing::PutEntry(int64_t time, uint32_t length) {
  std::lock_guard<std::mutex> g(m_);
  uint32_t w = entry_write_.load(std::memory_order_relaxed);
  times_[w] = {time, static_cast<uint32_t>(running_.load(std::memory_order_relaxed)), 0};
  lengths_[w] = length;
  entry_write_.store((w + 1) % kEntries, std::memory_order_release);
  cv_.notify_all();
}

size_t CSampleRing::Write(const uint8_t* p, size_t n, const std::function<bool()>& abort) {
  size_t done = 0;
  std::unique_lock<std::mutex> lk(m_);
  while (done < n) {
    cv_.wait(lk, [&] { return abort() || Free() > 0; });
    if (abort()) break;
    size_t k = std::min(Free(), n - done);
    uint32_t w = write_.load(std::memory_order_relaxed);
    // A copy may wrap: 200 bytes at position 131000 go as 72 to the end and 128 to the start.
    size_t first = std::min(k, kDataSize - w);
    std::memcpy(data_.data() + w, p + done, first);
    std::memcpy(data_.data(), p + done + first, k - first);
    write_.store(static_cast<uint32_t>((w + k) % kDataSize), std::memory_order_release);
    running_.fetch_add(k, std::memory_order_relaxed);
    done += k;
    cv_.notify_all();
  }
  return done;
}

size_t CSampleRing::Read(uint8_t* dst, size_t max, int64_t* time, const std::function<bool()>& abort) {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return abort() || Available() > 0; });
  if (abort() || Available() == 0 || max == 0) return 0;
  uint32_t e = entry_read_.load(std::memory_order_relaxed);
  // Bytes are stored only after their entry, so an entry is there whenever bytes are.
  size_t left = UnreadEntries() > 0 ? lengths_[e] - taken_ : Available();
  // Stops at the sample's end, so one read never mixes two times. A 300-byte sample read with max
  // 200 gives 200, then 100.
  size_t n = std::min({Available(), left, max});
  if (time) *time = UnreadEntries() > 0 ? times_[e].time : 0;
  uint32_t r = read_.load(std::memory_order_relaxed);
  size_t first = std::min(n, kDataSize - r);
  std::memcpy(dst, data_.data() + r, first);
  std::memcpy(dst + first, data_.data(), n - first);
  read_.store(static_cast<uint32_t>((r + n) % kDataSize), std::memory_order_release);
  // Set under the same lock as the new position, so WaitEmpty cannot take the emptied ring for
  // finished work.
  busy_ = true;
  if (UnreadEntries() > 0) {
    taken_ += static_cast<uint32_t>(n);
    if (taken_ >= lengths_[e]) {
      taken_ = 0;
      entry_read_.store((e + 1) % kEntries, std::memory_order_release);
    }
  }
  cv_.notify_all();
  return n;
}

void CSampleRing::Done() {
  std::lock_guard<std::mutex> g(m_);
  busy_ = false;
  cv_.notify_all();
}

void CSampleRing::WaitEmpty(const std::function<bool()>& abort) {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return abort() || (Available() == 0 && !busy_); });
}

// busy_ is left alone: the reader may still be working, and its own Done clears it.
void CSampleRing::Reset() {
  std::lock_guard<std::mutex> g(m_);
  read_.store(0);
  write_.store(0);
  entry_read_.store(0);
  entry_write_.store(0);
  taken_ = 0;
  running_.store(0);
  cv_.notify_all();
}

}  // namespace vantra::overlay
