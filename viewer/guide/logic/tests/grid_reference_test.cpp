// The grid guide end to end on an ATSC multiplex built here: channel and event tables through
// the PSI library (libdvbpsi reads them first) into the stream guide, and the grid builds five
// rows by two hours with fillers, pages by row and hour, and reserves a cell.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dvbpsi_reference.h"
#include "fake_main_window.h"
#include "guide/grid.h"
#include "psi/processor.h"
#include "psi/psi_util.h"
#include "psi_test_support.h"
#include "table_builders.h"
#include "vantra/testing.h"

using namespace vantra::guide;
using namespace vantra::psi;
using namespace vantra::psi::testing;
namespace sch = vantra::schedule;

TEST(GridReference, AtscMultiplexFillsFiveRowsByTwoHours) {
  vantra::testing::TempHome home;
  const uint32_t now = 1'400'000'000 - 1'400'000'000 % 3600;  // on the hour, GPS seconds
  std::vector<VctChannelSpec> channels;
  std::vector<Bytes> eits;
  for (int c = 0; c < 7; ++c) {
    VctChannelSpec v{u"CH", 30, static_cast<uint16_t>(c + 1)};
    v.tsid = 0x0C00;
    v.program = static_cast<uint16_t>(c + 1);
    v.source_id = static_cast<uint16_t>(0x50 + c);
    v.descriptors = ServiceLocation(0x31, {{0x02, 0x31}});
    channels.push_back(v);
    eits.push_back(AtscEit(v.source_id, 1, 0,
                           {{static_cast<uint16_t>(0x100 + c), now, 3600, AtscText("First " + std::to_string(c))},
                            {static_cast<uint16_t>(0x200 + c), now + 3600 + 1200, 1800, AtscText("Second")},
                            {static_cast<uint16_t>(0x300 + c), now + 3 * 3600, 3600, AtscText("Third")}}));
  }
  const Bytes vct = Vct(0xC8, 0x0C00, 1, 0, 0, channels);
  Bytes ts = Packetize(0x1FFB, {vct});
  const Bytes eit_ts = Packetize(0x1D00, eits);
  ts.insert(ts.end(), eit_ts.begin(), eit_ts.end());
  const Reference ref = DecodeWithLibdvbpsi(ts);
  ASSERT_EQ(ref.vct.size(), 7u);
  ASSERT_EQ(ref.atsc_events.size(), 21u);

  auto p = std::make_unique<CPsiProcessor>();
  const SYSTEMTIME pc = GpsToSystemTime(int64_t{now});
  p->SetLocalTimeSource([pc] { return pc; });
  ASSERT_EQ(p->Process(vct.data(), vct.size()), 1);
  auto vcb = std::make_unique<VirtualChannelBlock>();
  uint32_t more = 0;
  ASSERT_EQ(p->GetVirtualChannelInfo(vcb.get(), &more), 1);
  TEpgManager manager;
  manager.UpdateEpgCh(5030, 30, *vcb);
  auto eb = std::make_unique<EventBlock>();
  for (const auto& e : eits) {
    ASSERT_EQ(p->Process(e.data(), e.size()), 1);
    ASSERT_EQ(p->GetEventBlock(eb.get()), 1);
    manager.UpdateEpgItem(*eb, 5030, TEpgManager::ProgramNumberOfSource(*vcb, eb->source_id, 0));
  }

  vantra::guide::testing::FakeMainWindow main;
  main.now = sch::EncodeDateTime({pc.wYear, pc.wMonth, pc.wDay, pc.wHour, pc.wMinute, pc.wSecond}) + 10 * sch::kOneMinute;
  main.tuned_key = 5030;
  main.program_number = 3;
  sch::ScheduleDb db;
  sch::ReservationStore store(db, main, "G082");
  sch::RecordedStore recorded(db);
  TGridGuide grid(manager, main, store, recorded);
  grid.Show();
  ASSERT_EQ(grid.row_ends().size(), 5u);
  EXPECT_EQ(grid.total_channels(), 7);
  // Each row: the first hour, a 20-minute filler, then 30 minutes of "Second" and a filler to the edge.
  const auto& cells = grid.cells();
  ASSERT_EQ(grid.row_ends()[0], 4);
  EXPECT_EQ(cells[0].info.title, "First 0");
  EXPECT_EQ(cells[0].width, 300);
  EXPECT_TRUE(cells[1].filler);
  EXPECT_EQ(cells[1].width, 100);
  EXPECT_EQ(cells[2].info.title, "Second");
  EXPECT_EQ(cells[3].width, 50);
  EXPECT_EQ(cells[grid.selected()].info.title, "First 2");  // the tuned programme on now
  EXPECT_TRUE(grid.PageRows(1));
  EXPECT_TRUE(grid.PageRows(1));
  EXPECT_FALSE(grid.PageRows(1));
  EXPECT_EQ(grid.cells()[0].info.title, "First 2");
  EXPECT_TRUE(grid.PageHours(1));
  grid.Key(37);  // from the filler under the window middle to "Second" on its left
  ASSERT_EQ(grid.cells()[grid.selected()].info.title, "Second");
  EXPECT_FALSE(grid.Reserve(true).empty());
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].ReservePgName, "Second");
}
