// The push source's reading: byte rate and duration against ffprobe, whole reads equal to the
// file or to `cat` of the parts, seeks by byte past 4 GiB and by PCR time, the end of the data
// (end of stream, loop), display positions with the lag, the shared block ring, pacing, and
// time stamps from the bytes read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "pump/ipump.h"
#include "pump/pump_core.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/seams.h"
#include "win/sync.h"

namespace pump {
namespace {

namespace fs = std::filesystem;
using vantra::testing::read_file;
using vantra::testing::run;
using vantra::testing::shell_quote;
using vantra::testing::testdata;

// An ffmpeg-made constant-rate recording of `seconds` (made once per test program).
const fs::path& MadeRecording() {
  static vantra::testing::TempDir* dir = new vantra::testing::TempDir;
  static fs::path p = [] {
    fs::path out = dir->path() / "made.ts";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 24 -c:v mpeg2video -b:v 1500k "
                      "-f mpegts -muxrate 2000000 " + shell_quote(out.string());
    EXPECT_EQ(run(cmd), 0);
    return out;
  }();
  return p;
}

double FfprobeNumber(const fs::path& file, const std::string& entry) {
  std::string out;
  run("ffprobe -v error -show_entries format=" + entry + " -of default=nw=1:nk=1 " + shell_quote(file.string()), &out);
  return std::atof(out.c_str());
}

std::vector<uint8_t> ReadAll(CPumpCore& core, size_t cap = kNormalBuffer) {
  std::vector<uint8_t> all, buf(cap);
  CPumpCore::Block b;
  while (core.FillBlock(buf.data(), buf.size(), &b) == S_OK) all.insert(all.end(), buf.begin(), buf.begin() + b.bytes);
  return all;
}

std::vector<uint8_t> ListRecord(const std::vector<std::string>& names) {
  std::vector<uint8_t> rec(FileListRecordSize(static_cast<uint32_t>(names.size())));
  uint32_t n = static_cast<uint32_t>(names.size());
  std::memcpy(rec.data(), &n, 4);
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(rec.data() + 4 + kNameBytes * i, names[i].c_str(), names[i].size());
  return rec;
}

class PumpCoreTest : public ::testing::Test {
 protected:
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  win::VirtualClock clock;
  win::ScopedClock useClock{clock};
  // Sleeps pass at once: the clock moves to each deadline.
  void SetUp() override {
    stepper_ = std::make_unique<std::thread>([this] {
      while (!done_) {
        if (clock.waiters()) clock.advance_ms(10);
        std::this_thread::yield();
      }
    });
  }
  void TearDown() override {
    done_ = true;
    stepper_->join();
  }
  std::atomic<bool> done_{false};
  std::unique_ptr<std::thread> stepper_;
};

TEST_F(PumpCoreTest, ByteRateAndDurationAgreeWithFfprobe) {
  if (!vantra::testing::have_program("ffprobe")) GTEST_SKIP();
  for (const fs::path& f : {MadeRecording(), testdata("broadcast/dvb-h264-mp2.ts")}) {
    SCOPED_TRACE(f.string());
    CPumpCore core;
    ASSERT_EQ(core.Load(f.string()), S_OK);
    const double rate = FfprobeNumber(f, "bit_rate") / 8;
    const double duration = FfprobeNumber(f, "duration");
    EXPECT_NEAR(core.ByteRate(), rate, rate * 0.03);
    EXPECT_NEAR(core.DurationSeconds(), duration, 1.5);  // whole seconds
    EXPECT_NE(core.PcrPid(), 0);
    uint64_t size = 0;
    ASSERT_EQ(core.Open(), S_OK);
    core.GetInfo(kGetTotalSize, &size);
    EXPECT_EQ(size, fs::file_size(f));
  }
}

TEST_F(PumpCoreTest, UnparsableFileStillLoadsAtTheDefaultRate) {
  auto f = dir / "junk.tp";
  vantra::testing::write_file(f, std::vector<uint8_t>(4'720'000, 0x11));
  CPumpCore core;
  EXPECT_EQ(core.Load(f.string()), S_OK);
  EXPECT_EQ(core.ByteRate(), kDefaultPumpByteRate);
  EXPECT_EQ(core.DurationSeconds(), 2u);
  core.StartPlay(1.0);
  ASSERT_EQ(core.Open(), S_OK);
  EXPECT_EQ(ReadAll(core), read_file(f));
}

TEST_F(PumpCoreTest, SingleFileEndsOnceAndSignalsTheEndEvent) {
  const auto f = testdata("broadcast/dvb-h264-mp2.ts");
  CPumpCore core;
  core.Load(f.string());
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  core.SetInfo(kSetEndEvent, &ev);
  ASSERT_EQ(core.Open(), S_OK);
  core.StartPlay(1.0);
  EXPECT_EQ(ReadAll(core), read_file(f));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  int32_t end = 0;
  core.GetInfo(kGetEndReached, &end);
  EXPECT_EQ(end, 1);
  std::vector<uint8_t> buf(kNormalBuffer);
  CPumpCore::Block b;
  EXPECT_EQ(core.FillBlock(buf.data(), buf.size(), &b), S_FALSE);  // later calls too
  CloseHandle(ev);
}

// A player gets the end only after the time its queued data plays; a file-to-file job gets it,
// with every byte, without any wait (the virtual clock stands still).
TEST_F(PumpCoreTest, FileToFileEndsWithoutThePlayersWait) {
  const auto f = testdata("broadcast/dvb-h264-mp2.ts");
  for (const int32_t toFile : {0, 1}) {
    SCOPED_TRACE(toFile);
    CPumpCore core;
    core.Load(f.string());
    HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    core.SetInfo(kSetEndEvent, &ev);
    core.SetInfo(kSetFileToFile, const_cast<int32_t*>(&toFile));
    ASSERT_EQ(core.Open(), S_OK);
    core.StartPlay(1.0);
    const int64_t before = clock.now();
    EXPECT_EQ(ReadAll(core), read_file(f));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    const int64_t waitedMs = (clock.now() - before) / MILLISECONDS;
    if (toFile)
      EXPECT_EQ(waitedMs, 0);
    else
      EXPECT_GE(waitedMs, int64_t{core.Lag()} * 1000 / core.ByteRate());
    CloseHandle(ev);
  }
}

TEST_F(PumpCoreTest, LoopStartsAgainAtByteZero) {
  const auto f = testdata("broadcast/dvb-h264-teletext.ts");
  const auto bytes = read_file(f);
  CPumpCore core;
  core.Load(f.string());
  int32_t on = 1;
  core.SetInfo(kSetLoop, &on);
  ASSERT_EQ(core.Open(), S_OK);
  core.StartPlay(1.0);
  std::vector<uint8_t> all, buf(kNormalBuffer);
  CPumpCore::Block b;
  bool sawDiscontinuityAfterWrap = false;
  while (all.size() < 2 * bytes.size() + 1000) {
    ASSERT_EQ(core.FillBlock(buf.data(), buf.size(), &b), S_OK);
    if (all.size() == bytes.size() && b.discontinuity)
      sawDiscontinuityAfterWrap = true;
    all.insert(all.end(), buf.begin(), buf.begin() + b.bytes);
  }
  std::vector<uint8_t> twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  EXPECT_TRUE(std::equal(twice.begin(), twice.end(), all.begin()));
  EXPECT_TRUE(sawDiscontinuityAfterWrap);
}

TEST_F(PumpCoreTest, PartsPlayAsTheirConcatenation) {
  const auto src = read_file(testdata("broadcast/dvb-mpeg2-two-programmes.ts"));
  std::vector<std::string> names;
  size_t cut[] = {0, 1'000'000, 1'000'001, 2'500'000, src.size()};
  for (int i = 0; i < 4; ++i) {
    auto p = dir / ("rec" + std::to_string(i) + ".tp");
    vantra::testing::write_file(p, std::vector<uint8_t>(src.begin() + cut[i], src.begin() + cut[i + 1]));
    names.push_back(p.string());
  }
  std::string cat;
  for (auto& n : names) cat += shell_quote(n) + " ";
  ASSERT_EQ(run("cat " + cat + "> " + shell_quote((dir / "cat.ts").string())), 0);
  // A ".tpl" list with CR LF lines, names beside the list.
  {
    std::ofstream tpl(dir / "rec.tpl", std::ios::binary);
    for (int i = 0; i < 4; ++i) tpl << "rec" << i << ".tp\r\n";
  }
  for (int mode = 0; mode < 2; ++mode) {
    CPumpCore core;
    if (mode == 0) {
      auto rec = ListRecord(names);
      ASSERT_EQ(core.SetInfo(kSetFileList, rec.data()), S_OK);
      EXPECT_TRUE(core.Multi());
      EXPECT_NEAR(core.ByteRate(), 2'360'000, 2'360'000);  // learnt from the first part
    } else {
      std::string path = (dir / "rec.tpl").string();
      ASSERT_EQ(core.SetInfo(kSetPlayList, path.data()), S_OK);
    }
    ASSERT_EQ(core.Open(), S_OK);
    core.StartPlay(1.0);
    uint64_t total = 0;
    core.GetInfo(kGetTotalSize, &total);
    EXPECT_EQ(total, src.size());
    EXPECT_EQ(ReadAll(core), read_file(dir / "cat.ts")) << mode;
  }
}

TEST_F(PumpCoreTest, MissingPartMeansEndOfStreamAtOnce) {
  CPumpCore core;
  auto rec = ListRecord({testdata("broadcast/dvb-h264-mp2.ts").string(), (dir / "gone.tp").string()});
  ASSERT_EQ(core.SetInfo(kSetFileList, rec.data()), S_OK);
  EXPECT_TRUE(FAILED(core.Open()));
  core.StartPlay(1.0);
  std::vector<uint8_t> buf(kNormalBuffer);
  CPumpCore::Block b;
  EXPECT_EQ(core.FillBlock(buf.data(), buf.size(), &b), S_FALSE);
}

TEST_F(PumpCoreTest, BytePositionsPast4GiBInASingleFile) {
  auto f = dir / "big.tp";
  const uint64_t at = (5ull << 30) + 188 * 7;
  {
    std::ofstream o(f, std::ios::binary);
    ASSERT_TRUE(o);
  }
  ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(at + 188 * 10)), 0);  // sparse
  std::vector<uint8_t> tail(1880);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 7);
  {
    std::fstream o(f, std::ios::binary | std::ios::in | std::ios::out);
    o.seekp(static_cast<std::streamoff>(at));
    o.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  }
  CPumpCore core;
  std::string name = f.string();
  core.SetInfo(kSetFileName, name.data());
  uint64_t pos = at;
  EXPECT_EQ(core.SetInfo(kSetPosition, &pos), VFW_E_WRONG_STATE);  // not open yet
  ASSERT_EQ(core.Open(), S_OK);
  ASSERT_EQ(core.SetInfo(kSetPosition, &pos), S_OK);
  core.StartPlay(1.0);
  EXPECT_EQ(ReadAll(core), tail);
  uint64_t size = 0;
  core.GetInfo(kGetTotalSize, &size);
  EXPECT_EQ(size, at + 1880);
}

// A seek by PCR time lands within a second of the time asked for.
TEST_F(PumpCoreTest, TimeSeekLandsWithinASecond) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP();
  const auto f = MadeRecording();
  CPumpCore core;
  ASSERT_EQ(core.Load(f.string()), S_OK);
  auto rec = ListRecord({f.string()});
  ASSERT_EQ(core.SetInfo(kSetFileList, rec.data()), S_OK);
  ASSERT_EQ(core.Open(), S_OK);
  // The first PCR of the file is the start reference, as the recorder reports it.
  auto head = read_file(f);
  auto first = tsutil::FindFirstPcr(head.data(), 188 * 2000, core.PcrPid());
  ASSERT_TRUE(first);
  uint32_t startSeconds = first->ms / 1000;
  core.SetInfo(kSetStartReference, &startSeconds);
  // ffprobe's video packets: time from the start, byte position.
  std::vector<std::pair<double, uint64_t>> packets;
  {
    std::string out;
    run("ffprobe -v error -select_streams v -show_entries packet=pts_time,pos -of csv=p=0 " + shell_quote(f.string()),
        &out);
    const double startTime = FfprobeNumber(f, "start_time");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      double pts = 0;
      unsigned long long at = 0;
      if (std::sscanf(line.c_str(), "%lf,%llu", &pts, &at) == 2) packets.emplace_back(pts - startTime, at);
    }
    std::sort(packets.begin(), packets.end());
  }
  ASSERT_GT(packets.size(), 100u);
  for (uint32_t t : {3u, 10u, 17u}) {
    uint32_t ask = t;
    ASSERT_EQ(core.SetInfo(kSetAbsolutePosition, &ask), S_OK);
    uint64_t pos = 0;
    core.GetInfo(kGetPosition, &pos);
    // Within a second of the packet ffprobe places at that time.
    auto it = std::lower_bound(packets.begin(), packets.end(), std::make_pair(double(t), uint64_t{0}));
    ASSERT_NE(it, packets.end());
    const double apart = std::abs(double(pos) - double(it->second)) / core.ByteRate();
    EXPECT_LE(apart, 1.0) << t;
    auto hit = tsutil::FindFirstPcr(head.data() + pos, head.size() - pos, core.PcrPid());
    ASSERT_TRUE(hit);
    const double landed = (hit->ms - startSeconds * 1000.0) / 1000.0;
    // The lag (under a second at this rate) is taken off the time asked for.
    const double want = t - core.Lag() / core.ByteRate();
    EXPECT_NEAR(landed, want, 1.0) << t;
  }
}

TEST_F(PumpCoreTest, DisplayPositionLessTheLagAndRunningOnPastTheEnd) {
  // The lag of later systems, below the default byte rate (the XP lag is above it, so any list
  // at that rate plays without one).
  {
    win::Seam<DWORD()>::Scoped xp(win::seams::os_version(), [] { return DWORD{0x2002}; });
    EXPECT_EQ(CPumpCore().Lag(), kLagXp);
  }
  win::Seam<DWORD()>::Scoped vista(win::seams::os_version(), [] { return DWORD{0x6000}; });
  // Bytes without a clock: the list keeps the default byte rate, which the lag is measured in.
  const auto f = dir / "noclock.tp";
  vantra::testing::write_file(f, std::vector<uint8_t>(3'613'548, 0xFF));
  {
    std::ofstream tpl(dir / "one.tpl", std::ios::binary);
    tpl << f.string() << "\r\n";
  }
  CPumpCore core;
  EXPECT_EQ(core.Lag(), kLagOther);
  std::string list = (dir / "one.tpl").string();
  ASSERT_EQ(core.SetInfo(kSetPlayList, list.data()), S_OK);
  ASSERT_EQ(core.Open(), S_OK);
  EXPECT_EQ(core.ByteRate(), 2'360'000u);
  uint64_t at = 3'384'000;
  ASSERT_EQ(core.SetInfo(kSetPosition, &at), S_OK);
  uint64_t pos = 0;
  core.GetInfo(kGetDisplayPosition, &pos);
  EXPECT_EQ(pos, at - kLagOther);
  core.GetInfo(kGetPosition, &pos);
  EXPECT_EQ(pos, at);
  uint64_t total = 0;
  core.GetInfo(kGetTotalSize, &total);
  core.Reader().SeekToByte(total - 188);
  std::vector<uint8_t> b(188);
  size_t got;
  core.Reader().Read(b.data(), 188, &got);
  for (uint64_t n = 1; n <= 3; ++n) {
    core.GetInfo(kGetDisplayPosition, &pos);
    EXPECT_EQ(pos, total + n * 2'360'000 - kLagOther);
  }
  // A byte rate below the lag takes the lag away.
  uint32_t rate = 1'000'000;
  core.SetInfo(kSetByteRate, &rate);
  EXPECT_EQ(core.Lag(), 0u);
}

TEST_F(PumpCoreTest, SharedRingBlocksBecomeSamplesWithoutTimes) {
  auto ring = std::make_unique<CStreamRing>();
  StreamRingClear(*ring);
  std::vector<uint8_t> a(188 * 10, 1), big(kStreamRingSlotBytes, 2), c(188 * 3, 3);
  ASSERT_TRUE(StreamRingPush(*ring, a.data(), a.size()));
  ASSERT_TRUE(StreamRingPush(*ring, big.data(), big.size()));
  ASSERT_TRUE(StreamRingPush(*ring, c.data(), c.size()));
  EXPECT_FALSE(StreamRingPush(*ring, big.data(), big.size() + 1));
  CPumpCore core;
  core.SetInfo(kSetStreamRing, ring.get());
  uint32_t live = 1;
  core.SetInfo(kSetQueueMode, &live);
  core.StartPlay(1.0);
  std::vector<uint8_t> buf(188 * 20);
  CPumpCore::Block b;
  ASSERT_EQ(core.FillBlock(buf.data(), buf.size(), &b), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + b.bytes), a);
  EXPECT_FALSE(b.hasTimes);
  EXPECT_TRUE(b.discontinuity);  // start of play
  ASSERT_EQ(core.FillBlock(buf.data(), buf.size(), &b), S_OK);  // the long block is skipped
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + b.bytes), c);
  EXPECT_EQ(StreamRingFilled(*ring), 0u);
  // An empty ring waits until the stream is stopped.
  std::thread stopper([&] {
    clock.wait_for_waiters(1);
    core.Abort(true);
  });
  EXPECT_EQ(core.FillBlock(buf.data(), buf.size(), &b), S_FALSE);
  stopper.join();
}

TEST_F(PumpCoreTest, TimeStampsFollowTheBytesRead) {
  const auto f = testdata("broadcast/dvb-h264-mp2.ts");
  CPumpCore core;
  std::string name = f.string();
  core.SetInfo(kSetFileName, name.data());
  uint32_t rate = 188'000;
  core.SetInfo(kSetByteRate, &rate);
  ASSERT_EQ(core.Open(), S_OK);
  core.StartPlay(1.0);
  std::vector<uint8_t> buf(18'800);
  CPumpCore::Block b;
  REFERENCE_TIME expect = 0;
  for (size_t cap : {18'800u, 1'880u, 9'400u}) {
    ASSERT_EQ(core.FillBlock(buf.data(), cap, &b), S_OK);
    ASSERT_TRUE(b.hasTimes);
    EXPECT_EQ(b.start, expect);
    expect += static_cast<REFERENCE_TIME>(cap) * UNITS / rate;
    EXPECT_EQ(b.stop, expect);
  }
}

// Reverse play: blocks of half a second of whole packets, each the bytes just before the last,
// untimed, with their own length.
TEST_F(PumpCoreTest, ReversePlayReadsBackwardsInHalfSecondBlocks) {
  const auto f = testdata("broadcast/dvb-mpeg2-two-programmes.ts");
  const auto bytes = read_file(f);
  CPumpCore core;
  auto rec = ListRecord({f.string()});
  ASSERT_EQ(core.SetInfo(kSetFileList, rec.data()), S_OK);
  uint32_t byteRate = 376'000;
  core.SetInfo(kSetByteRate, &byteRate);
  ASSERT_EQ(core.Open(), S_OK);
  uint64_t at = 188 * 10'000;
  ASSERT_EQ(core.SetInfo(kSetPosition, &at), S_OK);
  int32_t rate = -2000;
  core.SetInfo(kSetRate, &rate);
  ASSERT_EQ(core.BufferSize(), 188'000u);
  core.StartPlay(1.0);
  std::vector<uint8_t> buf(core.BufferSize());
  CPumpCore::Block b;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(core.FillBlock(buf.data(), buf.size(), &b), S_OK);
    ASSERT_EQ(b.bytes, buf.size());
    EXPECT_FALSE(b.hasTimes);
    at -= b.bytes;
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + static_cast<long>(at))) << i;
  }
}

TEST_F(PumpCoreTest, ByteSegmentsPlayAsOneStream) {
  const auto f = testdata("broadcast/dvb-mpeg2-two-programmes.ts");
  const auto bytes = read_file(f);
  CPumpCore core;
  std::vector<uint8_t> seg(kByteSegmentsRecordSize);
  EXPECT_EQ(core.SetInfo(kSetByteSegments, seg.data()), E_FAIL);  // not a list
  auto rec = ListRecord({f.string()});
  ASSERT_EQ(core.SetInfo(kSetFileList, rec.data()), S_OK);
  const uint64_t ranges[2][3] = {{1880, 1880 + 18'800 - 1, 18'800}, {188'000, 188'000 + 37'600 - 1, 37'600}};
  uint32_t count = 2;
  std::memcpy(seg.data(), &count, 4);
  std::memcpy(seg.data() + 8, ranges, sizeof ranges);
  ASSERT_EQ(core.SetInfo(kSetByteSegments, seg.data()), S_OK);
  core.StartPlay(1.0);
  std::vector<uint8_t> want(bytes.begin() + 1880, bytes.begin() + 1880 + 18'800);
  want.insert(want.end(), bytes.begin() + 188'000, bytes.begin() + 188'000 + 37'600);
  EXPECT_EQ(ReadAll(core, 10'000), want);
  uint64_t total = 0;
  core.GetInfo(kGetSegmentTotal, &total);
  EXPECT_EQ(total, 56'400u);
}

TEST(PumpPacing, TableOfRates) {
  struct Case {
    int rate;
    uint32_t byteRate, ms;
  };
  const Case cases[] = {{-8000, 2'360'000, 50}, {-4000, 2'360'000, 50}, {-2000, 2'360'000, 145},
                        {-1000, 2'360'000, 800}, {-16000, 2'360'000, 0}, {1000, 2'360'000, 0},
                        {2000, 2'360'000, 8},    {4000, 2'360'000, 4},   {8000, 2'360'000, 1},
                        {2000, 2'500'000, 7},    {4000, 2'500'000, 4},  {8000, 2'500'000, 1}};
  for (const auto& c : cases) EXPECT_EQ(RatePacingMs(c.rate, c.byteRate), c.ms) << c.rate << " " << c.byteRate;
}

TEST(PumpCore, BufferSizesByKindAndRate) {
  CPumpCore core;
  EXPECT_EQ(core.BufferSize(), kNormalBuffer);
  int32_t toFile = 1;
  core.SetInfo(kSetFileToFile, &toFile);
  EXPECT_EQ(core.BufferSize(), kFileToFileBuffer);
  EXPECT_EQ(kFileToFileBuffer % 188, 0u);
  auto rec = ListRecord({"/nonexistent.tp"});
  ASSERT_EQ(core.SetInfo(kSetFileList, rec.data()), S_OK);
  int32_t rate = -2000;
  core.SetInfo(kSetRate, &rate);
  EXPECT_EQ(core.BufferSize(), 2'360'000u / 376 * 188);
}

}  // namespace
}  // namespace pump
