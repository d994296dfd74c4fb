// Record-file helpers: deleting stays inside the record folder, new names never replace files.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/record_files.h"
#include "vantra/testing.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

namespace {
// Creates missing parent folders first, because an ofstream does not. The temporary stream closes
// at the end of its statement, so the bytes are on disk before the next check.
void Touch(const fs::path& p, size_t bytes = 1) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}
}  // namespace

TEST(RecordFiles, DeleteOnlyInsideTheRecordFolder) {
  vantra::testing::TempHome home;
  const fs::path folder = RecordFolder();
  EXPECT_EQ(folder, home.path() / "LumacastRecord");
  const std::string base = (folder / "News").string();
  for (const char* s : {".tp", ".tpl", "000.tp", "001.tp", "005.tp"}) Touch(base + s);
  Touch(folder / "Other.tp");
  EXPECT_TRUE(RecordFileExists(base + ".tp"));
  // The path names .ts, yet five files go: .tp, .tpl and parts 000, 001 and 005. The gap after 001
  // does not end the search.
  EXPECT_EQ(DeleteRecordFiles(base + ".ts", folder.string(), ".tp"), 5);
  EXPECT_TRUE(fs::exists(folder / "Other.tp"));
  // Outside the folder, also through "..": nothing is deleted.
  Touch(home.path() / "Keep.tp");
  // This path starts with the folder's own text, so a plain prefix comparison would let it
  // through.
  EXPECT_EQ(DeleteRecordFiles((folder / ".." / "Keep.tp").string(), folder.string(), ".tp"), -1);
  EXPECT_EQ(DeleteRecordFiles("Keep.tp", home.path().string(), ".tp"), -1);
  EXPECT_TRUE(fs::exists(home.path() / "Keep.tp"));
}

TEST(RecordFiles, SizesAndUniqueNames) {
  vantra::testing::TempHome home;
  const fs::path folder = RecordFolder();
  const std::string base = (folder / "Show").string();
  Touch(base + "000.tp", 300 * 1024);
  Touch(base + "001.tp", 300 * 1024);
  // Neither .tpl nor .tp exists yet: the 600 is the sum of parts 000 and 001, 300 KB each.
  EXPECT_EQ(RecordSizeKBytes(base + ".tpl"), 600u);
  EXPECT_TRUE(IsRecordFileNonEmpty(base + ".tp"));
  EXPECT_EQ(FileSizeKBytes(base + "missing.tp"), 0u);
  Touch(base + ".tp");
  Touch(base + " (2).tp");
  EXPECT_EQ(UniqueRecordName(base + ".tp"), base + " (3).tp");
  EXPECT_EQ(UniqueRecordName(base + "New.tp"), base + "New.tp");
  // Only the last extension goes; the dot in the folder name stays.
  EXPECT_EQ(ExtractFileBase("/a/b.c/file.tp"), "/a/b.c/file");
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('7'), 7);
}
