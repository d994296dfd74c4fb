// The guide's watchdog on a virtual time line of 10-second ticks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guide/watchdog.h"
#include "schedule/datetime.h"

using namespace vantra::guide;
namespace sch = vantra::schedule;

TEST(Watchdog, IdleCloseDateChangeAndWebPacing) {
  std::vector<std::string> log;
  bool recording = false, connected = false;
  WatchdogActions a;
  a.main_recording = [&] { return recording; };
  a.close_guide = [&] { log.push_back("close"); };
  a.pick_next_reservation = [&] { log.push_back("next"); };
  a.connected = [&] { return connected; };
  a.daily_update = [&] { log.push_back("update"); };
  a.apply_server_marks = [&] { return true; };
  a.fetch_day_list = [&] { log.push_back("days"); };
  a.show_today = [&] { log.push_back("today"); };
  TGuideWatchdog w(a);
  // 23:58:00 on the last day of a month: the tick after midnight picks the next reservation.
  sch::TDateTime t = sch::EncodeDateTime({2026, 3, 31, 23, 58, 0});
  w.Start(t);
  const sch::TDateTime tick = 10 * sch::kOneSecond;
  for (int i = 0; i < 29; ++i) w.Tick(t += tick);
  EXPECT_EQ(log, (std::vector<std::string>{"next"}));
  w.Tick(t += tick);
  EXPECT_EQ(log.back(), "close");
  // A user action resets the count; ticks while recording do not count.
  log.clear();
  for (int i = 0; i < 20; ++i) w.Tick(t += tick);
  w.ResetIdle();
  recording = true;
  for (int i = 0; i < 50; ++i) w.Tick(t += tick);
  recording = false;
  for (int i = 0; i < 29; ++i) w.Tick(t += tick);
  EXPECT_TRUE(log.empty());
  // Connected: the marks list every interval (60 s: 6 ticks), the day list every 1441 ticks.
  connected = true;
  w.SetUpdateInterval(60);
  w.ResetIdle();
  for (int i = 0; i < 6; ++i) w.Tick(t += tick);
  EXPECT_EQ(log, (std::vector<std::string>{"update", "today"}));
  w.SetUpdateInterval(0);
  log.clear();
  for (int i = 0; i < 1441 - 6; ++i) {
    w.ResetIdle();
    w.Tick(t += tick);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"days", "today"}));
}
