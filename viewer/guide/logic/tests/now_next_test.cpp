// The now/next strip on hand-made stream events and a fake main window: layout classes, texts,
// keys, the quiet-time close, recording the present programme and reserving the next one
// through the schedule library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fake_main_window.h"
#include "guide/now_next.h"
#include "schedule/codes.h"
#include "vantra/testing.h"

using namespace vantra::guide;
using namespace vantra::guide::testing;
namespace sch = vantra::schedule;

namespace {

void Feed(TDvbEpg& epg, uint32_t sid) {
  auto b = std::make_unique<vantra::psi::DvbEventBlock>();
  std::memset(b.get(), 0, sizeof *b);
  b->transport_stream_id = 1;
  b->service_id = sid;
  auto add = [&](uint32_t id, uint32_t time, uint32_t dur, const char* name, const std::string& text) {
    auto& e = b->events[b->num_events++];
    e.event_id = id;
    e.start_date = 0x20260314;
    e.start_time = time;
    e.duration = dur;
    std::strncpy(e.name, name, sizeof e.name - 1);
    std::strncpy(e.text, text.c_str(), sizeof e.text - 1);
  };
  add(1, 0x200000, 0x010000, "Evening News", std::string(160, 'n'));
  add(2, 0x210000, 0x013000, "Late Film", "A film.");
  epg.AddEvents(*b);
}

struct Strip {
  vantra::testing::TempHome home;
  FakeMainWindow main;
  sch::ScheduleDb db;
  sch::GuideQueries q{db, "G082"};
  sch::ReservationStore store{db, main, "G082"};
  web::TGuideImport import{db, q, "G082"};
  TStreamReserver reserver{store, q, import, main};
  TNowNextStrip strip{main, reserver};
  Strip() {
    main.service = 0x1001;
    main.now = sch::EncodeDateTime({2026, 3, 14, 20, 15, 0});
    Feed(main.epg, 0x1001);
  }
};

}  // namespace

TEST(NowNext, LayoutClassesAndWrapping) {
  const auto l = LayoutNowNext(100, 50, 0, 20, 1366, 768);
  EXPECT_EQ(l.strip_height, 140);
  EXPECT_EQ(l.top_margin, 4);
  EXPECT_EQ(l.gap, 2);
  EXPECT_EQ(l.title_font, 17);
  EXPECT_EQ(l.description_font, 12);
  EXPECT_EQ(l.top, 50 + 20 + 768 - 140);
  EXPECT_EQ(l.buttons_x, 1366 - 210);
  EXPECT_EQ(l.next_record_top, 4 + 70 + 2 + 30);
  for (auto [height, strip, margin] : {std::tuple{480, 120, 0}, {699, 120, 0}, {800, 160, 9}, {999, 180, 14}, {1080, 200, 19}}) {
    const auto x = LayoutNowNext(0, 0, 0, 0, 800, height);
    EXPECT_EQ(x.strip_height, strip) << height;
    EXPECT_EQ(x.top_margin, margin) << height;
  }
  const std::string w = WrapDescription(std::string(160, 'a'));
  EXPECT_EQ(w, std::string(80, 'a') + "\r\n" + std::string(80, 'a') + "\r\n\r\n");
  EXPECT_EQ(WrapDescription("short"), "short\r\n");
  // 80 characters of two bytes each stay on one line.
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(WrapDescription(wide), wide.substr(0, 160) + "\r\n" + wide.substr(160) + "\r\n");
  EXPECT_TRUE(EpgKeyOpensNowNextStrip(true, 2));
  EXPECT_FALSE(EpgKeyOpensNowNextStrip(true, 1));
  EXPECT_FALSE(EpgKeyOpensNowNextStrip(false, 5));
}

TEST(NowNext, KeysModesAndQuietClose) {
  Strip s;
  s.strip.Show();
  EXPECT_EQ(s.strip.PresentTitle(), "Now : Evening News");
  EXPECT_EQ(s.strip.FollowTitle(), "Next : Late Film");
  EXPECT_EQ(s.strip.present(), "Now : Evening News\r\n14 03 2026 - (20:00 ~ 21:00) ");
  EXPECT_EQ(s.strip.focus(), TNowNextStrip::kNowInfo);
  s.strip.Key(38);  // Up from the first cycles to the last
  EXPECT_EQ(s.strip.focus(), TNowNextStrip::kHide);
  s.strip.Key(40);
  s.strip.Key(40);
  s.strip.Key(40);
  EXPECT_EQ(s.strip.focus(), TNowNextStrip::kNextInfo);
  s.strip.Key(13);
  EXPECT_EQ(s.strip.mode(), 2);
  EXPECT_FALSE(s.strip.PresentVisible());
  EXPECT_TRUE(s.strip.ButtonVisible(TNowNextStrip::kNextRecord));
  EXPECT_FALSE(s.strip.ButtonVisible(TNowNextStrip::kNowRecord));
  EXPECT_EQ(s.strip.follow_detail(), "A film.\r\n");
  EXPECT_EQ(s.strip.focus(), TNowNextStrip::kBackEpg);
  s.strip.Key(40);
  EXPECT_EQ(s.strip.focus(), TNowNextStrip::kNextRecord);
  s.strip.Key(40);
  s.strip.Key(13);  // Back
  EXPECT_EQ(s.strip.mode(), 0);
  // Nine quiet ticks keep it, a key starts the count again, the tenth quiet tick hides it.
  for (int i = 0; i < 9; ++i) s.strip.Tick();
  EXPECT_TRUE(s.strip.visible());
  s.strip.Key(37);
  for (int i = 0; i < 9; ++i) s.strip.Tick();
  EXPECT_TRUE(s.strip.visible());
  s.strip.Tick();
  EXPECT_FALSE(s.strip.visible());
  EXPECT_EQ(s.main.calls, (std::vector<std::string>{"controller shown", "channel list"}));

  // Without stream events the labels say so.
  s.main.service = 0x2002;
  s.strip.Show();
  EXPECT_EQ(s.strip.present(), TNowNextStrip::kNoInformation);
  s.strip.Key(27);
  EXPECT_FALSE(s.strip.visible());
}

TEST(NowNext, RecordsThePresentAndReservesTheNext) {
  Strip s;
  s.strip.Show();
  s.strip.Key(40);  // NowRecord
  s.strip.Key(13);
  EXPECT_FALSE(s.strip.visible());
  ASSERT_FALSE(s.main.calls.empty());
  EXPECT_EQ(s.main.calls.back(), "record 1 Evening News 45");

  s.main.calls.clear();
  s.strip.Show();
  for (int i = 0; i < 3; ++i) s.strip.Key(40);  // NextRecord
  s.strip.Key(13);
  const std::string code = s.strip.last_reserved();
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(sch::GetGCodeChannel(code), 5046);
  EXPECT_EQ(s.store.GetReservedCode(0), code);
  EXPECT_EQ(s.main.calls.back(), "focus");
  EXPECT_NE(std::find(s.main.calls.begin(), s.main.calls.end(), "tray 6044"), s.main.calls.end());
  auto st = s.db.connection().Prepare("SELECT PL_GCode, PL_Name, PL_Attribute FROM ProgramList");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Text(0), code);
  EXPECT_EQ(st.Text(1), "Late Film");
  EXPECT_EQ(st.Int(2), sch::PackAttribute({6, 0, 0}));
  EXPECT_FALSE(st.Step());

  // Reserving it again overlaps the reservation just made.
  s.main.calls.clear();
  s.strip.Show();
  for (int i = 0; i < 3; ++i) s.strip.Key(40);
  s.strip.Key(13);
  ASSERT_FALSE(s.main.calls.empty());
  EXPECT_NE(s.main.calls.back().find("It's overlapped with 'Late Film'"), std::string::npos) << s.main.calls.back();

  // Off live tuner the record buttons do nothing; a programme already over is refused.
  s.main.calls.clear();
  s.main.live = false;
  s.strip.Show();
  s.strip.Key(40);
  s.strip.Key(13);
  EXPECT_TRUE(s.strip.visible());
  s.main.live = true;
  s.main.now = sch::EncodeDateTime({2026, 3, 14, 23, 0, 0});  // after both: the last two are shown
  s.strip.Key(13);
  EXPECT_EQ(s.main.calls.back(), std::string("box VantraHDTV Error 12 ") + kPassedHoursMessage);
}

TEST(NowNext, TwoAnalogChannelsAreNotReservedAtOnce) {
  Strip s;
  s.main.devices = {1, 2};
  const auto at = [](int h, int m) { return sch::EncodeDateTime({2026, 3, 14, h, m, 0}); };
  const sch::TDateTime day = sch::EncodeDateTime({2026, 3, 14, 0, 0, 0});
  const sch::Attribute once{6, 0, 0};
  // An analog air channel (12) reserved 21:00-22:00.
  ASSERT_FALSE(s.reserver.ReserveStreamProgram(0, 12, "Analog one", once, at(22, 0), at(21, 0), day).empty());
  // The check looks at the other programme's channel only (the caller asks for analog codes).
  EXPECT_FALSE(s.reserver.IsOverlapFreeOfAnalog(sch::MakeGCode("G082", 'M', 5046, at(21, 30), at(22, 30), 1)));
  EXPECT_FALSE(s.reserver.IsOverlapFreeOfAnalog(sch::MakeGCode("G082", 'M', 2013, at(21, 30), at(22, 30), 0)));
  EXPECT_TRUE(s.reserver.IsOverlapFreeOfAnalog(sch::MakeGCode("G082", 'M', 2013, at(22, 0), at(23, 0), 0)));

  s.main.calls.clear();
  EXPECT_EQ(s.reserver.ReserveStreamProgram(0, 2013, "Cable analog", once, at(22, 30), at(21, 30), day), "");
  ASSERT_GE(s.main.calls.size(), 2u);
  EXPECT_EQ(s.main.calls[0], std::string("box VantraHDTV Error 12 ") + kTwoAnalogMessage);
  EXPECT_EQ(s.main.calls[1], "focus");
  // A digital service at the same time goes to the other device; so does an analog one with
  // a single device (the overlap check of the store answers then).
  EXPECT_FALSE(s.reserver.ReserveStreamProgram(1, 5046, "Digital", once, at(22, 30), at(21, 30), day).empty());
}
