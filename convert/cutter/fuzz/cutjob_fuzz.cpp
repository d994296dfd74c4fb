// Arbitrary job blocks through the cutter's job checks and numbered output names.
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
  // The fuzz data lands on the block's counts, first names and tables, spread by a stride so
  // short inputs reach every field.
  auto* bytes = reinterpret_cast<uint8_t*>(job.get());
  const size_t stride = size ? sizeof *job / size : 0;
  for (size_t i = 0; i < size && i * stride < sizeof *job; ++i) bytes[i * (stride ? stride : 1)] = data[i];
  if (size >= 8) std::memcpy(bytes, data, 4);
  cutter::ValidateCutJob(mode, job.get());
  char name[cutter::kNameBytes];
  cutter::MakeSegmentFileName(job->segments.output, n, name, sizeof name);
  cutter::MakeSegmentFileName(job->ranges.output, n % 1000, name, 8);
  return 0;
}
