// A looping sub-channel's description and time fields over damaged streams: learned from the
// input's packets, then the input moved on by several passes in a buffer of its own size (so
// that reads or writes outside it show); the length and the bytes past the last whole packet
// never change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dmb_stamps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: the loop's length in frames; the rest the sub-channel's packets.
  hw::DmbLoopStamps::Learner learner(1 + uint64_t(data[0]));
  const std::vector<uint8_t> ts(data + 1, data + size);
  learner.Add(ts.data(), ts.size());
  const auto stamps = learner.Finish();
  for (uint64_t pass : {uint64_t{1}, uint64_t{7}, uint64_t{1} << 40}) {
    std::vector<uint8_t> moved = ts;
    stamps->Apply(moved.data(), moved.size(), pass);
    if (moved.size() != ts.size()) std::abort();
    for (size_t i = ts.size() / 188 * 188; i < ts.size(); ++i)
      if (moved[i] != ts[i]) std::abort();
  }
  return 0;
}
