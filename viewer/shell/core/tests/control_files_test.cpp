// File lists and names of the controller, with the ordering and date texts checked against
// GNU sort and Python's strftime.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/control_files.h"
#include "vantra/testing.h"

using namespace vantra::shell;
using vantra::testing::TempDir;

namespace {
// The temporary stream is closed at the end of the statement, so the file is on disk before the
// caller goes on. A size of 0 still creates an empty file.
void Touch(const std::filesystem::path& p, size_t bytes = 1) {
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}
}  // namespace

TEST(ControlPlayList, OrderIsMpegThenAviThenRestCaseBlindAsSortF) {
  // The group outranks the name: "c.mpg" comes before "a.avi".
  EXPECT_EQ(SortPlaybackList({"/r/b.mpg", "/r/a.avi", "/r/c.mpg", "/r/d.tp"}),
            (std::vector<std::string>{"/r/b.mpg", "/r/c.mpg", "/r/a.avi", "/r/d.tp"}));
  // Mixed case, digits and punctuation against the reference's case-folding order.
  const std::vector<std::string> names = {"Zeta.tp", "alpha.tp", "Alpha.tp", "beta_2.tp", "Beta-1.tp", "10.tp", "9.tp", "_x.tp", "a b.tp"};
  TempDir d;
  // The lambda is called on the spot and the stream closes with the statement, so the names are
  // flushed, one per line, before sort reads them.
  std::ofstream(d / "in") << [&] { std::string s; for (auto& n : names) s += n + "\n"; return s; }();
  std::string ref;
  // LC_ALL=C pins byte order, and -f folds to upper case, so "_x.tp" lands after "Zeta.tp";
  // folding to lower case would put it before the letters. "alpha.tp" and "Alpha.tp" tie when
  // folded, and sort then falls back to the raw bytes, capital first.
  ASSERT_EQ(vantra::testing::run("LC_ALL=C sort -f " + vantra::testing::shell_quote((d / "in").string()), &ref), 0);
  std::string ours;
  for (const auto& n : SortPlaybackList(names)) ours += n + "\n";
  EXPECT_EQ(ours, ref);
}

TEST(ControlPlayList, ListFilesKeepExistingEntriesOnly) {
  TempDir d;
  Touch(d / "show.tp");
  Touch(d / "one.tp");
  Touch(d / "two.tp");
  const std::string folder = d.path().string();
  // ".mpl": folder lines and ".tp" entries; other lines and missing files are skipped.
  std::ofstream(d / "list.mpl") << "<c>" << folder << "/\r\nshow.tp\nreadme.txt\nmissing.tp\n";
  // Parsing works on the text alone: this file is never created, yet it is returned. Dropping
  // missing files is left to ReadListFile.
  EXPECT_EQ(ParseMplList("<c>/rec/\nshow.tp\nnotes\n"), (std::vector<std::string>{"/rec/show.tp"}));
  EXPECT_EQ(ReadListFile((d / "list.mpl").string(), true), (std::vector<std::string>{folder + "/show.tp"}));
  // ".mpgl": lines relative to the list's folder; adding it counts its entries.
  std::ofstream(d / "list.mpgl") << "one.tp\ntwo.tp\nshow.tp\n\nmissing.tp\n";
  TPlayList l;
  EXPECT_EQ(l.AddPlaybackFile((d / "list.mpgl").string()), 3);
  // A file named directly counts as one entry even though "x.ts" was never created; only names
  // read from a list are checked on disk.
  EXPECT_EQ(l.AddPlaybackFile((d / "x.ts").string()), 1);
  EXPECT_EQ(l.GetPlaybackFileCount(), 4u);
  EXPECT_EQ(l.Files()[0], folder + "/one.tp");
  // A folder entry in a list is not a file to play; the ".mpl" list itself joins no order.
  std::filesystem::create_directory(d / "dir.tp");
  std::ofstream(d / "dirs.mpgl") << "dir.tp\n";
  EXPECT_EQ(l.AddPlaybackFile((d / "dirs.mpgl").string()), 0);
  // The list is replaced by its entries before ordering, so its "show.tp" follows the MPEG file
  // although the list was passed first.
  EXPECT_EQ(SortPlaybackList({(d / "list.mpl").string(), "/r/a.mpg"}),
            (std::vector<std::string>{"/r/a.mpg", folder + "/show.tp"}));
}

TEST(ControlPlayList, ListTextsAreBounded) {
  std::string text;
  for (size_t i = 0; i < kMaxListLines + 50; ++i) text += "a.tp\n";
  // This overlong line comes after the line limit is already used up, so the count below shows the
  // line cap only; the length cap is checked on its own afterwards.
  text += std::string(kMaxListLineLength + 1, 'b') + ".tp\n";
  EXPECT_EQ(ParseMpglList(text, "/x").size(), kMaxListLines);
  EXPECT_TRUE(ParseMplList(std::string(kMaxListLineLength + 1, 'b') + ".tp\n").empty());
}

TEST(ControlNames, SnapshotNamesAndTheirUniqueSearch) {
  // JPEG names carry an extra "_j", and month and day are padded to two digits. The search below
  // puts its counter right before the extension.
  EXPECT_EQ(SnapshotBaseName("snap", ".jpg", 2024, 3, 5), "snap_j_20240305_.jpg");
  EXPECT_EQ(SnapshotBaseName("snap", ".bmp", 2024, 12, 25), "snap_20241225_.bmp");
  TempDir d;
  const std::string folder = d.path().string();
  EXPECT_EQ(MakeUniqueFileName(folder, "snap_j_20240305_.jpg"), "snap_j_20240305_.jpg");
  Touch(d / "snap_j_20240305_.jpg");
  EXPECT_EQ(MakeUniqueFileName(folder, "snap_j_20240305_.jpg"), "snap_j_20240305_0000.jpg");
  Touch(d / "snap_j_20240305_0000.jpg");
  EXPECT_EQ(MakeUniqueFileName(folder, "snap_j_20240305_.jpg"), "snap_j_20240305_0001.jpg");
  EXPECT_EQ(MakeUniqueFileName(folder, "plain"), "plain.bmp");
  // Every candidate taken: the search fails instead of overwriting the last one.
  Touch(d / "f.bmp");
  // Together with "f.bmp" this takes all four-digit counters, 0000 to 9999; one gap would let the
  // search succeed.
  for (int i = 0; i < 10000; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "f%.4d.bmp", i);
    Touch(d / n, 0);
  }
  EXPECT_FALSE(MakeUniqueFileName(folder, "f.bmp"));
}

TEST(ControlNames, RecordFileNames) {
  TempDir d;
  const std::string folder = d.path().string();
  auto exists = [](const std::string& f) { return std::filesystem::exists(f); };
  // Separators and leading dots vanish, so a typed path cannot leave the folder unless allowFolder
  // is set. A colon becomes "-" and an apostrophe a space. The control-character literal is split
  // because "\x1f" would otherwise take the following "b" as another hex digit.
  struct Case {
    std::string name;
    bool allowFolder;
    std::string want;
  } cases[] = {
      {"news:late", false, folder + "/news-late.tp"},
      {"it's", false, folder + "/it s.tp"},
      {"show.mpg", false, folder + "/show.mpg"},
      {"show.avi", false, folder + "/show.avi.tp"},
      {"../../etc/passwd", false, folder + "/etcpasswd.tp"},
      {"/tmp/elsewhere/x", false, folder + "/tmpelsewherex.tp"},
      {"a\x01\x1f" "b|c?", false, folder + "/abc.tp"},
      {"..", false, folder + "/record.tp"},
      {"C:\\clips\\show.mpg", false, folder + "/C-clipsshow.mpg"},
      {"/clips/show.mpg", true, "/clips/show.mpg"},
  };
  for (const auto& c : cases) {
    RecordNameRequest r{c.name, folder, ".tp", true, c.allowFolder};
    EXPECT_EQ(BuildRecordFileName(r, exists), c.want) << c.name;
  }
  Touch(d / "news-late.tp");
  // The name is cleaned before the collision check, so "news:late" meets the existing
  // "news-late.tp" and gets its number before the extension.
  EXPECT_EQ(BuildRecordFileName({"news:late", folder, ".tp"}, exists), folder + "/news-late (1).tp");
  // With every name reported as taken, the search has to end with no result instead of looping
  // forever.
  EXPECT_FALSE(BuildRecordFileName({"x", folder, ".tp"}, [](const std::string&) { return true; }));
}

TEST(ControlNames, ProgrammeNameCleaning) {
  struct Case {
    const char* in;
    bool needs;
    const char* out;
  } cases[] = {{"News", false, "News"}, {"A: B", true, "A- B"}, {"Tom's", true, "Tom s"},
               {"[R&B]^", true, "RB]"}, {"a/b\\c", true, "abc"}, {"<x>|*?\"", true, "x"}};
  // '[', '&' and '^' go; ']' is not among the characters removed.
  for (const auto& c : cases) {
    // The check and the cleaning must agree: only "News", which comes out unchanged, needs none.
    EXPECT_EQ(NameNeedsCleaning(c.in), c.needs) << c.in;
    EXPECT_EQ(CleanProgramName(c.in), c.out) << c.in;
  }
}

TEST(ControlNames, RecordTitleMatchesStrftime) {
  struct Case {
    int y, mo, d, h, mi, s;
  } cases[] = {{2024, 3, 5, 0, 7, 9}, {2024, 3, 5, 12, 0, 0}, {2026, 12, 31, 23, 59, 59}, {2025, 1, 4, 11, 30, 1}};
  for (const auto& c : cases) {
    char py[512];
    // The doubled percent signs survive snprintf as single ones for strftime.
    std::snprintf(py, sizeof py,
                  "python3 -c 'import datetime; print(datetime.datetime(%d,%d,%d,%d,%d,%d).strftime(\"%%Y-%%m-%%d(%%a)%%p%%I%%M%%S\"), end=\"\")'",
                  c.y, c.mo, c.d, c.h, c.mi, c.s);
    std::string ref;
    // The C locale keeps %a and %p in English. Midnight is hour 12 on this clock: 00:07:09 gives
    // "AM120709".
    ASSERT_EQ(vantra::testing::run(std::string("LC_ALL=C ") + py, &ref), 0);
    // MakeRecordTitle takes weekdays from Sunday = 1 to Saturday = 7, while isoweekday runs from
    // Monday = 1 to Sunday = 7. Tuesday becomes 2 % 7 + 1 = 3, and Sunday 7 % 7 + 1 = 1.
    std::snprintf(py, sizeof py, "python3 -c 'import datetime; print(datetime.date(%d,%d,%d).isoweekday() %% 7 + 1, end=\"\")'",
                  c.y, c.mo, c.d);
    std::string w;
    ASSERT_EQ(vantra::testing::run(py, &w), 0);
    // With channel and programme both empty, a single dash still follows the time.
    EXPECT_EQ(MakeRecordTitle(c.y, c.mo, c.d, std::stoi(w), c.h, c.mi, c.s, "", ""), ref + "-");
  }
  EXPECT_EQ(MakeRecordTitle(2024, 3, 5, 3, 20, 1, 2, "DTV 11-1", "News"), "2024-03-05(Tue)PM080102-DTV 11-1-News");
}
