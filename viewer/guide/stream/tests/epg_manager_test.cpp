// The ATSC stream guide from hand-made engine blocks: channel tables merged per RF channel,
// events with the duplicate and overlap rules, and bounds on outside counts and titles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "stream/epg_manager.h"

using namespace vantra::guide;
using vantra::psi::EventBlock;
using vantra::psi::VirtualChannelBlock;
namespace sch = vantra::schedule;

namespace {

std::unique_ptr<VirtualChannelBlock> Channels(std::initializer_list<std::tuple<const char*, int, int, bool>> list) {
  auto b = std::make_unique<VirtualChannelBlock>();
  std::memset(b.get(), 0, sizeof *b);
  for (auto [name, major, program, scrambled] : list) {
    auto& e = b->entries[b->count++];
    std::strncpy(e.name, name, sizeof e.name);
    e.major = static_cast<uint16_t>(major);
    e.program_number = static_cast<uint16_t>(program);
    e.source_id = static_cast<uint16_t>(program + 0x30);
    e.access_controlled = scrambled ? 1 : 0;
  }
  return b;
}

std::unique_ptr<EventBlock> Events() {
  auto b = std::make_unique<EventBlock>();
  std::memset(b.get(), 0, sizeof *b);
  return b;
}

void Add(EventBlock& b, int id, int hour, int minute, uint32_t seconds, const char* title) {
  auto& e = b.events[b.num_events++];
  e.event_id = static_cast<uint16_t>(id);
  e.start = {2026, 3, 0, 14, static_cast<WORD>(hour), static_cast<WORD>(minute), 0, 0};
  e.length_seconds = seconds;
  std::strncpy(e.title, title, sizeof e.title - 1);
}

TDateTime At(int h, int m) { return sch::EncodeDateTime({2026, 3, 14, h, m, 0}); }

}  // namespace

TEST(EpgManager, ChannelTablesMergePerRfChannel) {
  TEpgManager m;
  m.UpdateEpgCh(46, 46, *Channels({{"PAY", 46, 1, true}}));
  EXPECT_EQ(m.EntryCount(), 0);  // all scrambled: nothing changes
  m.UpdateEpgCh(46, 46, *Channels({{"KXYZ", 46, 1, false}, {"PAY", 46, 2, true}, {"KXYZ-2", 46, 3, false}}));
  m.UpdateEpgCh(12, 12, *Channels({{"WABC", 12, 1, false}}));
  ASSERT_EQ(m.EntryCount(), 2);
  ASSERT_EQ(m.Entries().size(), 2u);
  EXPECT_EQ(m.Entries()[0].majorch, 12);  // sorted by display channel
  const auto& e = m.Entries()[1];
  EXPECT_EQ(e.progCount, 2);
  ASSERT_EQ(e.channels.size(), 2u);
  EXPECT_EQ(e.channels[1].stationName, "KXYZ-2");
  EXPECT_EQ(e.channels[1].sourceId, 3);
  EXPECT_EQ(e.channels[1].entryKey, 46);
  // A later table renames, keeps a name when it has none, and appends new channels.
  m.UpdateEpgCh(46, 46, *Channels({{"", 0, 1, false}, {"NEW", 47, 3, false}, {"ADD", 46, 4, false}}));
  EXPECT_EQ(m.EntryCount(), 2);
  ASSERT_EQ(e.channels.size(), 3u);
  EXPECT_EQ(e.channels[0].stationName, "KXYZ");
  EXPECT_EQ(e.channels[0].majorNumber, 46);
  EXPECT_EQ(e.channels[1].stationName, "NEW");
  EXPECT_EQ(e.channels[1].majorNumber, 47);
  EXPECT_EQ(e.progCount, 2);
  // An unterminated 40-byte name and a count beyond the table's capacity are bounded.
  auto wide = Channels({});
  wide->count = 5000;
  std::memset(wide->entries[0].name, 'W', sizeof wide->entries[0].name);
  wide->entries[0].program_number = 9;
  m.UpdateEpgCh(5, 5, *wide);
  ASSERT_EQ(m.Entries()[0].majorch, 5);
  EXPECT_EQ(m.Entries()[0].channels[0].stationName, std::string(40, 'W'));
  EXPECT_EQ(TEpgManager::ProgramNumberOfSource(*Channels({{"A", 1, 7, false}}), 7 + 0x30, 99), 7);
  EXPECT_EQ(TEpgManager::ProgramNumberOfSource(*Channels({{"A", 1, 7, false}}), 1, 99), 99);
  m.Clear();
  EXPECT_EQ(m.EntryCount(), 0);
  EXPECT_TRUE(m.Entries().empty());
}

TEST(EpgManager, DuplicatesAndOverlapsArePruned) {
  TEpgManager m;
  m.UpdateEpgCh(46, 46, *Channels({{"KXYZ", 46, 1, false}}));
  auto b = Events();
  Add(*b, 1, 19, 0, 3 * 3600, "Encloses");
  Add(*b, 2, 20, 30, 3600, "Starts inside");
  Add(*b, 3, 19, 30, 3600, "Ends inside");
  Add(*b, 4, 22, 0, 1800, "After");
  m.UpdateEpgItem(*b, 46, 1);
  m.UpdateEpgItem(*b, 99, 1);  // unknown key
  m.UpdateEpgItem(*b, 46, 2);  // unknown programme
  const auto& ch = m.Entries()[0].channels[0];
  EXPECT_EQ(ch.eventCounter, 4);
  // Repeated unchanged: every event is a duplicate by id; the counter stays.
  m.UpdateEpgItem(*b, 46, 1);
  EXPECT_EQ(ch.eventCounter, 4);
  ASSERT_EQ(ch.events.size(), 4u);

  auto c = Events();
  Add(*c, 9, 20, 0, 3600, "New");
  Add(*c, 10, 22, 0, 1800, "Same times as After");
  SYSTEMTIME bad{2026, 2, 0, 30, 20, 0, 0, 0};
  c->events[c->num_events].start = bad;  // 30 February: skipped, but counted as offered
  c->events[c->num_events++].event_id = 11;
  m.UpdateEpgItem(*c, 46, 1);
  ASSERT_EQ(ch.events.size(), 3u);
  EXPECT_EQ(ch.events[0].title, "Encloses");
  EXPECT_EQ(ch.events[1].title, "After");
  EXPECT_EQ(ch.events[2].title, "New");
  EXPECT_DOUBLE_EQ(ch.events[2].startTime, At(20, 0));
  EXPECT_NEAR(ch.events[2].end, At(21, 0), 1e-9);
  EXPECT_EQ(ch.eventCounter, 4 + 3 - 2 - 1);

  // A huge count reads only the block's 126 records; a long duration is capped at 30 days.
  auto d = Events();
  Add(*d, 20, 1, 0, 0xFFFFFFFF, "Capped");
  d->num_events = 100000;
  m.UpdateEpgItem(*d, 46, 1);
  EXPECT_NEAR(ch.events.back().end - ch.events.back().startTime, 30 + 0.0, 1.0 / 24);
  EXPECT_NEAR(TEpgManager::DurationOf(90061), 1 + (3600 + 60 + 1) / 86400.0, 1e-12);
}
