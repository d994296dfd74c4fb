// The stream class's decoding of property requests on the way to its minidrivers: the data
// ranges of an intersection request and the stream descriptor a minidriver hands back, on
// arbitrary bytes. Every range handed on must lie inside the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ks/streamclass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::vector<uint64_t> aligned((size + 7) / 8 + 1);
  auto* request = reinterpret_cast<uint8_t*>(aligned.data());
  std::memcpy(request, data, size);
  ks::sc::walk_data_ranges(request, ULONG(size), [&](KSDATARANGE* range) {
    const auto* at = reinterpret_cast<const uint8_t*>(range);
    if (at < request || at + range->FormatSize > request + size) std::abort();
    return true;
  });
  HW_STREAM_HEADER header{};
  std::memcpy(&header, data, std::min(size, sizeof header));
  const ULONG room = size >= 4 ? ULONG(data[size - 1]) << 8 | data[size - 2] : 0;
  if (ks::sc::descriptor_fits(header, room) &&
      offsetof(HW_STREAM_DESCRIPTOR, StreamInfo) + uint64_t(header.NumberOfStreams) * sizeof(HW_STREAM_INFORMATION) >
          room)
    std::abort();
  return 0;
}
