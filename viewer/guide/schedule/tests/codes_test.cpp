// The one rule set: codes, attribute words, repeat kinds and the stored-time rules.
#include <gtest/gtest.h>

#include "schedule/codes.h"
#include "schedule_test_support.h"

using namespace vantra::schedule;
using schedtest::At;

TEST(GCode, BuildParseAndCompare) {
  const std::string code = MakeGCode(GuidePrefix(82), 'M', 7, At(2005, 3, 1, 21), At(2005, 3, 1, 22, 30), 26);
  EXPECT_EQ(code, "M0820007001a20050301210000013000");
  auto p = ParseGCode(code);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->date, At(2005, 3, 1));
  EXPECT_EQ(p->channel, 7);
  EXPECT_TRUE(p->reservation);
  // Past midnight the end is above one day.
  auto late = ParseGCode("G0820011000020050301233000010000");
  ASSERT_TRUE(late);
  EXPECT_NEAR(late->end, 1.0 + 30.0 / 1440, 1e-9);

  // Validity, kinds and malformed fields.
  EXPECT_FALSE(IsGCodeValid("G08200110000200503012330000100"));  // 30 characters
  EXPECT_FALSE(IsGCodeValid("g0820011000020050301233000010000"));
  EXPECT_TRUE(IsReservationCode("T0820011000020050301233000010000") && IsTrayCode("T082001100002005030123300001000"));
  EXPECT_FALSE(ParseGCode("G0820011000020051301233000010000"));  // month 13
  EXPECT_FALSE(ParseGCode("G0820011000020050301243000010000"));  // hour 24
  EXPECT_FALSE(ParseGCode("G08200110000200503012330000100x0"));

  // Device slots 10-15 keep the code at 32 characters.
  EXPECT_EQ(WithDeviceSlot(code, 12).back(), 'C');
  EXPECT_EQ(WithDeviceSlot(code, 12).size(), 32u);
  EXPECT_EQ(DeviceSlotOf(WithDeviceSlot(code, 15)), 15);
  EXPECT_EQ(DeviceSlotOf(WithDeviceSlot(code, 3)), 3);
  EXPECT_TRUE(IsSameProgrammeCode(WithDeviceSlot(code, 3), SetGCodeDate(code, At(2006, 1, 1))));
  EXPECT_FALSE(IsSameGuideSlot(WithDeviceSlot(code, 3), code));
  EXPECT_TRUE(IsSameGuideSlot(SetGCodeDate(code, At(2006, 1, 1)), code));
}

TEST(GCode, ServerCodesConvertOrAreSkipped) {
  // Guide code: start slot 252 (21:00), end slot 6 (00:30 the next day).
  auto g = Server2LocalGcode("20053" "01" "G" "0" "011" "252" "006", "G082");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "G0820011000020050301210000033000");
  // A local code is returned as it is; a server reservation code carries the guide prefix.
  EXPECT_EQ(Server2LocalGcode("G0820011000020050301210000033000", "G082"), "G0820011000020050301210000033000");
  auto m = Server2LocalGcode("20053" "01" "M" "1" "011" "252" "e10", "G082");  // 0xe10 = 3600 s
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "G0820011000020050301210000010000");
  // An end hour of 24 cannot be encoded; nor can month 13.
  EXPECT_FALSE(Server2LocalGcode("20053" "01" "G" "0" "011" "252" "290", "G082"));
  EXPECT_FALSE(Server2LocalGcode("2005D" "01" "G" "0" "011" "252" "006", "G082"));  // month 13
}

TEST(Attribute, PackUnpackAndRepeatKinds) {
  for (int q = 0; q < 8; ++q)
    for (int k = 0; k < 3; ++k)
      for (int r = 0; r < 7; ++r) EXPECT_EQ(UnpackAttribute(PackAttribute({q, k, r})), (Attribute{q, k, r}));
  EXPECT_EQ(PackAttribute({6, 0, 0}), 1536);
  EXPECT_EQ(RepeatKind(7), 0);  // any other kind counts as once

  // Periods and the first-day shift (weekday 1 Sunday .. 7 Saturday).
  const TDateTime fri = At(2024, 3, 8), sat = At(2024, 3, 9), sun = At(2024, 3, 10), wed = At(2024, 3, 6);
  EXPECT_EQ(DayOfWeek(fri), 6);
  EXPECT_EQ(GetRepeatPeriod(5, DayOfWeek(fri)), 3);
  EXPECT_EQ(GetRepeatPeriod(6, DayOfWeek(sat)), 1);
  EXPECT_EQ(GetRepeatPeriod(6, DayOfWeek(sun)), 6);
  EXPECT_EQ(CycleDayOffset(3, wed), 5);   // to Monday
  EXPECT_EQ(CycleDayOffset(4, sun), 3);   // to Wednesday
  EXPECT_EQ(CycleDayOffset(5, sat), 2);
  EXPECT_EQ(CycleDayOffset(6, wed), 3);
  EXPECT_EQ(CycleDayOffset(0, wed), 0);
  EXPECT_TRUE(RepeatDaysIntersect(1, wed, 0, sun));
  EXPECT_FALSE(RepeatDaysIntersect(6, sat, 5, wed));
  EXPECT_TRUE(RepeatDaysIntersect(2, wed, 4, fri));

  // Quality presets against the quality setting: 0-6 alike, "High" (7) is setting 8, the
  // mid-range setting is stored as "Standard", anything else as "Standard"; every preset a
  // setting gives fits the attribute's three bits and comes back.
  const int setting_to_preset[][2] = {{0, 0}, {5, 5}, {6, 6}, {7, 6}, {8, 7}, {9, 6}, {-1, 6}};
  for (auto [setting, preset] : setting_to_preset) EXPECT_EQ(QualityPresetOfSetting(setting), preset) << setting;
  EXPECT_EQ(QualitySettingOfPreset(7), 8);
  for (int s = 0; s <= 8; ++s) {
    const int p = QualityPresetOfSetting(s);
    EXPECT_EQ(UnpackAttribute(PackAttribute({p, 0, 0})).quality, p);
    if (s != 7) {
      EXPECT_EQ(QualitySettingOfPreset(p), s);
    }
  }
}

TEST(Rules, PassedReservationsAdvanceOrGoAndMidnightTimesAreStored) {
  struct Case {
    TDateTime start;
    int32_t attr;
    TDateTime now;
    DueAction action;
    TDateTime new_start;
  };
  const Case cases[] = {
      {At(2024, 3, 4, 20, 0), 0, At(2024, 3, 4, 20, 3), DueAction::Delete, 0},              // once, 3 min ago
      {At(2024, 3, 4, 20, 0), 0, At(2024, 3, 4, 20, 1), DueAction::Keep, At(2024, 3, 4, 20)},  // 1 min ago
      {At(2024, 3, 4, 20, 0), 7, At(2024, 3, 4, 20, 3), DueAction::Delete, 0},              // kind 7: once
      {At(2024, 2, 14, 20, 0), 2, At(2024, 3, 5, 12), DueAction::Advance, At(2024, 3, 6, 20)},  // weekly, 3 weeks
      {At(2024, 3, 1, 20, 0), 5, At(2024, 3, 4, 21), DueAction::Advance, At(2024, 3, 5, 20)},  // Fri -> Mon -> Tue
      {At(2024, 3, 2, 20, 0), 1, At(2024, 3, 4, 19, 59), DueAction::Advance, At(2024, 3, 4, 20)},
  };
  for (const auto& c : cases) {
    Occurrence o{c.start, c.start + 1.0 / 24};
    EXPECT_EQ(AdvanceIfPassed(o, c.attr, c.now), c.action);
    if (c.action != DueAction::Delete) {
      EXPECT_NEAR(o.start, c.new_start, 1e-9);
      EXPECT_NEAR(o.end - o.start, c.action == DueAction::Keep ? 1.0 / 24 : 1.0 / 24, 1e-9);
    }
  }
  Occurrence s = StoredTimes(At(2024, 3, 4, 0, 0), At(2024, 3, 5, 0, 0));
  EXPECT_NEAR(s.start, At(2024, 3, 4, 0, 0, 30), 1e-9);
  EXPECT_NEAR(s.end, At(2024, 3, 4, 23, 59, 59), 1e-9);
  Occurrence t = StoredTimes(At(2024, 3, 4, 0, 1), At(2024, 3, 4, 1, 0));
  EXPECT_NEAR(t.start, At(2024, 3, 4, 0, 1), 1e-9);
}
