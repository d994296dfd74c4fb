// Store page folders: refused choices, creation of missing folders with failures reported, and
// the move of unfinished recordings by their exact extension.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "optionform/folders.h"
#include "vantra/testing.h"

using namespace vantra::optionform;
namespace fs = std::filesystem;

// An empty text means the folder is accepted; otherwise the text is the reason for the refusal.
TEST(Folders, ChosenFoldersRefusedAndMissingOnesCreated) {
  vantra::testing::TempDir dir;
  fs::create_directories(dir / "ok");
  EXPECT_EQ(CheckChosenFolder(dir / "ok"), "");
  EXPECT_EQ(CheckChosenFolder("/"), "Cannot assign the root directory");
  EXPECT_NE(CheckChosenFolder(dir / "missing").find("does not exist"), std::string::npos);
  fs::create_directories(dir / "ro");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write whatever the permission bits say, so this refusal can be expected only from an
  // ordinary user.
  if (geteuid() != 0) {
    EXPECT_NE(CheckChosenFolder(dir / "ro").find("cannot be written"), std::string::npos);
  }

  vantra::settings::Settings s;
  // Two levels are missing here, so the parent has to be created as well.
  s.strings["PausePath"] = (dir / "ts" / "deep").string();
  s.strings["RecordPath"] = (dir / "rec").string();
  s.strings["SnapshotPath"] = (dir / "snap").string();
  const auto notes = ValidatePaths(s, true, false);
  EXPECT_EQ(notes.size(), 2u);  // the snapshot folder is made without a word
  EXPECT_TRUE(fs::is_directory(dir / "ts" / "deep") && fs::is_directory(dir / "rec") && fs::is_directory(dir / "snap"));
  // A folder that cannot be made is reported.
  std::ofstream(dir / "file") << "x";
  // A regular file stands where the parent folder should be, so creation fails for root too. The
  // other two folders exist from the call above, which leaves one note.
  s.strings["RecordPath"] = (dir / "file" / "sub").string();
  const auto failed = ValidatePaths(s, false, false);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("could not be created"), std::string::npos);
  fs::permissions(dir / "ro", fs::perms::owner_all);
}

TEST(Folders, OnlyTmpFilesMoveAndNothingIsOverwritten) {
  vantra::testing::TempDir dir;
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "new");
  // Two names contain ".tmp" without ending in it, so a plain substring search would wrongly move
  // them.
  for (const char* name : {"a.tmp", "b.tmp", "keep.tmp.tp", "c.tp", "x.tmpx"}) std::ofstream(dir / "old" / name) << name;
  std::ofstream(dir / "new" / "b.tmp") << "theirs";
  std::string why;
  // The result counts files really moved: a.tmp goes, while b.tmp stays because its name is taken,
  // and the reason is put in why.
  EXPECT_EQ(MoveTempFiles(dir / "old", dir / "new", &why), 1);
  EXPECT_TRUE(fs::exists(dir / "new" / "a.tmp"));
  EXPECT_TRUE(fs::exists(dir / "old" / "b.tmp"));  // not over the one there
  EXPECT_NE(why.find("exists already"), std::string::npos);
  for (const char* name : {"keep.tmp.tp", "c.tp", "x.tmpx"}) EXPECT_TRUE(fs::exists(dir / "old" / name)) << name;
  // With the same folder on both sides nothing counts as moved, although b.tmp is still there to
  // match.
  EXPECT_EQ(MoveTempFiles(dir / "old", dir / "old", &why), 0);
}
