// The guide window's table view: title wrapping, hour rows, the hit test, the pop-up's slot
// choice and reservations from a cell through the schedule library with a stand-in options
// dialog.
#include <gtest/gtest.h>

#include "fake_main_window.h"
#include "guide/table_view.h"
#include "schedule/codes.h"
#include "vantra/testing.h"

using namespace vantra::guide;
using namespace vantra::guide::testing;
namespace sch = vantra::schedule;

namespace {

int SevenPixels(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return 7 * n;
}

// The stand-in of the options dialog: answers with the item's own attribute, or as told.
struct Options : IRecordingOptions {
  Result answer = Result::Ok;
  sch::Attribute attribute{2, 1, 0};
  Result Ask(const TableCell&, bool, sch::Attribute& a) override {
    if (answer == Result::Ok) a = attribute;
    return answer;
  }
};

TableCell Cell(int column, int h, int m, int minutes, const std::string& title) {
  TableCell c;
  c.column = column;
  c.start = sch::EncodeDateTime({2026, 3, 14, h, m, 0});
  c.end = c.start + minutes * sch::kOneMinute;
  c.start_hour = h;
  c.item.title = title;
  c.item.code = sch::MakeGCode("G082", 'G', 5011 + column, c.start, c.end, 0);
  c.channel = 5011 + column;
  c.channel_name = "ST" + std::to_string(column);
  return c;
}

struct Table {
  vantra::testing::TempHome home;
  FakeMainWindow main;
  sch::ScheduleDb db;
  sch::ReservationStore store{db, main, "G082"};
  Options options;
  TGuideTable table{main, store, options};
  Table() {
    main.devices = {1, 2};
    main.now = sch::EncodeDateTime({2026, 3, 14, 8, 0, 0});
    main.tuner = false;
  }
};

}  // namespace

TEST(TableView, WrappingRowsAndHitTest) {
  EXPECT_EQ(WrapTitle(std::string(40, 'a'), SevenPixels),
            (std::vector<std::string>{std::string(18, 'a'), std::string(18, 'a'), "aaaa"}));
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xED\x95\x9C";
  const auto lines = WrapTitle(wide, SevenPixels);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 18u * 3);  // never inside a character

  Table t;
  t.table.Layout({Cell(0, 20, 0, 60, "News"), Cell(1, 20, 0, 30, std::string(40, 'x')), Cell(1, 20, 30, 30, "Short"),
                  Cell(0, 22, 0, 60, "Late")},
                 SevenPixels);
  ASSERT_EQ(t.table.hour_rows().size(), 2u);  // 21:00 has no programme and no row
  EXPECT_EQ(t.table.hour_rows()[0].top, 32);
  EXPECT_EQ(t.table.hour_rows()[1].top, 32 + 17 * 3 + 17 + 5);
  EXPECT_EQ(t.table.cells()[1].lines, 3);
  EXPECT_EQ(t.table.CellAt(40, 40), 0);
  EXPECT_EQ(t.table.CellAt(32 + 156 + 5, 32 + 17 * 3 + 2), 2);
  EXPECT_EQ(t.table.CellAt(40, 32 + 17 + 2), -1);  // below News in its hour
  EXPECT_EQ(t.table.CellAt(40, 110), 3);
  EXPECT_EQ(t.table.CellAt(10, 40), -1);
  EXPECT_TRUE(t.table.HitTest(40, 40));
  EXPECT_FALSE(t.table.HitTest(41, 41));  // the same cell

  // The second group of four stations: the left column of the image is station 4.
  t.table.Layout({Cell(0, 20, 0, 60, "First group"), Cell(4, 20, 0, 60, "Education"), Cell(5, 20, 0, 60, "Fifth")},
                 SevenPixels);
  EXPECT_EQ(t.table.CellAt(40, 40), 0);
  t.table.SetEducationGroup(true);
  EXPECT_EQ(t.table.FirstVisibleColumn(), 4);
  EXPECT_EQ(t.table.CellAt(40, 40), 1);
  EXPECT_EQ(t.table.CellAt(32 + 156 + 5, 40), 2);
}

TEST(TableView, ReservationsFromACell) {
  Table t;
  t.table.Layout({Cell(0, 20, 0, 60, "News"), Cell(1, 20, 30, 60, "Film"), Cell(0, 0, 0, 30, "Midnight")}, SevenPixels);
  // Record News on slot 0.
  ASSERT_TRUE(t.table.HitTest(40, 40 + 17 + 5));
  ASSERT_EQ(t.table.cells()[t.table.selected()].item.title, "News");
  t.table.ShowCellPopup();
  EXPECT_TRUE(t.table.popup().reserve_enabled);
  EXPECT_EQ(t.table.popup().slot, 0);
  t.table.ReserveCheckBoxClick();
  ASSERT_EQ(t.store.list().size(), 1u);
  EXPECT_EQ(sch::DeviceSlotOf(t.store.list()[0].GCode), 0);
  EXPECT_EQ(t.table.popup().reserve_caption, "Correct");
  EXPECT_EQ(t.table.popup().info, "Save 1 Week, Quality 2");
  // Film overlaps it: slot 0 conflicts, slot 1 is taken.
  ASSERT_TRUE(t.table.HitTest(32 + 156 + 5, 40 + 17 + 5));
  t.table.ShowCellPopup();
  EXPECT_EQ(t.table.popup().slot, 1);
  t.table.ReserveCheckBoxClick();
  ASSERT_EQ(t.store.list().size(), 2u);
  bool slot1 = false;
  for (const auto& r : t.store.list()) slot1 |= r.ReservePgName == "Film" && sch::DeviceSlotOf(r.GCode) == 1;
  EXPECT_TRUE(slot1);
  // Cancel of the dialog on a reserved cell changes nothing; Remove cancels the reservation.
  t.options.answer = IRecordingOptions::Result::Cancel;
  t.table.ShowCellPopup();
  t.table.ReserveCheckBoxClick();
  EXPECT_EQ(t.store.list().size(), 2u);
  t.options.answer = IRecordingOptions::Result::Remove;
  t.table.ReserveCheckBoxClick();
  EXPECT_EQ(t.store.list().size(), 1u);
  EXPECT_EQ(t.table.popup().reserve_caption, "Reserve");
  EXPECT_NE(std::find(t.main.calls.begin(), t.main.calls.end(), "tray 6044"), t.main.calls.end());

  // A watch at midnight: the last slot, one minute, stored from 00:00:30.
  t.options.answer = IRecordingOptions::Result::Ok;
  t.main.now = sch::EncodeDateTime({2026, 3, 13, 8, 0, 0});
  ASSERT_TRUE(t.table.HitTest(40, 40));
  ASSERT_EQ(t.table.cells()[t.table.selected()].item.title, "Midnight");
  t.table.ShowCellPopup();
  t.table.WatchCheckBoxClick();
  const sch::TReserveItem* watch = nullptr;
  for (const auto& r : t.store.list())
    if (r.ReservePgName == "Midnight") watch = &r;
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(watch->IsRecord);
  EXPECT_EQ(sch::DeviceSlotOf(watch->GCode), 1);
  EXPECT_NEAR(watch->Start_Time, sch::EncodeDateTime({2026, 3, 14, 0, 0, 30}), 1e-9);
  EXPECT_NEAR(watch->End_Time, sch::EncodeDateTime({2026, 3, 14, 0, 1, 0}), 1e-9);

  // On air with the tuner: "OnAir", disabled while recording.
  t.main.tuner = true;
  t.main.recording = true;
  t.main.now = sch::EncodeDateTime({2026, 3, 14, 0, 10, 0});
  t.table.ShowCellPopup();
  EXPECT_EQ(t.table.popup().reserve_caption, "OnAir");
  EXPECT_FALSE(t.table.popup().reserve_enabled);
}

TEST(TableView, RowsAreFiledUnderTheirStationOrDay) {
  Table t;
  const auto at = [](int d, int h) { return sch::EncodeDateTime({2026, 3, d, h, 0, 0}); };
  auto item = [&](char kind, int channel, int day, int h, const std::string& title) {
    sch::TGuideItem i;
    i.code = sch::MakeGCode("G082", kind, channel, at(day, h), at(day, h + 1), 0);
    i.title = title;
    return i;
  };
  std::vector<sch::TGuideItem> items = {item('G', 11, 14, 20, "On MBC"),   item('G', 2006, 14, 21, "Cable SBS"),
                                        item('G', 11, 15, 9, "Tomorrow"),  item('M', 11, 14, 22, "A reservation"),
                                        item('G', 33, 14, 20, "No station")};
  sch::TGuideItem bad;
  bad.code = "G082garbage";
  items.push_back(bad);
  const std::vector<GuideStation> stations = {{6, "SBS"}, {11, "MBC"}};
  auto cells = FileTableCells(items, stations, false, at(14, 0), &t.store);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].column, 1);
  EXPECT_EQ(cells[0].channel_name, "MBC");
  EXPECT_EQ(cells[0].start_hour, 20);
  EXPECT_EQ(cells[1].column, 0);  // cable 2006 is RF 6
  EXPECT_EQ(cells[1].item.title, "Cable SBS");
  // The station table: by day from the 14th; the 15th is the second column.
  cells = FileTableCells({items[0], items[2]}, stations, true, at(14, 0), nullptr);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].column, 0);
  EXPECT_EQ(cells[1].column, 1);
  EXPECT_TRUE(FileTableCells({items[2]}, stations, true, at(16, 0), nullptr).empty());  // before the first day
}

TEST(TableView, OptionsStandInAnswersTheProgrammesOwnAttribute) {
  TOwnAttributeOptions options;
  TableCell cell = Cell(0, 20, 0, 60, "News");
  sch::Attribute a{1, 1, 1};
  EXPECT_EQ(options.Ask(cell, false, a), IRecordingOptions::Result::Ok);
  EXPECT_EQ(a, (sch::Attribute{6, 0, 0}));  // none of its own
  cell.item.attribute = sch::PackAttribute({2, 1, 5});
  EXPECT_EQ(options.Ask(cell, true, a), IRecordingOptions::Result::Ok);
  EXPECT_EQ(a, (sch::Attribute{2, 1, 5}));
}

TEST(TableView, SummaryTextOfThePopup) {
  sch::TGuideItem g;
  g.title = "Title only";
  EXPECT_EQ(SummaryText(g), "Title only");
  g.summary = "Plot.";
  EXPECT_EQ(SummaryText(g), "Plot.");
  g.director = "Ann";
  g.cast2 = "Cy";
  EXPECT_EQ(SummaryText(g), "[Castings] Ann, Cy\r\n\r\nPlot.");
}

// The station or channel name of a guide code, as the list pages' CH column shows it.
TEST(GuideTable, ChannelNameOfAGuideCode) {
  const std::vector<GuideStation> stations = {{6, "SBS"}, {11, "MBC"}};
  const auto day = sch::EncodeDateTime({2026, 3, 14, 20, 0, 0});
  struct Case {
    int channel;
    bool known;
    const char* name;
  } cases[] = {
      {11, true, "MBC"}, {2011, true, "MBC"}, {5006, true, "SBS"},  // air, cable and digital codes of stations
      {0, false, "Video"}, {9999, false, "S-VHS"}, {47, false, "CH47"},
  };
  for (const auto& c : cases) {
    const auto got = GetChannelOfGCode(sch::MakeGCode("G082", 'G', c.channel, day, day + 1.0 / 24, 0), stations, 82);
    EXPECT_EQ(got.known, c.known) << c.channel;
    EXPECT_EQ(got.name, c.name) << c.channel;
    EXPECT_EQ(got.channel, c.channel);
  }
  EXPECT_EQ(GetChannelOfGCode("G08200", stations, 82).name, "");
}

// The programme a station runs now: the one whose span holds the time, else the last one
// that began before it; the station of a channel by its RF number.
TEST(GuideTable, CurrentProgrammeOfAStation) {
  std::vector<TableCell> cells = {Cell(0, 18, 0, 60, "a"), Cell(0, 19, 0, 30, "b"), Cell(1, 19, 0, 60, "other"),
                                  Cell(0, 21, 0, 60, "c")};
  auto at = [](int h, int m) { return (h * 60 + m) / 1440.0; };
  EXPECT_EQ(CurrentProgramCell(cells, 0, at(19, 10)), 1);
  EXPECT_EQ(CurrentProgramCell(cells, 0, at(19, 30)), 1);  // a gap: the last one begun
  EXPECT_EQ(CurrentProgramCell(cells, 0, at(22, 30)), 3);
  EXPECT_EQ(CurrentProgramCell(cells, 0, at(17, 0)), -1);
  EXPECT_EQ(CurrentProgramCell(cells, 1, at(19, 0)), 2);
  EXPECT_EQ(CurrentProgramCell(cells, 2, at(19, 0)), -1);
  const std::vector<GuideStation> stations = {{6, "SBS"}, {11, "MBC"}};
  EXPECT_EQ(StationIndexOfChannel(stations, 5011), 1);
  EXPECT_EQ(StationIndexOfChannel(stations, 2006), 0);
  EXPECT_EQ(StationIndexOfChannel(stations, 47), 0);
}
