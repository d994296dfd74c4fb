// The reservation store on a fresh database: manual and guide reservations, conflicts, the
// next due reservation, past ones advanced or deleted alike by the viewer's load and the
// maintenance pass, the tray's rows, and rows from elsewhere that cannot be used.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "schedule/maintenance.h"
#include "schedule/reservations.h"
#include "schedule_test_support.h"
#include "settings/shared_values.h"
#include "vantra/testing.h"

using namespace vantra::schedule;
using schedtest::At;
using schedtest::FakeMainWindow;

namespace {

struct Fixture {
  vantra::testing::TempHome home;
  ScheduleDb db;
  FakeMainWindow main;
  ReservationStore store{db, main};
};

std::vector<TReserveItem> Rows(ScheduleDb& db) { return ReadReserveList(db.connection(), nullptr); }

}  // namespace

TEST(Reservations, ManualAndGuideReservationsConflictsAndTheNextDueOne) {
  Fixture f;
  f.main.now = At(2024, 3, 4, 20, 30);  // a Monday
  const TDateTime day = At(2024, 3, 4);
  // In progress (20:00-21:00) and later today (21:30-22:00) on device 1, digital channels.
  std::string a = f.store.AddManualReservation('M', true, 1, 3, 5011, day, 20.0 / 24, 21.0 / 24, {6, 0, 0}, "News",
                                               "KXYZ", "-1", "-1");
  f.store.AddManualReservation('M', true, 1, 3, 5011, day, 21.5 / 24, 22.0 / 24, {6, 0, 0}, "Film", "KXYZ", "-1", "-1");
  EXPECT_EQ(a, "M0825011000320240304200000010000");
  ASSERT_EQ(f.store.GetReservationCount(), 2);
  ASSERT_FALSE(f.main.handed.empty());
  EXPECT_EQ(f.main.handed.back().ReservePgName, "News");  // the running one: its gap is negative
  f.main.running = a;
  EXPECT_EQ(f.store.GetLatestReserved(), 1);

  // Conflicts: same device overlapping; analog on two devices; analog + digital do not.
  int index = -2;
  EXPECT_TRUE(f.store.FindConflictingReservation(1, 5007, {6, 0, 0}, At(2024, 3, 4, 20, 45), At(2024, 3, 4, 21, 15), &index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(f.store.FindConflictingReservation(2, 7, {6, 0, 0}, At(2024, 3, 4, 20, 45), At(2024, 3, 4, 21, 15), &index));
  EXPECT_EQ(index, -1);
  f.store.AddManualReservation('M', true, 1, 0, 9, day, 23.0 / 24, 23.5 / 24, {6, 0, 0}, "Analog", "CH9", "-1", "-1");
  EXPECT_TRUE(f.store.FindConflictingReservation(2, 7, {6, 0, 0}, At(2024, 3, 4, 23, 10), At(2024, 3, 4, 23, 20), &index));
  EXPECT_FALSE(f.store.FindConflictingReservation(2, 5007, {6, 0, 0}, At(2024, 3, 4, 23, 10), At(2024, 3, 4, 23, 20), &index));
  // A corrected reservation does not conflict with itself; repeat days that never meet do not.
  EXPECT_FALSE(f.store.FindConflictExcept(1, 5011, {6, 0, 0}, At(2024, 3, 4, 20), At(2024, 3, 4, 21), "News", a));
  EXPECT_FALSE(f.store.FindConflictingReservation(1, 5011, {6, 0, 6}, At(2024, 3, 4, 23, 10), At(2024, 3, 4, 23, 20), &index));
  EXPECT_TRUE(f.store.FindConflictingReservation(1, 5011, {6, 0, 5}, At(2024, 3, 4, 23, 10), At(2024, 3, 4, 23, 20), &index));

  // With two devices a recording is not handed over; a watch is.
  f.main.running.clear();
  f.main.caps = {0x06, 0x06};
  f.main.handed.clear();
  f.store.GetLatestReserved();
  EXPECT_TRUE(f.main.handed.empty());
  f.main.running = a;  // the running one is not handed over again
  f.store.AddManualReservation('M', false, 2, 0, 9, day, (20.0 + 40.0 / 60) / 24, 21.0 / 24, {6, 0, 0}, "Watch",
                               "CH9", "-1", "-1");
  ASSERT_FALSE(f.main.handed.empty());
  EXPECT_EQ(f.main.handed.back().ReservePgName, "Watch");

  // Midnight rule: stored 00:00:30 and 23:59:59, the code keeps 000000.
  std::string mid = f.store.AddManualReservation('M', true, 1, 0, 5011, At(2024, 3, 5), 0, 1.0, {6, 0, 0}, "All day",
                                                 "KXYZ", "12", "-1");
  EXPECT_EQ(mid.substr(20, 6), "000000");
  EXPECT_EQ(mid.back(), 'C');
  const auto& m = f.store.list().back();
  EXPECT_NEAR(m.Start_Time, At(2024, 3, 5, 0, 0, 30), 1e-9);
  EXPECT_NEAR(m.End_Time, At(2024, 3, 5, 23, 59, 59), 1e-9);
  // A reservation at 00:00:30 today is pending all day.
  EXPECT_TRUE(ReservationStore::IsReservationPending(30.0 / 86400, 0.5, 23.0 / 24));

  // A guide reservation: slot in the code, extras cut at 255 characters on a character boundary.
  TTableItem g;
  g.code = "G0825011000020240304213000003000";
  g.title = "100% [HD] Quiz_'s";
  g.attribute = PackAttribute({6, 0, 2});
  g.synopsis = std::string(245, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  g.start = At(2024, 3, 4, 21, 30);
  g.end = At(2024, 3, 4, 22);
  g.dev_id = 2;
  f.store.AddGuideReservation(1, true, g);
  const auto& gr = f.store.list().back();
  EXPECT_EQ(gr.GCode, "G0825011000020240304213000003001");
  EXPECT_LE(gr.etcStr.size(), 255u);
  EXPECT_EQ(gr.etcStr.substr(gr.etcStr.size() - 3), "../");
  EXPECT_EQ(gr.etcStr.size(), 254u);  // cut before the half of a two-byte character
  int32_t attr = 0;
  bool rec = false;
  EXPECT_TRUE(f.store.FindReservationOfGuideItem(SetGCodeDate(g.code, At(2024, 3, 11)), g.title, &attr, &rec));
  EXPECT_FALSE(f.store.FindReservationOfGuideItem(SetGCodeDate(g.code, At(2024, 3, 12)), g.title, &attr, &rec));
  // Titles are compared exactly: a pattern-like title deletes only its own row.
  f.store.AddManualReservation('M', true, 2, 0, 9, At(2024, 3, 6), 0.5, 0.6, {6, 0, 0}, "100% [HD] Quiz", "CH9", "-1", "-1");
  const size_t before = Rows(f.db).size();
  f.store.DeleteGuideReservation(g.code, g.title);
  EXPECT_EQ(Rows(f.db).size(), before - 1);
  for (const auto& r : Rows(f.db)) EXPECT_NE(r.ReservePgName, g.title);
}

TEST(Reservations, PastReservationsAdvanceAndGoAlikeByViewerLoadAndMaintenance) {
  auto fill = [](ReservationStore& s) {
    // Daily, two days past; weekly 20 days past; Mon-Fri on a Friday; one-time, 3 and 1 minutes past.
    s.InsertReservation(1, "M0825011000020240302200000010000", -1, true, "K", "Daily", PackAttribute({6, 0, 1}),
                        At(2024, 3, 2, 21), At(2024, 3, 2, 20));
    s.InsertReservation(1, "M0825011000020240213200000010000", -1, true, "K", "Weekly", PackAttribute({6, 0, 2}),
                        At(2024, 2, 14, 21), At(2024, 2, 14, 20));
    s.InsertReservation(1, "M0825011000020240301200000010000", -1, true, "K", "Weekdays", PackAttribute({6, 0, 5}),
                        At(2024, 3, 1, 21), At(2024, 3, 1, 20));
    s.InsertReservation(1, "M0825011000020240304200000010000", -1, true, "K", "Gone", PackAttribute({6, 0, 0}),
                        At(2024, 3, 4, 21), At(2024, 3, 4, 20, 27));
    s.InsertReservation(1, "M0825011000020240304200000010000", -1, true, "K", "Stays", PackAttribute({6, 0, 0}),
                        At(2024, 3, 4, 21), At(2024, 3, 4, 20, 29));
  };
  const TDateTime now = At(2024, 3, 4, 20, 30);

  Fixture viewer;
  viewer.main.now = now;
  fill(viewer.store);
  viewer.store.LoadReservations();
  ASSERT_EQ(viewer.store.missed().size(), 1u);
  EXPECT_EQ(viewer.store.missed()[0].ReservePgName, "Gone");
  const auto by_viewer = Rows(viewer.db);

  vantra::testing::TempHome home;
  ScheduleDb db;
  FakeMainWindow main;
  ReservationStore tray(db, main);
  fill(tray);
  vantra::settings::shared::SetMdbCheckingState(0);
  MaintenanceReport r = RunReservationCheck(db, now);
  EXPECT_EQ(vantra::settings::shared::MdbCheckingState(), 1);
  EXPECT_EQ(r.advanced, 3);
  ASSERT_EQ(r.deleted.size(), 1u);
  const auto by_pass = Rows(db);

  ASSERT_EQ(by_viewer.size(), 4u);
  EXPECT_EQ(by_viewer, by_pass);  // identical rows, rowids included
  auto find = [&](const char* name) {
    for (const auto& x : by_pass)
      if (x.ReservePgName == name) return x;
    return TReserveItem{};
  };
  EXPECT_NEAR(find("Daily").Start_Time, At(2024, 3, 5, 20), 1e-9);  // today's 20:00 is 30 minutes past
  EXPECT_NEAR(find("Weekly").Start_Time, At(2024, 3, 6, 20), 1e-9);
  EXPECT_NEAR(find("Weekly").End_Time, At(2024, 3, 6, 21), 1e-9);
  EXPECT_NEAR(find("Weekdays").Start_Time, At(2024, 3, 5, 20), 1e-9);
  EXPECT_NEAR(find("Stays").Start_Time, At(2024, 3, 4, 20, 29), 1e-9);

  // AdvanceReservation after a run: a one-time row goes, a repeating one steps past the time.
  viewer.store.AdvanceReservation(find("Stays"), false, now);
  viewer.store.AdvanceReservation(viewer.store.list()[0], false, At(2024, 3, 10, 12));
  EXPECT_EQ(Rows(viewer.db).size(), 3u);
  EXPECT_NEAR(Rows(viewer.db)[0].Start_Time, At(2024, 3, 10, 20), 1e-9);
}

TEST(Reservations, TrayRowsAreHandedOverAndRowsFromElsewhereAreSkipped) {
  Fixture f;
  f.main.now = At(2024, 3, 4, 19, 0);
  int refusal = 9;
  std::string code = MakeGCode(GuidePrefix(82, 'T'), 'T', 5007, At(2024, 3, 4, 19, 0, 20), At(2024, 3, 4, 20), 10);
  EXPECT_EQ(code.substr(0, 12), "T0825007000a");
  EXPECT_FALSE(f.store.CanReserve(1, code, At(2024, 3, 4, 20), At(2024, 3, 4, 19, 0, 20), &refusal));
  EXPECT_EQ(refusal, 0);  // less than 30 seconds ahead
  code = MakeGCode(GuidePrefix(82, 'T'), 'T', 5007, At(2024, 3, 4, 19, 30), At(2024, 3, 4, 20, 30), 10);
  ASSERT_TRUE(f.store.CanReserve(1, code, At(2024, 3, 4, 20, 30), At(2024, 3, 4, 19, 30), &refusal));
  int64_t rowid = f.store.InsertReservation(1, code, -1, true, "KXYZ", "Tray's \"show\" & more", 1536,
                                            At(2024, 3, 4, 20, 30), At(2024, 3, 4, 19, 30));
  f.store.LoadReservations();
  ASSERT_FALSE(f.main.handed.empty());
  EXPECT_EQ(f.main.handed.back().GCode, code);
  EXPECT_EQ(f.main.handed.back().rowid, rowid);
  EXPECT_EQ(f.main.handed.back().etcStr, "////");
  {
    // A list read elsewhere (the tray's load) taken whole: the same hand-over and conflicts.
    FakeMainWindow other;
    other.now = f.main.now;
    ReservationStore taken(f.db, other);
    taken.ReplaceReservationList(Rows(f.db));
    ASSERT_FALSE(other.handed.empty());
    EXPECT_EQ(other.handed.back().rowid, rowid);
    EXPECT_FALSE(taken.CanReserve(1, code, At(2024, 3, 4, 20, 30), At(2024, 3, 4, 19, 30), &refusal));
  }
  EXPECT_EQ(f.store.UpdateReservation(rowid, code, "Renamed", At(2024, 3, 4, 19, 45), At(2024, 3, 4, 20, 45), 1536), 1);

  // Rows other programs left: malformed code, NaN and NULL times, a text date. Skipped and
  // reported; they stay in the table.
  auto& c = f.db.connection();
  c.Prepare("INSERT INTO ReserveList (GCode, Start_Time, End_Time) VALUES (:c, :s, :e)")
      .Bind(":c", "x12").Bind(":s", At(2024, 3, 5)).Bind(":e", At(2024, 3, 5)).Execute();
  c.Prepare("INSERT INTO ReserveList (GCode, Start_Time, End_Time) VALUES (:c, :s, :e)")
      .Bind(":c", code).Bind(":s", std::numeric_limits<double>::quiet_NaN()).Bind(":e", At(2024, 3, 5)).Execute();
  c.Prepare("INSERT INTO ReserveList (GCode, Start_Time) VALUES (:c, :s)").Bind(":c", code).Bind(":s", At(2024, 3, 5)).Execute();
  c.Prepare("INSERT INTO ReserveList (GCode, Start_Time, End_Time) VALUES (:c, :s, :e)")
      .Bind(":c", code).Bind(":s", "2024-03-05").Bind(":e", At(2024, 3, 5)).Execute();
  f.store.LoadReservations();
  EXPECT_EQ(f.store.GetReservationCount(), 1);
  EXPECT_EQ(f.store.skipped().size(), 4u);
  MaintenanceReport r = CheckReservations(f.db, At(2024, 3, 9));
  EXPECT_EQ(r.skipped.size(), 4u);
  EXPECT_EQ(r.deleted.size(), 1u);
  auto count = c.Prepare("SELECT count(*) FROM ReserveList");
  count.Step();
  EXPECT_EQ(count.Int(0), 4);

  // Sorting takes only ReserveList columns.
  EXPECT_FALSE(f.store.LoadReservationsSorted("Start_Time; DROP TABLE ReserveList"));
  EXPECT_TRUE(f.store.LoadReservationsSorted("start_time"));
}

TEST(Reservations, NowNextChecksAgainstTheReservedProgrammes) {
  Fixture f;
  f.main.now = At(2024, 3, 4, 19);
  auto item = [](const std::string& code) {
    TGuideItem g;
    g.code = code;
    g.title = code.substr(4, 4);
    return g;
  };
  // One device: an overlapping reserved programme refuses; a passed programme is refused.
  f.store.AddReservedProgramme(item("G0825011000020240304200000010000"));
  f.store.AddReservedProgramme(item("G0825011000020240301200000010000"));  // before today: not added
  EXPECT_EQ(f.store.GetReservedCode(0), "G0825011000020240304200000010000");
  EXPECT_EQ(f.store.GetReservedCode(1), "");
  EXPECT_FALSE(f.store.CanReserveGuideItem("G0825013000020240304203000010000"));
  EXPECT_EQ(f.store.overlap_index(), 0);
  EXPECT_TRUE(f.store.CanReserveGuideItem("G0825013000020240304210000010000"));
  EXPECT_FALSE(f.store.CanReserveGuideItem("G0825013000020240304170000010000"));

  // Two devices, each digital and analog: one overlap leaves a device free, two do not.
  f.main.caps = {0x06, 0x06};
  EXPECT_TRUE(f.store.HasFreeDeviceFor("G0825013000020240304203000010000"));
  f.store.AddReservedProgramme(item("G0820007000020240304201500010000"));
  EXPECT_FALSE(f.store.HasFreeDeviceFor("G0825013000020240304203000010000"));
  EXPECT_FALSE(f.store.HasFreeDeviceFor("G0825011000020240304200000010000"));  // already reserved
  int index = -2;
  EXPECT_TRUE(f.store.FindOverlap(true, "G0825013000020240304203000010000", At(2024, 3, 4, 20, 30),
                                  At(2024, 3, 4, 21), &index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(f.store.FindOverlap(true, "G0825011000020240304200000010000", At(2024, 3, 4, 20, 30),
                                   At(2024, 3, 4, 21), &index));  // only one other code overlaps
  EXPECT_TRUE(f.store.FindOverlap(false, "", At(2024, 3, 4, 20, 30), At(2024, 3, 4, 21), &index));
  EXPECT_EQ(index, 0);
}
