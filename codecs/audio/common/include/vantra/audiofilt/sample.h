// What the audio filters' streaming logic takes in and gives out, free of the filter graph:
// an input sample (bytes, flags, times) and an output sample handed to a delivery function
// (the filter's output pin in a graph, a collector in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "vantra/audiofilt/time_tracker.h"

namespace vantra::audiofilt {

struct InputSample {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool discontinuity = false;
  bool has_time = false;  // a sync point with a start time
  int64_t start = 0;
  int64_t stop = 0;
};

struct OutputFormat {
  int rate = 0;
  int channels = 0;
};

struct OutputSample {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool has_time = false;
  bool sync_point = false;
  int64_t start = 0;
  int64_t stop = 0;
  // Set when the output format differs from the one last delivered: the receiver must accept
  // the new format from this sample on.
  const OutputFormat* new_format = nullptr;
};

// Delivers one output sample; false when delivery failed (the sample is lost, framing goes on).
using DeliverFn = std::function<bool(const OutputSample&)>;

// Makes the output samples of one stream: stamps them with their frame's times and attaches
// the format when it differs from the one agreed at connection or last delivered.
class OutputStamper {
 public:
  void Agree(const OutputFormat& f) {
    format_ = f;
    known_ = true;
  }
  void Forget() { known_ = false; }
  OutputSample Make(const uint8_t* data, size_t size, const FrameTime& t, bool sync_point, const OutputFormat& f) {
    OutputSample o;
    o.data = data;
    o.size = size;
    o.has_time = t.valid;
    o.sync_point = sync_point;
    o.start = t.start;
    o.stop = t.stop;
    if (known_ && (f.rate != format_.rate || f.channels != format_.channels)) o.new_format = &format_;
    format_ = f;
    known_ = true;
    return o;
  }

 private:
  OutputFormat format_;
  bool known_ = false;
};

}  // namespace vantra::audiofilt
