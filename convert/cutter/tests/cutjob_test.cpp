// Checks of the cutter's job block and its numbered output names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cutter/cutter.h"

using namespace cutter;

namespace {

// Checks ValidateCutJob and MakeSegmentFileName with tables of cases. ValidJob builds a job that
// passes validation in the given mode, and each validation case then changes it before the check.
// The name test needs no job and compares the produced strings directly.
std::unique_ptr<CutJob> ValidJob(int32_t mode) {
  auto job = std::make_unique<CutJob>();
  // Zeroing first leaves the names empty and the tables at count 0, so a case that raises
  // files.count to 2 finds an empty second name.
  std::memset(job.get(), 0, sizeof *job);
  job->files.count = 1;
  std::strcpy(job->files.name[0], "/rec/a.tp");
  if (mode == kModeTimeRanges) {
    job->ranges.table.count = 1;
    job->ranges.table.entry[0] = {1000, 2000};
    std::strcpy(job->ranges.output, "/rec/cut.tp");
  } else {
    job->segments.table.count = 2;
    // Segment ends are inclusive: bytes 0 to 1879 are ten packets of 188, and the next entry
    // covers bytes 3760 to 5639, another ten.
    job->segments.table.entry[0] = {0, 188 * 10 - 1, 0};
    job->segments.table.entry[1] = {188 * 20, 188 * 30 - 1, 0};
    std::strcpy(job->segments.output, "/rec/cut.tp");
  }
  return job;
}

}  // namespace

TEST(CutJob, Validation) {
  struct Case {
    const char* what;
    int32_t mode;
    std::function<void(CutJob&)> change;
    int32_t expected;
  } cases[] = {
      {"valid time ranges", kModeTimeRanges, [](CutJob&) {}, kStatusDone},
      {"valid segments", kModeByteSegments, [](CutJob&) {}, kStatusDone},
      {"no files", kModeTimeRanges, [](CutJob& j) { j.files.count = 0; }, kStatusInvalid},
      {"65536 files", kModeByteSegments, [](CutJob& j) { j.files.count = 65536; }, kStatusInvalid},
      {"a second name missing", kModeByteSegments, [](CutJob& j) { j.files.count = 2; }, kStatusInvalid},
      {"an unterminated name", kModeTimeRanges,
       [](CutJob& j) { std::memset(j.files.name[0], 'a', kNameBytes); }, kStatusInvalid},
      {"no ranges", kModeTimeRanges, [](CutJob& j) { j.ranges.table.count = 0; }, kStatusInvalid},
      {"257 segments", kModeByteSegments, [](CutJob& j) { j.segments.table.count = 257; }, kStatusInvalid},
      {"a range that ends before it starts", kModeTimeRanges,
       [](CutJob& j) { j.ranges.table.entry[0] = {2000, 2000}; }, kStatusInvalid},
      {"a negative segment start", kModeByteSegments,
       [](CutJob& j) { j.segments.table.entry[1].start = -188; }, kStatusInvalid},
      {"no output name", kModeTimeRanges, [](CutJob& j) { j.ranges.output[0] = 0; }, kStatusInvalid},
      {"an unterminated output name", kModeByteSegments,
       [](CutJob& j) { std::memset(j.segments.output, 'o', kNameBytes); }, kStatusInvalid},
      {"segments into a name without '.'", kModeByteSegments,
       [](CutJob& j) { std::strcpy(j.segments.output, "/rec/cut"); }, kStatusInvalid},
      {"numbered names that would not fit", kModeByteSegments,
       [](CutJob& j) {
         // 250 letters and ".tp" make 253 characters; a three-digit number brings that to 256, or
         // 257 bytes with the terminator. The check has to count the number as well as the name
         // given.
         std::memset(j.segments.output, 'o', 250);
         std::strcpy(j.segments.output + 250, ".tp");
       },
       kStatusInvalid},
      {"an unknown mode", 2, [](CutJob&) {}, kStatusInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Mode 2 has no job layout of its own, so it borrows the valid time range job; the mode number
    // passed to ValidateCutJob is then the sole thing wrong. A new job per case keeps one change
    // from reaching the next.
    auto job = ValidJob(c.mode == 2 ? kModeTimeRanges : c.mode);
    c.change(*job);
    EXPECT_EQ(ValidateCutJob(c.mode, job.get()), c.expected);
  }
  EXPECT_EQ(ValidateCutJob(kModeTimeRanges, nullptr), kStatusInvalid);
}

// The number goes in front of the last '.', padded to at least three digits, so 7 becomes 007
// while 1000 keeps its four. A name without a '.' gives an empty string.
TEST(CutJob, SegmentFileNames) {
  struct Case {
    const char* output;
    uint32_t n;
    const char* expected;
  } cases[] = {
      {"cut.tp", 0, "cut000.tp"},
      {"cut.tp", 1, "cut001.tp"},
      {"cut.tp", 1000, "cut1000.tp"},
      {"/rec/show.part.ts", 7, "/rec/show.part007.ts"},
      {"/rec.d/cut", 2, "/rec002.d/cut"},  // the last '.', wherever it is
      {"/rec/cut", 0, ""},
  };
  for (const Case& c : cases) {
    char out[kNameBytes];
    MakeSegmentFileName(c.output, c.n, out, sizeof out);
    EXPECT_STREQ(out, c.expected) << c.output << " " << c.n;
  }
  // Nothing is written past a small buffer.
  char tiny[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  // "cut003.tp" needs ten bytes with its terminator. In six bytes the result is 0 and an empty
  // string, not a shortened name; the 'x' filling shows that the terminator was really written.
  EXPECT_EQ(MakeSegmentFileName("cut.tp", 3, tiny, sizeof tiny), 0u);
  EXPECT_EQ(tiny[0], '\0');
}
