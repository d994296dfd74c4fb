// DVB subtitle segment parser: reads the segments of one PES payload into the records of the
// composition page and the ancillary page chosen by the decoder filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "subtitle/records.h"

namespace vantra::subtitle {

class CSubtitleParser {
 public:
  // Bounds of what one object may hold: lines per field and pixels per line.
  static constexpr size_t kMaxLinesPerField = 1080;
  static constexpr size_t kMaxPixelsPerLine = 4096;

  struct Result {
    int objects = 0;      // object data segments read
    size_t consumed = 0;  // bytes up to the end of the last complete segment
  };

  std::mutex& lock() { return lock_; }

  // Reads one payload (a whole PES packet is accepted too). `sample_time` is kept for Times().
  Result Parse(const uint8_t* payload, size_t length, int64_t sample_time);
  // New, empty records for the two page ids (only their low bytes are kept).
  void SetPages(uint16_t composition_id, uint16_t ancillary_id);

  uint8_t PageTimeOut() const;
  // (start, stop) in 100 ns units: the last parse's sample time and that plus the time-out.
  std::pair<int64_t, int64_t> Times() const;

  // The caller holds lock() while it uses these.
  const PageRecord* CompositionPage() const { return composition_.get(); }
  const PageRecord* AncillaryPage() const { return ancillary_.get(); }
  int64_t SampleTime() const { return sample_time_; }

 private:
  void Segment(PageRecord& page, uint8_t type, const uint8_t* data, size_t length);
  mutable std::mutex lock_;
  std::unique_ptr<PageRecord> composition_, ancillary_;
  const PageRecord* last_ = nullptr;
  int objects_ = 0;
  int64_t sample_time_ = 0;
};

}  // namespace vantra::subtitle
