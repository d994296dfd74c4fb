// The sleep timer: end times over midnight and clock changes, firing once at or after the
// end (also after a missed minute), the ChangeSleepTime property and restarts that keep a
// running countdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "optionform/sleep_timer.h"
#include "vantra/testing.h"

using namespace vantra::optionform;

namespace {


std::time_t Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s, t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace

TEST(SleepTimer, EndsAfterMidnightAndFiresOnceAtOrAfterTheEnd) {
  vantra::testing::ZoneScope zone("UTC0");
  int terminated = 0, shutdowns = 0;
  struct Case {
    int mode;
    std::time_t firstTick;  // a late first tick stands for a minute missed while asleep
  } const cases[] = {
      {TSleepTimer::kTerminate, Local(2026, 12, 18, 0, 5, 0)},
      {TSleepTimer::kShutdown, Local(2026, 12, 18, 0, 7, 12)},
  };
  for (const auto& c : cases) {
    terminated = shutdowns = 0;
    TSleepTimer t({[&] { ++terminated; }, [&] { ++shutdowns; }});
    t.Mode = c.mode;
    t.TimeChoice = 1;
    t.MinutesText = "10";
    const std::time_t now = Local(2026, 12, 17, 23, 55, 30);
    t.Restart(now);
    EXPECT_EQ(t.End(), Local(2026, 12, 18, 0, 5, 0));
    EXPECT_EQ(t.RemainSleepTime(now), 10);  // not negative across midnight
    EXPECT_FALSE(t.Tick(Local(2026, 12, 18, 0, 4, 59)));
    EXPECT_TRUE(t.Tick(c.firstTick));
    EXPECT_FALSE(t.Tick(c.firstTick + 1));
    EXPECT_EQ(terminated, c.mode == TSleepTimer::kTerminate ? 1 : 0);
    EXPECT_EQ(shutdowns, c.mode == TSleepTimer::kShutdown ? 1 : 0);
    EXPECT_FALSE(t.Armed());
  }
}

TEST(SleepTimer, EndIsRealMinutesLaterAcrossAClockChange) {
  vantra::testing::ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  TSleepTimer t({});
  t.TimeChoice = 1;
  t.MinutesText = "30";
  const std::time_t now = Local(2026, 3, 29, 1, 45, 10);  // clocks go from 02:00 to 03:00
  t.Restart(now);
  EXPECT_EQ(t.End() - (now - 10), 30 * 60);
  std::tm end{};
  const std::time_t e = t.End();
  localtime_r(&e, &end);
  EXPECT_EQ(end.tm_hour, 3);
  EXPECT_EQ(end.tm_min, 15);
}

TEST(SleepTimer, ChangeSleepTimeAndRestarts) {
  vantra::testing::ZoneScope zone("UTC0");
  TSleepTimer t({});
  const std::time_t now = Local(2026, 6, 1, 12, 0, 0);
  t.SetChangeSleepTime(3, now);
  EXPECT_EQ(t.MinutesText, "30");
  EXPECT_EQ(t.TimeChoice, 1);
  EXPECT_EQ(t.GetChangeSleepTime(), 3);
  EXPECT_EQ(t.End(), now + 30 * 60);
  // OK with the controls unchanged keeps the countdown.
  t.Restart(now + 600);
  EXPECT_EQ(t.End(), now + 30 * 60);
  EXPECT_EQ(t.RemainSleepTime(now + 600), 20);
  // Only the mode changed: the end stays.
  t.Mode = TSleepTimer::kTerminate;
  t.Restart(now + 700);
  EXPECT_EQ(t.End(), now + 30 * 60);
  // A typed number outside the list counts as typed, but reads as 0.
  t.MinutesText = "45";
  t.Restart(now + 60);
  EXPECT_EQ(t.End(), now + 60 + 45 * 60);
  EXPECT_EQ(t.GetChangeSleepTime(), 0);
  // Not a number: the current minute, due at the next tick.
  t.MinutesText = "abc";
  t.Restart(now + 75);
  EXPECT_EQ(t.End(), now + 60);
  t.SetChangeSleepTime(0, now);
  EXPECT_FALSE(t.Armed());
  EXPECT_EQ(t.GetChangeSleepTime(), 0);
  EXPECT_FALSE(t.Tick(now + 86400));
}

TEST(SleepTimer, StoredChoicesRoundTrip) {
  vantra::settings::Settings s;
  s.ints["SleepMode"] = 0;
  s.ints["SleepTime"] = 4;
  TSleepTimer t({});
  t.Load(s);
  EXPECT_EQ(t.Mode, TSleepTimer::kTerminate);
  EXPECT_EQ(t.MinutesText, "90");
  s.ints["SleepTime"] = 99;  // out of range reads as the last entry
  t.Load(s);
  EXPECT_EQ(t.MinutesText, "240");
  t.MinutesText = "20";
  t.Mode = TSleepTimer::kShutdown;
  t.Store(s);
  EXPECT_EQ(s.Int("SleepMode"), 1);
  EXPECT_EQ(s.Int("SleepTime"), 1);
}

// The minutes combo stands in the gap of the "after" caption: the English text has it between
// two words, the Korean pack's caption has it first and its combo further left.
TEST(SleepCaption, ComboStandsInTheGap) {
  using Parts = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitAtSleepGap("After          minutes"), (Parts{"After", "minutes"}));
  EXPECT_EQ(SplitAtSleepGap("       later"), (Parts{"", "later"}));
  EXPECT_EQ(SplitAtSleepGap("After"), (Parts{"After", ""}));
  EXPECT_EQ(SplitAtSleepGap("In  "), (Parts{"In", ""}));
  EXPECT_EQ(SplitAtSleepGap(""), (Parts{"", ""}));
  EXPECT_EQ(SleepComboLeft("ImageEng.Dll"), 147);
  EXPECT_EQ(SleepComboLeft("ImageKor.Dll"), 41);
  EXPECT_EQ(SleepComboLeft("imagekor.dll"), 41);
  EXPECT_EQ(SleepComboLeft(""), 147);
}

// End times against Python's datetime: the minute the choice was made (seconds dropped) plus the
// chosen minutes of real time, across midnight and both clock changes of a zone with summer time.
TEST(SleepTimer, EndTimesMatchPythonsDatetime) {
  namespace vt = vantra::testing;
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const struct {
    const char* zone;  // TZ file name
    int y, mo, d, h, mi, s;
    const char* minutes;
  } cases[] = {{"UTC", 2026, 12, 31, 23, 50, 59, "20"},  {"Europe/Berlin", 2026, 3, 29, 1, 45, 10, "90"},
               {"Europe/Berlin", 2026, 10, 25, 2, 30, 5, "60"}, {"Europe/Berlin", 2026, 10, 24, 23, 59, 0, "240"},
               {"America/New_York", 2026, 3, 8, 0, 1, 30, "180"}};
  for (const auto& c : cases) {
    vt::ZoneScope zone(c.zone);
    TSleepTimer t({});
    t.TimeChoice = 1;
    t.MinutesText = c.minutes;
    const std::time_t now = Local(c.y, c.mo, c.d, c.h, c.mi, c.s);
    t.Restart(now);
    std::string out;
    const std::string py =
        "import datetime, zoneinfo\n"
        "z = zoneinfo.ZoneInfo('" + std::string(c.zone) + "')\n"
        "t = datetime.datetime.fromtimestamp(" + std::to_string(now) + ", z).replace(second=0, microsecond=0)\n"
        "end = t.astimezone(datetime.timezone.utc) + datetime.timedelta(minutes=" + c.minutes + ")\n"
        "print(int(end.timestamp()))\n";
    ASSERT_EQ(vt::run("/usr/bin/python3 -c " + vt::shell_quote(py), &out), 0) << c.zone;
    EXPECT_EQ(std::to_string(t.End()) + "\n", out) << c.zone << " " << c.mo << "/" << c.d << " " << c.h << ":" << c.mi;
  }
}
