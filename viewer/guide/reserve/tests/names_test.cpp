// Recording names: cleaning, the automatic prefix, free names and the scheduler's path.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <set>
#include <vector>

#include "reserve/names.h"
#include "schedule_test_support.h"
#include "vantra/testing.h"

using namespace vantra::reserve;
using vantra::schedule::schedtest::At;

TEST(Names, CleaningKeepsNamesInsideTheirFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"a:b?c'd", "a-bc d"},        {"../../etc/passwd", "....etcpasswd"},
      {"..", ""},                   {"x\\y/z*\"<>|", "xyz"},
      {std::string("n\0ul\x01", 5), "nul"}, {"Nachrichten ü", "Nachrichten ü"}};
  for (auto& [in, out] : cases) EXPECT_EQ(CleanRecordName(in), out) << in;
  // Cut at a character boundary: a two-byte letter is kept whole or dropped.
  EXPECT_EQ(CleanRecordName("abü", 3), "ab");
  EXPECT_EQ(CleanRecordName(std::string(400, 'x')).size(), kMaxNameBytes);
}

TEST(Names, AutoPrefixAndFreeNames) {
  setlocale(LC_TIME, "C");
  EXPECT_EQ(AutoNamePrefix(At(2005, 10, 14, 14, 57, 12)), "2005-10-14(Fri)PM025712-");
  EXPECT_EQ(AutoNamePrefix(At(2005, 10, 16, 0, 5, 0)), "2005-10-16(Sun)AM120500-");

  vantra::testing::TempDir dir;
  const auto folder = dir.path();
  for (const char* f : {"name.tp", "name (1).tp", "name (2).tp"}) std::ofstream(folder / f) << "x";
  EXPECT_EQ(BuildRecordPath(folder, "name", ".tp", false, 0).value(), folder / "name (3).tp");
  // A numbered first part counts as the recording.
  std::ofstream(folder / "split000.tp") << "x";
  EXPECT_EQ(BuildRecordPath(folder, "split", ".tp", false, 0).value(), folder / "split (1).tp");
  // Every name taken: refused instead of overwriting the last one.
  EXPECT_FALSE(FreeNameInFolder(folder, "full", ".tp", [](auto&) { return true; }).has_value());
  // Hostile and empty names stay in the folder; long ones fit a file name with the suffix.
  for (const std::string& n : std::vector<std::string>{"../up", "", "..", std::string(300, 'y')}) {
    auto p = BuildRecordPath(folder, n, ".tp", false, 0, [](auto& q) { return q.filename().string().find('(') == std::string::npos; });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_path(), folder) << n;
    EXPECT_LE(p->filename().string().size(), kMaxNameBytes);
  }
}
