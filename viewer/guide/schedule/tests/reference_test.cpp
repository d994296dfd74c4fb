// The schedule's dates and queries against work nobody here wrote: SQLite's julianday() and
// Python's datetime for the date-times, python3-dateutil's rrule for repeat advancing across
// daylight-saving changes in several zones, and the sqlite3 command-line shell running the
// guide pages' SQL on the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "schedule/guide.h"
#include "schedule_test_support.h"
#include "vantra/testing.h"

using namespace vantra::schedule;
using schedtest::At;
using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {
// The result is 19 characters with the space at index 10, the position the repeat test overwrites
// with a T.
std::string Civil(TDateTime t) {
  CivilTime c = DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}
}  // namespace

// Each value is encoded from fields and turned back into text by Civil, and that text is what
// SQLite and Python compute from, so a fault in encoding or in decoding can show up as a
// difference from t.
TEST(ScheduleReference, DateTimesAgreeWithJuliandayAndPythonDatetime) {
  vantra::testing::TempDir dir;
  std::mt19937 rng(7);
  std::ostringstream sql, py;
  std::vector<TDateTime> values;
  for (int i = 0; i < 200; ++i) {
    // Days stop at 28 so that every month drawn has them; years run from 1900 to 2099.
    TDateTime t = At(1900 + static_cast<int>(rng() % 200), 1 + static_cast<int>(rng() % 12),
                     1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
                     static_cast<int>(rng() % 60));
    // The two fixed cases replace values already drawn, so the random sequence after them does not
    // shift. They are the last second of a leap day, and the day after 28 February 1900, a year
    // without a leap day, which must come to 61 days from 1899-12-30.
    if (i == 0) t = At(2000, 2, 29, 23, 59, 59);
    if (i == 1) t = At(1900, 3, 1);
    values.push_back(t);
    // Julian days change at noon, so midnight of 1899-12-30, the zero of TDateTime, is 2415018.5.
    // For midnight of 2000-01-01 this gives 2451544.5 - 2415018.5 = 36526.
    sql << "SELECT printf('%.9f', julianday('" << Civil(t) << "') - 2415018.5);\n";
    py << Civil(t) << "\n";
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // shell reads it.
  std::ofstream(dir / "q.sql") << sql.str();
  std::ofstream(dir / "d.txt") << py.str();
  std::string from_sqlite, from_python;
  ASSERT_EQ(run("sqlite3 :memory: < " + shell_quote((dir / "q.sql").string()), &from_sqlite), 0);
  // isoweekday() runs from Monday 1 to Sunday 7; % 7 + 1 turns that into Sunday 1 to Saturday 7,
  // the numbering DayOfWeek is held to.
  ASSERT_EQ(run(schedtest::Python() + " -c " +
                    shell_quote("import sys, datetime as d\n"
                                "for l in open(sys.argv[1]):\n"
                                "  t = d.datetime.strptime(l.strip(), '%Y-%m-%d %H:%M:%S')\n"
                                "  print('%.9f %d' % ((t - d.datetime(1899, 12, 30)).total_seconds() / 86400,"
                                " t.isoweekday() % 7 + 1))") +
                    " " + shell_quote((dir / "d.txt").string()),
                &from_python),
            0);
  std::istringstream a(from_sqlite), b(from_python);
  // Both outputs have one line per value in the order written, so reading them in step pairs them
  // up. The tolerance of 1e-8 days is just under a millisecond.
  for (TDateTime t : values) {
    double js, pd;
    int weekday;
    ASSERT_TRUE(a >> js);
    ASSERT_TRUE(b >> pd >> weekday);
    EXPECT_NEAR(t, js, 1e-8) << Civil(t);
    EXPECT_NEAR(t, pd, 1e-8) << Civil(t);
    EXPECT_EQ(DayOfWeek(t), weekday) << Civil(t);
  }
}

TEST(ScheduleReference, RepeatAdvancingFollowsRruleAcrossDaylightSaving) {
  if (run(schedtest::Python() + " -c 'import dateutil.rrule, zoneinfo'") != 0) GTEST_SKIP() << "python3-dateutil missing";
  vantra::testing::TempDir dir;
  // Wall-clock series from 02:30 local (inside the spring-forward gap in two of the zones)
  // over two years: ours, one occurrence after the other.
  std::ostringstream ours;
  const int kinds[] = {1, 2, 3, 4, 5, 6};
  const TDateTime first_day = At(2024, 1, 1);
  for (int kind : kinds) {
    // 2024-01-01 is a Monday, so the offset has to move the start to a day the kind runs on, for
    // kind 6 to Saturday 6 January. Otherwise rrule would begin its own list on a later day than
    // ours.
    TDateTime start = first_day + CycleDayOffset(kind, first_day) + 2.5 / 24;
    Occurrence o{start, start + 1.0 / 24};
    ours << kind;
    while (o.start < At(2026, 1, 1)) {
      // The T keeps date and time together when the script splits the line on blanks, and matches
      // what isoformat() writes.
      ours << " " << Civil(o.start).replace(10, 1, "T");
      // Passing the occurrence's own start asks for the very next one. The result must start
      // later, or this loop would not end.
      o = NextOccurrenceAfter(o, kind, o.start);
    }
    ours << "\n";
  }
  std::ofstream(dir / "ours.txt") << ours.str();
  // Both sides are compared as wall-clock times with the zone removed. Seoul is the zone without a
  // clock change; in the others each series must show two UTC offsets, which proves that it
  // crossed one.
  const char* script = R"py(
import sys, datetime as d, zoneinfo
from dateutil.rrule import rrule, DAILY, WEEKLY, MO, TU, WE, TH, FR, SA, SU
days = {1: None, 2: None, 3: (MO, TU), 4: (WE, TH), 5: (MO, TU, WE, TH, FR), 6: (SA, SU)}
bad = 0
for zone in ('America/New_York', 'Europe/Berlin', 'Australia/Sydney', 'Asia/Seoul'):
    tz = zoneinfo.ZoneInfo(zone)
    for line in open(sys.argv[1]):
        kind, *ours = line.split()
        kind = int(kind)
        start = d.datetime.fromisoformat(ours[0]).replace(tzinfo=tz)
        end = d.datetime(2026, 1, 1, tzinfo=tz)
        rule = rrule(DAILY if kind == 1 else WEEKLY, dtstart=start, until=end, byweekday=days[kind])
        theirs = [t.replace(tzinfo=None).isoformat() for t in rule if t < end]
        offsets = {t.utcoffset() for t in rule}
        if theirs != ours:
            bad += 1
            print(zone, kind, len(theirs), len(ours))
        if zone != 'Asia/Seoul' and len(offsets) != 2:
            print(zone, 'no daylight-saving change crossed')
            bad += 1
print('mismatches', bad)
)py";
  std::ofstream(dir / "check.py") << script;
  std::string out;
  ASSERT_EQ(run(schedtest::Python() + " " + shell_quote((dir / "check.py").string()) + " " +
                    shell_quote((dir / "ours.txt").string()),
                &out),
            0)
      << out;
  // The script exits with 0 even when lists differ, so the verdict is in its text; a mismatch also
  // prints its own line before the total.
  EXPECT_EQ(out, "mismatches 0\n");
}

TEST(ScheduleReference, GuidePagesSelectWhatTheirSqlSelectsInTheSqliteShell) {
  vantra::testing::TempHome home;
  ScheduleDb db;
  GuideQueries q(db, "G082");
  std::mt19937 rng(11);
  const char* themes[] = {"Movie", "News Drama", "Sports", "", "Child Info"};
  for (int i = 0; i < 400; ++i) {
    char code[40];
    // A code is 32 characters: prefix, four-digit channel, 0000, date, start, then a last
    // six-digit time. In G0820007000020240303123000013000 substr(-20,8) is 20240303, substr(-12,6)
    // is 123000 and substr(-20,14) is both joined. About a quarter of the rows get prefix G061,
    // which the G082 pages must leave out.
    std::snprintf(code, sizeof code, "G%03d%04d000020240%d%02d%02d%02d00%02d%02d00", rng() % 4 == 0 ? 61 : 82,
                  static_cast<int>(rng() % 5 + 5), 3, static_cast<int>(rng() % 6 + 1), static_cast<int>(rng() % 24),
                  static_cast<int>(rng() % 12 * 5), static_cast<int>(rng() % 3), static_cast<int>(rng() % 4 * 15));
    TGuideItem g;
    g.code = code;
    g.title = "P" + std::to_string(i);
    g.attribute = rng() % 3 == 0 ? PackAttribute({6, 0, 1}) : 0;
    g.genre = themes[rng() % 5];
    q.InsertProgram(g);
  }
  // Moves what the write-ahead log holds into the database file before the sqlite3 shell, a
  // separate process, opens it.
  db.connection().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const TDateTime day = At(2024, 3, 3), moment = At(2024, 3, 3, 12, 30);
  // The pages' texts, with the slices as substr and the values as the program formats them.
  struct Page {
    GuideQuery ours;
    std::string theirs;
  };
  const std::string sel = "SELECT PL_Name FROM ProgramList where ";
  // The marked pages split at the moment itself: a programme starting at 12:30 belongs to the
  // "until" page, not the "after" one. The channel page covers four days, both ends included, and
  // the 0 in {5, 0, 9} must add no condition.
  const Page pages[] = {
      {q.MakeUnmarkedAllQuery(), "SELECT PL_Name FROM ProgramList where PL_Attribute = 0 ORDER BY PL_GCode Desc;"},
      {q.MakeDayQuery(day), sel + "(PL_GCode like 'G082%') AND (PL_GCode like '%20240303%') ORDER BY substr(PL_GCode,-12,6);"},
      {q.MakeChannelDaysQuery(7, day), sel + "(PL_GCode like 'G0820007%') AND (substr(PL_GCode,-20,8) BETWEEN '20240303' AND "
                                            "'20240306') ORDER BY substr(PL_GCode,-12,6);"},
      {q.MakeGenreQuery(1, day), sel + "(substr(PL_GCode,-20,8) >= '20240303') AND (PL_Attribute = 0) AND (PL_Theme like '%Drama%')"},
      {q.MakeMarkedUntilQuery(moment), sel + "(PL_Attribute > 0) AND (substr(PL_GCode,-20,14) <= '20240303123000');"},
      {q.MakeMarkedAfterQuery(moment), sel + "(PL_Attribute > 0) AND (substr(PL_GCode,-20,14) > '20240303123000');"},
      {q.MakeUnmarkedFromQuery(moment), sel + "(PL_Attribute = 0) AND (substr(PL_GCode,-20,14) >= '20240303123000');"},
      {q.MakeUnmarkedDayQuery(day), sel + "(PL_GCode like 'G082%') AND (PL_GCode like '%20240303%') AND (PL_Attribute = 0);"},
      {q.MakeMarkedDayQuery(day), sel + "(PL_GCode like 'G082%') AND (PL_GCode like '%20240303%') AND (PL_Attribute > 0);"},
      {q.MakeMyListQuery(moment, {5, 0, 9}), sel + "(PL_Attribute = 0) AND (substr(PL_GCode,-20,14) >= '20240303123000') AND "
                                                   "((PL_Gcode like 'G0820005%') OR (PL_Gcode like 'G0820009%'));"},
  };
  for (const auto& p : pages) {
    std::string out;
    ASSERT_EQ(run("sqlite3 " + shell_quote(db.path().string()) + " " + shell_quote(p.theirs), &out), 0) << p.theirs;
    std::string ours;
    // The shell prints one title per line, so the joined titles compare in row order too, even for
    // pages whose SQL has no ORDER BY.
    for (const auto& r : q.Open(p.ours)) ours += r.title + "\n";
    EXPECT_EQ(ours, out) << p.theirs;
    // Two empty results would agree without testing anything, so each page has to select at least
    // one row.
    EXPECT_FALSE(out.empty()) << p.theirs;
  }
}
