// The ASF header reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "wmf/asf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto h = wmf::ParseAsfHeader({data, size}))
    for (const auto& s : h->streams) (void)(s.Bitrate() + s.FormatCode());
  return 0;
}
