// The guide's windows offscreen over a virtual clock: the now/next strip's window carries its
// class and caption, draws the strip's texts, follows keys, hides after ten quiet seconds of
// the platform clock, and a screenshot of it is written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "fake_main_window.h"
#include "forms/advanced_epg_form.h"
#include "gui_fixture.h"
#include "schedule/codes.h"

using namespace vantra::guide;
namespace sch = vantra::schedule;

namespace {

class GuideForms : public gui::test::GuiTest {
 protected:
  GuideForms() {
    main_.service = 7;
    main_.now = sch::EncodeDateTime({2026, 3, 14, 20, 15, 0});
    auto b = std::make_unique<vantra::psi::DvbEventBlock>();
    std::memset(b.get(), 0, sizeof *b);
    b->transport_stream_id = 1;
    b->service_id = 7;
    b->num_events = 2;
    b->events[0] = {1, 0x20260314, 0x200000, 0x010000, 0, 0, 0, "Evening News", "Today's news."};
    b->events[1] = {2, 0x20260314, 0x210000, 0x013000, 0, 0, 0, "Late Film", "A film."};
    main_.epg.AddEvents(*b);
  }
  vantra::guide::testing::FakeMainWindow main_;
  sch::ScheduleDb db_;
  sch::GuideQueries q_{db_, "G082"};
  sch::ReservationStore store_{db_, main_, "G082"};
  web::TGuideImport import_{db_, q_, "G082"};
  TStreamReserver reserver_{store_, q_, import_, main_};
  TNowNextStrip strip_{main_, reserver_};
};

}  // namespace

TEST_F(GuideForms, NowNextStripWindow) {
  TAdvancedEpgForm form(strip_, nullptr);
  EXPECT_EQ(form.ClassName(), "TAdvancedEpgForm");
  EXPECT_EQ(form.Caption(), "AdvancedEpg");
  EXPECT_EQ(::FindWindow("TAdvancedEpgForm", "AdvancedEpg"), form.Handle());
  form.ShowStrip(LayoutNowNext(0, 0, 0, 0, 800, 600));
  ASSERT_TRUE(SpinUntil([&] { return form.isVisible(); }));
  EXPECT_EQ(form.height(), 120);
  EXPECT_TRUE(form.PresentLabel->text().startsWith("Now : Evening News\r\n"));
  EXPECT_TRUE(form.FollowLabel->text().startsWith("Next : Late Film\r\n"));
  EXPECT_EQ(form.Button(TNowNextStrip::kNowInfo)->CurrentFrame(), 1);
  const auto shot = home_.path() / "now-next.png";
  ASSERT_TRUE(gui::save_screenshot(QString::fromStdString(shot.string()), &form));
  EXPECT_GT(std::filesystem::file_size(shot), 0u);

  form.HandleKey(40);
  form.HandleKey(40);
  form.HandleKey(13);  // the next programme's details
  EXPECT_TRUE(form.FollowDetailLabel->isVisibleTo(&form));
  EXPECT_FALSE(form.PresentLabel->isVisibleTo(&form));
  // Ten quiet seconds of the platform clock hide it.
  for (int i = 0; i < 9; ++i) {
    clock_.advance_ms(1000);
    ASSERT_TRUE(SpinUntil([&] { return strip_.quiet_ticks() == i + 1; })) << i;
  }
  EXPECT_TRUE(form.isVisible());
  clock_.advance_ms(1000);
  EXPECT_TRUE(SpinUntil([&] { return !form.isVisible(); }));
}
