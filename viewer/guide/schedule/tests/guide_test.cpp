// Guide pages, the purge after a reload, the recorded list, renames and the device tables.
#include <gtest/gtest.h>

#include <fstream>

#include "schedule/guide.h"
#include "schedule/recorded.h"
#include "schedule_test_support.h"
#include "vantra/testing.h"

using namespace vantra::schedule;
using schedtest::At;
namespace fs = std::filesystem;

namespace {

// The default attribute 0 leaves a programme unmarked, so a test has to pass a non-zero attribute
// for the row to show up in the marked queries.
TGuideItem Programme(const std::string& code, const std::string& title, int32_t attr = 0, const std::string& theme = "") {
  TGuideItem g;
  g.code = code;
  g.title = title;
  g.attribute = attr;
  g.genre = theme;
  return g;
}

// Keeps the row order, so comparing against a title list checks the sorting of a page as well as
// its contents.
std::vector<std::string> Titles(const std::vector<TGuideItem>& rows) {
  std::vector<std::string> t;
  for (const auto& r : rows) t.push_back(r.title);
  return t;
}

// The temporary stream closes at the end of the statement, so the file is complete on disk before
// the next line runs.
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(Guide, PageQueriesSelectTheirRows) {
  // Locals are destroyed in reverse order, so the queries and the database go before the temporary
  // home they were opened under.
  vantra::testing::TempHome home;
  ScheduleDb db;
  GuideQueries q(db, "G082");
  q.InsertProgram(Programme("G0820011000020240304210000010000", "Late", 0, "Movie Drama"));
  q.InsertProgram(Programme("G0820011000020240304080000010000", "Early", 0, "News"));
  // The repeat value 1 makes the packed attribute non-zero, which is what counts as marked below;
  // the other four rows stay at 0.
  q.InsertProgram(Programme("G0820013000020240305090000010000", "Tomorrow", PackAttribute({6, 0, 1}), "Sports"));
  q.InsertProgram(Programme("G0610011000020240304090000010000", "Other country"));
  q.InsertProgram(Programme("2024304G0011108120", "Server form"));  // 09:00-10:00 on channel 11

  // Early was inserted after Late but comes first, so a day page is sorted by start rather than by
  // insertion. The G061 row and the row still stored in server form are on the same day and are
  // left out.
  EXPECT_EQ(Titles(q.Open(q.MakeDayQuery(At(2024, 3, 4)))), (std::vector<std::string>{"Early", "Late"}));
  EXPECT_EQ(Titles(q.Open(q.MakeChannelDaysQuery(13, At(2024, 3, 2)))), (std::vector<std::string>{"Tomorrow"}));
  // The given day is a lower bound: the programme of 5 March is found from 2 March on but not from
  // 6 March on.
  EXPECT_TRUE(q.Open(q.MakeChannelDaysQuery(13, At(2024, 3, 6))).empty());
  EXPECT_EQ(Titles(q.Open(q.MakeGenreQuery(1, At(2024, 3, 4)))), (std::vector<std::string>{"Late"}));
  EXPECT_EQ(Titles(q.Open(q.MakeMarkedAfterQuery(At(2024, 3, 5, 8)))), (std::vector<std::string>{"Tomorrow"}));
  EXPECT_TRUE(q.Open(q.MakeMarkedUntilQuery(At(2024, 3, 5, 8))).empty());
  // The limit is inclusive on the start time: the two 09:00 rows count, while Early, which starts
  // at 08:00 and ends exactly at 09:00, does not. This query is not tied to the prefix, and
  // Tomorrow is missing because it is marked.
  EXPECT_EQ(q.Open(q.MakeUnmarkedFromQuery(At(2024, 3, 4, 9))).size(), 3u);  // Late, other country, server row
  EXPECT_EQ(Titles(q.Open(q.MakeMarkedDayQuery(At(2024, 3, 5)))), (std::vector<std::string>{"Tomorrow"}));
  // The server-form row reads in the local form.
  auto all = q.Open(q.MakeUnmarkedAllQuery());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].title, "Late");
  // Server slots are five minutes long: 108 * 5 = 540 minutes gives the 09:00 start, and 120 - 108
  // = 12 slots give the one-hour length 010000. The country part comes from the prefix of the
  // query object.
  EXPECT_EQ(all[3].code, "G0820011000020240304090000010000");
  // The personal list: stations with channels; none gives an empty page, not an error.
  EXPECT_EQ(Titles(q.Open(q.MakeMyListQuery(At(2024, 3, 4), {0, 11}))), (std::vector<std::string>{"Late", "Early"}));
  EXPECT_TRUE(q.Open(q.MakeMyListQuery(At(2024, 3, 4), {0})).empty());
  // A prefix or genre with pattern characters matches itself only.
  q.SetPrefix("G%");
  // Taken as a LIKE pattern, "G%" would let the G082 rows of that day through.
  EXPECT_TRUE(q.Open(q.MakeDayQuery(At(2024, 3, 4))).empty());

  // Genre ranking: words in order of first appearance, then the rest.
  auto ranked = GuideQueries::RankGenres(q.Open(q.MakeUnmarkedAllQuery()));
  // Movie and Drama come from Late's two-word genre and News from Early. Sports is not among the
  // leading words because its only row is marked and so not in this page. The three found words
  // and ten others make up the 13.
  EXPECT_EQ(ranked[0], "Movie");
  EXPECT_EQ(ranked[1], "Drama");
  EXPECT_EQ(ranked[2], "News");
  EXPECT_EQ(ranked[3], "Show");
  EXPECT_EQ(ranked.size(), 13u);
  EXPECT_EQ(GuideQueries::RankGenres({})[0], "Movie");

  // PL_URL: set on the rows of the first matching programme; nothing for an unknown code.
  q.SetPrefix("G082");
  // No row was inserted under this text; the row that reads as this code is the one stored in
  // server form, so the lookup has to compare converted codes.
  EXPECT_TRUE(q.SetProgramUrl("G0820011000020240304090000010000", "/rec/a.tp"));
  EXPECT_EQ(q.GetRecordingUrl("G0820011000020240304090000010000"), "/rec/a.tp");
  EXPECT_FALSE(q.SetProgramUrl("G0820099000020240304090000010000", "/rec/b.tp"));
  EXPECT_EQ(q.DeleteProgramRows("G0820011000020240304080000010000"), 1);
}

TEST(Guide, PurgeDeletesExpiredMarksAndOnlyTheirRecordingInsideTheRecordFolder) {
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  const fs::path rec = dir / "rec";
  fs::create_directories(rec);
  Touch(rec / "show.tp");
  Touch(rec / "show000.tp");
  Touch(rec / "show001.tp");
  Touch(dir / "outside.tp");
  ScheduleDb db;
  GuideQueries q(db, "G082");
  const TDateTime today = At(2024, 3, 10);
  // With today at 10 March, a mark from 7 March has expired, while the one from 8 March below is
  // still kept.
  auto three_days = Programme("G0820011000020240307090000010000", "Three days ago", PackAttribute({6, 2, 0}));
  three_days.url = (rec / "show.tp").string();
  auto two_days = Programme("G0820011000020240308090000010000", "Two days ago", PackAttribute({6, 2, 0}));
  auto escape = Programme("G0820011000020240301090000010000", "Escape", PackAttribute({6, 1, 0}));
  // The path begins with the record folder as text but resolves to its parent, so a plain prefix
  // comparison would wrongly accept it. The mark still expires; only the file must stay.
  escape.url = (rec / ".." / "outside.tp").string();
  // A repeating mark does not expire however old its date is; it is handed to the callback instead
  // of being deleted.
  auto daily = Programme("G0820011000020240101090000010000", "Daily", PackAttribute({6, 0, 1}));
  auto compact = Programme("2024301G0011108120", "Compact form", PackAttribute({6, 2, 0}));  // 2024-03-01
  for (auto* p : {&three_days, &two_days, &escape, &daily, &compact}) q.InsertProgram(*p);
  std::vector<std::string> slots;
  std::string msg = q.PurgeOutdatedMarks(q.Open(q.MakeMarkedAfterQuery(At(2000, 1, 1))), today, rec,
                                         [&](const TGuideItem& g) { slots.push_back(g.title); });
  // Only the programme whose recording was removed gets "in recording list". Escape has a file
  // name too, but its file is left alone, and Compact form has none.
  EXPECT_EQ(msg, "Out of dated 'Three days ago' in recording list, 'Escape', 'Compact form'are deleted.");
  EXPECT_EQ(slots, std::vector<std::string>{"Daily"});
  EXPECT_FALSE(fs::exists(rec / "show.tp"));
  // The numbered parts of a recording go together with its base file.
  EXPECT_FALSE(fs::exists(rec / "show001.tp"));
  EXPECT_TRUE(fs::exists(dir / "outside.tp"));  // outside the record folder: untouched
  EXPECT_EQ(Titles(q.Open(q.MakeMarkedUntilQuery(today))), (std::vector<std::string>{"Two days ago", "Daily"}));
}

TEST(Recorded, RowsRenamesTablesAndChannelRows) {
  vantra::testing::TempHome home;
  vantra::testing::TempDir dir;
  ScheduleDb db;
  RecordedStore r(db);
  TReserveItem it;
  it.GCode = "M0820011000020240304200000010000";
  it.ReservePgName = "Film";
  it.ReserveFName = (dir / "film.tp").string();
  it.Start_Time = At(2024, 3, 4, 20);
  // The end time is the one passed in, 21:05, and not the 21:00 that the code's one-hour length
  // would give.
  r.AddRecordedRow(it, At(2024, 3, 4, 21, 5));
  it.IsRecord = false;
  r.AddRecordedRow(it, At(2024, 3, 4, 21, 5));  // a watch files nothing
  r.LoadRecordedList();
  ASSERT_EQ(r.list().size(), 1u);
  EXPECT_NEAR(r.list()[0].End_Time, At(2024, 3, 4, 21, 5), 1e-9);
  EXPECT_EQ(r.UpdateRecordedFileNameOf(it.GCode, "Film", (dir / "renamed.tp").string()), 1);
  EXPECT_EQ(r.DeleteRecordedRow(it.GCode, "Fil"), 0);  // names match exactly
  EXPECT_EQ(r.DeleteRecordedRow(it.GCode, "Film"), 1);

  // Parts 000..012 move; a missing 000 does not stop it.
  for (int i = 1; i <= 12; ++i) Touch(dir / ("old" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".tp"));
  std::ofstream(dir / "old.tpl") << (dir / "old001.tp").string() << "\n";
  ASSERT_TRUE(RenameRecording(dir / "old.tpl", dir / "new.tpl"));
  EXPECT_TRUE(fs::exists(dir / "new012.tp"));
  EXPECT_FALSE(fs::exists(dir / "old005.tp"));
  // The list file is rewritten as well as renamed; otherwise its first line would still name
  // old001.tp, which has moved.
  EXPECT_EQ(ReadFirstLine(dir / "new.tpl"), (dir / "new001.tp").string());
  EXPECT_EQ(ReadFirstLine(dir / "none.tpl"), "");
  EXPECT_FALSE(RenameRecording(dir / "absent.tp", dir / "x.tp"));

  // The settings' rewrite, whitelisted deletes and channel lookups.
  r.WriteDeviceAndChannelLists({{1, "1)Board", true, false, true, false}, {2, "2)Stick", false, true, false, true}},
                               {{0, 1, "KXYZ", 11, 3, false, false, "AIR"}, {1, 1, "KXYZ HD", 11, 3, false, false, "AIR"}});
  EXPECT_EQ(r.ReadDeviceList().size(), 2u);
  EXPECT_EQ(r.FindChannelRow(1, 11, 3), 1);  // the last matching row
  EXPECT_EQ(r.FindChannelRow(2, 11, 3), -1);
  // A table name cannot be bound as an SQL parameter, so it is checked against a fixed set first.
  // An unknown name returns -1 and runs nothing, which differs from 0 deleted rows; the check
  // ignores case, as the next call shows.
  EXPECT_EQ(r.DeleteAllFrom("ChannelList; DROP TABLE DeviceList"), -1);
  EXPECT_EQ(r.DeleteAllFrom("channellist"), 2);
  EXPECT_EQ(r.ReadDeviceList().size(), 2u);
}

TEST(Guide, DayRowsMarksAndDayVersionsForTheWebGuideImport) {
  vantra::testing::TempHome home;
  ScheduleDb db;
  GuideQueries q(db, "G082");
  q.InsertProgram(Programme("G0820011000020240304210000010000", "Day one"));
  q.InsertProgram(Programme("G0820011000020240304220000010000", "Day one late"));
  q.InsertProgram(Programme("G0820011000020240305210000010000", "Day two"));
  q.InsertProgram(Programme("G0410011000020240304210000010000", "Other prefix"));
  // The value has bit 17 set, above the quality bits that start at bit 8 (6 packs to 6 * 256 =
  // 1536). It must be stored whole, not unpacked and packed again, or that bit would be lost.
  EXPECT_EQ(q.SetProgramAttribute("G0820011000020240305210000010000", 0x20003), 1);
  // Only rows with the current prefix go, so a day's re-import leaves the G041 row of the same day
  // in place.
  EXPECT_EQ(q.DeleteDayRows(At(2024, 3, 4)), 2);
  auto st = db.connection().Prepare("SELECT PL_Name, PL_Attribute FROM ProgramList ORDER BY PL_GCode");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Text(0), "Other prefix");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Int(1), 0x20003);
  EXPECT_FALSE(st.Step());

  EXPECT_FALSE(q.ReadDayVersion(At(2024, 3, 4)));
  q.WriteDayVersion(At(2024, 3, 4), 3);
  // A second write for the same day replaces the first, so the read gives 4.
  q.WriteDayVersion(At(2024, 3, 4), 4);
  EXPECT_EQ(q.ReadDayVersion(At(2024, 3, 4)), 4);
  // A version that is not a number reads as no version at all, just like a day that was never
  // written.
  db.connection().Prepare("INSERT INTO ProgramDate (PD_Date, PD_Version) VALUES ('20240305', 'x1')").Execute();
  EXPECT_FALSE(q.ReadDayVersion(At(2024, 3, 5)));
}

TEST(Guide, SearchMatchesTheWordItselfWithinItsScope) {
  vantra::testing::TempHome home;
  ScheduleDb db;
  GuideQueries q(db, "G082");
  TGuideItem a = Programme("G0820011000020240304210000010000", "50% off");
  // As a LIKE wildcard, the percent sign in "50%" would also match this title.
  TGuideItem b = Programme("G0820011000020240304220000010000", "500 days");
  TGuideItem c = Programme("G0820012000020240304220000010000", "Quiz");
  c.summary = "win 50% more";
  TGuideItem d = Programme("G0820011000020240305210000010000", "Marked 50%", 3);
  for (const auto& it : {a, b, c, d}) q.InsertProgram(it);
  EXPECT_EQ(Titles(q.Open(q.MakeSearchQuery({}, "50%"))), (std::vector<std::string>{"50% off", "Quiz", "Marked 50%"}));
  EXPECT_EQ(Titles(q.Open(q.MakeSearchQuery({}, "50%", 11))), (std::vector<std::string>{"50% off", "Marked 50%"}));
  // The day page limits the search, so Marked 50% on 5 March drops out. Quiz matches through its
  // summary, not its title.
  EXPECT_EQ(Titles(q.Open(q.MakeSearchQuery(q.MakeDayQuery(At(2024, 3, 4)), "0"))),
            (std::vector<std::string>{"50% off", "500 days", "Quiz"}));
  EXPECT_EQ(Titles(q.Open(q.MakeSearchQuery(q.MakeMarkedAfterQuery(At(2024, 3, 1)), "50"))),
            (std::vector<std::string>{"Marked 50%"}));
  // An underscore wildcard would match the "50" in several rows; taken literally, it matches none.
  EXPECT_TRUE(q.Open(q.MakeSearchQuery({}, "_0")).empty());
}

TEST(Guide, ManyProgramsInsertedAtOnceReadBackAsOne) {
  vantra::testing::TempHome home;
  ScheduleDb db;
  GuideQueries q(db, "G082");
  std::vector<TGuideItem> items;
  for (int i = 0; i < 250; ++i) {
    // Channel and hour repeat together every 7 * 24 = 168 items, so the last 82 of the 250 reuse
    // earlier codes. They must still be stored as rows of their own. The apostrophe in each title
    // checks that text reaches SQL intact.
    TGuideItem g = Programme(MakeGCode("G082", 'G', 1 + i % 7, At(2024, 3, 4, i % 24), At(2024, 3, 4, i % 24, 30), 0),
                             "P'" + std::to_string(i), i % 3, "News");
    g.summary = "s:" + std::to_string(i);
    items.push_back(g);
  }
  q.InsertPrograms(items);
  // An empty batch is accepted and adds nothing, which the final Step confirms.
  q.InsertPrograms({});
  // Sorting by rowid gives the insertion order, so each row can be compared with the item at the
  // same position.
  auto st = db.connection().Prepare("SELECT PL_GCode, PL_Name, PL_Attribute, PL_Summary FROM ProgramList ORDER BY rowid");
  for (const auto& it : items) {
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), it.code);
    EXPECT_EQ(st.Text(1), it.title);
    EXPECT_EQ(st.Int(2), it.attribute);
    EXPECT_EQ(st.Text(3), it.summary);
  }
  EXPECT_FALSE(st.Step());
}
