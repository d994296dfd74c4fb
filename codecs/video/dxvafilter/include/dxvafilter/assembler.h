// The picture cutter of the streaming path: collects an MPEG-2 video elementary stream cut
// anywhere and gives whole pictures, each from the start code that ended the previous picture
// (sequence and group headers included) up to the start code that ends it, with the time of
// the sample it began in: a time belongs to the first picture whose picture start code lies at
// or after its sample's first byte.
//
// The buffer is bounded: data that would pass it is dropped with what is buffered, and the
// cutter waits for the next sequence header.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vantra::dxvafilter {

class PictureAssembler {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 20;
  explicit PictureAssembler(size_t capacity = kDefaultCapacity) : capacity_(capacity) { buf_.reserve(capacity); }

  struct Cut {
    std::span<const uint8_t> data;  // valid until the next call
    std::optional<int64_t> time;
  };

  // Appends one sample's data. While waiting for a sequence header, data before one is
  // dropped. False when the data overflowed the buffer (all of it dropped).
  bool Append(std::span<const uint8_t> data, std::optional<int64_t> time);
  // The next whole picture, if one is complete.
  std::optional<Cut> Next();
  // At end of stream: the picture being collected, when it has slices.
  std::optional<Cut> Finish();
  // Empties the buffer; with `wait_for_sequence`, data is dropped until a sequence header.
  void Clear(bool wait_for_sequence);

  bool waiting() const { return waiting_; }
  size_t buffered() const { return buf_.size(); }

 private:
  std::optional<int64_t> time_at(uint64_t picture_offset);
  Cut take(size_t end);

  size_t capacity_;
  std::vector<uint8_t> buf_, out_;
  std::vector<uint8_t> tail_;  // while waiting: the last bytes searched
  uint64_t base_ = 0;  // stream offset of buf_[0]
  size_t scan_ = 0;
  long picture_ = -1;  // offset in buf_ of the picture start code being collected
  bool slices_ = false;
  bool waiting_ = true;
  struct Stamp {
    uint64_t offset;
    int64_t time;
  };
  std::deque<Stamp> stamps_;
};

// Offset of the first sequence header start code in `data`, if any.
std::optional<size_t> FindSequenceHeader(std::span<const uint8_t> data);

}  // namespace vantra::dxvafilter
