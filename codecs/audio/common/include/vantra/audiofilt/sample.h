// What the audio filters' streaming logic takes in and gives out, free of the filter graph:
// an input sample (bytes, flags, times) and an output sample handed to a delivery function
// (the filter's output pin in a graph, a collector in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

}  // namespace vantra::audiofilt
