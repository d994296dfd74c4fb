// The section processor: intake checks, programme tables, classification and DVB SI.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "psi/processor.h"
#include "psi/psi_util.h"
#include "table_builders.h"

using namespace vantra::psi;
using namespace vantra::psi::testing;

// Allocations are counted by alloc_counter.cpp (global operator new of this test program).
void SetAllocationCounting(bool on);
size_t AllocationCount();

namespace {
struct Proc : ::testing::Test {
  std::unique_ptr<CPsiProcessor> p = std::make_unique<CPsiProcessor>();
  int Feed(const Bytes& s) { return p->Process(s.data(), s.size()); }
};
}  // namespace

TEST_F(Proc, IntakeChecksCrcLengthsAndCountry) {
  Bytes pat = Pat(7, 0, {{1, 0x100}});
  EXPECT_EQ(p->Process(pat.data(), 0), 0);
  EXPECT_EQ(p->Process(nullptr, 10), 0);
  Bytes bad = pat;
  bad[9] ^= 1;
  EXPECT_EQ(Feed(bad), 0);
  EXPECT_EQ(p->ProgramCount(), 0u);
  // A section shorter than its length field says fails; stuffing behind it is not part of it.
  EXPECT_EQ(p->Process(pat.data(), pat.size() - 1), 0);
  Bytes stuffed = pat;
  stuffed.insert(stuffed.end(), 20, 0xFF);
  EXPECT_EQ(Feed(stuffed), 1);
  EXPECT_EQ(p->ProgramCount(), 1u);

  // The TDT carries no CRC; a TOT with a broken CRC is refused.
  Bytes tdt = {0x70, 0x70, 0x05, 0xC0, 0x79, 0x12, 0x45, 0x00};
  EXPECT_EQ(Feed(tdt), 1);
  EXPECT_EQ(p->TdtChanged(), 1u);
  EXPECT_EQ(p->DvbTime().utc_mjd, 0xC079u);
  Bytes tot = {0x73, 0x70, 0x0B, 0xC0, 0x79, 0x12, 0x45, 0x00, 0xF0, 0x00, 1, 2, 3, 4};
  EXPECT_EQ(Feed(tot), 0);
  EXPECT_EQ(p->TotChanged(), 0u);

  // Country 1 on the live player: DVB actual-stream tables are dropped, schedule EIT is not.
  p->SetSystemInfo(1, 3);
  EXPECT_EQ(Feed(Sdt(7, 1, 0, {{1, ServiceDesc(1, Str("P"), Str("S"))}})), 0);
  EXPECT_EQ(Feed(DvbEit(0x50, 1, 7, 1, 0, 0, {})), 1);
  EXPECT_EQ(p->IsCorrectTable(0x70), 0);
  p->SetDvb(1);
  EXPECT_EQ(p->IsCorrectTable(0x42), 1);
  p->SetSystemInfo(0, 3);
  p->SetDvb(0);
  EXPECT_EQ(p->IsCorrectTable(0x42), 1);
}

TEST_F(Proc, PatRepeatVersionChangeAndLimits) {
  EXPECT_EQ(Feed(Pat(7, 1, {{1, 0x100}, {2, 0x200}})), 1);
  EXPECT_EQ(p->PatChanged(), 1u);
  EXPECT_EQ(p->PatChanged(), 0u);  // read and cleared
  EXPECT_EQ(p->PatTransportStreamId(), 7u);
  ASSERT_EQ(p->ProgramCount(), 2u);
  EXPECT_EQ(p->PmtPid(1), 0x200u);
  Feed(Pmt(1, 0, 0x101, {{2, 0x101, {}}}));
  EXPECT_EQ(p->EsCount(1), 1u);

  Feed(Pat(7, 1, {{1, 0x100}, {2, 0x200}}));  // repeated: nothing changes
  EXPECT_EQ(p->PatChanged(), 0u);
  EXPECT_EQ(p->EsCount(1), 1u);

  Feed(Pat(7, 2, {{3, 0x300}}));  // new version: the store is emptied and refilled
  EXPECT_EQ(p->PatChanged(), 1u);
  ASSERT_EQ(p->ProgramCount(), 1u);
  EXPECT_EQ(p->ProgramNumber(0), 3u);
  EXPECT_EQ(p->FindProgram(1), -1);

  // A section with current_next_indicator 0 never changes a store.
  Feed(Pat(7, 3, {{9, 0x900}}, false));
  EXPECT_EQ(p->ProgramNumber(0), 3u);
  EXPECT_EQ(p->PatChanged(), 0u);

  // A PAT in two sections: the second section's programmes are added too.
  Bytes first, second;
  Put(first, 11, 2);
  Put(first, 0xE000 | 0x110, 2);
  Put(second, 12, 2);
  Put(second, 0xE000 | 0x120, 2);
  Feed(BuildSection(0x00, 9, 0, 0, 1, first));
  Feed(BuildSection(0x00, 9, 0, 1, 1, second));
  EXPECT_EQ(p->ProgramCount(), 2u);
  EXPECT_EQ(p->PmtPid(static_cast<uint32_t>(p->FindProgram(12))), 0x120u);

  // 70 programmes: 64 are kept.
  std::vector<std::pair<uint16_t, uint16_t>> many;
  for (uint16_t i = 1; i <= 70; ++i) many.push_back({i, static_cast<uint16_t>(0x100 + i)});
  Feed(Pat(8, 0, many));
  EXPECT_EQ(p->ProgramCount(), 64u);
  EXPECT_EQ(p->FindProgram(64), 63);
  EXPECT_EQ(p->FindProgram(65), -1);
}

TEST_F(Proc, PmtIsParsedAgainWhenItsVersionChanges) {
  Feed(Pat(7, 0, {{1, 0x100}}));
  Bytes lang = Desc(0x0A, {'d', 'e', 'u', 0});
  EXPECT_EQ(Feed(Pmt(1, 0, 0x101, {{0x02, 0x101, {}}, {0x03, 0x102, lang}})), 1);
  EXPECT_EQ(p->PmtChanged(), 1u);
  EXPECT_EQ(p->PcrPid(1), 0x101u);
  ASSERT_EQ(p->EsCount(1), 2u);
  EsRecord es{};
  ASSERT_TRUE(p->GetEsRecord(1, 1, es));
  EXPECT_EQ(es.pid, 0x102u);
  EXPECT_EQ(es.language, 0x646575u);
  EXPECT_FALSE(p->GetEsRecord(1, 2, es));

  Feed(Pmt(1, 0, 0x101, {{0x02, 0x101, {}}}));  // same version: ignored
  EXPECT_EQ(p->PmtChanged(), 0u);
  EXPECT_EQ(p->EsCount(1), 2u);
  Feed(Pmt(1, 1, 0x201, {{0x1B, 0x201, {}}}));  // streams moved: taken
  EXPECT_EQ(p->PmtChanged(), 1u);
  EXPECT_EQ(p->PcrPid(1), 0x201u);
  ASSERT_EQ(p->EsCount(1), 1u);

  // A programme the PAT did not list is parsed but not stored; ES descriptors keep 128 bytes.
  Feed(Pmt(5, 0, 0x501, {{0x02, 0x501, {}}}));
  EXPECT_EQ(p->FindProgram(5), -1);
  Bytes big;
  for (int i = 0; i < 30; ++i) big.insert(big.end(), {0x52, 3, 1, 2, 3});
  Feed(Pmt(1, 2, 0x101, {{0x06, 0x105, big}}));
  ASSERT_TRUE(p->GetEsRecord(1, 0, es));
  EXPECT_EQ(es.info_length, 128u);

  // Captions: a GA94 registration in the programme info.
  Feed(Pmt(1, 3, 0x101, {{0x02, 0x101, {}}}, Desc(0x05, Str("GA94"))));
  EXPECT_EQ(p->PmtCaptionFlag(), 1u);
  Feed(Pmt(1, 4, 0x101, {{0x02, 0x101, {}}}));
  EXPECT_EQ(p->PmtCaptionFlag(), 0u);
  Feed(Pmt(1, 5, 0x101, {{0x02, 0x101, Desc(0x86, {0xC1, 'e', 'n', 'g', 0x81, 0x3F, 0xFF})}}));
  EXPECT_EQ(p->PmtCaptionFlag(), 1u);

  // A PAT change resets the PMT list: the same PMT version is parsed again.
  Feed(Pat(7, 1, {{1, 0x100}}));
  EXPECT_EQ(Feed(Pmt(1, 5, 0x101, {{0x02, 0x101, {}}})), 1);
  EXPECT_EQ(p->PmtChanged(), 1u);
}

TEST_F(Proc, StreamClassificationAndAudioCodec) {
  struct Case {
    uint8_t type;
    Bytes descriptors;
    uint32_t kind, minor, codec_ok, codec;
  } cases[] = {
      {0x02, {}, kKindVideo, kVideoMpeg2, 0, 0},
      {0x1B, {}, kKindVideo, kVideoH264, 0, 0},
      {0x0F, {}, kKindAudio, kAudioAac, 1, kAudioAac},
      {0x81, {}, kKindAudio, kAudioAc3, 1, kAudioAc3},
      {0x06, Desc(0x6A, {0x00}), kKindAudio, kAudioAc3, 1, kAudioAc3},
      {0x06, Desc(0x03, {0x00}), kKindAudio, kAudioMpeg1, 1, kAudioNone},
      {0x06, Desc(0x59, {'e', 'n', 'g', 0x10, 0, 1, 0, 2}), kKindSubtitle, 0x10, 1, kAudioNone},
      {0x06, Desc(0x97, {}), kKindNone, 0, 1, kAudioNone},
      {0x05, {}, kKindNone, 0, 0, 0},
  };
  for (auto& c : cases) {
    EsRecord es{};
    es.stream_type = c.type;
    es.pid = 0x44;
    es.info_length = static_cast<uint32_t>(c.descriptors.size());
    if (!c.descriptors.empty()) std::memcpy(es.descriptors, c.descriptors.data(), c.descriptors.size());
    StreamGroup g;
    EXPECT_EQ(p->ClassifyStream(es, g), c.kind) << int(c.type);
    EXPECT_EQ(g.entries[0].type, c.minor) << int(c.type);
    EXPECT_EQ(g.entries[0].pid, 0x44);
    uint32_t codec = 99;
    EXPECT_EQ(p->AudioCodecOf(es, codec), static_cast<int>(c.codec_ok)) << int(c.type);
    if (c.codec_ok) {
      EXPECT_EQ(codec, c.codec) << int(c.type);
    }
  }
  // Teletext with two pages: two entries with the same PID.
  Bytes tt = Desc(0x56, {'d', 'e', 'u', (1 << 3) | 1, 0x00, 'e', 'n', 'g', (2 << 3) | 8 % 8, 0x88});
  EsRecord es{};
  es.stream_type = 0x06;
  es.pid = 0x45;
  es.info_length = static_cast<uint32_t>(tt.size());
  std::memcpy(es.descriptors, tt.data(), tt.size());
  StreamGroup g;
  EXPECT_EQ(p->ClassifyStream(es, g), kKindTeletext);
  ASSERT_EQ(g.entry_count, 2u);
  EXPECT_EQ(g.entries[0].page, (1u << 16) | 0x00);
  EXPECT_EQ(g.entries[1].type, 2);
  EXPECT_EQ(g.entries[1].pid, 0x45);
  EXPECT_EQ(g.entries[1].language, 0x656E67u);
  uint32_t codec = 0;
  EXPECT_EQ(p->AudioCodecOf(es, codec), 0);
  EXPECT_EQ(CPsiProcessor::VideoCodecOf(0x80), kVideoMpeg2);
}

// A language descriptor after another one (E-AC-3 streams carry 0x7A first) still gives the
// stream's language where streams are classified and audio codecs picked; the ES record's
// own language word is the first descriptor's only.
TEST_F(Proc, LanguageAnywhereInTheStreamsDescriptorLoop) {
  Feed(Pat(7, 0, {{1, 0x100}}));
  Bytes eac3 = Desc(0x7A, {0x00});
  Bytes deu = Desc(0x0A, {'d', 'e', 'u', 0});
  Bytes ac3 = Desc(0x52, {0x01});
  eac3.insert(eac3.end(), deu.begin(), deu.end());
  ac3.insert(ac3.end(), deu.begin(), deu.end());
  Feed(Pmt(1, 0, 0x101, {{0x02, 0x101, {}}, {0x06, 0x102, eac3}, {0x81, 0x103, ac3}, {0x03, 0x104, ac3}}));
  ASSERT_EQ(p->EsCount(1), 4u);
  for (uint32_t k = 1; k < 4; ++k) {
    EsRecord es{};
    ASSERT_TRUE(p->GetEsRecord(1, k, es));
    EXPECT_EQ(es.language, 0u) << k;
    StreamGroup g;
    EXPECT_EQ(p->ClassifyStream(es, g), kKindAudio) << k;
    EXPECT_EQ(g.entries[0].language, 0x646575u) << k;
    uint32_t codec = 0;
    EXPECT_EQ(p->AudioCodecOf(es, codec), 1) << k;
  }
}

TEST_F(Proc, NitAndSdtBuildTheServiceList) {
  // A NIT before any SDT creates numbered services; the SDT adds names and keeps the numbers.
  Feed(Nit(0x3001, 0, Desc(0x40, Str("Net")), {{0x10, 0x20, Lcn({{0x101, 7}, {0x102, 7}, {0x103, 9}})}}));
  EXPECT_EQ(p->NitChanged(), 1u);
  ASSERT_EQ(p->DvbServices().transport_count, 1u);
  EXPECT_EQ(p->DvbServices().transports[0].service_count, 3u);
  Feed(Sdt(0x10, 0x20, 0,
           {{0x101, ServiceDesc(1, Str("Prov"), Cat({{0x10, 0x00, 0x05}, Str("One")}))},
            {0x102, ServiceDesc(2, Str("Prov"), Str("Two"))},
            {0x103, ServiceDesc(0x19, Str("Prov"), Str("Three"))}}));
  EXPECT_EQ(p->SdtChanged(), 1u);
  auto block = std::make_unique<VirtualChannelBlock>();
  std::memset(block.get(), 0, sizeof *block);
  ASSERT_EQ(p->GetServicesInfo(block.get()), 1);
  ASSERT_EQ(block->count, 3u);
  EXPECT_STREQ(block->entries[0].name, "One");  // character-table prefix dropped
  EXPECT_EQ(block->entries[0].major, 7);
  EXPECT_EQ(block->entries[0].minor, 1);
  EXPECT_EQ(block->entries[1].minor, 2);  // second service on logical channel 7
  EXPECT_EQ(block->entries[2].major, 9);
  EXPECT_EQ(block->entries[2].service_type, 0x19 + 16);
  EXPECT_EQ(block->entries[1].program_number, 0x102);
  EXPECT_EQ(block->entries[1].channel_tsid, 0x10);
  EXPECT_EQ(block->original_network_id, 0x20);
  EXPECT_STREQ(block->network_name, "Net");
  EXPECT_EQ(p->GetServicesInfo(nullptr), 0);
}

TEST_F(Proc, NitOrdersTransportsAndNumbersServices) {
  for (uint16_t t = 1; t <= 4; ++t) Feed(Sdt(t, 0x20, 0, {{static_cast<uint16_t>(t * 16), {}}}));
  ASSERT_EQ(p->DvbServices().transport_count, 4u);
  // The NIT lists the transport stored at position 3 first: it moves to position 0, and the
  // transport that stood there is kept.
  Feed(Nit(0x3001, 0, {}, {{4, 0x20, Lcn({{64, 21}})}}));
  const auto& st = p->DvbServices();
  ASSERT_EQ(st.transport_count, 4u);
  EXPECT_EQ(st.transports[0].transport_stream_id, 4);
  EXPECT_EQ(st.transports[0].services[0].lcn, 21);
  bool kept_first = false;
  for (uint32_t i = 0; i < st.transport_count; ++i) kept_first |= st.transports[i].transport_stream_id == 1;
  EXPECT_TRUE(kept_first);

  // A logical channel descriptor that names every stored service numbers each one and keeps
  // the service count.
  Feed(Sdt(9, 0x20, 0, {{1, {}}, {2, {}}, {3, {}}}));
  Feed(Nit(0x3001, 1, {}, {{9, 0x20, Lcn({{3, 30}, {1, 10}, {2, 20}})}}));
  int t = -1;
  for (uint32_t i = 0; i < st.transport_count; ++i)
    if (st.transports[i].transport_stream_id == 9) t = static_cast<int>(i);
  ASSERT_GE(t, 0);
  EXPECT_EQ(st.transports[t].service_count, 3u);
  EXPECT_EQ(st.transports[t].services[0].lcn, 10);
  EXPECT_EQ(st.transports[t].services[2].lcn, 30);
}

TEST_F(Proc, SdtOfSeveralSectionsKeepsEveryService) {
  Feed(Sdt(5, 1, 0, {{1, ServiceDesc(1, {}, Str("A"))}}, 0, 1));
  Feed(Sdt(5, 1, 0, {{2, ServiceDesc(1, {}, Str("B"))}}, 1, 1));
  Feed(Sdt(5, 1, 0, {{1, ServiceDesc(1, {}, Str("A"))}}, 0, 1));  // repeated: skipped
  ASSERT_EQ(p->DvbServices().transports[0].service_count, 2u);
  EXPECT_STREQ(p->DvbServices().transports[0].services[1].name, "B");
  // Without a NIT, the first provider name names the network.
  Feed(Sdt(5, 1, 1, {{1, ServiceDesc(1, Str("Provider"), Str("A"))}}));
  EXPECT_STREQ(p->DvbServices().network_name, "Provider");
}

// Dates outside the conversion's range are clamped, never converted by overflow: an event on
// MJD 0 moved back a day by the local offset, and one on the last MJD moved forward.
TEST_F(Proc, DvbEventDatesOutOfRangeAreClamped) {
  p->SetDvbLocalTimeOffset(-60);
  Feed(DvbEit(0x4E, 0x101, 0x10, 0x20, 0, 0, {{1, 0, 0x003000, 0x010000, ShortEvent("Early", "")}}));
  auto b = std::make_unique<DvbEventBlock>();
  ASSERT_EQ(p->GetDvbEventBlock(b.get()), 1);
  ASSERT_EQ(b->num_events, 1u);
  EXPECT_EQ(b->events[0].start_date, 0x19000301u);
  EXPECT_EQ(b->events[0].start_time, 0x233000u);
  p->SetDvbLocalTimeOffset(120);
  Feed(DvbEit(0x4E, 0x102, 0x10, 0x20, 0, 0, {{2, 0xFFFF, 0x233000, 0x010000, ShortEvent("Late", "")}}));
  ASSERT_EQ(p->GetDvbEventBlock(b.get()), 1);
  ASSERT_EQ(b->num_events, 1u);
  EXPECT_EQ(b->events[0].start_date, 0x20380423u);
  EXPECT_EQ(MjdToBcdDate(-1), 0x19000301u);
  EXPECT_EQ(MjdToBcdDate(int64_t{1} << 40), 0x21000228u);
}

TEST_F(Proc, DvbEventsTakeTheLocalOffsetAcrossMidnight) {
  p->SetDvbLocalTimeOffset(60);
  Bytes rating = Desc(0x55, {'G', 'B', 'R', 12});
  Feed(DvbEit(0x4E, 0x101, 0x10, 0x20, 0, 0,
              {{1, 0xC079, 0x233000, 0x013000, Cat({ShortEvent("News", "Late news"), rating})},
               {2, 0xC079, 0x010000, 0x003000, {}}}));  // no short event: left out
  EXPECT_EQ(p->DvbEitChanged(), 1u);
  auto b = std::make_unique<DvbEventBlock>();
  ASSERT_EQ(p->GetDvbEventBlock(b.get()), 1);
  EXPECT_EQ(b->service_id, 0x101u);
  ASSERT_EQ(b->num_events, 1u);
  EXPECT_EQ(b->events[0].start_date, 0x19931014u);
  EXPECT_EQ(b->events[0].start_time, 0x003000u);
  EXPECT_EQ(b->events[0].duration, 0x013000u);
  EXPECT_EQ(b->events[0].parental_rating, 12u);
  EXPECT_STREQ(b->events[0].name, "News");

  auto e = std::make_unique<EventBlock>();
  ASSERT_EQ(p->ConvertDvbEvents(e.get()), 1);
  ASSERT_EQ(e->num_events, 1u);
  EXPECT_EQ(e->events[0].start.wDay, 14);
  EXPECT_EQ(e->events[0].start.wMinute, 30);
  EXPECT_EQ(e->events[0].length_seconds, 5400u);
  EXPECT_STREQ(e->events[0].title, "News");
  EXPECT_STREQ(e->events[0].description, "Late news");
  EXPECT_STREQ(e->events[0].rating, "12+");
  EXPECT_EQ(e->events[0].num_title_strings, 1);

  // The same section again is skipped; a schedule section is taken but never parsed.
  Feed(DvbEit(0x4E, 0x101, 0x10, 0x20, 0, 0, {{1, 0xC079, 0x233000, 0x013000, ShortEvent("News", "")}}));
  EXPECT_EQ(p->DvbEitChanged(), 0u);
  EXPECT_EQ(Feed(DvbEit(0x50, 0x101, 0x10, 0x20, 0, 0, {{9, 0xC079, 0, 0, ShortEvent("Other", "")}})), 1);
  EXPECT_EQ(p->DvbEitChanged(), 0u);
  p->GetDvbEventBlock(b.get());
  EXPECT_STREQ(b->events[0].name, "News");
}

TEST_F(Proc, TotKeepsLocalTimeOffsets) {
  Bytes lto = Desc(0x58, {'D', 'E', 'U', 0x03, 0x01, 0x00, 0xC0, 0x79, 0x02, 0x00, 0x00, 0x02, 0x00});
  Bytes body = {0x73, 0x70, 0x00, 0xC0, 0x79, 0x12, 0x45, 0x00};
  Put(body, 0xF000 | lto.size(), 2);
  body.insert(body.end(), lto.begin(), lto.end());
  Put(body, 0, 4);
  body[1] = static_cast<uint8_t>(0x70 | ((body.size() - 3) >> 8));
  body[2] = static_cast<uint8_t>(body.size() - 3);
  FixCrc(body);
  EXPECT_EQ(Feed(body), 1);
  EXPECT_EQ(p->TotChanged(), 1u);
  ASSERT_EQ(p->DvbTime().offset_count, 1u);
  EXPECT_EQ(p->DvbTime().offsets[0].offset_minutes, -60);
  EXPECT_EQ(p->DvbTime().offsets[0].next_offset_minutes, -120);
}

TEST_F(Proc, ProcessAllocatesNothingPerSection) {
  VctChannelSpec c{u"A", 1, 1};
  c.descriptors = ServiceLocation(0x31, {{0x02, 0x31}});
  const std::vector<Bytes> sections = {
      Pat(7, 0, {{1, 0x100}}),
      Pmt(1, 0, 0x101, {{0x02, 0x101, {}}, {0x06, 0x102, Desc(0x56, {'d', 'e', 'u', 9, 0})}}),
      Nit(0x3001, 0, Desc(0x40, Str("Net")), {{7, 1, Lcn({{1, 5}})}}),
      Sdt(7, 1, 0, {{1, ServiceDesc(1, Str("P"), Str("S"))}}),
      DvbEit(0x4E, 1, 7, 1, 0, 0, {{1, 0xC079, 0x120000, 0x010000, ShortEvent("N", "T")}}),
      Vct(0xC8, 7, 0, 0, 0, {c}),
      Mgt(0, {{0x100, 0x1D00, 0, 100}}),
      Stt(1'400'000'000, 18),
      AtscEit(1, 0, 0, {{1, 1'400'000'000, 60, AtscText("Title")}}),
  };
  SetAllocationCounting(true);
  auto probe = std::make_unique<int>(1);  // the counter sees allocations
  SetAllocationCounting(false);
  ASSERT_EQ(AllocationCount(), 1u);
  int results = 0;
  SetAllocationCounting(true);
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& s : sections) results += Feed(s);
  SetAllocationCounting(false);
  EXPECT_EQ(results, 2 * static_cast<int>(sections.size()));
  EXPECT_EQ(AllocationCount(), 0u);
}
