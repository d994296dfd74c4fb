// The grid guide over a hand-filled stream guide and a fake main window: cells and fillers,
// headers, cutting of titles, key navigation, paging by row and hour, and watching, recording
// and reserving a cell.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fake_main_window.h"
#include "guide/grid.h"
#include "vantra/testing.h"

using namespace vantra::guide;
using namespace vantra::guide::testing;
namespace sch = vantra::schedule;

namespace {

using Ev = std::tuple<int, int, int, int, const char*>;  // start h:m, end h:m, title

// `channels` channels on RF 7 (key 5007), each with the given events on 2026-03-14.
void Fill(TEpgManager& m, int channels, const std::vector<std::vector<Ev>>& events) {
  auto vcb = std::make_unique<vantra::psi::VirtualChannelBlock>();
  std::memset(vcb.get(), 0, sizeof *vcb);
  for (int c = 0; c < channels; ++c) {
    auto& e = vcb->entries[vcb->count++];
    std::snprintf(e.name, sizeof e.name, "ST%d", c);
    e.major = static_cast<uint16_t>(c == 1 ? 11 : 7);
    e.program_number = static_cast<uint16_t>(c + 1);
  }
  m.UpdateEpgCh(5007, 7, *vcb);
  for (int c = 0; c < channels; ++c) {
    auto eb = std::make_unique<vantra::psi::EventBlock>();
    std::memset(eb.get(), 0, sizeof *eb);
    const auto& list = c < static_cast<int>(events.size()) ? events[c] : events.back();
    int id = 1;
    for (auto [sh, sm, eh, em, title] : list) {
      auto& e = eb->events[eb->num_events++];
      e.event_id = static_cast<uint16_t>(id++);
      e.start = {2026, 3, 0, 14, static_cast<WORD>(sh), static_cast<WORD>(sm), 0, 0};
      e.length_seconds = static_cast<uint32_t>(((eh * 60 + em) - (sh * 60 + sm)) * 60);
      std::strncpy(e.title, title, sizeof e.title - 1);
    }
    m.UpdateEpgItem(*eb, 5007, c + 1);
  }
}

struct Grid {
  vantra::testing::TempHome home;
  FakeMainWindow main;
  TEpgManager manager;
  sch::ScheduleDb db;
  sch::ReservationStore store{db, main, "G082"};
  sch::RecordedStore recorded{db};
  TGridGuide grid{manager, main, store, recorded};
  Grid(int channels, const std::vector<std::vector<Ev>>& events) {
    main.now = sch::EncodeDateTime({2026, 3, 14, 20, 10, 0});
    main.tuned_key = 5007;
    main.program_number = 1;
    Fill(manager, channels, events);
  }
};

const std::vector<Ev> kRow = {{19, 30, 21, 30, "Long evening programme"}, {21, 30, 22, 30, "Late"}};
const std::vector<Ev> kGap = {{20, 0, 20, 40, "Short"}, {21, 0, 22, 0, "After gap"}};

}  // namespace

TEST(Grid, CellsFillersAndHeaders) {
  Grid g(3, {kRow, kGap, {{23, 0, 23, 30, "Outside"}, {23, 30, 23, 45, "Also outside"}}});
  g.grid.Show();
  const auto& cells = g.grid.cells();
  ASSERT_EQ(g.grid.row_ends().size(), 3u);
  EXPECT_EQ(g.grid.time_header(1), "  20:30");
  EXPECT_EQ(g.grid.date_header(), "2026/03/14");
  // 19:30-21:30 in a 20:00-22:00 window: from the left edge, 450 pixels.
  EXPECT_EQ(cells[0].left, 152);
  EXPECT_EQ(cells[0].width, 450);
  EXPECT_EQ(cells[1].width, 150);
  // 20:40-21:00 left empty: a 100-pixel filler.
  ASSERT_EQ(g.grid.row_ends()[1] - g.grid.row_ends()[0], 3);
  EXPECT_TRUE(cells[3].filler);
  EXPECT_EQ(cells[3].left, 152 + 200);
  EXPECT_EQ(cells[3].width, 100);
  EXPECT_EQ(cells[3].info.title, kNoInformation);
  // A row without programmes in the window: one filler of 600 pixels.
  EXPECT_EQ(g.grid.row_ends()[2] - g.grid.row_ends()[1], 1);
  EXPECT_EQ(cells.back().width, 600);
  EXPECT_EQ(g.grid.row_headers()[0], "  D07-1 [ST0]");
  EXPECT_EQ(g.grid.row_headers()[1], "  D11-2 [ST1]");
  EXPECT_EQ(CellText("Long evening programme", 100), "  Long ev..");
  EXPECT_EQ(CellText("T", 100), "  T");
  EXPECT_EQ(CellText("Wide", 5), "..");
  // The current programme of the tuned service is selected.
  EXPECT_EQ(g.grid.selected(), 0);
  EXPECT_EQ(g.grid.channel_label, "CHANNEL : D 7-1 [ST0]");
  EXPECT_EQ(g.grid.time_label, "TIME : 19:30 ~ 21:30");
  const auto b = g.grid.ButtonsFor(0);
  EXPECT_TRUE(b.record);
  EXPECT_FALSE(b.reserve);
  EXPECT_FALSE(b.view_is_watch);

  // Tooltips: under the cell, kept left of 548; a programme's four lines, a filler's title.
  auto tip = g.grid.TooltipFor(0, 30);
  ASSERT_TRUE(tip.shown);
  EXPECT_EQ(tip.left, 152 + 30);
  EXPECT_EQ(tip.top, cells[0].top + 35);
  EXPECT_EQ(tip.lines.size(), 4u);
  EXPECT_EQ(tip.lines[1], "CHANNEL : D 7-1 [ST0]");
  EXPECT_EQ(tip.height, 70);
  tip = g.grid.TooltipFor(3, 400);
  EXPECT_EQ(tip.left, 548);
  EXPECT_EQ(tip.lines, (std::vector<std::string>{std::string("TITLE :  ") + kNoInformation}));
  EXPECT_FALSE(g.grid.TooltipFor(-1, 0).shown);
}

TEST(Grid, KeysPagingAndHours) {
  Grid g(3, {kRow, kGap});
  g.grid.Show();
  g.grid.Key(40);  // down: the cell of row 1 spanning the left edge
  EXPECT_EQ(g.grid.cells()[g.grid.selected()].info.title, "Short");
  g.grid.Key(39);  // right: the filler that starts where it ends
  EXPECT_TRUE(g.grid.cells()[g.grid.selected()].filler);
  g.grid.Key(40);
  g.grid.Key(40);  // the last row of three channels: no paging below
  EXPECT_EQ(g.grid.first_row(), 0);
  g.grid.Key(38);
  g.grid.Key(38);
  g.grid.Key(38);  // row 0, fewer than 6 channels: nothing to page
  EXPECT_EQ(g.grid.first_row(), 0);
  // The previous hour at the present hour does nothing; the next hour moves the window.
  const auto ws = g.grid.window_start();
  EXPECT_FALSE(g.grid.PageHours(-1));
  EXPECT_TRUE(g.grid.PageHours(1));
  EXPECT_NEAR(g.grid.window_start() - ws, 1.0 / 24, 1e-9);
  EXPECT_TRUE(g.grid.PageHours(-1));
  EXPECT_NEAR(g.grid.window_start(), ws, 1e-9);

  Grid many(8, {kRow});
  many.grid.Show();
  EXPECT_EQ(many.grid.total_channels(), 8);
  for (int i = 0; i < 4; ++i) many.grid.Key(40);
  EXPECT_EQ(many.grid.first_row(), 0);
  many.grid.Key(40);  // from the last row: one channel further
  EXPECT_EQ(many.grid.first_row(), 1);
  EXPECT_TRUE(many.grid.PageRows(1));
  EXPECT_TRUE(many.grid.PageRows(1));
  EXPECT_FALSE(many.grid.PageRows(1));  // 3 + 5 = 8 channels: the end
  EXPECT_FALSE(many.grid.Build(4, many.grid.window_start()));
}

TEST(Grid, WatchRecordAndReserve) {
  Grid g(2, {kRow, kGap});
  g.grid.Show();
  // Record now: tunes, then waits for the tuner to show the channel.
  ASSERT_TRUE(g.grid.RecordNow());
  EXPECT_EQ(g.main.calls.back(), "tune 5007/1");
  g.grid.ChangeChTimerTick();
  EXPECT_TRUE(g.grid.pending());
  g.main.device_channel = 5007;
  g.grid.ChangeChTimerTick();
  EXPECT_FALSE(g.grid.pending());
  EXPECT_EQ(g.main.calls.back(), "record 1 Long evening programme 80");
  // A tune that never matches gives up with a message.
  g.grid.Show();
  g.main.device_channel = 0;
  ASSERT_TRUE(g.grid.RecordNow());
  for (int i = 0; i < TGridGuide::kTuneTimeout; ++i) g.grid.ChangeChTimerTick();
  EXPECT_FALSE(g.grid.pending());
  EXPECT_EQ(g.main.calls.back(), std::string("box VantraHDTV Error 12 ") + kTuneFailedMessage);

  // Reserve the later programme; again it conflicts on the only device.
  g.grid.Show();
  g.grid.Key(39);
  ASSERT_EQ(g.grid.cells()[g.grid.selected()].info.title, "Late");
  const std::string code = g.grid.Reserve(true);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(g.store.list().size(), 1u);
  EXPECT_EQ(g.store.list()[0].ReservePgName, "Late");
  EXPECT_EQ(g.store.list()[0].ReserveChName, "ST0");
  EXPECT_EQ(g.main.calls.back(), "info VantraHDTV Info 5 Late  ");
  EXPECT_TRUE(g.grid.Reserve(true).empty());
  EXPECT_EQ(g.main.calls.back(), std::string("box VantraHDTV Error 12 ") + kOverlapsMessage);
  // Watching a programme that has not begun reserves it for watching; one on now tunes.
  g.main.now = sch::EncodeDateTime({2026, 3, 14, 20, 20, 0});
  g.grid.Key(37);
  EXPECT_TRUE(g.grid.Watch());
  EXPECT_EQ(g.main.calls.back(), "tune 5007/1");
  // A passed programme is refused.
  g.grid.Show();
  g.main.now = sch::EncodeDateTime({2026, 3, 14, 23, 0, 0});
  EXPECT_TRUE(g.grid.Reserve(true).empty());
  EXPECT_EQ(g.main.calls.back(), std::string("box VantraHDTV Error 12 ") + kPassedHoursMessage);
}

TEST(Grid, WindowedTitleLabelLines) {
  EXPECT_EQ(WindowedTitleLabel("Short"), "TITLE : Short\r\n");
  const std::string title(40, 'x');
  EXPECT_EQ(WindowedTitleLabel(title), "TITLE : " + std::string(32, 'x') + "\r\n" + std::string(8, 'x') + "\r\n");
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xED\x95\x9C";
  const std::string label = WindowedTitleLabel(wide);
  EXPECT_EQ(label.find("\r\n"), 8 + 32 * 3u);  // never inside a character
}

TEST(Grid, EnterFocusesAndPressesProgrammeButtons) {
  Grid g(2, {kRow, kGap});
  g.grid.Show();
  // On now: record is the first enabled button (reserve is not, the programme has begun).
  EXPECT_EQ(g.grid.Key(13), TGridGuide::kNoButton);
  EXPECT_EQ(g.grid.focused_button(), TGridGuide::kRecordButton);
  g.grid.Key(37);  // nothing enabled on the left: stays
  EXPECT_EQ(g.grid.focused_button(), TGridGuide::kRecordButton);
  g.grid.Key(39);
  EXPECT_EQ(g.grid.focused_button(), TGridGuide::kViewButton);
  g.grid.Key(40);  // back to the cell
  EXPECT_EQ(g.grid.focused_button(), TGridGuide::kNoButton);
  EXPECT_EQ(g.grid.cells()[g.grid.selected()].info.title, "Long evening programme");
  g.grid.Key(13);
  EXPECT_EQ(g.grid.Key(13), TGridGuide::kRecordButton);
  EXPECT_TRUE(g.grid.pending());
  // A filler offers the manual recording only.
  g.grid.Show();
  g.grid.Key(40);
  g.grid.Key(39);
  ASSERT_TRUE(g.grid.cells()[g.grid.selected()].filler);
  g.grid.Key(13);
  EXPECT_EQ(g.grid.focused_button(), TGridGuide::kManualButton);
}
