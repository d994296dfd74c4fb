// The editor's and correction's checks and writes, and the device chooser.
#include <gtest/gtest.h>

#include "schedule/codes.h"
#include "tray/chooser.h"
#include "tray/editor.h"
#include "tray_test_support.h"
#include "win/messages.h"

namespace vantra::tray::test {
namespace {

using schedule::NowLocal;

// The mark is strictly later than the given time: 10:05 proposes 10:10, not itself. 10:55 carries
// into the next hour, and 23:57 gives 0:00 with the third field set, which marks the next day.
TEST(Editor, ProposesTheNextFiveMinuteMark) {
  struct Case {
    int h, m;
    StartProposal want;
  } cases[] = {{10, 0, {10, 5}},  {10, 4, {10, 5}},  {10, 5, {10, 10}},  {10, 12, {10, 15}},
               {10, 17, {10, 20}}, {10, 54, {10, 55}}, {10, 55, {11, 0}}, {23, 57, {0, 0, true}}};
  for (auto c : cases) EXPECT_EQ(NextFiveMinuteMark(c.h, c.m), c.want) << c.h << ":" << c.m;
}

TEST(Editor, ChannelNumbersAndTitles) {
  // The number is taken from in front of the bracketed station name; a text without a bracket
  // gives an empty result.
  EXPECT_EQ(ChannelNumberOf("CH 12 [KBS]", 82), "12");
  EXPECT_EQ(ChannelNumberOf("DTV  D 9 [MBC]", 82), "9");
  EXPECT_EQ(ChannelNumberOf("no bracket", 82), "");
  // Country 61 translates the number: 7 becomes 5A, 10 becomes 8 and 30 becomes 46. The result is
  // text because of values such as 5A.
  EXPECT_EQ(ChannelNumberOf("CH 7 [ABC]", 61), "5A");
  EXPECT_EQ(ChannelNumberOf("CH 10 [ABC]", 61), "8");
  EXPECT_EQ(ChannelNumberOf("CH 30 [ABC]", 61), "46");
  schedule::ChannelRow ch{1, 1, "CH 12-3 [X]", 12, 4, true, false, "CATV"};
  // For the digital cable channel the second part is the row's own 4, not the 3 in its name. Once
  // Anal_Ch is set, the 12-3 of the name is used instead and the prefix changes from CADTV to
  // CATV.
  EXPECT_EQ(MakeAutoTitle(ch, 82), "CADTV12-4");
  ch.Anal_Ch = true;
  EXPECT_EQ(MakeAutoTitle(ch, 82), "CATV12-3");
  ch = {1, 1, "CH 9 [X]", 9, 2, false, false, "AIR"};
  EXPECT_EQ(MakeAutoTitle(ch, 82), "DTV9");
  EXPECT_EQ(MakeAutoTitle(ch, 61), "DTV7-2");  // 61 renumbers its channels
  ch.SignalType = "SAT";
  // A signal type without a prefix of its own gives no title at all, rather than an empty one.
  EXPECT_EQ(MakeAutoTitle(ch, 82), std::nullopt);
  EXPECT_EQ(StationName("CH 9 [SBS]"), "SBS");
  // The external input has no brackets to read a station from, so its name is passed through as it
  // is.
  EXPECT_EQ(StationName(kComposite), kComposite);
  EXPECT_EQ(ParseWhole("12"), 12);
  // The whole text has to be a number; leading digits are not enough, and neither is an empty
  // text.
  EXPECT_EQ(ParseWhole("1x"), std::nullopt);
  EXPECT_EQ(ParseWhole(""), std::nullopt);
}

class EditorTest : public TrayTest {
 protected:
  EditorTest() {
    SetNow(2026, 3, 4, 20, 0, 0);  // a Wednesday
    schedule::RecordedStore rec(db());
    // Device 1 has a digital and an analog channel and device 2 an analog one, which the overlap
    // test needs to set two analog recordings against each other on different devices.
    rec.WriteDeviceAndChannelLists({{1, "Main", true, false, true, false}, {2, "Second", false, false, false, false}},
                                   {{10, 1, "CH 9 [SBS]", 5009, 1, false, false, "AIR"},
                                    {11, 1, "CH 12 [KBS]", 12, 0, false, true, "AIR"},
                                    {12, 2, "CH 13 [EBS]", 13, 0, false, true, "AIR"}});
    tray_.ReadDeviceList();
    tray_.ReadChannelList();
    viewer_.running = true;
  }
  // Fills the form as a user would: the date holds the day only, and hour, minute and length in
  // minutes come as text. The device is a position in the list, so 0 means the device numbered 1.
  NewReservation At21(int device, const std::string& channel, int duration = 60) {
    NewReservation r;
    r.device_index = device;
    r.channel_text = channel;
    r.title = "Film";
    r.date = At(2026, 3, 4);
    r.hour_text = "21";
    r.minute_text = "00";
    r.duration_text = std::to_string(duration);
    return r;
  }
  FakeViewer viewer_;
  TrayDatabase tray_{db(), nullptr, 82};
  ReservationEditor editor_{tray_, viewer_};
};

TEST_F(EditorTest, InsertStoresAManualCodeAndTellsTheViewer) {
  auto res = editor_.Insert(At21(0, "CH 9 [SBS]"), NowLocal());
  ASSERT_TRUE(res.stored) << res.message;
  ASSERT_EQ(tray_.model().rows().size(), 1u);
  const auto& row = tray_.model().rows()[0];
  // Reads M, country 082, channel 5009, minor 0001, the date, the start 210000 and the length 0100
  // in hours and minutes. The last digit is the device's position in the list, here 0.
  EXPECT_EQ(row.GCode, "M08250090001202603042100000100" "0" "0");
  EXPECT_EQ(row.ReserveChName, "SBS");
  // The id from the channel table, found through the channel's text.
  EXPECT_EQ(row.ChId, 10);
  EXPECT_EQ(row.Attribute, kTrayAttribute);
  EXPECT_EQ(viewer_.posted, (std::vector<Sent>{{WM_TRAY_SYSTEM_MODE, 0, 0}}));
}

TEST_F(EditorTest, RefusesPastOverlappingAndTwoAnalogEntries) {
  auto past = At21(0, "CH 9 [SBS]");
  // One hour before the fixture's clock of 20:00.
  past.hour_text = "19";
  EXPECT_EQ(editor_.Insert(past, NowLocal()).message, kMsgPassedHours);
  ASSERT_TRUE(editor_.Insert(At21(0, "CH 12 [KBS]"), NowLocal()).stored);
  // 21:30 to 22:00 lies inside the analog entry from 21:00 to 22:00 on the same device.
  auto same_device = At21(0, "CH 9 [SBS]", 30);
  same_device.minute_text = "30";
  EXPECT_EQ(editor_.Insert(same_device, NowLocal()).message, kMsgOverlap);
  // Two analog channels cannot record at once, even on two devices.
  EXPECT_EQ(editor_.Insert(At21(1, "CH 13 [EBS]"), NowLocal()).message, kMsgOverlap);
  // Back to back is no overlap.
  auto after = At21(0, "CH 9 [SBS]");
  after.hour_text = "22";
  EXPECT_TRUE(editor_.Insert(after, NowLocal()).stored);
  // Of the five entries tried only two were accepted, and the refused ones left no row.
  EXPECT_EQ(tray_.model().rows().size(), 2u);
}

TEST_F(EditorTest, AWeekdayCycleMovesToItsFirstDay) {
  auto r = At21(0, "CH 9 [SBS]");
  r.cycle = 3;  // Mon-Tue, from a Wednesday: next Monday
  ASSERT_TRUE(editor_.Insert(r, NowLocal()).stored);
  EXPECT_EQ(tray_.model().rows()[0].Start_Time, At(2026, 3, 9, 21, 0));
  // The cycle is stored as an offset on the attribute, so 3 ends up as kTrayAttribute + 3.
  EXPECT_EQ(tray_.model().rows()[0].Attribute, kTrayAttribute + 3);
}

TEST_F(EditorTest, CodesOfTheFourthDeviceMidnightAndTheExternalInput) {
  SetNow(2004, 3, 15, 12, 0, 0);
  schedule::RecordedStore rec(db());
  // Replaces the fixture's lists. The channel's 0x1A shows that the minor number is written in
  // hexadecimal, as 001a, and the fourth device gives the code its last digit 3.
  rec.WriteDeviceAndChannelLists({{1, "A", true, false, true, false},
                                  {2, "B", false, false, false, false},
                                  {3, "C", false, false, false, false},
                                  {4, "D", false, false, false, false}},
                                 {{20, 4, "CH 7 [X]", 7, 0x1A, false, false, "AIR"},
                                  {21, 4, "CH 8 [Y]", 8, 1, false, false, "AIR"}});
  // The model still holds the fixture's devices and channels until both lists are read again.
  tray_.ReadDeviceList();
  tray_.ReadChannelList();
  // Hour and minute are not padded, so "0" has to be accepted as well as the "00" of the other
  // tests.
  auto entry = [](int device, const char* channel, int hour, int minute, int duration) {
    NewReservation r;
    r.device_index = device;
    r.channel_text = channel;
    r.title = channel;
    r.date = At(2004, 3, 15);
    r.hour_text = std::to_string(hour);
    r.minute_text = std::to_string(minute);
    r.duration_text = std::to_string(duration);
    return r;
  };
  // The code and the stored times are checked separately because they differ around midnight.
  struct Case {
    NewReservation entry;
    const char* code;
    TDateTime start, end;  // as stored
    int32_t ch_id;
  } cases[] = {
      {entry(3, "CH 7 [X]", 20, 0, 60), "M0820007001a20040315200000010003", At(2004, 3, 15, 20, 0),
       At(2004, 3, 15, 21, 0), 20},
      // Ending at midnight: stored a second before it; the code keeps the full hour.
      {entry(3, "CH 8 [Y]", 23, 0, 60), "M0820008000120040315230000010003", At(2004, 3, 15, 23, 0),
       At(2004, 3, 15, 23, 59, 59), 21},
      // Starting at midnight: stored 30 s after it; the code keeps 00:00:00.
      {entry(3, "CH 8 [Y]", 0, 0, 30), "M0820008000120040316000000003003", At(2004, 3, 16, 0, 0, 30),
       At(2004, 3, 16, 0, 30), 21},
      {entry(0, kComposite, 14, 0, 30), "M0820000000020040315140000003000", At(2004, 3, 15, 14, 0),
       At(2004, 3, 15, 14, 30), -1},
  };
  // The midnight start is the next day's: the picker names that day.
  cases[2].entry.date = At(2004, 3, 16);
  for (const auto& c : cases) {
    auto res = editor_.Insert(c.entry, NowLocal());
    ASSERT_TRUE(res.stored) << c.code << ": " << res.message;
    // Looked up by its code, so the check does not depend on the order in which the model keeps
    // its rows.
    const auto* row = [&]() -> const schedule::TReserveItem* {
      for (const auto& r : tray_.model().rows())
        if (r.GCode == c.code) return &r;
      return nullptr;
    }();
    ASSERT_NE(row, nullptr) << c.code;
    // Times are fractions of a day, so the difference is compared in whole seconds rather than bit
    // by bit.
    EXPECT_EQ(Seconds(row->Start_Time - c.start), 0) << c.code;
    EXPECT_EQ(Seconds(row->End_Time - c.end), 0) << c.code;
    EXPECT_EQ(row->ChId, c.ch_id) << c.code;
  }
  // A minute typed past the hour is refused, not moved; nothing is stored.
  const size_t before = tray_.model().rows().size();
  // Apart from the minute this is an entry that would be taken: the external input was accepted
  // above, and 15:00 is free because that recording ends at 14:30. The message can only be about
  // the minute.
  for (const char* minute : {"75", "60", "-5"}) {
    auto r = entry(1, "", 15, 0, 30);
    r.device_index = 0;
    r.channel_text = kComposite;
    r.minute_text = minute;
    EXPECT_EQ(editor_.Insert(r, NowLocal()).message, kMsgBadStartTime) << minute;
  }
  EXPECT_EQ(tray_.model().rows().size(), before);
}

TEST_F(EditorTest, CorrectionRewritesOrRollsBack) {
  // Two entries, at 21:00 and at 23:00, leave an hour free between them for the correction to move
  // into.
  ASSERT_TRUE(editor_.Insert(At21(0, "CH 9 [SBS]"), NowLocal()).stored);
  auto other = At21(0, "CH 9 [SBS]");
  other.hour_text = "23";
  ASSERT_TRUE(editor_.Insert(other, NowLocal()).stored);
  ReservationEditor::Correction c{"21", "30", "45", 0, "Late film"};
  // Unchanged, a bad minute text or no duration: nothing to take.
  EXPECT_FALSE(ReservationEditor::CorrectionValid(tray_.model().rows()[0], {"21", "00", "60", 0, "Film"}));
  // The minute here is a 6 followed by the letter O, not sixty.
  EXPECT_FALSE(ReservationEditor::CorrectionValid(tray_.model().rows()[0], {"21", "6O", "60", 0, "Film"}));
  EXPECT_FALSE(ReservationEditor::CorrectionValid(tray_.model().rows()[0], {"21", "10", "0", 0, "Film"}));
  // The new time, 21:30 to 22:15, overlaps the entry's own old slot of 21:00 to 22:00. It is
  // accepted, so the entry being corrected does not count against itself.
  auto res = editor_.Correct(0, c, NowLocal());
  ASSERT_TRUE(res.stored) << res.message;
  const auto& row = tray_.model().rows()[0];
  EXPECT_EQ(row.Start_Time, At(2026, 3, 4, 21, 30));
  EXPECT_EQ(row.End_Time, At(2026, 3, 4, 22, 15));
  EXPECT_EQ(row.ReservePgName, "Late film");
  // The code is built anew from the corrected values: start 213000 and length 0045.
  EXPECT_EQ(row.GCode, "M08250090001202603042130000045" "0" "0");
  // Into the 23:00 reservation: refused, the row unchanged.
  ReservationEditor::Correction clash{"22", "30", "60", 0, "Late film"};
  EXPECT_EQ(editor_.Correct(0, clash, NowLocal()).message, kMsgOverlap);
  EXPECT_EQ(tray_.model().rows()[0].Start_Time, At(2026, 3, 4, 21, 30));
}

TEST(Chooser, CountsDownAndClosesWithTheMarkedChoice) {
  DeviceChooser d;
  for (int i = 0; i < 20; ++i) d.AddDevice(100 + i, std::to_string(i + 1) + ") Model");
  EXPECT_EQ(d.count(), 20u);
  // Positions count from 0, so the twentieth device has the id 119; one position further there is
  // nothing, and the answer is -1.
  EXPECT_EQ(d.GetDeviceId(19), 119);
  EXPECT_EQ(d.GetDeviceId(20), -1);
  DeviceChooser three;
  for (int i = 0; i < 3; ++i) three.AddDevice(i, "x");
  auto l = three.FitLayout(8, 8, 250, 30);
  EXPECT_EQ(l.group_height, 90);
  EXPECT_EQ(l.button_top, 108);
  three.Mark(1);
  int ticks = 0;
  while (!three.Tick()) ++ticks;
  // The chooser starts at ten seconds. Ten ticks return false, and the eleventh closes it with the
  // counter at -1, which is what the caption shows.
  EXPECT_EQ(ticks, 10);
  EXPECT_EQ(three.ButtonCaption(), "Select.....-1");
  // Running out of time keeps the marked choice, just as a click on the button would.
  EXPECT_EQ(three.SelectedIndex(), 1);
  DeviceChooser ok;
  ok.AddDevice(7, "x");
  ok.Tick();
  ok.Ok();
  EXPECT_TRUE(ok.closed());
  // One tick took the counter from 10 to 9, and Ok closes the chooser without waiting for the
  // rest.
  EXPECT_EQ(ok.seconds_left(), 9);
  EXPECT_EQ(ok.SelectedIndex(), -1);  // nothing marked
}

}  // namespace
}  // namespace vantra::tray::test
