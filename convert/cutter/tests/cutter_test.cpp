// The cutter library through its handler: the command contract, and real cuts checked against
// dd of the same 188-aligned ranges and against ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "convert_testing.h"
#include "cutter/cutter.h"
#include "win/debug.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
namespace ct = convert_testing;
using namespace cutter;

namespace {

const std::string kCapture = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();

std::unique_ptr<CutJob> NewJob(const std::vector<std::string>& files) {
  auto job = std::make_unique<CutJob>();
  std::memset(job.get(), 0, sizeof *job);
  job->files.count = static_cast<uint32_t>(files.size());
  for (size_t i = 0; i < files.size(); ++i) std::strncpy(job->files.name[i], files[i].c_str(), kNameBytes - 1);
  return job;
}

intptr_t StartJob(int32_t mode, CutJob* job) {
  StartRequest r{mode, job};
  return Handler(CUT_START, &r);
}

// Polls as the cut editor does until the job reports its end; the segment numbers seen.
std::vector<int32_t> RunToEnd(int limitSeconds = 60) {
  std::vector<int32_t> segments;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (std::chrono::steady_clock::now() < end) {
    int32_t progress[3] = {-1, -1, -1};
    EXPECT_EQ(Handler(CUT_GET_PROGRESS, progress), 0);
    EXPECT_GE(progress[2], 0);
    EXPECT_LE(progress[2], 100);
    segments.push_back(progress[1]);
    int32_t finished = -1;
    EXPECT_EQ(Handler(CUT_IS_FINISHED, &finished), 0);
    if (finished == 1) return segments;
    EXPECT_EQ(finished, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the cut did not finish";
  return segments;
}

// dd of bytes [start, end] of the stream made of `files`, as the pump aligns them.
std::vector<uint8_t> Expected(const std::vector<std::string>& files, uint64_t start, uint64_t end) {
  std::vector<uint8_t> all;
  for (const auto& f : files) {
    auto d = vt::read_file(f);
    all.insert(all.end(), d.begin(), d.end());
  }
  const uint64_t from = start - start % 188, to = (end + 1) - (end + 1) % 188;
  return std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(from),
                              all.begin() + static_cast<std::ptrdiff_t>(to));
}

struct Session {
  Session() {
    win::set_message_box_handler(nullptr);
    EXPECT_EQ(Handler(CUT_CREATE, nullptr), 0);
  }
  ~Session() {
    Handler(CUT_STOP, nullptr);
    EXPECT_EQ(Handler(CUT_DESTROY, nullptr), 0);
  }
};

class CutterRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ct::RegisterPlugins()); }
  vt::TempHome home_;
  vt::TempDir dir_;
};

}  // namespace

TEST(CutterHandler, CommandContract) {
  vt::TempHome home;
  int32_t word = 7;
  for (uint32_t cmd : {2025u, 2026u, 2027u, 2028u, 2029u, 2030u, 2031u, 2064u, 2065u, 2100u})
    EXPECT_EQ(Handler(cmd, &word), 2) << cmd;
  ASSERT_EQ(Handler(CUT_CREATE, nullptr), 0);
  EXPECT_EQ(Handler(CUT_CREATE, nullptr), 0);
  void* other = nullptr;
  EXPECT_EQ(Create(&other), 4);
  EXPECT_EQ(other, nullptr);
  int foreign = 0;
  EXPECT_EQ(Destroy(&foreign), 2);
  EXPECT_EQ(Handler(CUT_GET_STATUS, &word), 0);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(Handler(2027, &word), 0);
  EXPECT_EQ(Handler(2100, nullptr), 0);
  // Mode 2 changes nothing; a job without files is refused.
  auto job = NewJob({kCapture});
  EXPECT_EQ(StartJob(2, job.get()), 0);
  job->files.count = 0;
  EXPECT_EQ(StartJob(kModeByteSegments, job.get()), kStatusInvalid);
  EXPECT_EQ(StartJob(kModeByteSegments, nullptr), kStatusInvalid);
  // No job: 0 KB, segment 1, 0 %.
  int32_t progress[3] = {-1, -1, -1};
  EXPECT_EQ(Handler(CUT_GET_PROGRESS, progress), 0);
  EXPECT_EQ(progress[0], 0);
  EXPECT_EQ(progress[1], 1);
  EXPECT_EQ(progress[2], 0);
  // Info code 2 writes exactly one byte.
  uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  InfoRequest info{2, bytes};
  EXPECT_EQ(Handler(CUT_GET_INFO, &info), 0);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0xAA);
  EXPECT_EQ(Handler(CUT_DESTROY, nullptr), 0);
  EXPECT_EQ(Handler(CUT_GET_STATUS, &word), 2);
}

TEST_F(CutterRun, ByteSegmentsMatchDdOfTheAlignedRanges) {
  Session s;
  const uint64_t size = fs::file_size(kCapture);
  auto job = NewJob({kCapture});
  const std::string output = (dir_ / "cut.ts").string();
  std::strcpy(job->segments.output, output.c_str());
  // Unaligned positions anywhere: the first packet, the middle third, the very end.
  const std::pair<uint64_t, uint64_t> ranges[] = {{0, 188 * 5 - 1}, {size / 3 + 77, 2 * size / 3 + 5}, {size - 188 * 40 - 3, size - 1}};
  job->segments.table.count = 3;
  for (size_t i = 0; i < 3; ++i)
    job->segments.table.entry[i] = {int64_t(ranges[i].first), int64_t(ranges[i].second), 0};
  ASSERT_EQ(StartJob(kModeByteSegments, job.get()), kStatusDone);
  EXPECT_EQ(StartJob(kModeByteSegments, job.get()), kStatusBusy);  // the running job stays
  const std::vector<int32_t> segments = RunToEnd();
  int32_t last = 1;
  for (int32_t n : segments) {
    EXPECT_GE(n, last);
    EXPECT_LE(n, 3);
    last = n;
  }
  EXPECT_EQ(Handler(CUT_GET_STATUS, nullptr), kStatusDone);
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = (dir_ / ("cut00" + std::to_string(i) + ".ts")).string();
    ASSERT_TRUE(fs::exists(name)) << name;
    EXPECT_TRUE(vt::read_file(name) == Expected({kCapture}, ranges[i].first, ranges[i].second)) << name;
  }
  // The cut of the middle third is a playable stream with both streams.
  for (const char* kind : {"v:0", "a:0"})
    EXPECT_EQ(ct::ProbeFirst(std::string("-select_streams ") + kind + " -show_entries stream=codec_name -of csv=p=0",
                        (dir_ / "cut001.ts").string()),
              kind[0] == 'v' ? "mpeg2video" : "mp2");
  // Ready again: a segment outside the files is refused.
  job->segments.table.count = 1;
  job->segments.table.entry[0] = {int64_t(size), int64_t(size + 188 * 10), 0};
  EXPECT_EQ(StartJob(kModeByteSegments, job.get()), kStatusInvalid);
}

// Byte segments cut at GOP starts that ffprobe finds (packet position and key flag; the
// stream repeats its tables before each picture, so a cut starts at the tables in front of a
// key picture): each output starts with a key frame and holds exactly the frames between its
// cut points.
TEST_F(CutterRun, CutsAtGopStartsStartWithAKeyFrameAndHoldTheFramesBetween) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string source = (dir_ / "gops.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 6 -c:v mpeg2video -g 12 -bf 2 "
                    "-flags +cgop -sc_threshold 1000000000 -mpegts_flags +pat_pmt_at_frames -an -f mpegts " +
                    vt::shell_quote(source)),
            0);
  std::string out;
  ASSERT_EQ(vt::run("ffprobe -v error -select_streams v:0 -show_packets -show_entries packet=pos,flags -of csv=p=0 " +
                        vt::shell_quote(source),
                    &out),
            0);
  std::vector<int64_t> positions, keys;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty() || !std::isdigit(static_cast<unsigned char>(l[0]))) continue;
    const int64_t pos = std::stoll(l);
    positions.push_back(pos);
    if (l.find(",K") != std::string::npos) keys.push_back(pos);
  }
  ASSERT_GE(keys.size(), 8u);
  const std::vector<uint8_t> bytes = vt::read_file(source);
  auto pid = [&](int64_t at) { return ((bytes[size_t(at) + 1] & 0x1F) << 8) | bytes[size_t(at) + 2]; };
  // GOPs 1-2 and 4-7: from the tables before the first key picture to the byte before the
  // tables of the next cut point's.
  const std::pair<size_t, size_t> cuts[] = {{1, 3}, {4, 8}};
  Session s;
  auto job = NewJob({source});
  std::strcpy(job->segments.output, (dir_ / "gop.ts").string().c_str());
  job->segments.table.count = 2;
  for (size_t i = 0; i < 2; ++i) {
    const int64_t from = keys[cuts[i].first] - 2 * 188, to = keys[cuts[i].second] - 2 * 188;
    ASSERT_EQ(pid(from), 0);  // the tables in front of the key picture
    job->segments.table.entry[i] = {from, to - 1, 0};
  }
  ASSERT_EQ(StartJob(kModeByteSegments, job.get()), kStatusDone);
  RunToEnd();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string name = (dir_ / ("gop00" + std::to_string(i) + ".ts")).string();
    const int64_t first = keys[cuts[i].first], next = keys[cuts[i].second];
    const auto between = std::count_if(positions.begin(), positions.end(), [&](int64_t p) { return p >= first && p < next; });
    EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0", name),
              std::to_string(between));
    // key_frame and pict_type of the first frame (side data may follow).
    EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 -show_frames -read_intervals %+#1 -show_entries frame=key_frame,pict_type "
                             "-of csv=p=0",
                             name)
                  .substr(0, 3),
              "1,I");
  }
}

TEST_F(CutterRun, SegmentsRunAcrossFileBoundariesAndPast4GiB) {
  Session s;
  // A sparse recording part of 4 GiB + 1 MiB whose last bytes are the capture, then the capture
  // as the next part: positions pass 32 bits inside one file and in the joined stream.
  const auto data = vt::read_file(kCapture);
  const uint64_t offset = (4ull << 30) + (1u << 20) - data.size() / 2 / 188 * 188;
  const std::string big = (dir_ / "big.ts").string();
  {
    std::ofstream f(big, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() / 2 / 188 * 188));
  }
  const uint64_t bigSize = fs::file_size(big);
  ASSERT_GT(bigSize, 4ull << 30);
  auto job = NewJob({big, kCapture});
  std::strcpy(job->segments.output, (dir_ / "far.ts").string().c_str());
  job->segments.table.count = 1;
  const uint64_t start = offset + 188 * 100 + 9, end = bigSize + 188 * 300 + 50;
  job->segments.table.entry[0] = {int64_t(start), int64_t(end), 0};
  ASSERT_EQ(StartJob(kModeByteSegments, job.get()), kStatusDone);
  RunToEnd();
  std::vector<uint8_t> expected(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(bigSize - offset));
  expected.insert(expected.end(), data.begin(), data.end());
  const uint64_t from = start - start % 188 - offset, to = (end + 1) - (end + 1) % 188 - offset;
  expected = std::vector<uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                  expected.begin() + static_cast<std::ptrdiff_t>(to));
  EXPECT_TRUE(vt::read_file((dir_ / "far000.ts").string()) == expected);
}

// A stream made with ffmpeg whose time stamps pass the 33-bit wrap half-way: the cut around the
// wrap is still the bytes of the range and plays for its share of the length.
TEST_F(CutterRun, CutAcrossTheTimeStampWrap) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  Session s;
  const std::string input = (dir_ / "wrap.ts").string();
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
                    "-t 6 -c:v mpeg2video -bf 2 -g 12 -b:v 3M -minrate 3M -maxrate 3M -bufsize 1M -c:a mp2 "
                    "-output_ts_offset 95441 -f mpegts " + vt::shell_quote(input)),
            0);
  const uint64_t size = fs::file_size(input);
  auto job = NewJob({input});
  std::strcpy(job->segments.output, (dir_ / "wrapcut.ts").string().c_str());
  job->segments.table.count = 1;
  const uint64_t start = size * 3 / 10, end = size * 7 / 10;
  job->segments.table.entry[0] = {int64_t(start), int64_t(end), 0};
  ASSERT_EQ(StartJob(kModeByteSegments, job.get()), kStatusDone);
  RunToEnd();
  const std::string cut = (dir_ / "wrapcut000.ts").string();
  EXPECT_TRUE(vt::read_file(cut) == Expected({input}, start, end));
  EXPECT_EQ(ct::ProbeFirst("-select_streams v:0 -show_entries stream=codec_name -of csv=p=0", cut), "mpeg2video");
  EXPECT_NEAR(std::stod(ct::ProbeFirst("-show_entries format=duration -of csv=p=0", cut)), 2.4, 0.6);
}

TEST_F(CutterRun, TimeRangeJobWritesOneFileOfTheRange) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  Session s;
  const double whole = std::stod(ct::Probe("-show_entries format=duration -of csv=p=0", kCapture));
  auto job = NewJob({kCapture});
  const std::string output = (dir_ / "range.ts").string();
  std::strcpy(job->ranges.output, output.c_str());
  job->ranges.table.count = 1;
  const int64_t fromMs = static_cast<int64_t>(whole * 1000 / 3), toMs = static_cast<int64_t>(whole * 2000 / 3);
  job->ranges.table.entry[0] = {fromMs, toMs};
  ASSERT_EQ(StartJob(kModeTimeRanges, job.get()), kStatusDone);
  // The job runs until the pump has delivered the whole range, not just a second.
  RunToEnd();
  ASSERT_TRUE(fs::exists(output));
  const double got = std::stod(ct::Probe("-show_entries format=duration -of csv=p=0", output));
  // Within one GOP (12 pictures at 25 Hz) of the range.
  EXPECT_NEAR(got, (toMs - fromMs) / 1000.0, 0.5);
  // A range past the end of the recording is refused.
  job->ranges.table.entry[0] = {toMs * 100, toMs * 200};
  EXPECT_EQ(StartJob(kModeTimeRanges, job.get()), kStatusInvalid);
}
