// ATSC PSIP in the processor: virtual channels, master guide, system time and events.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "psi/processor.h"
#include "psi/psi_util.h"
#include "table_builders.h"

using namespace vantra::psi;
using namespace vantra::psi::testing;

namespace {
constexpr int64_t kGpsEpoch = 315964800;

struct Atsc : ::testing::Test {
  std::unique_ptr<CPsiProcessor> p = std::make_unique<CPsiProcessor>();
  std::unique_ptr<VirtualChannelBlock> vcb = std::make_unique<VirtualChannelBlock>();
  SYSTEMTIME pc_clock{};
  void SetUp() override {
    std::memset(vcb.get(), 0, sizeof *vcb);
    p->SetLocalTimeSource([this] { return pc_clock; });
  }
  int Feed(const Bytes& s) { return p->Process(s.data(), s.size()); }
  static uint32_t Gps(int y, int mo, int d, int h, int mi, int s, int gps_utc) {
    return static_cast<uint32_t>(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - kGpsEpoch + gps_utc);
  }
};
}  // namespace

TEST_F(Atsc, VirtualChannelBlockFromTheVct) {
  VctChannelSpec a{u"KABC-HD", 7, 1};
  a.descriptors = ServiceLocation(0x31, {{0x02, 0x31}, {0x81, 0x34}});
  a.access_controlled = true;
  VctChannelSpec b{u"\u00c9TV", 7, 2};
  b.modulation = 6;  // not a known mode: stored as 0
  b.program = 2;
  b.source_id = 2;
  ASSERT_EQ(Feed(Vct(0xC8, 0x0815, 0, 0, 0, {a, b})), 1);
  EXPECT_EQ(p->VctChanged(), 1u);
  uint32_t more = 7;
  ASSERT_EQ(p->GetVirtualChannelInfo(vcb.get(), &more), 1);
  EXPECT_EQ(more, 0u);
  ASSERT_EQ(vcb->count, 2u);
  EXPECT_EQ(vcb->transport_stream_id, 0x0815);
  EXPECT_EQ(vcb->original_network_id, 0);
  const auto& e = vcb->entries[0];
  EXPECT_STREQ(e.name, "KABC-HD");
  EXPECT_EQ(e.major, 7);
  EXPECT_EQ(e.minor, 1);
  EXPECT_EQ(e.modulation, 4);
  EXPECT_EQ(e.service_type, 2);
  EXPECT_EQ(e.access_controlled, 1);
  EXPECT_EQ(e.pcr_pid, 0x31);
  ASSERT_EQ(e.num_elements, 2);
  EXPECT_EQ(e.stream_type[1], 0x81);
  EXPECT_EQ(e.elementary_pid[1], 0x34);
  EXPECT_STREQ(vcb->entries[1].name, "\xC3\x89TV");
  EXPECT_EQ(vcb->entries[1].modulation, 0);
  EXPECT_EQ(vcb->entries[1].pcr_pid, 0);  // no service location descriptor
  EXPECT_EQ(vcb->entries[1].num_elements, 0);
  EXPECT_STREQ(vcb->network_name, "KABC-HD");

  // A service location descriptor with 20 elements keeps the first 16.
  VctChannelSpec wide{u"WIDE", 9, 1};
  std::vector<std::pair<uint8_t, uint16_t>> elements;
  for (uint16_t i = 0; i < 20; ++i) elements.push_back({0x81, static_cast<uint16_t>(0x40 + i)});
  wide.descriptors = ServiceLocation(0x40, elements);
  auto other = std::make_unique<CPsiProcessor>();
  Bytes wide_vct = Vct(0xC8, 0x0815, 0, 0, 0, {wide});
  other->Process(wide_vct.data(), wide_vct.size());
  other->GetVirtualChannelInfo(vcb.get(), &more);
  EXPECT_EQ(vcb->entries[0].num_elements, 16);
  EXPECT_EQ(vcb->entries[0].elementary_pid[15], 0x4F);
  p->GetVirtualChannelInfo(vcb.get(), &more);

  // The same section again is skipped; 100 channels are not taken and leave the block alone.
  Feed(Vct(0xC8, 0x0815, 0, 0, 0, {a, b}));
  EXPECT_EQ(p->VctChanged(), 0u);
  Feed(Vct(0xC8, 0x0815, 1, 0, 0, {a}, 100));
  p->GetVirtualChannelInfo(vcb.get(), &more);
  EXPECT_EQ(vcb->count, 2u);
  // No channels: count 0 and an empty network name.
  Feed(Vct(0xC8, 0x0815, 2, 0, 0, {}));
  p->GetVirtualChannelInfo(vcb.get(), &more);
  EXPECT_EQ(vcb->count, 0u);
  EXPECT_STREQ(vcb->network_name, "");
}

TEST_F(Atsc, MoreSectionsFlagAndCableMultiplexCheck) {
  uint32_t more = 5;
  for (uint8_t sn = 0; sn < 3; ++sn) {
    VctChannelSpec c{u"CH", 10, static_cast<uint16_t>(sn + 1)};
    Feed(Vct(0xC8, 0x0815, 0, sn, 2, {c}));
    ASSERT_EQ(p->GetVirtualChannelInfo(vcb.get(), &more), 1);
    EXPECT_EQ(more, 1u) << int(sn);
    EXPECT_EQ(vcb->entries[0].minor, sn + 1);
    more = 5;
    p->GetVirtualChannelInfo(vcb.get(), &more);  // the same section asked for twice: unchanged
    EXPECT_EQ(more, 5u);
  }
  // On cable, a VCT naming another multiplex is refused and the next one parsed afresh.
  p->SetModulation(3);
  Feed(Pat(0x0815, 0, {{1, 0x100}}));
  VctChannelSpec other{u"X", 2, 1};
  other.tsid = 0x0999;
  Feed(Vct(0xC9, 0x0815, 4, 0, 0, {other}));
  EXPECT_EQ(p->GetVirtualChannelInfo(vcb.get(), &more), 0);
  VctChannelSpec mine{u"Y", 3, 1};
  EXPECT_EQ(Feed(Vct(0xC9, 0x0815, 4, 0, 0, {mine})), 1);
  EXPECT_EQ(p->GetVirtualChannelInfo(vcb.get(), &more), 1);
  EXPECT_STREQ(vcb->entries[0].name, "Y");
}

TEST_F(Atsc, MasterGuideBlock) {
  Feed(Mgt(3, {{0x0000, 0x1FFB, 3, 500}, {0x0100, 0x1D00, 1, 4000}, {0x0200, 0x1E00, 1, 900}}));
  EXPECT_EQ(p->MgtChanged(), 1u);
  auto m = std::make_unique<MasterGuideBlock>();
  ASSERT_EQ(p->GetMasterGuideBlock(m.get()), 1);
  EXPECT_EQ(m->version, 3u);
  ASSERT_EQ(m->tables_defined, 3u);
  EXPECT_EQ(m->tables[1].table_type, 0x0100);
  EXPECT_EQ(m->tables[1].table_type_pid, 0x1D00);
  EXPECT_EQ(m->tables[1].number_bytes, 4000u);
  Feed(Mgt(3, {{0x0000, 0x1FFB, 3, 500}, {0x0100, 0x1D00, 1, 4000}, {0x0200, 0x1E00, 1, 900}}));
  EXPECT_EQ(p->MgtChanged(), 0u);
}

TEST_F(Atsc, SystemTimeMapsStreamTimeOntoThePcClockAcrossMonths) {
  // Stream: 2025-01-31 23:59:50 UTC. PC clock: 2025-03-01 01:00:00, a month and an hour on.
  pc_clock = {2025, 3, 0, 1, 1, 0, 0, 0};
  const uint32_t now = Gps(2025, 1, 31, 23, 59, 50, 18);
  Feed(Stt(now, 18, 0x8A05));
  EXPECT_EQ(p->SttChanged(), 1u);
  SystemTimeBlock b{};
  p->GetSystemTimeBlock(&b);
  EXPECT_EQ(b.time.wYear, 2025);
  EXPECT_EQ(b.time.wMonth, 2);  // the fixed 9-hour shift of the stream clock
  EXPECT_EQ(b.time.wDay, 1);
  EXPECT_EQ(b.time.wHour, 8);
  EXPECT_EQ(b.daylight_saving, 1);
  EXPECT_EQ(b.ds_day_of_month, 10);
  EXPECT_EQ(b.ds_hour, 5);

  // An event starting 30 minutes after the stream's now shows 30 minutes after the PC's now.
  p->SetEitTimeOffset(static_cast<int32_t>(b.time_offset));
  Feed(AtscEit(1, 0, 0, {{1, now + 1800, 3600, AtscText("Late show")}}));
  auto e = std::make_unique<EventBlock>();
  ASSERT_EQ(p->GetEventBlock(e.get()), 1);
  const SYSTEMTIME& s = e->events[0].start;
  EXPECT_EQ(s.wYear, 2025);
  EXPECT_EQ(s.wMonth, 3);
  EXPECT_EQ(s.wDay, 1);
  EXPECT_EQ(s.wHour, 1);
  EXPECT_EQ(s.wMinute, 30);
  EXPECT_EQ(s.wSecond, 0);

  // Later STTs are taken (the clock does not go stale); the readers hear of it when the
  // mapping moves, not for every table.
  pc_clock = {2025, 3, 0, 1, 1, 0, 1, 0};
  Feed(Stt(now + 1, 18, 0x8A05));
  EXPECT_EQ(p->SttChanged(), 0u);
  p->GetSystemTimeBlock(&b);
  EXPECT_EQ(b.time.wSecond, 51);
  pc_clock = {2025, 3, 0, 1, 2, 0, 1, 0};  // the PC clock was set an hour on
  Feed(Stt(now + 1, 18, 0x8A05));
  EXPECT_EQ(p->SttChanged(), 1u);
}

TEST_F(Atsc, PcClockOneHourAheadShiftsEveryEvent) {
  const uint32_t now = Gps(2024, 6, 1, 12, 0, 0, 18);
  SYSTEMTIME stream = GpsToSystemTime(int64_t{now} - 18);
  pc_clock = SecondsToSystemTime(SystemTimeToSeconds(stream) + 3600);
  Feed(Stt(now, 18));
  SystemTimeBlock b{};
  p->GetSystemTimeBlock(&b);
  p->SetEitTimeOffset(static_cast<int32_t>(b.time_offset));
  Feed(AtscEit(3, 0, 0, {{9, now, 60, AtscText("Now")}}));
  auto e = std::make_unique<EventBlock>();
  p->GetEventBlock(e.get());
  EXPECT_EQ(SystemTimeToSeconds(e->events[0].start), SystemTimeToSeconds(stream) + 3600);
}

TEST_F(Atsc, EventSectionsByNumberLimitsAndCaptions) {
  auto e = std::make_unique<EventBlock>();
  EXPECT_EQ(p->GetEventBlock(e.get()), 0);
  // Two sections of one source with equal version and event count but different numbers.
  Feed(AtscEit(5, 0, 0, {{1, 1000, 60, AtscText("First")}}));
  EXPECT_EQ(p->EitChanged(), 1u);
  Feed(AtscEit(5, 0, 1, {{2, 2000, 60, AtscText("Second")}}));
  EXPECT_EQ(p->EitChanged(), 1u);
  p->GetEventBlock(e.get());
  EXPECT_STREQ(e->events[0].title, "Second");
  Feed(AtscEit(5, 0, 1, {{2, 2000, 60, AtscText("Second")}}));  // already taken
  EXPECT_EQ(p->EitChanged(), 0u);
  Feed(AtscEit(5, 1, 1, {{2, 2000, 60, AtscText("Second v1")}}));  // new version
  EXPECT_EQ(p->EitChanged(), 1u);

  // 40 events: 32 kept. Digital captions set the flag.
  std::vector<AtscEventSpec> many;
  for (uint16_t i = 0; i < 40; ++i) many.push_back({i, 5000u + i, 30, AtscText("E")});
  many[3].descriptors = Desc(0x86, {0xC1, 'e', 'n', 'g', 0x81, 0x3F, 0xFF});
  Feed(AtscEit(6, 0, 0, many));
  ASSERT_EQ(p->GetEventBlock(e.get()), 1);
  EXPECT_EQ(e->num_events, 32u);
  EXPECT_EQ(e->source_id, 6u);
  EXPECT_EQ(e->events[31].event_id, 31);
  EXPECT_EQ(e->events[0].etm_location, 1);
  EXPECT_EQ(e->events[0].num_title_strings, 1);
  EXPECT_EQ(e->events[0].title_segment_bytes[0], 2);
  EXPECT_EQ(p->EitCaptions(), 1u);

  // A title longer than the title field continues in the rating field, cut at characters:
  // 130 e-acute (two bytes each in UTF-8) and 5 b in two strings.
  Bytes two = {2};
  for (auto [n_acute, n_b] : {std::pair{100, 0}, std::pair{30, 5}}) {
    PutText(two, "eng");
    two.insert(two.end(), {1, 0, 0, static_cast<uint8_t>(n_acute + n_b)});
    two.insert(two.end(), n_acute, 0xE9);
    two.insert(two.end(), n_b, 'b');
  }
  Feed(AtscEit(7, 0, 0, {{1, 0, 60, two}}));
  p->GetEventBlock(e.get());
  std::string acute = "\xC3\xA9";
  std::string head, tail;
  for (int i = 0; i < 127; ++i) head += acute;
  for (int i = 0; i < 3; ++i) tail += acute;
  EXPECT_EQ(std::string(e->events[0].title), head);
  EXPECT_EQ(std::string(e->events[0].rating), tail + "bbbbb");
  EXPECT_EQ(e->events[0].num_title_strings, 2);
  EXPECT_EQ(e->events[0].title_segment_bytes[1], 70);
}

TEST_F(Atsc, ResetsClearTheTrackers) {
  VctChannelSpec c{u"A", 1, 1};
  Feed(Vct(0xC8, 1, 0, 1, 1, {c}));
  uint32_t more = 0;
  p->GetVirtualChannelInfo(vcb.get(), &more);
  p->ResetAtsc();
  EXPECT_EQ(Feed(Vct(0xC8, 1, 0, 1, 1, {c})), 1);
  EXPECT_EQ(p->VctChanged(), 1u);
  more = 0;
  p->GetVirtualChannelInfo(vcb.get(), &more);
  EXPECT_EQ(more, 1u);  // the last section handed out went back to 31
  Feed(Pat(1, 0, {{1, 0x100}}));
  p->ResetAll();
  Feed(Pat(1, 0, {{1, 0x100}}));
  EXPECT_EQ(p->PatChanged(), 1u);
}
