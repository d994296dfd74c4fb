// Cuts a video elementary stream that arrives in pieces of any size into whole coded pictures
// (MPEG-2: from the data start to the start code that follows the picture's slices) or access
// units (H.264 byte stream: up to the first slice of the next picture, or a parameter set or
// delimiter after a slice), and pairs each with the time of the piece of input its picture
// starts in.
//
// Times are kept by stream position: a time given with a piece belongs to the first unit whose
// picture start code (MPEG-2) or first slice (H.264) lies at or after the piece's first byte;
// a time whose piece ended before a unit began had no unit and is dropped. The queue of times
// is bounded (the oldest go first), the buffer holds kCapacity bytes: input that does not fit
// abandons what is buffered together with its times, and a unit longer than kMaxUnit is
// dropped, never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace vantra::splitter {

enum class Codec { kMpeg2, kH264 };

class EsSplitter {
 public:
  static constexpr size_t kCapacity = 1'048'575;
  static constexpr size_t kMaxUnit = 1'048'568;  // room for an 8-byte terminator in 1 MiB
  static constexpr size_t kMaxTimes = 512;

  struct Unit {
    size_t length = 0;
    bool has_time = false;
    int64_t time = 0;
  };

  EsSplitter();
  void SetCodec(Codec c) { codec_ = c; }
  Codec codec() const { return codec_; }

  // Forgets the buffered bytes, the scan state and every queued time.
  void Reset();
  // Appends a piece of the stream with its time when it has one. False for an empty piece.
  bool Put(const uint8_t* data, size_t length, bool has_time, int64_t time);
  // Copies the next complete unit into `out` (room for kMaxUnit bytes) and removes it from
  // the buffer. False when no complete unit is buffered yet.
  bool Next(uint8_t* out, Unit& unit);
  // End of stream: the next complete unit as Next gives it, and when none is left the
  // buffered rest as the last unit, provided it holds a picture (MPEG-2: a picture start code
  // and a slice; H.264: a slice). False when nothing more is left; the buffer is then empty.
  bool Drain(uint8_t* out, Unit& unit);

  size_t fill() const { return fill_; }
  size_t free_space() const { return kCapacity - fill_; }
  // Units dropped for being longer than kMaxUnit, and overflows that abandoned buffered data.
  uint32_t dropped_units() const { return dropped_units_; }
  uint32_t overflows() const { return overflows_; }

 private:
  struct Timed {
    uint64_t start, end;  // stream byte range of the piece that brought the time
    int64_t time;
  };
  void ClearScan();
  void TakeTime(size_t at);
  // Position where the unit ends, or npos with the scan position stored.
  size_t ScanMpeg2();
  size_t ScanH264();

  Codec codec_ = Codec::kMpeg2;
  std::vector<uint8_t> data_;
  size_t head_ = 0;  // where the buffered bytes start in data_
  size_t fill_ = 0;
  size_t scan_ = 0;
  int found_ = 0;           // MPEG-2: picture start found; H.264: slices counted
  bool slice_seen_ = false;
  uint64_t base_ = 0;       // stream position of data_[head_]
  std::deque<Timed> times_;
  bool pending_has_time_ = false;
  int64_t pending_time_ = 0;
  uint32_t dropped_units_ = 0, overflows_ = 0;
};

}  // namespace vantra::splitter
