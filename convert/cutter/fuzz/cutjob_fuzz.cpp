// Arbitrary job blocks through the cutter's job checks and numbered output names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cutter/cutter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int32_t mode = data[0] % 3;
  uint32_t n = 0;
  std::memcpy(&n, data + 1, 4);
  data += 5;
  size -= 5;
  auto job = std::make_unique<cutter::CutJob>();
  std::memset(job.get(), 0, sizeof *job);
  // The fuzz data fills the fields the checks read, in order: file count, the first name's
  // start, the table's count and first entries, the output name's start, then the second
  // name's start; a byte that is 0xFF fills the rest of its field so terminators can go missing.
  auto take = [&](uint8_t* field, size_t cap, size_t n) {
    n = std::min({n, cap, size});
    std::memcpy(field, data, n);
    if (n && data[n - 1] == 0xFF) std::memset(field + n, 'x', cap - n);
    data += n;
    size -= n;
  };
  take(reinterpret_cast<uint8_t*>(&job->files.count), 4, 4);
  take(reinterpret_cast<uint8_t*>(job->files.name[0]), cutter::kNameBytes, 16);
  if (mode == cutter::kModeTimeRanges) {
    take(reinterpret_cast<uint8_t*>(&job->ranges.table), sizeof job->ranges.table, 8 + 16 * 3);
    take(reinterpret_cast<uint8_t*>(job->ranges.output), cutter::kNameBytes, 260);
  } else {
    take(reinterpret_cast<uint8_t*>(&job->segments.table), sizeof job->segments.table, 8 + 24 * 3);
    take(reinterpret_cast<uint8_t*>(job->segments.output), cutter::kNameBytes, 260);
  }
  take(reinterpret_cast<uint8_t*>(job->files.name[1]), cutter::kNameBytes, 16);
  cutter::ValidateCutJob(mode, job.get());
  char name[cutter::kNameBytes];
  cutter::MakeSegmentFileName(job->segments.output, n, name, sizeof name);
  cutter::MakeSegmentFileName(job->ranges.output, n % 1000, name, 8);
  return 0;
}
