// Reserved and recorded lists: row texts, sorts, entered times, corrections through the
// schedule library, deletion, and the small dialogs' numbers and names.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>

#include "reserve/lists.h"
#include "schedule_test_support.h"
#include "vantra/testing.h"

using namespace vantra::reserve;
namespace sch = vantra::schedule;
using sch::schedtest::At;

// Each expectation picks a column by its index, so moving a column in a row builder breaks these
// checks even when its text is unchanged.
TEST(Lists, RowTextsAndSorts) {
  // The row date follows the LC_TIME locale of the whole process, so it is fixed to C here to get
  // month/day/year.
  setlocale(LC_TIME, "C");
  TReserveItem a;
  a.GCode = "M0825011000320240304210000010000";
  a.ReserveFName = "News";
  a.ReserveChName = "KXYZ";
  a.Start_Time = At(2024, 3, 4, 21);
  a.End_Time = At(2024, 3, 4, 22);
  // Quality 6, keep 2, repeat 5: the repeat reads as "Mon-Fri" in the list row, and the keep value
  // as "3 Days" on the page.
  a.Attribute = sch::PackAttribute({6, 2, 5});
  EXPECT_EQ(AmPmTimeRange(a.Start_Time, a.End_Time), " PM 09:00 ~ PM 10:00");
  // The hour after midnight reads as 12 AM and noon as 12 PM; there is no hour 0 in this form.
  EXPECT_EQ(AmPmTimeRange(At(2024, 3, 4, 0, 5), At(2024, 3, 4, 12, 0)), " AM 12:05 ~ PM 12:00");
  // A running reservation shows today's date.
  auto row = RecordListRow(a, At(2024, 3, 5, 21, 30), "1) Board");
  EXPECT_EQ(row[4], "03/05/24");
  EXPECT_EQ(row[6], "Mon-Fri");
  int image = 0;
  auto page = ReservationPageRow(a, 3, &image, At(2024, 3, 4, 12));
  // The image tells the state at the given time: 2 at noon, before the 21:00 start, and 1 at
  // 21:30, while it runs.
  EXPECT_EQ(image, 2);
  EXPECT_EQ(page[4], "21:00 ~22:00");
  EXPECT_EQ(page[7], "3 Days");
  EXPECT_EQ(page.back(), "3");
  ReservationPageRow(a, 3, &image, At(2024, 3, 4, 21, 30));
  EXPECT_EQ(image, 1);

  // The three keep values differ (w 0, b 1, a 2) and the watch goes in first, so a sort that did
  // nothing would fail the first check.
  TReserveItem w = a, b = a;
  w.IsRecord = false;
  w.Attribute = sch::PackAttribute({6, 0, 0});
  b.ReserveFName = "Alpha";
  b.Attribute = sch::PackAttribute({6, 1, 1});
  std::vector<TReserveItem> l = {w, a, b};
  SortReservations(l, 0);  // recordings before watches
  EXPECT_FALSE(l[2].IsRecord);
  SortReservations(l, 7);  // keep period, descending
  EXPECT_EQ(sch::UnpackAttribute(l[0].Attribute).keep, 2);
  SortReservations(l, 1);
  EXPECT_EQ(l[0].ReserveFName, "Alpha");

  TRecordedItem r1, r2;
  r1.RecordFName = "/rec/b.tp";
  r2.RecordFName = "/rec/a.tp";
  std::vector<TRecordedItem> rec = {r1, r2};
  // The caller supplies the existence test, so sorting needs no files on disk. The item that
  // counts as existing was put in second and has to move up.
  SortRecordings(rec, 4, [](const TRecordedItem& r) { return r.RecordFName == "/rec/a.tp"; });
  EXPECT_EQ(rec[0].RecordFName, "/rec/a.tp");  // existing files first
  EXPECT_EQ(RecordedPageRow(r1, 0, false)[4], "None");

  // The first four fields are names and the rest is the plot. The empty third field is dropped
  // without leaving a stray comma.
  EXPECT_EQ(DetailLines("Dir/Cast A//Cast C/The plot"),
            (std::vector<std::string>{"[Castings] Dir, Cast A, Cast C", "", "The plot"}));
  // With four empty name fields the heading and the blank line after it go too, and the plot
  // stands alone.
  EXPECT_EQ(DetailLines("////Only plot"), (std::vector<std::string>{"Only plot"}));
}

TEST(Lists, EnteredTimesCorrectionAndSmallDialogs) {
  // First-day shift from the schedule library: Mon-Fri on a Saturday gives the Monday, the
  // weekend on a Wednesday the Saturday, Mon-Tue on a Sunday the Monday.
  EXPECT_EQ(GetEnteredTimes(At(2024, 3, 9), 5, 20, "0", "60").date, At(2024, 3, 11));
  EXPECT_EQ(GetEnteredTimes(At(2024, 3, 6), 6, 20, "0", "60").date, At(2024, 3, 9));
  EXPECT_EQ(GetEnteredTimes(At(2024, 3, 10), 3, 20, "0", "60").date, At(2024, 3, 11));
  auto t = GetEnteredTimes(At(2024, 3, 6), 0, 20, "99", "999");
  // Times are fractions of a day, so multiplying by 1440 gives minutes, rounded to absorb
  // floating-point error. The entered minute 99 is held to 59, giving 20:59.
  EXPECT_EQ(std::llround(t.start * 1440), 20 * 60 + 59);
  // The length 999 is used as typed, 16 h 39 min, even though the end then falls on the next day.
  EXPECT_EQ(std::llround((t.end - t.start) * 1440), 16 * 60 + 39);

  RecordCorrection c;
  c.SetReserveInfo(0, true, At(2024, 3, 6, 20), At(2024, 3, 6, 21), "News");
  EXPECT_EQ(c.duration_text, "60");
  ASSERT_TRUE(c.Ok("News", 0, "0", "60", 0));
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.start, At(2024, 3, 6, 0, 0, 30));  // 00:00 is stored as 00:00:30
  // Ok writes its result into start and end, so the original values are loaded again before the
  // next case.
  c.SetReserveInfo(0, true, At(2024, 3, 6, 20), At(2024, 3, 6, 21), "News");
  ASSERT_TRUE(c.Ok("News", 23, "0", "60", 0));
  EXPECT_EQ(c.end, At(2024, 3, 6, 23, 59, 59));  // an end at midnight stays on its day
  c.SetReserveInfo(0, true, At(2024, 3, 6, 20), At(2024, 3, 6, 21), "News");
  ASSERT_TRUE(c.Ok("News", 20, "0", "60", 6));  // new kind: moved to the Saturday
  EXPECT_EQ(c.start, At(2024, 3, 9, 20));
  c.SetReserveInfo(0, true, At(2024, 3, 6, 20), At(2024, 3, 6, 21), "News");
  std::string error;
  // A length of a full day or more, text that is not a number and a negative length are refused,
  // not replaced by a default.
  for (const char* bad : {"1440", "5000", "x", "-5"}) EXPECT_FALSE(c.Ok("News", 20, "0", bad, 0, &error)) << bad;
  EXPECT_FALSE(c.changed);
  // The original values pass after the refusals, but as nothing differs from what was loaded,
  // changed stays false.
  ASSERT_TRUE(c.Ok("News", 20, "0", "60", 0));
  EXPECT_FALSE(c.changed);

  // The mark is strictly later than now: 20:00:59 gives 20:05, and 23:55, itself a mark, gives
  // 00:00 of the next day, so the date must move with the hour.
  struct Mark {
    TDateTime now, date;
    int hour, minute;
  } marks[] = {{At(2024, 3, 6, 20, 0, 59), At(2024, 3, 6), 20, 5},
               {At(2024, 3, 6, 20, 57), At(2024, 3, 6), 21, 0},
               {At(2024, 3, 6, 23, 55), At(2024, 3, 7), 0, 0}};
  for (const Mark& k : marks) {
    const DefaultStart d = NextFiveMinuteMark(k.now);
    EXPECT_EQ(d.date, k.date);
    EXPECT_EQ(d.hour * 60 + d.minute, k.hour * 60 + k.minute);
  }

  // Zero, too large and non-numeric lengths fall back to 60 minutes. The first pair names its type
  // so that the braces after it can follow.
  for (auto [text, m] : {std::pair{"0", 60}, {"20000", 60}, {"abc", 60}, {"45", 45}}) EXPECT_EQ(InstantMinutes(text), m);
  // Sizes count 1024-based units: 3 GB is 3221225472 bytes, which at 1000000 bytes a second lasts
  // 3221 s, or 53 full minutes.
  EXPECT_EQ(FreeSpaceText("/", 3ull << 30, 1000000), "Free space of drive / is 3.00 GB, it's recordable up to 0 hr 53 min.");
  // A rate of zero gives a time of zero, so the division has to be avoided.
  EXPECT_EQ(FreeSpaceText("/", 1 << 20, 0), "Free space of drive / is 1.00 MB, it's recordable up to 0 hr 0 min.");

  vantra::testing::TempDir dir;
  std::ofstream(dir / "old.tp") << "x";
  std::ofstream(dir / "taken.tp") << "x";
  const auto d = dir.path();
  EXPECT_EQ(SaveAsTarget(d / "old.tp", d / "my.show.mpg").value(), d / "my.show.tp");  // only the extension goes
  EXPECT_FALSE(SaveAsTarget(d / "old.tp", d / "taken.tp"));                          // no overwrite
  // A name without an extension gets .tp, so this becomes old.tp, the recording itself, and is
  // refused as already existing.
  EXPECT_FALSE(SaveAsTarget(d / "old.tp", d / "old"));
  // The dot in the folder name must not be taken for the start of an extension. The folder does
  // not exist here, and the target is still returned.
  auto dotted = SaveAsTarget(d / "old.tp", d / "a.b" / "name");
  EXPECT_EQ(dotted.value(), d / "a.b" / "name.tp");
}

namespace {
// Notices of all kinds go into one log in the order they come, and the clock is a plain field the
// test sets.
struct ListHost : IListHost {
  std::vector<std::string> log;
  sch::TDateTime now = 0;
  void TimedMessageBox(const std::string& text, const std::string&, int) override { log.push_back(text); }
  void GetNextReserved(const std::string&) override { log.push_back("next"); }
  void PostTrayListCommand(int c) override { log.push_back("tray " + std::to_string(c)); }
  void PostTrayReserveChanged() override { log.push_back("tray changed"); }
  std::string CleanProgramName(const std::string& t) override { return t; }
  sch::TDateTime Now() override { return now; }
};
}  // namespace

TEST(Lists, EditorInsertsDeletesAndCorrectsThroughTheStore) {
  // Declared first and so destroyed last: the temporary home outlives the databases and everything
  // else built on it.
  vantra::testing::TempHome home;
  sch::ScheduleDb db;
  sch::schedtest::FakeMainWindow main;
  sch::ReservationStore store(db, main);
  ListHost host;
  ReservationEditor ed(store, host);
  // The store's window and the editor's host each have a clock; both must show the same time for
  // the two to agree on what has passed.
  host.now = main.now = At(2030, 3, 6, 12);
  ReservationEditor::Manual m;
  m.dev_id = 1;
  m.channel = 5011;
  m.program = 1;
  m.station = "KXYZ";
  // 11:00 to 11:30 is wholly before the noon clock. A refused insert returns an empty string and
  // gives its reason through the host's message box.
  m.times = GetEnteredTimes(At(2030, 3, 6), 0, 11, "0", "30");
  EXPECT_EQ(ed.Insert(m), "");
  EXPECT_EQ(host.log.back(), "Cannot assign a scheduled recording to passed hours.");
  // One-hour recordings two hours apart leave a free hour between neighbours, which the overlap
  // and correction checks below rely on.
  for (int h : {14, 16, 18, 20, 22}) {
    m.times = GetEnteredTimes(At(2030, 3, 6), 0, h, "0", "60");
    m.title = "P" + std::to_string(h);
    EXPECT_FALSE(ed.Insert(m).empty());
  }
  // 14:30 to 15:30 runs into P14, which ends at 15:00. The count after it shows that the refused
  // insert stored nothing.
  m.times = GetEnteredTimes(At(2030, 3, 6), 0, 14, "30", "60");
  EXPECT_EQ(ed.Insert(m), "");
  EXPECT_EQ(host.log.back(), "Recording time overlaps - check the other schedules for recording");
  ASSERT_EQ(store.GetReservationCount(), 5);

  // Rows 1 and 4 (second and fifth) go, with one notice to the tray.
  host.log.clear();
  // Both numbers refer to the list before anything is removed, P16 and P22. Taking row 1 out first
  // would move the fifth reservation up to row 3.
  EXPECT_EQ(ed.DeleteRows({4, 1}), 2);
  EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "tray changed"), 1);
  // A second connection reads what reached the database, not what the store holds in memory.
  sch::ScheduleDb other;
  auto rows = sch::ReadReserveList(other.connection(), nullptr);
  std::vector<std::string> names;
  for (auto& r : rows) names.push_back(r.ReservePgName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"P14", "P18", "P20"}));

  // A correction onto another reservation's time is refused; a free one is stored.
  store.LoadReservations();
  RecordCorrection c;
  // A copy, because the list may change during Correct while these values are needed again for the
  // second attempt.
  const TReserveItem first = store.list()[0];
  c.SetReserveInfo(0, true, first.Start_Time, first.End_Time, first.ReserveFName);
  // Ok accepts this because it looks just at the entered values; the clash of 18:30 to 19:30 with
  // P18 comes out in Correct.
  ASSERT_TRUE(c.Ok("Renamed", 18, "30", "60", 0));
  EXPECT_FALSE(ed.Correct(0, c));
  c.SetReserveInfo(0, true, first.Start_Time, first.End_Time, first.ReserveFName);
  // 15:30 to 15:50 is free: P14 ends at 15:00 and P16 was deleted above.
  ASSERT_TRUE(c.Ok("Renamed", 15, "30", "20", 0));
  EXPECT_TRUE(ed.Correct(0, c));
  rows = sch::ReadReserveList(other.connection(), nullptr);
  auto it = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.ReserveFName == "Renamed"; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->Start_Time, At(2030, 3, 6, 15, 30));
}

// The reserved list's channel choice: which channels are offered and how they read, what each
// reserves, and the title and station a new reservation starts with.
TEST(Lists, ChannelChoiceOfADevice) {
  // The fields used below are the name, major and minor number, program, channel code, hidden flag
  // and modulation. 5016 is digital on channel 16, while a plain 7 is analog.
  const std::vector<ListSubChannel> channels = {
      {"MBC", 11, 1, 1, 5016, 0, 4},   // digital with a major number (8-VSB)
      {"", 0, 0, 3, 5018, 0, 0},       // digital without one
      {"KX", 0, 0, 0, 7, 0, 0},        // analog
      {"Hidden", 12, 1, 2, 5016, 1, 4},  // flagged
      {"Cab", 0, 0, 4, 5020, 0, 2},      // QAM
  };
  ListDevice device{1, "Board", 1, true, true, true, true, false};
  ChannelListContext air{true, false, false, 82};
  auto texts = [](const std::vector<ChannelEntry>& e) {
    std::vector<std::string> t;
    for (const auto& x : e) t.push_back(x.text);
    return t;
  };
  const auto entries = BuildChannelEntries(channels, device, air);
  // The flagged channel is left out, the others keep their table order, and the external inputs
  // follow them.
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"CHD11-1 [MBC]", "CHD18", "CH  7 [KX]", "CHD20 [Cab]", "Composite",
                                                      "S-Video"}));
  // In entry order. With a major number the code is built from it, not from the tuned channel:
  // 5016 with major 11 reserves 5011. External inputs are not tuned.
  struct Want {
    int32_t code, program;
    bool tuned;
    const char* title;
  } want[] = {{5011, 1, true, "DTV11-1-1"}, {5018, 3, true, "DTV18-3"}, {7, 0, true, "ATV7"},
              {5020, 4, true, "DTV20-4"},   {0, 0, false, "Composite"}, {9999, 0, false, "S-Video"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto c = SelectedChannelOf(entries[i], false, true);
    EXPECT_EQ(c.code, want[i].code) << i;
    EXPECT_EQ(c.program, want[i].program) << i;
    EXPECT_EQ(c.tuned, want[i].tuned) << i;
    EXPECT_EQ(DefaultTitle(entries[i], 82), want[i].title) << i;
  }
  // Digital only: the analog channel is reserved as the digital one of its number.
  EXPECT_EQ(SelectedChannelOf(entries[2], true, true).code, 5007);

  // Without analog reception, on cable without QAM, not the main device: the list form marks
  // QAM and analog entries.
  device = {2, "Second", 0, false, false, true, false, false};
  const ChannelListContext cable{false, false, true, 82};
  EXPECT_EQ(texts(BuildChannelEntries(channels, device, cable)), (std::vector<std::string>{"CHD11-1 [MBC]", "CHD18"}));
  device.analog = device.qam = true;
  const auto listed = BuildChannelEntries(channels, device, cable, true);
  EXPECT_EQ(texts(listed), (std::vector<std::string>{"CHD11-1 [MBC]", "CHD18", "CH  7 [KX]A", "CHD20 [Cab]Q"}));
  // The code's thousands tell the kind of reception: major 11 is 5011 over the air but 7011 on
  // cable, and analog 7 becomes 2007.
  EXPECT_EQ(SelectedChannelOf(listed[0], false, false).code, 7011);  // cable digital
  EXPECT_EQ(SelectedChannelOf(listed[2], false, false).code, 2007);  // cable analog

  EXPECT_EQ(StationNameOf("CHD11-1 [MBC]"), "MBC");
  EXPECT_EQ(StationNameOf("CHD18"), "CHD18");
  // A lone opening bracket holds no station name, so the text comes back whole, as it does without
  // brackets.
  EXPECT_EQ(StationNameOf("["), "[");
}
