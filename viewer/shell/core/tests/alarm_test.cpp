// Scheduled recording on the virtual clock: the alarm's modes, the questions with their
// stated answers, the recording to its end, and the end of the program with the tray.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_control_device.h"
#include "schedule/codes.h"
#include "schedule/datetime.h"
#include "shell/alarm.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/messages.h"

using namespace vantra::shell;
using namespace vantra::shell::fakes;
namespace fs = std::filesystem;

namespace {

// Schedule times count in days, so one second is this fraction; the tests multiply by it to add
// seconds and divide by it to compare.
constexpr double kSecond = 1.0 / 86400.0;

// Stands in for the windows, the reservation store and the tray that the alarm talks to. Tests set
// the fields that steer the answers, let the alarm run, and then read the recorded calls back.
struct FakePeers : IAlarmPeers {
  int reservations = 1;
  std::vector<std::string> advanced, asked, messages, log;
  std::vector<std::tuple<uint32_t, uintptr_t, intptr_t>> tray;
  std::map<std::string, bool> answers;  // by the start of the question; unset: unanswered
  bool needsChange = false, alarmVisible = false, terminated = false, trayExists = true;
  int latest = 0;
  std::string overlap;
  int GetReservationCount() override { return reservations; }
  void AdvanceReservation(const vantra::schedule::TReserveItem& i, double) override { advanced.push_back(i.GCode); }
  void GetLatestReserved() override { ++latest; }
  std::string FindOverlap(const std::string&, double, double) override { return overlap; }
  void ShowCountdown(double) override { log.push_back("countdown"); }
  void HideAlarm() override { log.push_back("hide"); }
  bool AlarmVisible() override { return alarmVisible; }
  bool Ask(const std::string& text, const std::string&, int seconds, bool unanswered) override {
    // Keeps 20 characters and the seconds, which is why the expected questions in the tests break
    // off at "is sched".
    asked.push_back(text.substr(0, 20) + "|" + std::to_string(seconds));
    // A key matches as a prefix of the question. Without a match the caller's own value for an
    // unanswered question is returned, as if the time had run out.
    for (const auto& [start, a] : answers)
      if (text.rfind(start, 0) == 0) return a;
    return unanswered;
  }
  void Message(const std::string& t, const std::string&, int) override { messages.push_back(t); }
  bool SwitchSourceForRecord(int, bool) override { return false; }
  bool NeedsChannelChange(int, int) override { return needsChange; }
  void ChangeChannel(int c, int p) override {
    log.push_back("tune " + std::to_string(c) + "/" + std::to_string(p));
    needsChange = false;
  }
  bool TrayExists() override { return trayExists; }
  void SendTray(uint32_t m, uintptr_t w, intptr_t l) override { tray.emplace_back(m, w, l); }
  void Terminate() override { terminated = true; }
};

// Builds the alarm on a fake device, host and peers under a virtual clock. Members are constructed
// in declaration order, so the clock is in force before the controls and the alarm exist, and it
// is removed after they are gone.
class AlarmTest : public ::testing::Test {
 protected:
  AlarmTest() : clock_scope_(clock_) {
    controls_.Options().RecordPath = (home_.path() / "rec").string();
    // The controls are told the device's present motion by hand before the first step.
    controls_.OnMotionChanged(dev_.motion);
  }
  // A one-time reservation starting `ahead` seconds from now, `length` seconds long.
  vantra::schedule::TReserveItem Reservation(int ahead, int length, bool record = true) {
    vantra::schedule::TReserveItem r;
    const double now = vantra::schedule::NowLocal();
    r.Start_Time = now + ahead * kSecond;
    r.End_Time = r.Start_Time + length * kSecond;
    // Channel 5011 and programme 1 go into the code; the reminder test expects "tune 5011/1" from
    // them.
    r.GCode = vantra::schedule::MakeGCode("M082", 'M', 5011, r.Start_Time, r.End_Time, 1);
    r.IsRecord = record;
    r.ReservePgName = r.ReserveFName = "late news";
    return r;
  }
  // Moves the clock in steps of 100 ms and pumps the alarm after each, so that timers fall due one
  // after another: Run(30) makes 300 steps.
  void Run(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      clock_.advance_ms(100);
      alarm_.Pump();
    }
  }
  win::VirtualClock clock_;
  win::ScopedClock clock_scope_;
  vantra::testing::TempHome home_;
  FakeDevice dev_;
  FakeHost host_;
  FakePeers peers_;
  TControls controls_{dev_, host_};
  TRecAlarm alarm_{dev_, controls_, peers_};
};

}  // namespace

TEST(AlarmCodes, ChannelAndProgrammeOfACode) {
  // After four leading characters come four decimal digits of channel and four hex digits of
  // programme: 5011 and 0001 here, 000a for 10 below.
  const auto c = ChannelOfCode("M08250110001202403051200000030 0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->channel, 5011);
  EXPECT_EQ(c->programme, 1);
  EXPECT_EQ(ChannelOfCode("G0821013000a")->programme, 10);
  EXPECT_FALSE(ChannelOfCode("M082x011"));
  EXPECT_FALSE(ChannelOfCode("M08250110zz1"));
}

TEST_F(AlarmTest, ReservationRunsThroughItsModesAndRecords) {
  // Start at 60 s, end at 90 s on the virtual clock. The runs below bring it to 30, 55, 65 and 100
  // s: idle, countdown, recording, ended.
  alarm_.SetNextReservation(Reservation(60, 30));
  EXPECT_EQ(alarm_.Mode(), -1);
  Run(30);
  EXPECT_EQ(alarm_.Mode(), -1);  // idle ticks every 10 s until 20 s before the start
  Run(25);
  EXPECT_EQ(alarm_.Mode(), 1);
  EXPECT_NE(std::find(peers_.log.begin(), peers_.log.end(), "countdown"), peers_.log.end());
  EXPECT_EQ(dev_.motion, motionPlaying);
  Run(10);
  ASSERT_EQ(dev_.motion, motionPlayingAndRecording);
  EXPECT_EQ(dev_.log.back(), "record " + (home_.path() / "rec" / "late news.tp").string());
  EXPECT_EQ(peers_.advanced.size(), 1u);
  EXPECT_TRUE(alarm_.Scheduled());
  // The progress timer ends it at its end time: stored, a row in the recorded list, and the
  // end-of-recording check pending.
  Run(35);
  EXPECT_EQ(dev_.motion, motionPlaying);
  EXPECT_EQ(host_.rows.size(), 1u);
  EXPECT_FALSE(alarm_.Scheduled());
  EXPECT_TRUE(alarm_.EndCheckPending());
  EXPECT_EQ(peers_.messages.back(), "'late news.tp' recording done!");
}

TEST_F(AlarmTest, RecordingIsFiledAlsoWithTheStreamGuideInUse) {
  // The stream guide is on in the stored settings by default; the recording must still be
  // filed, or the guide's recording page never lists it.
  controls_.Options().UseStreamingEPG = true;
  alarm_.SetNextReservation(Reservation(20, 10));
  Run(45);
  ASSERT_EQ(host_.rows.size(), 1u);
  EXPECT_EQ(host_.rows[0].file, (home_.path() / "rec" / "late news.tp").string());
}

TEST_F(AlarmTest, WatchReminderTunesAndRecordsNothing) {
  peers_.needsChange = true;
  alarm_.SetNextReservation(Reservation(30, 30, false));
  Run(40);
  // Watching another channel: "Go ahead?" for 6 s, unanswered counts as Yes.
  ASSERT_EQ(peers_.asked.size(), 1u);
  EXPECT_EQ(peers_.asked[0], "'late news' is sched|6");
  EXPECT_NE(std::find(peers_.log.begin(), peers_.log.end(), "tune 5011/1"), peers_.log.end());
  EXPECT_EQ(dev_.motion, motionPlaying);
  // The device log is searched as a whole, since the motion alone would not show that a recording
  // had started and stopped.
  EXPECT_EQ(std::count_if(dev_.log.begin(), dev_.log.end(), [](auto& l) { return l.rfind("record", 0) == 0; }), 0);
  EXPECT_EQ(peers_.advanced.size(), 1u);
  EXPECT_GE(peers_.latest, 1);
}

TEST_F(AlarmTest, RefusedGoAheadDropsTheOccurrence) {
  peers_.needsChange = true;
  // The key must begin the full question, not just the 20 characters kept in asked.
  peers_.answers["'late news' is scheduled"] = false;
  alarm_.SetNextReservation(Reservation(30, 30));
  Run(40);
  EXPECT_EQ(peers_.advanced.size(), 1u);
  // A start of 0 means that no reservation is held any more.
  EXPECT_EQ(alarm_.NextRec().Start_Time, 0);
  EXPECT_EQ(dev_.motion, motionPlaying);
  EXPECT_EQ(alarm_.Mode(), -1);
}

TEST_F(AlarmTest, RunningRecordingAndAnUnansweredCancelQuestion) {
  ASSERT_TRUE(controls_.StartManualRecording(true, "mine", 120));
  alarm_.SetNextReservation(Reservation(30, 30));
  // At 20 s the reservation is still 10 s away: the question comes in the lead time before the
  // start.
  Run(20);
  // Nobody answers within 5 s: the running recording goes on, the new one is skipped.
  ASSERT_EQ(peers_.asked.size(), 1u);
  EXPECT_EQ(peers_.asked[0], "[late news] is sched|5");
  EXPECT_EQ(dev_.motion, motionPlayingAndRecording);
  EXPECT_EQ(controls_.CurRec().file, (home_.path() / "rec" / "mine.tp").string());
  EXPECT_EQ(peers_.advanced.size(), 1u);
  EXPECT_EQ(alarm_.Mode(), -1);
}

TEST_F(AlarmTest, EndOfProgramModesAndTheTray) {
  // Modes 2 and 3 end the program through a tray message with that number, mode 1 ends it without
  // one, and mode 0 ends it from the tray but not otherwise.
  struct Case {
    int mode;
    bool fromTray, force, answer, terminated;
    uintptr_t trayWParam;  // 0: nothing sent
  } cases[] = {
      {2, false, false, true, true, 2}, {3, false, false, true, true, 3}, {1, false, false, true, true, 0},
      {2, false, false, false, false, 0}, {0, false, false, true, false, 0}, {0, true, false, true, true, 0},
  };
  for (const auto& c : cases) {
    // Assigned in place because alarm_ was built on this peers_ object; the settings and calls of
    // the case before are cleared.
    peers_ = FakePeers{};
    if (!c.answer) peers_.answers["End of"] = false;
    alarm_.Options().ProgramTerminateMode = c.mode;
    alarm_.TrayToHdtvTerminateProgram(c.fromTray, c.force);
    EXPECT_EQ(peers_.terminated, c.terminated) << c.mode;
    if (c.trayWParam) {
      ASSERT_EQ(peers_.tray.size(), 1u);
      EXPECT_EQ(std::get<0>(peers_.tray[0]), WM_TRAY_PROGRAM_RESTART);
      EXPECT_EQ(std::get<1>(peers_.tray[0]), c.trayWParam);
    } else {
      EXPECT_TRUE(peers_.tray.empty()) << c.mode;
    }
  }
  // Shutdown mode after a recording: its own question, then 6046 (4, 1).
  peers_ = FakePeers{};
  // ProgramTerminateMode is still 0 from the last case, which ends nothing without the tray, so
  // the end comes from the shutdown mode alone.
  alarm_.Options().SystemShutdowmMode = 4;
  alarm_.TrayToHdtvTerminateProgram(false, false);
  EXPECT_TRUE(peers_.terminated);
  ASSERT_EQ(peers_.tray.size(), 1u);
  EXPECT_EQ(std::get<1>(peers_.tray[0]), 4u);
  EXPECT_EQ(std::get<2>(peers_.tray[0]), 1);
  // A reservation 3 minutes ahead keeps the program.
  peers_ = FakePeers{};
  alarm_.Options().SystemShutdowmMode = 0;
  // The same call ended the program in the last case of the table; the reservation is what
  // differs.
  alarm_.SetNextReservation(Reservation(180, 30));
  alarm_.TrayToHdtvTerminateProgram(true, false);
  EXPECT_FALSE(peers_.terminated);
}

TEST_F(AlarmTest, ForcedTerminateDuringARecordingKeepsItAndEnds) {
  ASSERT_TRUE(controls_.StartManualRecording(true, "keep me", 120));
  peers_.alarmVisible = true;
  // Without force nothing happens while the alarm window shows.
  alarm_.TrayToHdtvTerminateProgram(true, false);
  EXPECT_FALSE(peers_.terminated);
  alarm_.Options().ProgramTerminateMode = 1;
  // Force goes ahead although the alarm window still shows; the recording is stopped, its file
  // kept and its row added.
  alarm_.TrayToHdtvTerminateProgram(true, true);
  EXPECT_TRUE(peers_.terminated);
  EXPECT_EQ(dev_.motion, motionPlaying);
  EXPECT_TRUE(fs::exists(home_.path() / "rec" / "keep me.tp"));
  EXPECT_EQ(host_.rows.size(), 1u);
}

TEST_F(AlarmTest, ExtendingIntoAnotherReservationKeepsTheEnd) {
  alarm_.SetNextReservation(Reservation(20, 60));
  Run(25);
  ASSERT_TRUE(alarm_.Scheduled());
  const double end = controls_.CurRec().end;
  peers_.overlap = "other show";
  alarm_.ExtendRecording(600 * kSecond);
  EXPECT_EQ(controls_.CurRec().end, end);
  EXPECT_EQ(peers_.messages.back(), "Overlapping reservation: other show");
  peers_.overlap.clear();
  alarm_.ExtendRecording(600 * kSecond);
  // Times are floating-point fractions of days, so the difference is compared with a tolerance.
  EXPECT_NEAR((controls_.CurRec().end - end) / kSecond, 600, 0.01);
  // This brings the clock to 125 s; the old end was at 80 s.
  Run(100);
  EXPECT_TRUE(alarm_.Scheduled());  // still running past the old end
}
