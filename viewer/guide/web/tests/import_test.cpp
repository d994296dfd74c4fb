// Day blocks and marks lists into a test schedule database: marks and recording links survive
// a re-download, versions decide whether a day reloads, a repeated marks list is applied once,
// and broken answers change nothing (the sqlite3 program sees the rows).
#include <gtest/gtest.h>

#include "schedule/codes.h"
#include "vantra/testing.h"
#include "web/import.h"

using namespace vantra::guide::web;
namespace sch = vantra::schedule;
namespace vt = vantra::testing;

namespace {

std::string Rec(const std::string& code, const std::string& title) {
  return code + "/x/0/0/0/" + title + "/d/c1/c2/c3/News/u/syn/0/";
}
const std::string kA = "G0820011000020260314200000010000";
const std::string kB = "G0820011000020260314210000003000";
const TDateTime kToday = *sch::EncodeDate(2026, 3, 14);

std::vector<std::string> Rows(sch::ScheduleDb& db) {
  std::vector<std::string> out;
  auto st = db.connection().Prepare("SELECT PL_GCode, PL_Name, PL_Attribute, PL_URL FROM ProgramList ORDER BY PL_GCode");
  while (st.Step()) out.push_back(st.Text(0) + "|" + st.Text(1) + "|" + std::to_string(st.Int(2)) + "|" + st.Text(3));
  return out;
}

}  // namespace

TEST(GuideImport, DayBlocksKeepMarksAndLinksAcrossReloads) {
  vt::TempHome home;
  sch::ScheduleDb db;
  sch::GuideQueries q(db, "G082");
  TGuideImport imp(db, q, "G082");
  auto r = imp.ApplyGuideDayText("202603140021/" + Rec(kA, "News") + Rec(kB, "Film"), 0, true, kToday);
  ASSERT_TRUE(r.applied) << r.error;
  EXPECT_EQ(r.count, 2);
  ASSERT_EQ(Rows(db).size(), 2u);
  // The same version with the same count changes nothing.
  r = imp.ApplyGuideDayText("202603140021/" + Rec(kA, "News") + Rec(kB, "Film"), 0, true, kToday);
  EXPECT_FALSE(r.applied);
  // Mark one, link a recording to the other; a newer version reloads and keeps both.
  q.SetProgramAttribute(kA, 0x10002);
  ASSERT_TRUE(q.SetProgramUrl(kB, "/rec/Film.tp"));
  r = imp.ApplyGuideDayText("202603140022/" + Rec(kA, "News at 8") + Rec(kB, "Film"), 0, true, kToday);
  ASSERT_TRUE(r.applied) << r.error;
  EXPECT_EQ(Rows(db), (std::vector<std::string>{kA + "|News at 8|65538|u", kB + "|Film|0|/rec/Film.tp"}));

  // Broken answers change nothing.
  const auto before = Rows(db);
  for (const std::string& bad : {std::string("202603140033/") + Rec(kA, "X"), std::string("0/"),
                                std::string("202603140023/") + Rec(kA, "X").substr(0, 20), std::string("Error 500")}) {
    r = imp.ApplyGuideDayText(bad, 0, true, kToday);
    EXPECT_FALSE(r.applied) << bad;
    EXPECT_FALSE(r.error.empty()) << bad;
  }
  EXPECT_EQ(Rows(db), before);

  // The sqlite3 program reads the same rows.
  if (vt::have_program("sqlite3")) {
    std::string out;
    ASSERT_EQ(vt::run("sqlite3 " + vt::shell_quote(db.path().string()) +
                          " \"SELECT PL_GCode || '|' || PL_Name FROM ProgramList ORDER BY PL_GCode\"",
                      &out),
              0);
    EXPECT_EQ(out, kA + "|News at 8\n" + kB + "|Film\n");
  }
}

TEST(GuideImport, MarksListsAndRepeatSlots) {
  vt::TempHome home;
  sch::ScheduleDb db;
  sch::GuideQueries q(db, "G082");
  TGuideImport imp(db, q, "G082");
  ASSERT_TRUE(imp.ApplyGuideDayText("202603140021/" + Rec(kA, "News") + Rec(kB, "Film"), 0, true, kToday).applied);
  const std::string marks = "1/" + kA + "/33/";
  EXPECT_TRUE(imp.ApplyServerMarks(marks));
  EXPECT_EQ(Rows(db)[0], kA + "|News|33|u");
  q.SetProgramAttribute(kA, 0);
  EXPECT_FALSE(imp.ApplyServerMarks(marks));  // the same list is not applied twice
  EXPECT_EQ(Rows(db)[0], kA + "|News|0|u");
  EXPECT_FALSE(imp.ApplyServerMarks("2/" + kA + "/33/"));  // fewer pairs than counted
  EXPECT_FALSE(imp.ApplyServerMarks("0/"));
  EXPECT_EQ(Rows(db)[0], kA + "|News|0|u");

  // An every-day slot gives its mark to the same slot on another day; a weekly one does not.
  const int32_t daily = sch::PackAttribute({0, 0, 1});
  imp.AddRepeatSlot(kA, "News", daily);
  imp.AddRepeatSlot(kA, "Duplicate slot", 7);
  EXPECT_EQ(imp.repeat_slots().size(), 1u);
  const std::string next_a = sch::SetGCodeDate(kA, kToday + 1);
  const std::string next_b = sch::SetGCodeDate(kB, kToday + 1);
  imp.AddRepeatSlot(kB, "Film", sch::PackAttribute({0, 0, 2}));
  ASSERT_TRUE(imp.ApplyGuideDayText("202603150021/" + Rec(next_a, "NEWS") + Rec(next_b, "Film"), 0, true, kToday).applied);
  const auto rows = Rows(db);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], next_a + "|NEWS|" + std::to_string(daily) + "|u");
  EXPECT_EQ(rows[3], next_b + "|Film|0|u");

  // A single-programme block replaces only its own code's rows.
  ASSERT_TRUE(imp.ApplyGuideDayText(MakeSingleGuideText(kB, "Mine", "20260314"), 5, false, kToday).applied);
  EXPECT_EQ(Rows(db).size(), 4u);
  EXPECT_EQ(Rows(db)[1], kB + "|Mine|5|");
}

TEST(GuideImport, RepeatingMarksStepByTheirKind) {
  vt::TempHome home;
  sch::ScheduleDb db;
  sch::GuideQueries q(db, "G082");
  TGuideImport imp(db, q, "G082");
  // 2026-03-13 is a Friday; a Mon-Fri reservation loaded on Friday comes back on Monday, not
  // seven days later; an every-day one on Saturday.
  const TDateTime friday = *sch::EncodeDate(2026, 3, 13);
  const std::string weekdays = "M0820011000020260313200000010000";
  const std::string daily = "M0820012000020260313210000010000";
  imp.AddRepeatSlot(weekdays, "Weekday show", sch::PackAttribute({0, 0, 5}));
  imp.AddRepeatSlot(daily, "Daily show", sch::PackAttribute({0, 0, 1}));
  imp.ReAddRepeatingMarks(friday, friday);
  const auto rows = Rows(db);
  ASSERT_EQ(rows.size(), 1u);  // Monday is not before today + 2
  EXPECT_EQ(rows[0].substr(0, 32), sch::SetGCodeDate(daily, friday + 1));
  imp.ReAddRepeatingMarks(friday, friday + 2);
  ASSERT_EQ(Rows(db).size(), 2u);
  EXPECT_EQ(Rows(db)[0].substr(0, 32), sch::SetGCodeDate(weekdays, friday + 3));
}
