// The tray and guide steps' pieces: the reservation start on a whole minute at least the lead
// ahead (over the hour and the day), the editor request, the strip state in a harness record,
// and libdvbpsi's present/following titles of a real capture's EIT.
#include <gtest/gtest.h>

#include "rundemo/guide_step.h"
#include "rundemo/tray_steps.h"
#include "schedule/datetime.h"
#include "vantra/testing.h"

using namespace vantra::rundemo;
using vantra::schedule::CivilTime;
using vantra::schedule::EncodeDateTime;

TEST(TraySteps, StartOnTheFirstWholeMinuteAfterTheLead) {
  struct Case {
    CivilTime now;
    int lead;
    CivilTime start;
  };
  const Case cases[] = {
      {{2026, 12, 18, 3, 10, 20}, 120, {2026, 12, 18, 3, 13, 0}},
      {{2026, 12, 18, 3, 10, 0}, 120, {2026, 12, 18, 3, 12, 0}},    // on the minute already
      {{2026, 12, 18, 3, 58, 30}, 120, {2026, 12, 18, 4, 1, 0}},    // over the hour
      {{2026, 12, 31, 23, 59, 1}, 120, {2027, 1, 1, 0, 2, 0}},      // over the day and year
  };
  for (const Case& c : cases) {
    const CivilTime s = StartAfter(EncodeDateTime(c.now), c.lead);
    EXPECT_EQ(std::tie(s.year, s.month, s.day, s.hour, s.minute, s.second),
              std::tie(c.start.year, c.start.month, c.start.day, c.start.hour, c.start.minute, c.start.second))
        << c.now.hour << ":" << c.now.minute << ":" << c.now.second;
  }
  EXPECT_EQ(TrayEditRequest("CH  5 [News]", "demo", {2027, 1, 1, 0, 2, 0}, 1),
            "channel=CH  5 [News]\ntitle=demo\ndate=2027-01-01\nhour=0\nminute=2\nduration=1\n");
}

TEST(GuideStep, StripStateFromTheHarnessRecord) {
  const auto st = ParseStripState(
      "{\n  \"nextReservation\": \"\",\n  \"guideStrip\": {\"following\":\"B\",\"following_label\":\"Next : B \\\"2\\\"\","
      "\"present\":\"A\",\"present_label\":\"Now : A\",\"visible\":true}\n}\n");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->visible);
  EXPECT_EQ(st->presentLabel, "Now : A");
  EXPECT_EQ(st->followingLabel, "Next : B \"2\"");
  // A viewer without the guide writes none, or null.
  EXPECT_FALSE(ParseStripState("{\"picture\": true}"));
  EXPECT_FALSE(ParseStripState("{\"guideStrip\": null}"));
}

TEST(GuideStep, PresentAndFollowingTitlesOfAService) {
  const auto capture = vantra::testing::testdata("broadcast/dvb-eit-present-following.ts");
  const auto pairs = PresentFollowingTitles(capture, 8801);
  ASSERT_FALSE(pairs.empty());
  for (const auto& [present, following] : pairs) {
    EXPECT_FALSE(present.empty());
    EXPECT_FALSE(following.empty());
    EXPECT_NE(present, following);
  }
  EXPECT_TRUE(PresentFollowingTitles(capture, 1).empty());  // no such service
}
