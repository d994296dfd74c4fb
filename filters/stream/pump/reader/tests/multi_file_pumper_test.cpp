#include "pump/multi_file_pumper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "tsutil/tsutil.h"
#include "vantra/testing.h"

using pump::CMultiFilePumper;
using vantra::testing::TempDir;

namespace {

// Logical stream of `packets` packets: every packet's bytes 4.. carry its own index, so any
// byte can be checked; every 10th packet on PID 0x100 carries a PCR for `rate` bytes/s.
std::vector<uint8_t> MakeStream(size_t packets, uint64_t rate = 2'000'000, uint64_t startBase = 0) {
  std::vector<uint8_t> s(packets * 188);
  for (size_t i = 0; i < packets; ++i) {
    uint8_t* p = &s[i * 188];
    p[0] = 0x47;
    bool pcr = i % 10 == 0;
    uint16_t pid = pcr ? 0x100 : 0x200;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = pcr ? 0x20 : 0x10;
    for (size_t k = 4; k < 188; ++k) p[k] = static_cast<uint8_t>(i + k);
    if (pcr) {
      uint64_t b = (startBase + i * 188 * 90'000 / rate) & 0x1FFFFFFFFull;
      p[4] = 183;
      p[5] = 0x10;
      p[6] = static_cast<uint8_t>(b >> 25);
      p[7] = static_cast<uint8_t>(b >> 17);
      p[8] = static_cast<uint8_t>(b >> 9);
      p[9] = static_cast<uint8_t>(b >> 1);
      p[10] = static_cast<uint8_t>((b & 1) << 7);
    }
  }
  return s;
}

// Splits `s` into files of the given sizes in `dir`; returns their paths.
std::vector<std::string> Split(const TempDir& dir, const std::vector<uint8_t>& s, std::vector<size_t> sizes,
                               const std::string& stem = "News") {
  std::vector<std::string> names;
  size_t off = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = i == 0 ? stem + ".tp" : stem + "00" + std::to_string(i - 1) + ".tp";
    auto path = dir / name;
    std::vector<uint8_t> part(s.begin() + static_cast<long>(off), s.begin() + static_cast<long>(off + sizes[i]));
    vantra::testing::write_file(path, part);
    names.push_back(path.string());
    off += sizes[i];
  }
  return names;
}

}  // namespace

TEST(MultiFilePumper, ReadStraddlingFilesReturnsTheWholeBlock) {
  TempDir dir;
  auto s = MakeStream(2000);  // 376,000 bytes
  auto names = Split(dir, s, {100'000, 150'000, 126'000});
  CMultiFilePumper m;
  ASSERT_EQ(m.SetFileList(names), S_OK);
  ASSERT_EQ(m.Open(), S_OK);
  EXPECT_EQ(m.TotalSize(), s.size());
  ASSERT_EQ(m.SeekToByte(94'000), S_OK);
  std::vector<uint8_t> buf(96'256);
  size_t got = 0;
  ASSERT_EQ(m.Read(buf.data(), buf.size(), &got), S_OK);
  EXPECT_EQ(got, buf.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), s.begin() + 94'000));
  EXPECT_TRUE(m.FileChanged());
  EXPECT_EQ(m.CurrentFileName(), names[1]);

  // Reading to the end: the last block is short and the read fails (end of the list).
  ASSERT_EQ(m.SeekToByte(s.size() - 188 * 3), S_OK);
  EXPECT_EQ(m.Read(buf.data(), 188 * 4, &got), E_FAIL);
  EXPECT_EQ(got, 188u * 3);
}

TEST(MultiFilePumper, TplListGivesFullNamesAndStripsLineBreaks) {
  TempDir dir;
  auto s = MakeStream(300);
  auto names = Split(dir, s, {188 * 100, 188 * 100, 188 * 100});
  {
    std::ofstream tpl(dir / "News.tpl", std::ios::binary);
    tpl << "News.tp\r\nNews000.tp\r\nNews001.tp\r\n";
  }
  CMultiFilePumper m;
  ASSERT_EQ(m.LoadPlayList((dir / "News.tpl").string()), S_OK);
  EXPECT_EQ(m.FileNames(), names);
  ASSERT_EQ(m.Open(), S_OK);
  std::vector<uint8_t> all(s.size());
  size_t got = 0;
  EXPECT_EQ(m.Read(all.data(), all.size(), &got), S_OK);
  EXPECT_EQ(all, s);
  EXPECT_FALSE(m.FileChanged());  // parts of one recording

  // A file-list record naming the list expands in place.
  std::vector<uint8_t> rec(pump::FileListRecordSize(4));
  uint32_t one = 1;
  std::memcpy(rec.data(), &one, 4);
  std::string tpl = (dir / "News.tpl").string();
  std::memcpy(rec.data() + 4, tpl.data(), tpl.size());
  CMultiFilePumper r;
  ASSERT_EQ(r.SetFileList(rec.data(), pump::FileListRecordSize(1), rec.size()), S_OK);
  uint32_t count = 0;
  std::memcpy(&count, rec.data(), 4);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 4 + 256 * 2), names[2].c_str());

  CMultiFilePumper bad;
  uint32_t huge = 1000;
  std::memcpy(rec.data(), &huge, 4);
  EXPECT_EQ(bad.SetFileList(rec.data(), rec.size(), rec.size()), E_INVALIDARG);
  EXPECT_EQ(bad.LoadPlayList((dir / "absent.tpl").string()), E_FAIL);
}

TEST(MultiFilePumper, MissingPartFailsOpen) {
  TempDir dir;
  auto names = Split(dir, MakeStream(20), {188 * 10, 188 * 10});
  names.push_back((dir / "gone.tp").string());
  CMultiFilePumper m;
  ASSERT_EQ(m.SetFileList(names), S_OK);
  EXPECT_EQ(m.Open(), E_FAIL);
  EXPECT_FALSE(m.IsOpen());
}

TEST(MultiFilePumper, SeekRoundsToPacketsAndBackwardReadCrossesFiles) {
  TempDir dir;
  auto s = MakeStream(100);
  auto names = Split(dir, s, {188 * 30, 188 * 70});
  CMultiFilePumper m;
  ASSERT_EQ(m.SetFileList(names), S_OK);
  ASSERT_EQ(m.Open(), S_OK);
  ASSERT_EQ(m.SeekToByte(1000), S_OK);
  EXPECT_EQ(m.Position(), 940u);

  ASSERT_EQ(m.SeekToByte(188 * 40), S_OK);
  m.SetRate(-1000);
  std::vector<uint8_t> buf(188 * 20);
  size_t got = 0;
  ASSERT_EQ(m.Read(buf.data(), buf.size(), &got), S_OK);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), s.begin() + 188 * 20));
  EXPECT_EQ(m.Position(), 188u * 20);
  // Fast reverse skips a block per block read.
  m.SetRate(-8000);
  ASSERT_EQ(m.SeekToByte(188 * 80), S_OK);
  ASSERT_EQ(m.Read(buf.data(), buf.size(), &got), S_OK);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), s.begin() + 188 * 40));
  // At the start the read stops short.
  ASSERT_EQ(m.Read(buf.data(), buf.size(), &got), S_OK);
  EXPECT_EQ(m.Read(buf.data(), buf.size(), &got), E_FAIL);
  EXPECT_EQ(m.Position(), 0u);
}

TEST(MultiFilePumper, SegmentsPlayOnlyTheMarkedBytes) {
  TempDir dir;
  auto s = MakeStream(100);
  auto names = Split(dir, s, {188 * 50, 188 * 50});
  CMultiFilePumper m;
  ASSERT_EQ(m.SetFileList(names), S_OK);
  ASSERT_EQ(m.Open(), S_OK);

  ASSERT_EQ(m.SetByteSegments({{1000, 2000, 0}, {188 * 45, 188 * 60 + 10, 0}}), S_OK);
  EXPECT_EQ(m.Position(), 940u);
  EXPECT_EQ(m.SegmentTotal(), 940u + 188 * 15);
  std::vector<uint8_t> buf(m.SegmentTotal());
  size_t got = 0;
  ASSERT_EQ(m.ReadSegments(buf.data(), buf.size(), &got), S_OK);
  std::vector<uint8_t> want(s.begin() + 940, s.begin() + 1880);
  want.insert(want.end(), s.begin() + 188 * 45, s.begin() + 188 * 60);
  EXPECT_EQ(buf, want);
  EXPECT_EQ(m.SegmentPerMille(), 1000u);
  EXPECT_EQ(m.ReadSegments(buf.data(), 188, &got), E_FAIL);

  ASSERT_EQ(m.SeekSegments(940 + 188 * 2), S_OK);
  EXPECT_EQ(m.Position(), 188u * 47);

  EXPECT_EQ(m.SetByteSegments({{2000, 1000, 0}}), E_FAIL);
  EXPECT_FALSE(m.SegmentsActive());
  EXPECT_EQ(m.SetByteSegments({{0, s.size(), 0}}), E_FAIL);  // ends past the total
}

TEST(MultiFilePumper, TimeSegmentsUseTheRecordingsByteRate) {
  TempDir dir;
  auto s = MakeStream(1000);
  auto names = Split(dir, s, {s.size()});
  CMultiFilePumper m;
  ASSERT_EQ(m.SetFileList(names), S_OK);
  ASSERT_EQ(m.Open(), S_OK);
  m.SetByteRate(100'000);
  std::vector<uint8_t> rec(pump::kTimeSegmentsRecordSize);
  uint32_t one = 1;
  uint64_t startMs = 500, endMs = 1000;
  std::memcpy(rec.data(), &one, 4);
  std::memcpy(rec.data() + 8, &startMs, 8);
  std::memcpy(rec.data() + 16, &endMs, 8);
  ASSERT_EQ(m.SetTimeSegments(rec.data(), rec.size()), S_OK);
  // 50,000 bytes in, rounded down to a packet: 49,820.
  EXPECT_EQ(m.Position(), 49'820u);
}

TEST(MultiFilePumper, AbsolutePositionFindsTheSecondAcrossThePcrWrap) {
  TempDir dir;
  // 40 s at 200,000 B/s, starting 10 s before the PCR base wraps.
  const uint64_t rate = 200'000;
  const uint64_t startBase = 0x200000000ull - 10 * 90'000;
  auto s = MakeStream(40 * rate / 188, rate, startBase);
  auto names = Split(dir, s, {s.size() / 2, s.size() - s.size() / 2});
  CMultiFilePumper m;
  ASSERT_EQ(m.SetFileList(names), S_OK);
  ASSERT_EQ(m.Open(), S_OK);
  m.SetPcrPid(0x100);
  m.SetStartReference(static_cast<uint32_t>(startBase / 90));
  m.SetByteRate(static_cast<uint32_t>(rate));
  for (uint32_t sec : {5u, 15u, 30u}) {
    ASSERT_EQ(m.SetAbsPosition(sec, static_cast<uint32_t>(rate)), S_OK);
    double at = static_cast<double>(m.Position()) / rate;
    EXPECT_NEAR(at, sec, 1.0) << sec;
    std::vector<uint8_t> buf(tsutil::kReadChunk);
    size_t got;
    m.Read(buf.data(), buf.size(), &got);
    EXPECT_NEAR(m.CurrentPcrSecond(), sec, 1.0);
  }
}
