// The now/next strip over the real capture: blocks made by the PSI library fill the stream
// guide, and the strip's two titles are libdvbpsi's present and following titles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "dvbpsi_reference.h"
#include "fake_main_window.h"
#include "guide/now_next.h"
#include "psi/processor.h"
#include "psi_test_support.h"
#include "vantra/testing.h"

using namespace vantra::guide;
using namespace vantra::psi::testing;
namespace vt = vantra::testing;
namespace sch = vantra::schedule;

// Sends one capture down two paths and compares the ends: libdvbpsi decodes it as the reference,
// while CPsiProcessor turns its sections into event blocks that fill the fake window's stream
// guide, from which the strip takes its titles.
TEST(NowNextReference, StripTitlesAreLibdvbpsiPresentAndFollowing) {
  vt::TempHome home;
  const auto ts = vt::read_file(vt::testdata("broadcast/dvb-eit-present-following.ts"));
  const Reference ref = DecodeWithLibdvbpsi(ts);
  vantra::guide::testing::FakeMainWindow main;
  auto p = std::make_unique<vantra::psi::CPsiProcessor>();
  auto block = std::make_unique<vantra::psi::DvbEventBlock>();
  for (const auto& s : CutSections(ts)) {
    p->Process(s.bytes.data(), s.bytes.size());
    if (p->DvbEitChanged()) {
      // The block is reused, so it is cleared before each fill to keep entries of the previous one
      // out.
      std::memset(block.get(), 0, sizeof *block);
      p->GetDvbEventBlock(block.get());
      main.epg.AddEvents(*block);
    }
  }
  const TDvbEpgService* service = nullptr;
  // There is no break, so the last service with two or more events is taken.
  for (const auto& s : main.epg.Services())
    if (s.Events.size() >= 2) service = &s;
  ASSERT_NE(service, nullptr);
  main.service = service->Key;
  const auto& first = service->Events[0];
  // Half way through the first event makes it the present one and the second the following one.
  main.now = first.Start + first.Duration / 2;
  // libdvbpsi's events of that service in start order.
  std::vector<const RefEvent*> events;
  // Table 0x4E is the present/following table of the actual stream; other tables and unnamed
  // events would shift the two positions compared below.
  for (const auto& [key, ev] : ref.events)
    if (key.first == service->Key && ev.table_id == 0x4E && !ev.name.empty()) events.push_back(&ev);
  std::sort(events.begin(), events.end(), [](const RefEvent* a, const RefEvent* b) { return a->start < b->start; });
  ASSERT_GE(events.size(), 2u);

  sch::ScheduleDb db;
  sch::GuideQueries q(db, "G082");
  sch::ReservationStore store(db, main, "G082");
  web::TGuideImport import(db, q, "G082");
  TStreamReserver reserver(store, q, import, main);
  TNowNextStrip strip(main, reserver);
  strip.Show();
  // Reference names are cut to 63 bytes; shorter ones are compared whole.
  EXPECT_EQ(strip.PresentTitle(), "Now : " + events[0]->name.substr(0, 63));
  EXPECT_EQ(strip.FollowTitle(), "Next : " + events[1]->name.substr(0, 63));
}
