// The DVB stream guide from hand-made engine blocks: ordering, the transport change, the BCD
// conversion with its bounds, and the now/next lookups.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <sstream>

#include "stream/dvb_epg.h"
#include "stream/epg_manager.h"
#include "vantra/testing.h"

using namespace vantra::guide;
using vantra::psi::DvbEventBlock;
namespace sch = vantra::schedule;

namespace {

// The zero fill matters: Add uses num_events as its write position, and the text fields need their
// terminators.
std::unique_ptr<DvbEventBlock> Block(uint32_t tsid, uint32_t sid) {
  auto b = std::make_unique<DvbEventBlock>();
  std::memset(b.get(), 0, sizeof *b);
  b->transport_stream_id = tsid;
  b->service_id = sid;
  return b;
}

// Dates and times are BCD written as hex, so 0x20260314 is 14 March 2026 and 0x210000 is 21:00:00.
// There is no check against the block's capacity. The two fixed marker bytes let a test tell
// Value1 from Value2.
void Add(DvbEventBlock& b, uint32_t id, uint32_t date, uint32_t time, uint32_t duration, const char* title) {
  auto& e = b.events[b.num_events++];
  e.event_id = id;
  e.start_date = date;
  e.start_time = time;
  e.duration = duration;
  e.reserved2 = 0x11;
  e.parental_rating = 0x22;
  // Copying one byte less than the field keeps the last zero from Block, so a long title is still
  // terminated.
  std::strncpy(e.name, title, sizeof e.name - 1);
}

TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) { return sch::EncodeDateTime({y, mo, d, h, mi, s}); }

}  // namespace

TEST(DvbEpg, StoresSortsAndAnswersNowNext) {
  TDvbEpg epg;
  auto b = Block(0x0401, 0x1001);
  // The records go in out of order, and id 7 goes before id 4 with the same start, so both sort
  // keys have to do their work.
  Add(*b, 7, 0x20260314, 0x210000, 0x003000, "Late");
  Add(*b, 5, 0x20260314, 0x200000, 0x010000, "Evening");
  Add(*b, 4, 0x20260314, 0x210000, 0x250000, "Same start, lower id");
  epg.AddEvents(*b);
  ASSERT_EQ(epg.GetEventCount(0x1001), 3);
  EXPECT_EQ(epg.GetEventCount(0x1002), 0);
  // This reference points into the service vector, which a later AddEvents may grow or clear.
  // Checks after such calls go through Services() again.
  const auto& ev = epg.Services()[0].Events;
  EXPECT_EQ(ev[0].Title, "Evening");
  EXPECT_EQ(ev[1].EventId, 4u);  // equal starts: by event id
  EXPECT_EQ(ev[2].EventId, 7u);
  EXPECT_NEAR(ev[1].Duration, 1.0 + 1.0 / 24, 1e-9);  // 25 hours: one day and one hour
  EXPECT_EQ(ev[0].Value1, 0x11u);
  EXPECT_EQ(ev[0].Value2, 0x22u);

  TDvbEpgEvent now, next;
  now.Title = "stale";
  // One second before the exclusive end of Evening, which runs from 20:00 to 21:00.
  ASSERT_TRUE(epg.GetNowNext(0x1001, now, next, At(2026, 3, 14, 20, 59, 59)));
  EXPECT_EQ(now.Title, "Evening");
  EXPECT_EQ(next.EventId, 4u);
  // Nothing runs at 19:00, yet the title left by the call before must be cleared.
  EXPECT_FALSE(epg.GetNowNext(0x1001, now, next, At(2026, 3, 14, 19, 0)));
  EXPECT_TRUE(now.Title.empty());
  EXPECT_FALSE(epg.GetNowNext(0x9999, now, next, At(2026, 3, 14, 20, 30)));
  // Event 4 runs from 21:00 on the 14th to 22:00 on the 15th, while event 7 ended at 21:30 on the
  // 14th. Event 7 is still reported as next, because next means the following list position and
  // not a later start.
  ASSERT_TRUE(epg.GetNowNext(0x1001, now, next, At(2026, 3, 15, 21, 30)));  // inside the 25-hour one only
  EXPECT_EQ(now.EventId, 4u);
  EXPECT_EQ(next.EventId, 7u);

  ASSERT_TRUE(epg.GetLastTwoEvents(0x1001, now, next));
  EXPECT_EQ(now.EventId, 4u);
  EXPECT_EQ(next.EventId, 7u);

  // A repeated event id is skipped.
  auto again = Block(0x0401, 0x1001);
  // Both the time and the title differ from the stored event 5, so a replacement would show up in
  // the checks below.
  Add(*again, 5, 0x20260314, 0x220000, 0x010000, "Changed");
  epg.AddEvents(*again);
  EXPECT_EQ(epg.GetEventCount(0x1001), 3);
  EXPECT_EQ(epg.Services()[0].Events[0].Title, "Evening");

  // A single event is both now and next.
  auto one = Block(0x0401, 0x1002);
  Add(*one, 9, 0x20260314, 0x200000, 0x010000, "Alone");
  epg.AddEvents(*one);
  ASSERT_TRUE(epg.GetLastTwoEvents(0x1002, now, next));
  EXPECT_EQ(now.Title, "Alone");
  EXPECT_EQ(next.Title, "Alone");

  // Another transport empties the whole guide first.
  auto other = Block(0x0402, 0x2001);
  Add(*other, 1, 0x20260314, 0x200000, 0x010000, "Elsewhere");
  epg.AddEvents(*other);
  EXPECT_EQ(epg.TransportKey(), 0x0402u);
  EXPECT_EQ(epg.GetEventCount(0x1001), 0);
  EXPECT_EQ(epg.GetEventCount(0x1002), 0);
  EXPECT_EQ(epg.GetEventCount(0x2001), 1);
  EXPECT_FALSE(epg.GetLastTwoEvents(0x1001, now, next));
}

TEST(DvbEpg, OutsideBlocksAreBounded) {
  TDvbEpg epg;
  auto b = Block(1, 2);
  // The low nibble of 0x1A is above 9, so ReadBcd itself refuses it.
  Add(*b, 1, 0x2026031A, 0x200000, 0x010000, "BCD non-digit in the day");
  // 0x60 is proper BCD for 60, so this one passes ReadBcd and is refused by EncodeTime.
  Add(*b, 2, 0x20260314, 0x206000, 0x010000, "Minute 60");
  Add(*b, 3, 0x20260314, 0x200000, 0x00FF00, "Duration non-digit");
  // Again proper BCD; here the explicit limit of 59 on duration minutes refuses it.
  Add(*b, 4, 0x20260314, 0x200000, 0x006000, "Duration minute 60");
  Add(*b, 5, 0x20260314, 0x200000, 0x990000, "Longest duration");
  // Unterminated title and text: cut at their field sizes.
  auto& e = b->events[b->num_events++];
  // The noon start sorts this event ahead of id 5 at 20:00. Its duration stays zero, which
  // ConvertEvent accepts.
  e.event_id = 6;
  e.start_date = 0x20260314;
  e.start_time = 0x120000;
  std::memset(e.name, 'N', sizeof e.name);
  std::memset(e.text, 'T', sizeof e.text);
  b->num_events = 5000;  // beyond the block's capacity: only its 32 records are read
  // Id 6 sits at index 5, so the records from index 6 to the end are the ones that must fail on
  // their date.
  for (uint32_t i = 6; i < 32; ++i) b->events[i].start_date = 0x00000000;  // year 0: not a date
  epg.AddEvents(*b);
  ASSERT_EQ(epg.GetEventCount(2), 2);
  const auto& ev = epg.Services()[0].Events;
  EXPECT_EQ(ev[0].Title.size(), 64u);
  EXPECT_EQ(ev[0].Text.size(), 256u);
  EXPECT_EQ(ev[1].EventId, 5u);
  // 99 hours are 4 days and 3 hours, the most that two BCD digits can express.
  EXPECT_NEAR(ev[1].Duration, 4 + 3.0 / 24, 1e-9);
}

// Which calendar dates exist, decided by Python's datetime for the same table.
TEST(DvbEpg, ValidDatesAgreeWithPython) {
  if (!vantra::testing::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  // The table covers the century rule, with 2100 not a leap year and 2000 one, along with short
  // months and month or day values of 0 and 13.
  const std::vector<std::array<int, 3>> dates = {{2023, 2, 29}, {2024, 2, 29}, {2100, 2, 29}, {2000, 2, 29},
                                                 {2026, 4, 31}, {2026, 4, 30}, {2026, 12, 31}, {2026, 13, 1},
                                                 {2026, 0, 1},  {2026, 1, 0},  {1999, 11, 31}, {2026, 2, 30}};
  std::ostringstream script;
  script << "import datetime\n";
  // Each date prints exactly one 1 or 0 in table order, so the answers are matched to the dates by
  // position alone.
  for (auto [y, m, d] : dates)
    script << "try:\n datetime.date(" << y << "," << m << "," << d << "); print(1)\nexcept ValueError:\n print(0)\n";
  std::string out;
  ASSERT_EQ(vantra::testing::run("python3 -c " + vantra::testing::shell_quote(script.str()), &out), 0);
  std::istringstream answers(out);
  // The inverse of ReadBcd: 2026 puts 6, 2, 0 and 2 into rising nibbles and gives 0x2026.
  auto bcd = [](int v) {
    uint32_t r = 0;
    for (int i = 0; v > 0; ++i, v /= 10) r |= static_cast<uint32_t>(v % 10) << (4 * i);
    return r;
  };
  for (auto [y, m, d] : dates) {
    int valid = -1;
    answers >> valid;
    // Zero time and duration are valid BCD, so only the date decides the outcome.
    vantra::psi::DvbEventRecord r{};
    r.start_date = bcd(y) << 16 | bcd(m) << 8 | bcd(d);
    EXPECT_EQ(TDvbEpg::ConvertEvent(r).has_value(), valid == 1) << y << "-" << m << "-" << d;
    // The same date goes through the ATSC path, where an invalid one shows as 0 instead of
    // nullopt.
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    EXPECT_EQ(TEpgManager::EventStart(st) != 0, valid == 1) << y << "-" << m << "-" << d;
  }
}
