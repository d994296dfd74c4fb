// The stream guide fed the way the main window feeds it, from sections through the PSI
// library: the real DVB capture against libdvbpsi's own decoding, and ATSC PSIP sections built
// here (compressed titles included) that libdvbpsi reads first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "dvbpsi_reference.h"
#include "huffman_support.h"
#include "psi/processor.h"
#include "psi/psi_util.h"
#include "psi_test_support.h"
#include "stream/dvb_epg.h"
#include "stream/epg_manager.h"
#include "table_builders.h"
#include "vantra/testing.h"

using namespace vantra::guide;
using namespace vantra::psi;
using namespace vantra::psi::testing;
namespace vt = vantra::testing;
namespace sch = vantra::schedule;

namespace {

// An MJD and BCD time as a date-time, worked out with the standard library's calendar.
TDateTime MjdToDateTime(uint64_t start) {
  using namespace std::chrono;
  // Modified Julian day 0 is 17 November 1858. The day count lies above bit 24 and the BCD time in
  // the 24 bits below.
  const year_month_day d{sys_days{1858y / November / 17} + days{static_cast<int>(start >> 24)}};
  auto two = [](uint32_t b) { return static_cast<int>((b >> 4) * 10 + (b & 15)); };
  const uint32_t t = start & 0xFFFFFF;
  return sch::EncodeDateTime({static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                              static_cast<int>(static_cast<unsigned>(d.day())), two(t >> 16), two((t >> 8) & 0xFF),
                              two(t & 0xFF)});
}

// As an example, 0x013000 gives (1 * 60 + 30) * 60 = 5400 seconds.
int BcdSeconds(uint32_t d) {
  auto two = [](uint32_t b) { return static_cast<int>((b >> 4) * 10 + (b & 15)); };
  return (two(d >> 16) * 60 + two((d >> 8) & 0xFF)) * 60 + two(d & 0xFF);
}

}  // namespace

TEST(StreamGuideReference, DvbCaptureEqualsLibdvbpsi) {
  const auto ts = vt::read_file(vt::testdata("broadcast/dvb-eit-present-following.ts"));
  const Reference ref = DecodeWithLibdvbpsi(ts);
  auto p = std::make_unique<CPsiProcessor>();
  auto block = std::make_unique<DvbEventBlock>();
  TDvbEpg epg;
  // Sections go in one by one, and the block is fetched as soon as a change is reported, so each
  // update reaches the guide before the next section is processed.
  for (const auto& s : CutSections(ts)) {
    p->Process(s.bytes.data(), s.bytes.size());
    if (p->DvbEitChanged()) {
      // Clearing the reused block keeps records of the previous section from showing through.
      std::memset(block.get(), 0, sizeof *block);
      p->GetDvbEventBlock(block.get());
      epg.AddEvents(*block);
    }
  }
  size_t named = 0;
  for (const auto& [key, ev] : ref.events) {
    if (ev.table_id != 0x4E || ev.name.empty()) continue;
    // Counts the events really compared; the check after the loop fails if the capture offered
    // none, which would otherwise pass unnoticed.
    ++named;
    const TDvbEpgService* service = nullptr;
    for (const auto& s : epg.Services())
      if (s.Key == key.first) service = &s;
    ASSERT_NE(service, nullptr) << key.first;
    const TDvbEpgEvent* e = nullptr;
    for (const auto& x : service->Events)
      if (x.EventId == key.second) e = &x;
    // The pointer is dereferenced next, so a missing event has to end the test here.
    ASSERT_NE(e, nullptr) << key.first << "/" << key.second;
    // The engine's name field has 64 bytes including the terminator, so the reference name is cut
    // to 63 before comparing.
    EXPECT_EQ(e->Title, ev.name.substr(0, 63));
    EXPECT_NEAR(e->Start, MjdToDateTime(ev.start), 1e-9);
    // Multiplying by 86400 turns days into seconds, which makes the tolerance one millisecond.
    EXPECT_NEAR(e->Duration * 86400, BcdSeconds(ev.duration), 1e-3);
  }
  ASSERT_GT(named, 0u);
  // Now and next at a moment inside each service's first event.
  for (const auto& s : epg.Services()) {
    // A service is created even when none of its records convert, so its list can be empty and
    // Events[0] would not exist.
    if (s.Events.empty()) continue;
    TDvbEpgEvent now, next;
    ASSERT_TRUE(epg.GetNowNext(s.Key, now, next, s.Events[0].Start + s.Events[0].Duration / 2));
    EXPECT_EQ(now.EventId, s.Events[0].EventId);
    // With no following event GetNowNext leaves the cleared title, hence the empty string.
    EXPECT_EQ(next.Title, s.Events.size() > 1 ? s.Events[1].Title : "");
  }
}

TEST(StreamGuideReference, AtscChannelsAndEventsThroughThePsiLibrary) {
  HuffmanEncoder titles(StandardHuffmanTable(1));
  VctChannelSpec a{u"KXYZ-HD", 46, 1};
  a.tsid = 0x0B22;
  a.program = 3;
  a.source_id = 0x41;
  a.descriptors = ServiceLocation(0x31, {{0x02, 0x31}, {0x81, 0x34}});
  VctChannelSpec b{u"PAY", 46, 2};
  b.tsid = 0x0B22;
  b.program = 4;
  b.source_id = 0x42;
  // The reference decoder still lists this channel, which is why it reports two, while UpdateEpgCh
  // leaves it out.
  b.access_controlled = true;
  b.descriptors = ServiceLocation(0x41, {{0x02, 0x41}});
  const Bytes vct = Vct(0xC8, 0x0B22, 1, 0, 0, {a, b});
  // Taken as GPS seconds, and the PC clock below is set to the same instant. Counted from it, the
  // first event covers 0 to 1800 seconds, the second 1800 to 7200 and the third 900 to 2700.
  const uint32_t now = 1'400'000'000;
  const std::string t2 = "The Compressed Feature Presentation";
  const Bytes eit = AtscEit(0x41, 2, 0,
                            {{0x301, now, 1800, AtscText("Morning News")},
                             {0x302, now + 1800, 5400, CompressedMss(1, titles.Encode(t2))},
                             {0x303, now + 900, 1800, AtscText("Overlaps both")}});
  Bytes ts = Packetize(0x1FFB, {vct});
  const Bytes eit_ts = Packetize(0x1D00, {eit});
  ts.insert(ts.end(), eit_ts.begin(), eit_ts.end());
  const Reference ref = DecodeWithLibdvbpsi(ts);
  ASSERT_EQ(ref.vct.size(), 2u);
  ASSERT_EQ(ref.atsc_events.size(), 3u);
  // The reference returns the title still compressed, so it is compared with the encoded bytes and
  // not with the text.
  EXPECT_EQ(ref.atsc_events[1].title, CompressedMss(1, titles.Encode(t2)));

  auto p = std::make_unique<CPsiProcessor>();
  const SYSTEMTIME pc = GpsToSystemTime(int64_t{now});
  // A fixed clock makes the converted start times independent of the machine running the test.
  p->SetLocalTimeSource([pc] { return pc; });
  ASSERT_EQ(p->Process(vct.data(), vct.size()), 1);
  auto vcb = std::make_unique<VirtualChannelBlock>();
  uint32_t more = 0;
  ASSERT_EQ(p->GetVirtualChannelInfo(vcb.get(), &more), 1);
  TEpgManager m;
  m.UpdateEpgCh(46, 46, *vcb);
  ASSERT_EQ(m.Entries().size(), 1u);
  ASSERT_EQ(m.Entries()[0].channels.size(), 1u);  // the scrambled one takes no part
  EXPECT_EQ(m.Entries()[0].channels[0].stationName, "KXYZ-HD");

  ASSERT_EQ(p->Process(eit.data(), eit.size()), 1);
  auto eb = std::make_unique<EventBlock>();
  ASSERT_EQ(p->GetEventBlock(eb.get()), 1);
  // The event table names source 0x41, but the guide stores the channel under program 3.
  const int program = TEpgManager::ProgramNumberOfSource(*vcb, eb->source_id, 0);
  EXPECT_EQ(program, ref.vct[0].program);
  m.UpdateEpgItem(*eb, 46, program);
  const auto& ch = m.Entries()[0].channels[0];
  // The third event overlaps the end of the first and the start of the second: both go.
  ASSERT_EQ(ch.events.size(), 1u);
  EXPECT_EQ(ch.events[0].title, "Overlaps both");
  // Three events were offered and two pushed out, which leaves 1.
  EXPECT_EQ(ch.eventCounter, 1);
  const auto& r = ref.atsc_events[2];
  EXPECT_EQ(ch.events[0].EventId, r.event_id);
  EXPECT_NEAR((ch.events[0].end - ch.events[0].startTime) * 86400, r.length, 1e-3);
  // The start keeps its distance from the PC clock.
  const TDateTime pc_now = sch::EncodeDateTime({pc.wYear, pc.wMonth, pc.wDay, pc.wHour, pc.wMinute, pc.wSecond});
  // Both sides should come to 900 seconds, the offset given to the third event.
  EXPECT_NEAR((ch.events[0].startTime - pc_now) * 86400, double(r.start) - now, 1e-3);

  // Without the overlapping one, the compressed title arrives decoded.
  const Bytes eit2 = AtscEit(0x41, 3, 0,
                             {{0x301, now, 1800, AtscText("Morning News")},
                              {0x302, now + 1800, 5400, CompressedMss(1, titles.Encode(t2))}});
  ASSERT_EQ(p->Process(eit2.data(), eit2.size()), 1);
  ASSERT_EQ(p->GetEventBlock(eb.get()), 1);
  // Clear also destroys the channel that `ch` refers to, so it must not be used from here on. The
  // channel table has to go in again before the events, or UpdateEpgItem would find no transport
  // and drop them.
  m.Clear();
  m.UpdateEpgCh(46, 46, *vcb);
  m.UpdateEpgItem(*eb, 46, program);
  const auto& ch2 = m.Entries()[0].channels[0];
  ASSERT_EQ(ch2.events.size(), 2u);
  EXPECT_EQ(ch2.events[0].title, "Morning News");
  EXPECT_EQ(ch2.events[1].title, t2);
  // The first event ends exactly where the second starts, and the strict overlap test keeps both.
  EXPECT_NEAR(ch2.events[1].startTime, ch2.events[0].end, 1e-9);
}
