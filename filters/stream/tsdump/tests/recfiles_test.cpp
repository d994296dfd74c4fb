// Part files, lists, file-system limits, fresh files per recording, failures and the
// free-space watch of the recording file set and the TS recorder's file manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "support/tsrec_streams.h"
#include "tsdump/capfilemgr.h"
#include "tsdump/recfiles.h"
#include "vantra/testing.h"
#include "win/seams.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using recfiles::CRecordingFiles;
using tsdump::CCapFileMgr;

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

std::string ReadText(const fs::path& p) {
  auto b = vt::read_file(p);
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(RecFiles, PartNamesAndFileSystemLimits) {
  EXPECT_EQ(recfiles::PartName("/rec/News.tp", -1), "/rec/News.tp");
  EXPECT_EQ(recfiles::PartName("/rec/News.tp", 0), "/rec/News000.tp");
  EXPECT_EQ(recfiles::PartName("/rec/a.b/News.x.mpg", 12), "/rec/a.b/News.x012.mpg");
  EXPECT_EQ(recfiles::PartName("/rec/News.tp", 1234), "/rec/News1234.tp");
  EXPECT_EQ(recfiles::PartName("/rec/News", 3), "/rec/News003");

  struct Case {
    const char* linuxType;
    recfiles::FsKind kind;
    uint64_t max;
  } cases[] = {
      {"vfat", recfiles::FsKind::Fat32, 0xFFFFFFFFull},
      {"ext4", recfiles::FsKind::Ntfs, 0x7FFFFFFFFFFFull},
      {"", recfiles::FsKind::Other, 0x7FFFFFFFull},  // cannot be told
  };
  for (const Case& c : cases) {
    std::string seen;
    win::Seam<std::string(const std::string&)>::Scoped fsType(win::seams::file_system_type(),
                                                               [&](const std::string& p) {
                                                                 seen = p;
                                                                 return std::string(c.linuxType);
                                                               });
    auto limit = recfiles::FileSystemLimit("/media/stick/Rec/News.tp");
    EXPECT_EQ(limit.kind, c.kind) << c.linuxType;
    EXPECT_EQ(limit.maxFileSize, c.max) << c.linuxType;
    EXPECT_EQ(seen, "/media/stick/Rec");  // the folder of the path, not a drive letter
    CRecordingFiles files("tpl");
    files.SetPath("/media/stick/Rec/News.tp");
    EXPECT_EQ(files.SplitLimit(), c.max - 10'485'760) << c.linuxType;
    files.SetSplitSize(2048ull << 20);
    EXPECT_EQ(files.SplitLimit(), std::min<uint64_t>(2048ull << 20, c.max - 10'485'760)) << c.linuxType;
  }
  // FAT32 with split size 0: parts end past 4 GiB - 1 - 10 MiB.
  win::Seam<std::string(const std::string&)>::Scoped fat(win::seams::file_system_type(),
                                                         [](const std::string&) { return std::string("vfat"); });
  CRecordingFiles files("tpl");
  files.SetPath("/x/News.tp");
  EXPECT_EQ(files.SplitLimit(), 4'284'481'535ull);
}

TEST(RecFiles, SplitsAtTheLimitListsThePartsAndConcatenatesToTheStream) {
  vt::TempDir dir;
  const std::string path = (dir / "News.tp").string();
  CCapFileMgr mgr;
  mgr.SetPath(path);
  mgr.Files().OverrideMaxFileSize(10'485'760 + 100'000);  // split limit 100,000 bytes
  ASSERT_EQ(mgr.Open(), S_OK);
  EXPECT_EQ(mgr.Open(), E_FAIL);  // already open
  auto data = Bytes(350'000);
  for (size_t pos = 0; pos < data.size(); pos += 30'000) {
    size_t n = std::min<size_t>(30'000, data.size() - pos);
    ASSERT_EQ(mgr.Write(data.data() + pos, n).hr, S_OK);
  }
  EXPECT_EQ(mgr.Files().FileCount(), 4);  // 120,000 / 120,000 / 110,000 / 0 after the last split
  EXPECT_EQ(mgr.Files().TotalBytes(), data.size());
  auto names = mgr.Files().FileNames();
  mgr.Close();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[1], (dir / "News000.tp").string());
  EXPECT_EQ(fs::file_size(names[0]), 120'000u);  // the check follows each whole write
  std::vector<fs::path> parts(names.begin(), names.end());
  EXPECT_EQ(tsrec_test::Concat(parts), data);
  EXPECT_EQ(ReadText(dir / "News.tpl"), "News.tp\r\nNews000.tp\r\nNews001.tp\r\nNews002.tp\r\n");

  // The next recording of the same name starts fresh: no bytes of the old one, no old list.
  ASSERT_EQ(mgr.Open(), S_OK);
  auto small = Bytes(1000, 9);
  ASSERT_EQ(mgr.Write(small.data(), small.size()).hr, S_OK);
  mgr.Close();
  EXPECT_EQ(vt::read_file(path), small);
  EXPECT_FALSE(fs::exists(dir / "News.tpl"));  // one file: no list

  // No list when the list flag is off.
  mgr.Files().SetListFlag(false);
  ASSERT_EQ(mgr.Open(), S_OK);
  ASSERT_EQ(mgr.Write(data.data(), data.size()).hr, S_OK);
  ASSERT_EQ(mgr.Write(data.data(), 10).hr, S_OK);
  mgr.Close();
  EXPECT_FALSE(fs::exists(dir / "News.tpl"));
}

TEST(RecFiles, SyncAlignmentSkipsToTheFirstSyncByteOfAFreshFile) {
  vt::TempDir dir;
  for (bool align : {false, true}) {
    CCapFileMgr mgr;
    mgr.SetPath((dir / "a.tp").string());
    mgr.SetSyncAlignment(align);
    ASSERT_EQ(mgr.Open(), S_OK);
    std::vector<uint8_t> buf = {1, 2, 3, 0x47, 5, 6};
    ASSERT_EQ(mgr.Write(buf.data(), buf.size()).hr, S_OK);
    ASSERT_EQ(mgr.Write(buf.data(), buf.size()).hr, S_OK);  // not fresh any more: whole
    mgr.Close();
    auto got = vt::read_file(dir / "a.tp");
    EXPECT_EQ(got.size(), align ? 9u : 12u);
    EXPECT_EQ(got[0], align ? 0x47 : 1);
  }
}

TEST(RecFiles, FailuresStopTheRecordingAndKeepWhatWasWritten) {
  vt::TempDir dir;
  // No path, or a folder that does not exist: the open fails with the file error.
  CCapFileMgr none;
  EXPECT_EQ(none.Open(), E_FAIL);
  none.SetPath((dir / "missing" / "x.tp").string());
  EXPECT_EQ(none.Open(), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));

  // The next part cannot be made (a folder has its name): the failure comes back, the parts
  // so far stay whole, and nothing more is written.
  fs::create_directory(dir / "News000.tp");
  CCapFileMgr mgr;
  mgr.SetPath((dir / "News.tp").string());
  mgr.Files().OverrideMaxFileSize(10'485'760 + 1000);
  ASSERT_EQ(mgr.Open(), S_OK);
  auto data = Bytes(1500);
  auto r = mgr.Write(data.data(), data.size());
  EXPECT_TRUE(FAILED(r.hr));
  EXPECT_FALSE(mgr.Files().Writing());
  EXPECT_EQ(mgr.Write(data.data(), 10).hr, S_FALSE);
  mgr.Close();
  EXPECT_EQ(vt::read_file(dir / "News.tp"), data);

  // A full disk: the write error comes back as a failure.
  if (fs::exists("/dev/full")) {
    CCapFileMgr full;
    full.SetPath("/dev/full");
    ASSERT_EQ(full.Open(), S_OK);
    EXPECT_EQ(full.Write(data.data(), data.size()).hr, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    full.Close();
  }
}

TEST(RecFiles, LowSpaceDropsWritesUntilSpaceIsFreeAgain) {
  vt::TempDir dir;
  uint64_t freeBytes = 60ull << 20;
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space(
      win::seams::disk_space(),
      [&](const std::string&) { return std::optional<win::DiskSpace>({freeBytes, 1ull << 40, freeBytes}); });
  CCapFileMgr mgr;
  mgr.SetPath((dir / "a.tp").string());
  ASSERT_EQ(mgr.Open(), S_OK);
  auto chunk = Bytes(1 << 20);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(mgr.Write(chunk.data(), chunk.size()).lowSpace);
  freeBytes = 50ull << 20;  // exactly 50 MiB counts as low
  auto r = mgr.Write(chunk.data(), chunk.size());  // the 10 MiB check finds it low
  EXPECT_TRUE(r.lowSpace);
  EXPECT_EQ(r.hr, S_OK);
  r = mgr.Write(chunk.data(), chunk.size());  // dropped
  EXPECT_TRUE(r.lowSpace);
  EXPECT_EQ(mgr.Files().TotalBytes(), 10u << 20);
  freeBytes = 51ull << 20;
  r = mgr.Write(chunk.data(), chunk.size());
  EXPECT_FALSE(r.lowSpace);
  EXPECT_EQ(mgr.Files().TotalBytes(), 11u << 20);
  mgr.Close();
  EXPECT_EQ(fs::file_size(dir / "a.tp"), 11u << 20);
}
