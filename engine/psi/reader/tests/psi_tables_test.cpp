// The shared table state on hand-built sections, with a demultiplexer in a graph to show the
// PID maps: programme list and PMT mapping from the PAT, streams and their PIDs from a PMT,
// the scrambled-PID list, selection rules, the filter's keep-mapped setting and the reader's
// section requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <tuple>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "psi/psi_tables.h"
#include "psi_test_support.h"
#include "registry/reg_key.h"
#include "support/pid_maps.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
namespace psi = vantra::psi;
using psi::testing::BuildSection;
using psi::testing::Put;

namespace {

std::vector<uint8_t> Pat(std::vector<std::pair<uint16_t, uint16_t>> programs, uint8_t version = 0) {
  std::vector<uint8_t> body;
  for (auto [n, pid] : programs) {
    Put(body, n, 2);
    Put(body, 0xE000 | pid, 2);
  }
  return BuildSection(0x00, 0x0101, version, 0, 0, body);
}

// PMT of `program`: PCR on the video PID, then (stream_type, PID, language or "").
std::vector<uint8_t> Pmt(uint16_t program, std::vector<std::tuple<uint8_t, uint16_t, std::string>> es,
                         uint8_t version = 0) {
  std::vector<uint8_t> body;
  Put(body, 0xE000 | std::get<1>(es.front()), 2);
  Put(body, 0xF000, 2);
  for (auto& [type, pid, lang] : es) {
    Put(body, type, 1);
    Put(body, 0xE000 | pid, 2);
    if (lang.empty()) {
      Put(body, 0xF000, 2);
    } else {
      Put(body, 0xF000 | 6, 2);
      Put(body, 0x0A, 1);
      Put(body, 4, 1);
      psi::testing::PutText(body, lang);
      Put(body, 0, 1);
    }
  }
  return BuildSection(0x02, program, version, 0, 0, body);
}

struct TablesFixture : ::testing::Test {
  vt::TempHome home;
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> demux;
  std::unique_ptr<psi::CPsiTables> t;
  std::vector<std::tuple<uint16_t, uint8_t, uint32_t>> requests;

  void Make(psi::CPsiTables::Host host) {
    dshow::RegisterMpeg2Demultiplexer();
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, iid_of<IGraphBuilder>, g.put_void()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, iid_of<IBaseFilter>,
                               demux.put_void()),
              S_OK);
    g->AddFilter(demux.get(), u"MPEG-2 Demultiplexer");
    for (auto [name, major] : {std::pair{u"Video Out", MEDIATYPE_Video}, std::pair{u"Audio Out", MEDIATYPE_Audio},
                               std::pair{u"psi", MEDIATYPE_MPEG2_SECTIONS}}) {
      AM_MEDIA_TYPE mt{};
      mt.majortype = major;
      ComPtr<IPin> p;
      ASSERT_EQ(demux.as<IMpeg2Demultiplexer>()->CreateOutputPin(&mt, const_cast<LPWSTR>(name), p.put()), S_OK);
    }
    t = std::make_unique<psi::CPsiTables>(host);
    t->SetDemuxControl(std::make_unique<psi::CDemuxControl>(g.get()));
    t->SetRequestSink([this](uint16_t pid, uint8_t tid, uint32_t wait) { requests.emplace_back(pid, tid, wait); });
    uint32_t country = 44, dvb = 1;
    t->SetInfo(psi::kInfoCountry, &country);
    t->SetInfo(psi::kInfoDvb, &dvb);
    t->SetRunState(1);
  }
  std::set<ULONG> Mapped(const char16_t* name) {
    ComPtr<IPin> p;
    demux->FindPin(name, p.put());
    return graph_test::MappedPids(p.get());
  }
  std::vector<uint32_t> Events() {
    std::vector<uint32_t> out;
    for (;;) {
      uint32_t code = 0;
      t->GetInfo(psi::kInfoNextEvent, &code);
      if (!code) return out;
      out.push_back(code);
    }
  }
  void Feed(const std::vector<uint8_t>& s) { t->Parse(s.data(), s.size()); }
};

const auto kPat = Pat({{1, 0x100}, {2, 0x200}, {0, 0x10}});
const auto kPmt1 = Pmt(1, {{0x02, 0x31, ""}, {0x03, 0x34, "eng"}, {0x03, 0x35, "deu"}});

}  // namespace

TEST_F(TablesFixture, PatAndPmtGiveTheListTheStreamsAndTheirPids) {
  Make(psi::CPsiTables::Host::kParserFilter);
  Feed(kPat);
  EXPECT_EQ(Events(), std::vector<uint32_t>{psi::kEventPatChanged});
  psi::ProgramList list{};
  t->GetInfo(psi::kInfoProgramList, &list);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.program_number[0], 1);
  EXPECT_EQ(list.pmt_pid[1], 0x200);
  EXPECT_EQ(list.program_number[2], 0);
  EXPECT_EQ(list.pmt_pid[2], 16);
  EXPECT_EQ(list.transport_stream_id, 0x0101);
  EXPECT_EQ(Mapped(u"psi"), (std::set<ULONG>{0x100, 0x200, 0x11, 0x12, 0x14}));
  EXPECT_TRUE(requests.empty());  // the filter is pushed its sections

  Feed(kPmt1);
  auto events = Events();
  EXPECT_NE(std::find(events.begin(), events.end(), psi::kEventStreamsChanged), events.end());
  psi::AvBlock av{};
  t->GetInfo(psi::kInfoAvBlock, &av);
  EXPECT_EQ(av.program_number, 1);
  EXPECT_EQ(av.pcr_pid, 0x31);
  ASSERT_EQ(av.audio.count, 2);
  EXPECT_EQ(av.audio.pid[1], 0x35);
  EXPECT_EQ(av.audio.language[0], 0x656E67u);  // "eng" as the descriptor carries it
  EXPECT_EQ(Mapped(u"Video Out"), std::set<ULONG>{0x31});
  EXPECT_EQ(Mapped(u"Audio Out"), std::set<ULONG>{0x34});
  EXPECT_TRUE(Mapped(u"psi").count(0x1FFB));

  // The user's audio choice (1-based) remaps the audio pin.
  uint32_t second = 2;
  t->SetInfo(psi::kInfoUserAudio, &second);
  EXPECT_EQ(Mapped(u"Audio Out"), std::set<ULONG>{0x35});

  // A programme the PAT does not list changes nothing.
  uint32_t missing = 99;
  t->SetInfo(psi::kInfoProgramNumber, &missing);
  EXPECT_TRUE(Events().empty());
  uint32_t selected = 0;
  t->GetInfo(psi::kInfoProgramNumber, &selected);
  EXPECT_EQ(selected, 1u);

  // Unknown codes do nothing; the DVB guide block is never filled.
  uint32_t v = 1;
  EXPECT_EQ(t->SetInfo(73, &v), 0);
  auto epg = std::make_unique<psi::DvbEventBlock>();
  t->GetInfo(psi::kInfoDvbEpg, epg.get());
  EXPECT_EQ(epg->num_events, 0u);
}

TEST_F(TablesFixture, AScrambledProgrammeGetsTheNullPidOnBothPins) {
  Make(psi::CPsiTables::Host::kParserFilter);
  vantra::registry::RegKey key(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data\\EncryptedInfo", true);
  const uint8_t list[] = {1, 0, 0x31, 0};
  key.WriteBinary("RF5", list, sizeof(list));
  uint32_t rf = 5;
  t->SetInfo(psi::kInfoChannelNumber, &rf);
  Feed(kPat);
  Feed(kPmt1);
  EXPECT_EQ(Mapped(u"Video Out"), std::set<ULONG>{0x1FFF});
  EXPECT_EQ(Mapped(u"Audio Out"), std::set<ULONG>{0x1FFF});
}

TEST_F(TablesFixture, KeepMappedSettingLeavesTheStreamPinsAlone) {
  Make(psi::CPsiTables::Host::kParserFilter);
  uint32_t dvb = 0;
  t->SetInfo(psi::kInfoDvb, &dvb);
  t->SetKeepPidsMapped(true);
  Feed(kPat);
  Feed(kPmt1);
  Feed(Pmt(2, {{0x02, 0x41, ""}, {0x81, 0x44, ""}}));
  Events();
  uint32_t two = 2;
  t->SetInfo(psi::kInfoProgramNumber, &two);
  EXPECT_EQ(Events(), std::vector<uint32_t>{psi::kEventStreamsChanged});
  psi::AvBlock av{};
  t->GetInfo(psi::kInfoAvBlock, &av);
  EXPECT_EQ(av.program_number, 2);
  EXPECT_TRUE(Mapped(u"Video Out").empty());
  EXPECT_TRUE(Mapped(u"Audio Out").empty());
  // A channel change under the setting keeps the tables' PIDs too.
  uint32_t rf = 7;
  t->SetInfo(psi::kInfoChannelNumber, &rf);
  EXPECT_TRUE(Mapped(u"psi").count(0x11));
}

TEST_F(TablesFixture, TheReaderRequestsThePmtsAndAChannelChangeUnmapsThem) {
  Make(psi::CPsiTables::Host::kSectionReader);
  Feed(kPat);
  using R = std::tuple<uint16_t, uint8_t, uint32_t>;
  EXPECT_EQ(requests, (std::vector<R>{{0x100, 2, 100}, {0x200, 2, 100}}));
  uint32_t rf = 9;
  t->SetInfo(psi::kInfoChannelNumber, &rf);
  EXPECT_TRUE(Mapped(u"psi").empty());
  // Nothing is parsed while not running.
  t->SetRunState(2);
  Events();
  Feed(Pat({{3, 0x300}}, 1));
  EXPECT_TRUE(Events().empty());
  psi::ProgramList list{};
  t->GetInfo(psi::kInfoProgramList, &list);
  EXPECT_EQ(list.program_number[0], 1);
}

TEST_F(TablesFixture, CaptionsRaiseTheGraphEventAndTheSystemTimeArrives) {
  Make(psi::CPsiTables::Host::kParserFilter);
  std::vector<long> graphEvents;
  t->SetGraphEventSink([&](long code) { graphEvents.push_back(code); });
  Feed(kPat);
  // PMT whose programme carries the ATSC registration ("GA94"): captions are signalled.
  std::vector<uint8_t> body;
  Put(body, 0xE031, 2);
  Put(body, 0xF006, 2);
  Put(body, 0x05, 1);
  Put(body, 4, 1);
  psi::testing::PutText(body, "GA94");
  Put(body, 0x02, 1);
  Put(body, 0xE031, 2);
  Put(body, 0xF000, 2);
  Feed(BuildSection(0x02, 1, 0, 0, 0, body));
  EXPECT_EQ(graphEvents, std::vector<long>{psi::kEventCaptions});

  // An ATSC system time table: event 9 and the time block.
  uint32_t country = 1, dvb = 0;
  t->SetInfo(psi::kInfoCountry, &country);
  t->SetInfo(psi::kInfoDvb, &dvb);
  Events();
  std::vector<uint8_t> stt;
  Put(stt, 0, 1);
  Put(stt, 1300000000, 4);  // seconds since 1980-01-06 (GPS)
  Put(stt, 18, 1);
  Put(stt, 0, 2);
  Feed(BuildSection(0xCD, 0, 0, 0, 0, stt));
  EXPECT_EQ(Events(), std::vector<uint32_t>{psi::kEventNewSystemTime});
  psi::SystemTimeBlock time{};
  t->GetInfo(psi::kInfoSystemTime, &time);
  EXPECT_EQ(time.time.wYear, 2021);
  uint32_t zero = 0;
  t->SetInfo(psi::kInfoClearSystemTime, &zero);
  t->GetInfo(psi::kInfoSystemTime, &time);
  EXPECT_EQ(time.time.wYear, 0);
}

namespace {
// A terrestrial VCT section of channels {name, major, minor, programme}.
std::vector<uint8_t> Vct(uint8_t version, uint8_t section, uint8_t last,
                         std::vector<std::tuple<std::string, int, int, int>> channels) {
  std::vector<uint8_t> body;
  Put(body, 0, 1);
  Put(body, channels.size(), 1);
  for (auto& [name, major, minor, program] : channels) {
    for (int i = 0; i < 7; ++i) Put(body, i < int(name.size()) ? name[i] : 0, 2);
    Put(body, 0xF0000000u | (uint32_t(major) << 18) | (uint32_t(minor) << 8) | 4, 4);
    Put(body, 0, 4);
    Put(body, 0x0101, 2);
    Put(body, program, 2);
    Put(body, 0x0D, 1);
    Put(body, 0xC2, 1);
    Put(body, 1, 2);
    Put(body, 0xFC00, 2);
  }
  Put(body, 0xFC00, 2);
  return BuildSection(0xC8, 0x0101, version, section, last, body);
}
}  // namespace

TEST_F(TablesFixture, ChannelTablesMergeIntoOneVirtualChannelBlock) {
  Make(psi::CPsiTables::Host::kSectionReader);
  uint32_t country = 1, dvb = 0;
  t->SetInfo(psi::kInfoCountry, &country);
  t->SetInfo(psi::kInfoDvb, &dvb);
  Feed(kPat);
  Events();
  Feed(Vct(0, 0, 1, {{"KAAA", 7, 1, 1}}));
  EXPECT_EQ(Events(), std::vector<uint32_t>{psi::kEventVctChanged});
  Feed(Vct(0, 1, 1, {{"KAAA", 7, 1, 1}, {"KAAA-2", 7, 2, 2}}));
  auto vcb = std::make_unique<psi::VirtualChannelBlock>();
  t->GetInfo(psi::kInfoVirtualChannels, vcb.get());
  ASSERT_EQ(vcb->count, 2u);  // 7.1 is kept once
  EXPECT_EQ(vcb->entries[0].major, 7);
  EXPECT_EQ(vcb->entries[1].minor, 2);
  EXPECT_EQ(vcb->entries[1].program_number, 2);
  EXPECT_EQ(vcb->transport_stream_id, 0x0101);
  // Clearing the channel block starts the merge again.
  uint32_t zero = 0;
  t->SetInfo(psi::kInfoClearVct, &zero);
  t->GetInfo(psi::kInfoVirtualChannels, vcb.get());
  EXPECT_EQ(vcb->count, 0u);
}

// A channel table that comes before the first PAT is listed once the PAT arrives, and stays
// listed when the same table repeats (the processor announces it only once).
TEST_F(TablesFixture, ChannelTableBeforeTheFirstPatIsListed) {
  for (auto host : {psi::CPsiTables::Host::kSectionReader, psi::CPsiTables::Host::kParserFilter}) {
    SCOPED_TRACE(static_cast<int>(host));
    Make(host);
    uint32_t country = 1, dvb = 0;
    t->SetInfo(psi::kInfoCountry, &country);
    t->SetInfo(psi::kInfoDvb, &dvb);
    Feed(Vct(0, 0, 0, {{"KAAA", 41, 1, 1}, {"KAAA-2", 41, 2, 2}}));
    Events();
    Feed(kPat);
    const auto events = Events();
    EXPECT_NE(std::find(events.begin(), events.end(), psi::kEventVctChanged), events.end());
    Feed(Vct(0, 0, 0, {{"KAAA", 41, 1, 1}, {"KAAA-2", 41, 2, 2}}));
    auto vcb = std::make_unique<psi::VirtualChannelBlock>();
    t->GetInfo(psi::kInfoVirtualChannels, vcb.get());
    ASSERT_EQ(vcb->count, 2u);
    EXPECT_EQ(vcb->entries[0].major, 41);
    EXPECT_EQ(vcb->entries[1].minor, 2);
    EXPECT_EQ(vcb->entries[1].program_number, 2);
  }
}

namespace {
// A DVB present/following section (0 present, 1 following) of `service` with one event named
// `name`.
std::vector<uint8_t> DvbEit(uint16_t service, uint16_t event, const std::string& name, uint8_t section = 0) {
  std::vector<uint8_t> body;
  Put(body, 0x0101, 2);  // transport stream
  Put(body, 0x2000, 2);  // original network
  Put(body, 1, 1);       // segment's last section
  Put(body, 0x4E, 1);    // last table
  Put(body, event, 2);
  Put(body, 60000, 2);      // MJD
  Put(body, 0x120000, 3);   // 12:00:00
  Put(body, 0x003000, 3);   // 30 minutes
  std::vector<uint8_t> d;
  Put(d, 0x4D, 1);
  Put(d, 5 + name.size(), 1);
  psi::testing::PutText(d, "eng");
  Put(d, name.size(), 1);
  psi::testing::PutText(d, name);
  Put(d, 0, 1);
  Put(body, 0x8000 | d.size(), 2);  // running, descriptors
  body.insert(body.end(), d.begin(), d.end());
  return BuildSection(0x4E, service, 0, section, 1, body);
}
}  // namespace

// Event blocks of many services announced in a burst, before the client reads any: every one
// announced can still be read, oldest first, though an unchanged table is never announced again.
TEST_F(TablesFixture, EventBlocksOfABurstAreAllKeptUntilRead) {
  Make(psi::CPsiTables::Host::kParserFilter);
  Feed(kPat);
  Events();
  constexpr int kServices = 40;
  for (int s = 0; s < kServices; ++s) Feed(DvbEit(uint16_t(0x300 + s), uint16_t(s), "Event " + std::to_string(s)));
  const auto codes = Events();
  const auto blocks = std::count(codes.begin(), codes.end(), uint32_t(psi::kEventNewEventBlock));
  ASSERT_EQ(blocks, kServices);
  auto block = std::make_unique<psi::EventBlock>();
  for (int s = 0; s < kServices; ++s) {
    t->GetInfo(psi::kInfoEventBlock, block.get());
    ASSERT_EQ(block->source_id, uint32_t(0x300 + s));
    ASSERT_EQ(block->num_events, 1u);
    EXPECT_EQ(std::string(block->events[0].title, strnlen(block->events[0].title, sizeof block->events[0].title)),
              "Event " + std::to_string(s));
  }
}

// More blocks in a burst than are kept, and the announcements of a reader that stopped and ran
// again: the blocks dropped unread come back when the broadcast repeats their sections
// unchanged, and only those (the rest stay taken).
TEST_F(TablesFixture, EventBlocksDroppedUnreadComeBackWithTheirRepeat) {
  Make(psi::CPsiTables::Host::kParserFilter);
  Feed(kPat);
  Events();
  constexpr int kServices = 40;  // two sections each: 80 blocks, 16 more than are kept
  auto sendAll = [&] {
    for (int s = 0; s < kServices; ++s)
      for (uint8_t sn : {0, 1})
        Feed(DvbEit(uint16_t(0x300 + s), uint16_t(2 * s + sn), "Event " + std::to_string(2 * s + sn), sn));
  };
  auto block = std::make_unique<psi::EventBlock>();
  std::map<uint16_t, std::string> got;  // event id -> title
  auto readAll = [&] {
    const auto codes = Events();
    const auto n = std::count(codes.begin(), codes.end(), uint32_t(psi::kEventNewEventBlock));
    for (long i = 0; i < n; ++i) {
      t->GetInfo(psi::kInfoEventBlock, block.get());
      EXPECT_EQ(block->num_events, 1u);
      const auto& e = block->events[0];
      EXPECT_TRUE(got.emplace(e.event_id, std::string(e.title, strnlen(e.title, sizeof e.title))).second)
          << "event " << e.event_id << " handed out twice";
    }
    return n;
  };
  sendAll();
  EXPECT_EQ(readAll(), 64);
  sendAll();  // the repeat: the 16 oldest, dropped unread, come back
  EXPECT_EQ(readAll(), 16);
  ASSERT_EQ(got.size(), size_t(2 * kServices));
  for (const auto& [id, title] : got) EXPECT_EQ(title, "Event " + std::to_string(id));
  sendAll();
  EXPECT_EQ(readAll(), 0);  // every block was read: nothing is announced again

  // A reader that runs again empties its announcements: the blocks they stood for come back
  // with their repeat instead of being handed out for later codes.
  Feed(DvbEit(0x500, 900, "Late"));
  t->EmptyQueue();
  Feed(DvbEit(0x501, 901, "Later"));
  sendAll();
  Feed(DvbEit(0x500, 900, "Late"));
  EXPECT_EQ(readAll(), 2);
  EXPECT_EQ(got[900], "Late");
  EXPECT_EQ(got[901], "Later");
}

// A host that dropped a block unread tells the reader its source: that service's sections are
// taken and announced again with their repeat, the other services' stay taken.
TEST_F(TablesFixture, AHostsForgottenSourceIsAnnouncedAgainWithItsRepeat) {
  Make(psi::CPsiTables::Host::kParserFilter);
  Feed(kPat);
  Events();
  auto sendBoth = [&] {
    Feed(DvbEit(0x300, 1, "Kept"));
    Feed(DvbEit(0x301, 2, "Dropped"));
  };
  auto announced = [&] {
    const auto codes = Events();
    return std::count(codes.begin(), codes.end(), uint32_t(psi::kEventNewEventBlock));
  };
  auto block = std::make_unique<psi::EventBlock>();
  sendBoth();
  ASSERT_EQ(announced(), 2);
  t->GetInfo(psi::kInfoEventBlock, block.get());
  t->GetInfo(psi::kInfoEventBlock, block.get());
  sendBoth();
  EXPECT_EQ(announced(), 0) << "unchanged sections are announced once";
  uint32_t source = 0x301;
  t->SetInfo(psi::kInfoForgetEvents, &source);
  sendBoth();
  ASSERT_EQ(announced(), 1);
  t->GetInfo(psi::kInfoEventBlock, block.get());
  EXPECT_EQ(block->source_id, 0x301u);
  EXPECT_EQ(std::string(block->events[0].title, strnlen(block->events[0].title, sizeof block->events[0].title)), "Dropped");
  t->SetInfo(psi::kInfoForgetEvents, nullptr);  // no value: nothing forgotten
  sendBoth();
  EXPECT_EQ(announced(), 0);
}
