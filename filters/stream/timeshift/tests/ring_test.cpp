// The ring on disk: geometry per file system, bytes in and out in stream order across file
// boundaries and the wrap, the writer overtaking the reader, seeks, backward reads, failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "vantra/ts_packets.h"
#include "timeshift/file_manager.h"
#include "vantra/testing.h"
#include "win/seams.h"

namespace timeshift {
namespace {

namespace fs = std::filesystem;

// Byte of the stream at position p: differs for neighbouring positions and across laps.
uint8_t StreamByte(uint64_t p) { return static_cast<uint8_t>(p ^ (p >> 8) ^ (p >> 16) ^ 0x5A); }

std::vector<uint8_t> StreamBytes(uint64_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = StreamByte(from + i);
  return v;
}

class RingTest : public ::testing::Test {
 protected:
  // A small ring: 1,000 bytes a second, 60 s = 60,000 bytes in files of 7,000 bytes.
  void MakeSmallRing(uint64_t maxFile = 7000) {
    ASSERT_EQ(ring.SetBufferPath(dir.path().string()), S_OK);
    ring.SetMaxFileSize(maxFile);
    ring.SetByteRate(1000);
    ASSERT_EQ(ring.CreateRing(60), S_OK);
  }
  void WriteStream(size_t n, size_t block = 1000) {
    while (n > 0) {
      size_t b = std::min(n, block);
      auto data = StreamBytes(written, b);
      ASSERT_EQ(ring.Write(data.data(), b), S_OK);
      written += b;
      n -= b;
    }
  }
  vantra::testing::TempDir dir;
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space{
      win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{1ull << 40, 1ull << 41, 1ull << 40}; }};
  CFileManager ring;
  uint64_t written = 0;
};

TEST_F(RingTest, GeometryFollowsTheFileSystem) {
  struct Case {
    const char* fsType;
    uint32_t byteRate;
    int seconds;
    std::vector<uint64_t> ends;
  };
  const Case cases[] = {
      {"ext4", 100'000'000, 60, {6'000'000'000ull}},                 // large files: one file
      {"vfat", 100'000'000, 60, {4'294'967'294ull, 6'000'000'000ull}},  // FAT32: two
      {"vfat", 1000, 30, {60'000}},                                   // under a minute: 60 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fsType);
    win::Seam<std::string(const std::string&)>::Scoped type(win::seams::file_system_type(),
                                                            [&](const std::string&) { return std::string(c.fsType); });
    CFileManager r;
    ASSERT_EQ(r.SetBufferPath(dir.path().string()), S_OK);
    r.SetByteRate(c.byteRate);
    ASSERT_EQ(r.CreateRing(c.seconds), S_OK);
    ASSERT_EQ(r.FileCount(), c.ends.size());
    for (size_t i = 0; i < c.ends.size(); ++i) {
      EXPECT_EQ(r.FileEnd(i), c.ends[i]);
      EXPECT_EQ(r.FileName(i), (dir.path() / ("TimeShift_" + std::to_string(i) + ".tp")).string());
      EXPECT_TRUE(fs::exists(r.FileName(i)));
    }
    r.DeleteRing();
    EXPECT_FALSE(fs::exists(dir.path() / "TimeShift_0.tp"));
  }
}

TEST_F(RingTest, BytesComeBackInStreamOrderAcrossFilesAndLaps) {
  MakeSmallRing();
  ASSERT_EQ(ring.FileCount(), 9u);
  std::vector<uint8_t> got(4096);
  uint64_t played = 0;
  // Two and a half laps, written in odd-sized blocks and read in others.
  const size_t blocks[] = {1000, 4096, 188, 7001, 13};
  for (int turn = 0; turn < 40; ++turn) {
    WriteStream(blocks[turn % 5] * 1 + 777, blocks[(turn + 1) % 5]);
    while (ring.Unread() > 0) {
      size_t n = ring.Read(got.data(), 1 + (turn * 997) % got.size());
      ASSERT_GT(n, 0u);
      ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), StreamBytes(played, n)) << "at " << played;
      played += n;
    }
  }
  EXPECT_GT(written, 2 * ring.RingSize());
  EXPECT_EQ(ring.Play(), written);
  EXPECT_EQ(ring.Oldest(), written - ring.RingSize());
  EXPECT_EQ(ring.WriteLap(), written / 60'000);
  EXPECT_EQ(ring.WriteOffset(), written % 60'000);
  // Every file holds its share of the last lap at its own offsets.
  auto file3 = vantra::testing::read_file(ring.FileName(3));
  ASSERT_EQ(file3.size(), 7000u);
  const uint64_t lapStart = (written - 1) / 60'000 * 60'000;
  uint64_t p = lapStart + 21'000;
  if (p >= written) p -= 60'000;
  EXPECT_EQ(file3[0], StreamByte(p));
}

TEST_F(RingTest, WriterOvertakingTheReaderMovesItToTheOldestData) {
  MakeSmallRing();
  WriteStream(90'000);  // one and a half rings, nothing read
  EXPECT_EQ(ring.Oldest(), 30'000u);
  EXPECT_EQ(ring.Play(), 30'000u);
  EXPECT_EQ(ring.BufferedMs(), 60'000);
  EXPECT_EQ(ring.PlayPositionMs(), -60'000);
  std::vector<uint8_t> got(5000);
  ASSERT_EQ(ring.Read(got.data(), got.size()), 5000u);
  EXPECT_EQ(got, StreamBytes(30'000, 5000));
  // A block larger than the ring keeps only its last ring's worth.
  WriteStream(70'000, 70'000);
  EXPECT_EQ(ring.Oldest(), written - 60'000);
  ASSERT_EQ(ring.Read(got.data(), got.size()), 5000u);
  EXPECT_EQ(got, StreamBytes(written - 60'000, 5000));
}

TEST_F(RingTest, SeeksAreWholeSecondsBackFromLiveWithinTheRing) {
  MakeSmallRing();
  WriteStream(10'000);  // 10 s held
  struct Case {
    int ms;
    uint64_t play;
  };
  const Case cases[] = {{-2500, 8000}, {-999, 10'000}, {-60'000, 0}, {500, 10'000}, {-10'000, 0}, {-3000, 7000}};
  for (const auto& c : cases) {
    ring.Seek(c.ms);
    EXPECT_EQ(ring.Play(), c.play) << c.ms;
  }
  EXPECT_EQ(ring.PlayPositionMs(), -3000);
  ring.SeekAbsolute(123'456);
  EXPECT_EQ(ring.Play(), 10'000u);
}

TEST_F(RingTest, BackwardReadsGiveTheBytesBeforeThePlayPosition) {
  MakeSmallRing();
  WriteStream(75'000);  // oldest 15,000: the ring has wrapped
  ring.Seek(-5000);      // play 70,000
  ring.SetRate(-2000);
  std::vector<uint8_t> got(12'000);
  uint64_t play = 70'000;
  while (play > 15'000) {
    size_t n = ring.Read(got.data(), got.size());
    size_t expect = std::min<uint64_t>(got.size(), play - 15'000);
    ASSERT_EQ(n, expect);
    play -= n;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), StreamBytes(play, n));
    EXPECT_EQ(ring.Play(), play);
  }
  EXPECT_EQ(ring.Read(got.data(), got.size()), 0u);  // at the oldest data
  EXPECT_EQ(ring.Play(), ring.Oldest());
}

TEST_F(RingTest, VeryFastReverseJumpsASecondEveryHalfSecondOfBlocks) {
  MakeSmallRing();
  WriteStream(40'000);
  ring.SkipToLive();
  ring.SetBlockLength(100);  // 1000 / 100 / 2 = 5 blocks a half second
  ASSERT_EQ(ring.BlocksPerHalfSecond(), 5u);
  ring.SetRate(-16'000);
  std::vector<uint8_t> got(100);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(ring.Read(got.data(), 100), 100u);
  EXPECT_EQ(ring.Play(), 40'000u - 600 - 1000);
}

TEST_F(RingTest, RingCreationFailureLeavesNoFiles) {
  ASSERT_EQ(ring.SetBufferPath(dir.path().string()), S_OK);
  ring.SetMaxFileSize(7000);
  ring.SetByteRate(1000);
  fs::create_directory(dir.path() / "TimeShift_3.tp");  // the fourth file cannot be made
  EXPECT_EQ(ring.CreateRing(60), E_FAIL);
  EXPECT_FALSE(ring.HasRing());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir.path() / ("TimeShift_" + std::to_string(i) + ".tp")));
  uint8_t b[188] = {0x47};
  EXPECT_EQ(ring.Write(b, sizeof b), E_FAIL);
  EXPECT_EQ(ring.Read(b, sizeof b), 0u);

  CFileManager missing;
  ASSERT_EQ(missing.SetBufferPath((dir.path() / "no" / "such").string()), S_OK);
  EXPECT_EQ(missing.CreateRing(60), E_FAIL);
}

TEST_F(RingTest, LowDiskWritesNothing) {
  MakeSmallRing();
  WriteStream(2000);
  {
    win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped low(
        win::seams::disk_space(), [](const std::string&) { return win::DiskSpace{kLowDiskBytes, 1ull << 41, kLowDiskBytes}; });
    EXPECT_TRUE(ring.DiskLow());
    uint8_t b[188] = {};
    EXPECT_EQ(ring.Write(b, sizeof b), E_FAIL);
    EXPECT_EQ(ring.Newest(), 2000u);
  }
  EXPECT_FALSE(ring.DiskLow());
}

TEST_F(RingTest, RingFileDeletedUnderTheReaderStillPlaysWhatWasWritten) {
  MakeSmallRing();
  WriteStream(20'000);
  ring.Seek(-20'000);
  for (size_t i = 0; i < ring.FileCount(); ++i) fs::remove(ring.FileName(i));
  std::vector<uint8_t> got(20'000);
  ASSERT_EQ(ring.Read(got.data(), got.size()), 20'000u);
  EXPECT_EQ(got, StreamBytes(0, 20'000));
}

// Buffer mode 1: after 5 MiB the byte rate is measured from the PCRs in the first file and the
// ring is resized to whole blocks.
TEST_F(RingTest, SizingToTheMeasuredByteRate) {
  ASSERT_EQ(ring.SetBufferPath(dir.path().string()), S_OK);
  ring.SetByteRate(100'000);  // 6,000,000-byte ring at first
  ASSERT_EQ(ring.CreateRing(60), S_OK);
  ring.SetBufferMode(1);
  ring.SetPcrPid(0x100);
  // A stream at 200,000 bytes a second: a PCR every 100 packets (18,800 bytes = 94 ms).
  std::vector<uint8_t> block(18'800, 0xFF);
  uint64_t packets = 0;
  auto fill = [&] {
    for (size_t i = 0; i < block.size(); i += 188, ++packets) {
      vantra::testing::WritePcrPacket(&block[i], 0x100, packets * 188 * 90'000 / 200'000);
    }
  };
  while (ring.Newest() <= kSizingThreshold) {
    fill();
    ASSERT_EQ(ring.Write(block.data(), block.size()), S_OK);
  }
  EXPECT_FALSE(ring.Sized());
  fill();
  ASSERT_EQ(ring.Write(block.data(), block.size()), S_OK);
  EXPECT_TRUE(ring.Sized());
  EXPECT_NEAR(ring.ByteRate(), 200'000, 200);
  EXPECT_EQ(ring.RingSize() % 18'800, 0u);
  EXPECT_EQ(ring.RingSize(), (60ull * ring.ByteRate() + 18'800) / 18'800 * 18'800);
  EXPECT_EQ(ring.FileEnd(ring.FileCount() - 1), ring.RingSize());
  EXPECT_EQ(ring.BlocksPerHalfSecond(), ring.ByteRate() / 18'800 / 2);
}

TEST(ReadPacing, TableOfRates) {
  struct Case {
    int rate, mode;
    uint32_t byteRate, perHalf, ms;
  };
  const Case cases[] = {
      {2000, 0, 2'500'000, 0, 7},   // 23,600,000 / 2,500,000 = 9; x8 = 72 -> 7
      {4000, 0, 2'500'000, 0, 3},   // 27 -> 3 (7 rounds up: 2.7 -> 3)
      {8000, 0, 2'500'000, 0, 1},   // 9 -> 1
      {2000, 0, 2'360'000, 0, 8},   // 10 x 8 = 80 -> 8
      {4000, 0, 1'000'000, 0, 7},   // 23 x 3 = 69 -> 7
      {2000, 3, 2'500'000, 0, 0},   // gathering mode: no pacing
      {1000, 0, 2'500'000, 0, 0},
      {-1000, 0, 2'500'000, 4, 200},
      {-2000, 0, 2'500'000, 4, 36},
      {-4000, 0, 2'500'000, 4, 15},
      {-1000, 0, 2'500'000, 0, 800},  // before any block length: one block a half second
      {-16000, 0, 2'500'000, 4, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPacingMs(c.rate, c.byteRate, c.perHalf, c.mode), c.ms) << c.rate;
}

}  // namespace
}  // namespace timeshift
