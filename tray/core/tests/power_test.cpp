// Power choices, the minute timer, suspend with the resume timer and the shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "power/power.h"
#include "schedule/datetime.h"
#include "tray/power.h"
#include "tray_test_support.h"
#include "win/messages.h"
#include "win/seams.h"

namespace vantra::tray::test {
namespace {

using schedule::kOneMinute;
using schedule::NowLocal;

class PowerTest : public TrayTest {
 protected:
  PowerTest() { viewer_.running = true; }
  void AddRow(TDateTime start, int minutes) {
    schedule::TReserveItem r;
    r.GCode = "T082500700012026";
    r.Start_Time = start;
    r.End_Time = start + minutes * kOneMinute;
    model_.rows().push_back(r);
  }
  int64_t UtcNow() { return clock_.system_time(); }

  ReservationModel model_;
  FakeViewer viewer_;
  FakePower power_;
};

TEST_F(PowerTest, SuspendArmsTheResumeTimerForTheNextReservation) {
  SetNow(2026, 6, 1, 22, 0, 0);
  std::vector<int64_t> armed;
  win::Seam<win::WakeAlarm(int64_t)>::Scoped wake(win::seams::wake_alarm(), [&](int64_t at) {
    armed.push_back(at);
    return win::WakeAlarm::kSet;
  });
  PowerActions p(model_, viewer_, power_, false);
  p.Load();
  auto s = p.settings();
  s.StartProgramMode = 2;
  settings::shared::WritePowerSettings(s);
  p.Load();
  AddRow(NowLocal() + 10 * kOneMinute, 30);
  EXPECT_TRUE(p.SetPowerState(2, NowLocal()));
  EXPECT_EQ(power_.calls, (std::vector<std::string>{"Suspend"}));
  ASSERT_FALSE(armed.empty());
  EXPECT_EQ(armed.back(), UtcNow() + int64_t{480} * 10'000'000);
  EXPECT_EQ(settings::shared::ReadPowerSettings().StartProgramMode, 0);
  // Two minutes ahead: still armed (at once) rather than sleeping through the recording.
  model_.rows().clear();
  AddRow(NowLocal() + 2 * kOneMinute, 30);
  armed.clear();
  EXPECT_TRUE(p.SetPowerState(3, NowLocal()));
  ASSERT_FALSE(armed.empty());
  EXPECT_EQ(armed.back(), UtcNow() + int64_t{1} * 10'000'000);
  EXPECT_FALSE(p.SetPowerState(4, NowLocal()));
  EXPECT_EQ(power_.calls, (std::vector<std::string>{"Suspend", "Hibernate"}));
}

TEST_F(PowerTest, TheResumeTimeReachesTheRtcWakeAlarm) {
  // An RTC's sysfs folder as the kernel lays it out: the armed time is read back from its
  // `wakealarm` file in seconds since the epoch (UTC), whatever the local zone says.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  SetNow(2026, 3, 29, 0, 55, 0);  // 01:55 in Berlin; 03:00 follows 01:59 tonight
  vantra::testing::TempDir sysfs;
  std::filesystem::create_directories(sysfs.path() / "rtc0");
  std::ofstream(sysfs.path() / "rtc0" / "wakealarm") << "\n";
  win::Seam<win::WakeAlarm(int64_t)>::Scoped keep(win::seams::wake_alarm(), nullptr);
  power::InstallWakeAlarm(sysfs.path().string());
  PowerActions p(model_, viewer_, power_, false);
  AddRow(schedule::EncodeDateTime({2026, 3, 29, 3, 10, 0}), 30);  // 15 real minutes ahead
  ASSERT_TRUE(p.ArmWakeTimer(NowLocal()));
  std::string text;
  std::getline(std::ifstream(sysfs.path() / "rtc0" / "wakealarm"), text);
  // 03:10 CEST is 01:10 UTC; armed two minutes before (not an hour late).
  EXPECT_EQ(text, "1774746480");
  EXPECT_TRUE(p.wake_supported());
}

TEST_F(PowerTest, AMachineThatCannotWakeIsNoted) {
  SetNow(2026, 6, 1, 22, 0, 0);
  win::Seam<win::WakeAlarm(int64_t)>::Scoped wake(win::seams::wake_alarm(),
                                                  [](int64_t) { return win::WakeAlarm::kUnsupported; });
  PowerActions p(model_, viewer_, power_, false);
  EXPECT_FALSE(p.ArmWakeTimer(NowLocal()));  // nothing ahead
  AddRow(NowLocal() + 10 * kOneMinute, 30);
  EXPECT_TRUE(p.ArmWakeTimer(NowLocal()));
  EXPECT_FALSE(p.wake_supported());
}

TEST_F(PowerTest, ShutdownAtASetTimeAcrossMidnight) {
  SetNow(2026, 6, 1, 23, 10, 0);
  PowerActions p(model_, viewer_, power_, false);
  p.Load();
  ASSERT_TRUE(p.Apply({0, 0, 1, "60", "90", kNotSelected}, NowLocal()));
  EXPECT_EQ(p.shutdown_target(), At(2026, 6, 2, 0, 40));
  EXPECT_EQ(settings::shared::ReadPowerSettings().SystemShutdowmMode, 1);
  SetNow(2026, 6, 1, 23, 11, 0);
  p.Tick(NowLocal());
  SetNow(2026, 6, 2, 0, 40, 0);
  p.Tick(NowLocal());
  EXPECT_TRUE(power_.calls.empty());
  SetNow(2026, 6, 2, 0, 41, 0);
  ThroughPause([&] { p.Tick(NowLocal()); });
  EXPECT_EQ(power_.calls, (std::vector<std::string>{"PowerOff"}));
  EXPECT_EQ(viewer_.sent, (std::vector<Sent>{{WM_HDTV_PROGRAM_TERMINATE, 1, 0}}));
  EXPECT_EQ(settings::shared::ReadPowerSettings().SystemShutdowmMode, 0);
}

TEST_F(PowerTest, PassedTargetsAndVanishedChoicesFallBack) {
  SetNow(2026, 6, 1, 20, 0, 0);
  PowerActions p(model_, viewer_, power_, false);
  p.Load();
  // A set time more than an hour past: no shutdown, the mode stays.
  ASSERT_TRUE(p.Apply({0, 0, 1, "60", "30", kNotSelected}, NowLocal()));
  SetNow(2026, 6, 1, 21, 40, 0);
  p.Tick(NowLocal());
  EXPECT_TRUE(power_.calls.empty());
  EXPECT_EQ(p.settings().SystemShutdowmMode, 1);
  // The end of a chosen reservation; once it is deleted the choice is disabled.
  AddRow(At(2026, 6, 1, 22, 0), 60);
  const auto label = p.ShutdownChoices(NowLocal()).at(0);
  EXPECT_EQ(label, "2026-06-01  (22:00~23:00)");
  ASSERT_TRUE(p.Apply({0, 4, 2, "60", "30", label}, NowLocal()));
  EXPECT_EQ(Seconds(p.shutdown_target() - At(2026, 6, 1, 23, 0)), 0);
  model_.rows().clear();
  p.RefreshTimes(false, NowLocal());
  EXPECT_EQ(p.settings().SystemShutdowmMode, 0);
  // The viewer closes at the terminate time, which then falls back to disabled.
  SetNow(2026, 6, 1, 22, 41, 0);
  p.Tick(NowLocal());
  EXPECT_EQ(viewer_.sent, (std::vector<Sent>{{WM_HDTV_PROGRAM_TERMINATE, 0, 0}}));
  EXPECT_EQ(p.settings().ProgramTerminateMode, 0);
  // A terminate time already past when the settings are read again.
  ASSERT_TRUE(p.Apply({0, 4, 0, "60", "30", kNotSelected}, NowLocal()));
  SetNow(2026, 6, 2, 8, 0, 0);
  p.RefreshTimes(false, NowLocal());
  EXPECT_EQ(p.settings().ProgramTerminateMode, 0);
}

TEST_F(PowerTest, BadChoicesChangeNothing) {
  SetNow(2026, 6, 1, 20, 0, 0);
  PowerActions p(model_, viewer_, power_, false);
  p.Load();
  const auto before = settings::shared::ReadPowerSettings();
  for (auto c : std::vector<PowerActions::Choices>{{0, 4, 0, "abc", "30", ""},
                                                   {0, 4, 0, "1440", "30", ""},
                                                   {0, 4, 0, "60", "-5", ""},
                                                   {3, 0, 0, "60", "60", ""},
                                                   {0, 0, 4, "60", "60", ""}})  // mode 4 needs the wake clock
    EXPECT_FALSE(p.Apply(c, NowLocal()));
  const auto after = settings::shared::ReadPowerSettings();
  EXPECT_EQ(after.ProgramTerminateMode, before.ProgramTerminateMode);
  EXPECT_EQ(after.SystemShutdowmMode, before.SystemShutdowmMode);
  PowerActions with_clock(model_, viewer_, power_, true);
  with_clock.Load();
  EXPECT_TRUE(with_clock.Apply({0, 2, 4, "60", "60", ""}, NowLocal()));
  EXPECT_EQ(with_clock.settings().ProgramTerminateMode, 0);  // shutdown after every recording takes over
}

}  // namespace
}  // namespace vantra::tray::test
