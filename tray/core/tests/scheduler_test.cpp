// The scheduler and the model's "what comes next" questions on the virtual clock.
#include <gtest/gtest.h>

#include "schedule/codes.h"
#include "tray/model.h"
#include "tray/scheduler.h"
#include "tray_test_support.h"

namespace vantra::tray::test {
namespace {

using schedule::kOneSecond;
using schedule::NowLocal;
using schedule::TReserveItem;

// The defaults make a one-time recording; a repeat kind is added to 1536, as in 1536 + 2 for a
// weekly row.
TReserveItem Row(const std::string& code, TDateTime start, int minutes, bool record = true, int32_t attribute = 1536) {
  TReserveItem r;
  r.GCode = code;
  r.Start_Time = start;
  r.End_Time = start + minutes * schedule::kOneMinute;
  r.IsRecord = record;
  r.Attribute = attribute;
  r.ReservePgName = r.ReserveFName = "News";
  return r;
}

// The scheduler is declared last because it is built from the members above it. It asks for the
// start mode through the lambda, so a test can change start_mode_ between two ticks.
class SchedulerTest : public TrayTest {
 protected:
  ReservationModel model_;
  FakeViewer viewer_;
  int start_mode_ = 0;
  Scheduler scheduler_{model_, viewer_, [this] { return start_mode_; }};
};

TEST_F(SchedulerTest, StartsTheViewerOnlyTwentyToSixtySecondsAhead) {
  SetNow(2026, 3, 4, 12, 0, 0);
  // Both ends of the window count: 60 and 20 seconds ahead start the viewer, 61 and 19 do not. The
  // clock stands still and the row moves instead.
  struct Case {
    int ahead;
    bool starts;
  } cases[] = {{61, false}, {60, true}, {20, true}, {19, false}, {0, false}, {3600, false}};
  for (auto c : cases) {
    model_.rows() = {Row("T08250070001202603041200000100", NowLocal() + c.ahead * kOneSecond, 30)};
    viewer_.starts.clear();
    EXPECT_EQ(scheduler_.Tick(NowLocal()), c.starts) << c.ahead;
    EXPECT_EQ(viewer_.starts.size(), c.starts ? 1u : 0u) << c.ahead;
  }
}

TEST_F(SchedulerTest, ArgumentsFollowTheKindAndStartMode) {
  SetNow(2026, 3, 4, 12, 0, 0);
  start_mode_ = 1;
  model_.rows() = {Row("T0825007000120260304120040000100", NowLocal() + 40 * kOneSecond, 30)};
  // All three ticks happen at the same moment, 40 seconds ahead. Each one starts the viewer again
  // because the fake is not running yet; a row that does not record passes no arguments.
  scheduler_.Tick(NowLocal());
  model_.rows()[0].IsRecord = false;
  scheduler_.Tick(NowLocal());
  start_mode_ = 9;  // no word of its own: minimised and stopped
  model_.rows()[0].IsRecord = true;
  scheduler_.Tick(NowLocal());
  EXPECT_EQ(viewer_.starts, (std::vector<std::vector<std::string>>{
                                {"TrayStopStart", "STOP"}, {}, {"TrayStopStart", "STOPONMINI"}}));
  // The row is still inside the window, so only the running viewer holds the start back.
  viewer_.running = true;
  viewer_.starts.clear();
  EXPECT_FALSE(scheduler_.Tick(NowLocal()));
  EXPECT_TRUE(viewer_.starts.empty());
}

TEST_F(SchedulerTest, DrivesAFakeViewerAheadOfAReservationOnTheVirtualClock) {
  SetNow(2026, 3, 4, 21, 58, 0);
  const TDateTime start = At(2026, 3, 4, 22, 0, 0);
  model_.rows() = {Row("T0825007000120260304220000003000", start, 30)};
  int started_at = -1;
  for (int t = 0; t < 180; t += 5) {
    if (scheduler_.Tick(NowLocal()) && started_at < 0) started_at = t;
    AdvanceSeconds(5);
  }
  // Every tick of the 41-second window tries while the viewer is not up yet...
  EXPECT_EQ(started_at, 60);
  // At t the start is 120 - t seconds away, which lies within 20 to 60 for t = 60, 65 and so on up
  // to 100: nine ticks. The ticks after 22:00, up to 55 seconds late, must add none.
  EXPECT_EQ(viewer_.starts.size(), 9u);
  // ...and a viewer that comes up stops the ticks at once.
  SetNow(2026, 3, 4, 21, 58, 0);
  viewer_.starts.clear();
  // The fake counts as running from its first start on, so the other eight ticks of the window do
  // nothing.
  viewer_.start_makes_running = true;
  for (int t = 0; t < 180; t += 5) {
    scheduler_.Tick(NowLocal());
    AdvanceSeconds(5);
  }
  EXPECT_EQ(viewer_.starts.size(), 1u);
}

TEST_F(SchedulerTest, SaturdaySeesSundayAndRepeatsFindTheirNextDate) {
  // 2026-03-07 is a Saturday.
  SetNow(2026, 3, 7, 23, 59, 30);
  // The start is exactly 60 seconds ahead, on the edge of the window, with midnight in between.
  model_.rows() = {Row("T0825007000120260308000030003000", At(2026, 3, 8, 0, 0, 30), 30)};
  EXPECT_TRUE(scheduler_.Tick(NowLocal()));
  // A weekly row stored last Sunday: its next occurrence is tomorrow.
  model_.rows() = {Row("T0825007000120260301000030003000", At(2026, 3, 1, 0, 0, 30), 30, true, 1536 + 2)};
  auto next = model_.FindNextReservation(NowLocal());
  EXPECT_EQ(next.index, 0);
  EXPECT_EQ(Seconds(next.start - At(2026, 3, 8, 0, 0, 30)), 0);
  // A passed one-time row is never chosen.
  model_.rows()[0].Attribute = 1536;
  EXPECT_EQ(model_.FindNextReservation(NowLocal()).index, -1);
}

TEST_F(SchedulerTest, NearestFirstInListOrderAndNeverAHundredDaysAhead) {
  SetNow(2026, 3, 4, 12, 0, 0);
  const TDateTime now = NowLocal();
  // Times are in days, so B and C tie at twelve hours ahead and the earlier in the list, index 1,
  // wins. The limit itself is excluded: 100 days ahead is not found, 99 is.
  model_.rows() = {Row("A", now + 100, 30), Row("B", now + 0.5, 30), Row("C", now + 0.5, 30), Row("D", now + 99, 30)};
  EXPECT_EQ(model_.FindNextReservation(now).index, 1);
  model_.rows() = {Row("A", now + 100, 30)};
  EXPECT_EQ(model_.FindNextReservation(now).index, -1);
  model_.rows() = {Row("D", now + 99, 30)};
  EXPECT_EQ(model_.FindNextReservation(now).index, 0);
  // The model finds this row, but it is far outside the scheduler's window.
  EXPECT_FALSE(scheduler_.Tick(now));
}

TEST_F(SchedulerTest, CatchesUpARecordingMissedByUnderTwoMinutesOnce) {
  SetNow(2026, 3, 4, 12, 0, 30);
  model_.rows() = {Row("T0825007000120260304120000003000", At(2026, 3, 4, 12, 0, 0), 30)};
  EXPECT_TRUE(scheduler_.Tick(NowLocal()));
  // The viewer is still not running here; the second try is refused because this reservation has
  // already been caught up.
  EXPECT_FALSE(scheduler_.Tick(NowLocal()));
  SetNow(2026, 3, 4, 12, 2, 30);
  // With a new code the refusal can only come from the delay, not from the catch-up made above.
  model_.rows()[0].GCode[5] = '9';  // another reservation, started 150 s ago: the viewer would drop it
  EXPECT_FALSE(scheduler_.Tick(NowLocal()));
  EXPECT_EQ(viewer_.starts.size(), 1u);
}

TEST_F(SchedulerTest, ResumeSecondsAndWakeTime) {
  SetNow(2026, 3, 4, 12, 0, 0);
  const TDateTime now = NowLocal();
  // Zero stands for no reservation in both answers.
  EXPECT_EQ(model_.SecondsToNextReservation(now), 0);
  EXPECT_EQ(model_.NextWakeTime(now), 0);
  struct Case {
    int ahead;
    int64_t resume;
  } cases[] = {{181, 61}, {600, 480}, {179, 59}, {100, 1}, {7 * 86400, 7 * 86400 - 120}};
  for (auto c : cases) {
    model_.rows() = {Row("A", now + c.ahead * kOneSecond, 30)};
    EXPECT_EQ(model_.SecondsToNextReservation(now), c.resume) << c.ahead;
  }
  model_.rows() = {Row("A", now + 600 * kOneSecond, 30)};
  // The wake time is 300 seconds before the start, a longer lead than the 120 above. At 240
  // seconds ahead that moment has passed, so the answer is now itself.
  EXPECT_EQ(Seconds(model_.NextWakeTime(now) - (now + 300 * kOneSecond)), 0);
  model_.rows() = {Row("A", now + 240 * kOneSecond, 30)};
  EXPECT_EQ(model_.NextWakeTime(now), now);
}

TEST(CycleNames, CodesAndNames) {
  EXPECT_EQ(CycleName(1536 + 6), "Weekend");
  // A number outside the repeat kinds 0 to 6 falls back to "Once".
  EXPECT_EQ(CycleName(7), "Once");
  // These codes are not the repeat kinds stored in Attribute: Wednesday and Thursday are kind 4 in
  // the rrule comparison but code 5 here. An unknown name, here one in lower case, gives -1.
  EXPECT_EQ(CycleCode("Wed-Thr"), 5);
  EXPECT_EQ(CycleCode("weekly"), -1);
  // Only the times are shown, so a range past midnight ends with the smaller one.
  EXPECT_EQ(TimeRangeText(At(2026, 1, 1, 23, 30), At(2026, 1, 2, 0, 45)), "23:30~00:45");
}

}  // namespace
}  // namespace vantra::tray::test
