// A fixed-capacity byte buffer in which an audio framer collects input until whole frames
// are there, with the stream offset of its first byte (for time stamps).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace vantra::audiofilt {

class AssemblyBuffer {
 public:
  explicit AssemblyBuffer(size_t capacity) : data_(capacity) {}

  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return fill_; }
  size_t room() const { return data_.size() - fill_; }
  size_t capacity() const { return data_.size(); }
  // Stream offset of data()[0].
  uint64_t offset() const { return offset_; }

  // Appends up to room() bytes that begin at stream offset `at`; returns how many were taken.
  // Bytes that do not follow the buffered ones directly start the buffer afresh.
  size_t Append(const uint8_t* p, size_t n, uint64_t at) {
    if (fill_ == 0 || offset_ + fill_ != at) {
      fill_ = 0;
      offset_ = at;
    }
    size_t k = std::min(n, room());
    std::memcpy(data_.data() + fill_, p, k);
    fill_ += k;
    return k;
  }
  void Drop(size_t n) {
    n = std::min(n, fill_);
    std::memmove(data_.data(), data_.data() + n, fill_ - n);
    fill_ -= n;
    offset_ += n;
  }
  void Clear() {
    offset_ += fill_;
    fill_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t fill_ = 0;
  uint64_t offset_ = 0;
};

// Each MPEG audio decoder object owns its state, but its first construction builds tables the
// core shares without a lock of its own: creation and decoding calls go under this one.
inline std::mutex& MpegDecoderLock() {
  static std::mutex m;
  return m;
}

}  // namespace vantra::audiofilt
