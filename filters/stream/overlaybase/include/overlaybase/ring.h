// The byte ring between a decoder filter's streaming thread and its worker: received bytes
// with, per stored sample, its media time and length, so that the worker reads sample by
// sample and knows each one's time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vantra::overlay {

class CSampleRing {
 public:
  static constexpr size_t kDataSize = 131072;
  static constexpr uint32_t kEntries = 1000;

  CSampleRing();

  // Writer (streaming thread). Waits while the entry tables hold kEntries - 1 unread samples;
  // false when `abort` turned true first.
  bool WaitEntryRoom(const std::function<bool()>& abort);
  // Records a sample of `length` bytes (after WaitEntryRoom): its time and the running byte
  // count, and its length.
  void PutEntry(int64_t time, uint32_t length);
  // Stores as much of `n` bytes as fits; waits for room while nothing fits. Returns the bytes
  // stored (fewer only when `abort` turned true).
  size_t Write(const uint8_t* p, size_t n, const std::function<bool()>& abort);

  // Reader (worker). Waits until a byte is there or `abort` is true; then reads at most `max`
  // bytes of the current sample. What is left of a sample stays for the next read, which
  // reports the same time. 0 when aborted.
  size_t Read(uint8_t* dst, size_t max, int64_t* time, const std::function<bool()>& abort);

  // The reader has finished with what it read (a read that returned bytes marks it busy).
  void Done();
  // Waits until the ring is empty and the reader is not busy, or `abort` is true.
  void WaitEmpty(const std::function<bool()>& abort);
  // Empties the ring and both tables, and zeroes the running byte count.
  void Reset();
  // Wakes every waiter, so it looks at its abort condition again.
  void Wake();

  size_t Available() const;
  uint32_t UnreadEntries() const;
  uint64_t RunningBytes() const { return running_.load(std::memory_order_relaxed); }

 private:
  struct TimeEntry {
    int64_t time;
    uint32_t bytes;
    uint32_t zero;
  };
  size_t Free() const;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(kDataSize);
  std::atomic<uint32_t> read_{0}, write_{0};
  std::array<TimeEntry, kEntries> times_{};
  std::array<uint32_t, kEntries> lengths_{};
  std::atomic<uint32_t> entry_read_{0}, entry_write_{0};
  uint32_t taken_ = 0;  // bytes of the current entry already read
  bool busy_ = false;   // the reader works on what it read
  std::atomic<uint64_t> running_{0};
};

}  // namespace vantra::overlay
