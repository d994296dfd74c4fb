// The teletext window against the stand-in engine: digits set TeletextPage, an unfinished
// number clears itself, a click selects by position, the index button goes to page 100, the
// corner resize keeps 21 : 23 and the window hands the engine its panel again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstring>

#include "fake_engine_fixture.h"
#include "gui/application.h"
#include "shell/teletext_form.h"

using namespace vantra::shell;

namespace {
int g_argc = 1;
char g_name[] = "shell_teletext_test";
char* g_argv[] = {g_name, nullptr};

class TeletextFormTest : public FakeEngineFixture {
 protected:
  gui::Application app{g_argc, g_argv, gui::Platform::Offscreen};
  TPvr pvr;
  void SetUp() override {
    FakeEngineFixture::SetUp();
    ASSERT_EQ(pvr.Activate(), 0);
  }
  std::vector<int32_t> Writes(uint32_t id) const { return e_->Writes(id); }
  void Tick(gui::FormTimer& t) {
    clock_.advance_ms(t.Interval());
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      win::RealClock().sleep_ms(1);
    }
  }
};

}  // namespace

TEST_F(TeletextFormTest, DigitsChoosePagesAndAnUnfinishedNumberClears) {
  TTeleTextForm f(pvr);
  f.show();
  QTest::keyClicks(&f, "100");
  EXPECT_EQ(Writes(0xA0002005), (std::vector<int32_t>{100}));
  EXPECT_EQ(f.KeyPageLabel()->text(), "TELETEXT PAGE : 100");
  QTest::keyClicks(&f, "1x0");  // not a digit: ignored
  EXPECT_EQ(f.KeyPageLabel()->text(), "TELETEXT PAGE : 10");
  for (int i = 0; i < 4; ++i) f.PageKeyTimer().OnTimer();
  EXPECT_EQ(f.KeyPageLabel()->text(), "");
  EXPECT_FALSE(f.PageKeyTimer().Enabled());
  QTest::keyClicks(&f, "8");
  EXPECT_EQ(f.KeyPageLabel()->text(), "TELETEXT PAGE : 8");  // a fresh number
  EXPECT_EQ(Writes(0xA0002005).size(), 1u);
  QTest::mouseClick(f.IndexButton(), Qt::LeftButton);
  EXPECT_EQ(Writes(0xA0002005).back(), 100);
}

TEST_F(TeletextFormTest, ClickSelectsByPositionAndTheCornerKeepsTheProportion) {
  TTeleTextForm f(pvr);
  f.setGeometry(100, 50, 451, 479);
  f.show();
  QTest::mouseClick(f.Panel(), Qt::LeftButton, {}, QPoint(120, 45));
  EXPECT_EQ(Writes(0xA0002002), (std::vector<int32_t>{120 * 65536 + 45}));
  // The corner: the cursor 483 pixels below the top gives 441 x 483.
  ASSERT_TRUE(f.ResizePress(QPoint(f.width() - 2, f.height() - 2)));
  f.ResizeMove(QPoint(0, 50 + 483), 483);
  e_->calls.clear();
  f.ResizeRelease();
  EXPECT_EQ(f.size(), QSize(441, 483));
  EXPECT_EQ(f.Panel()->geometry(), QRect(10, 10, 421, 423));
  EXPECT_EQ(f.ExitButton()->pos(), QPoint(341, 447));
  EXPECT_EQ(Writes(0xA0002004), (std::vector<int32_t>{1}));  // teletext on into the panel again
  EXPECT_FALSE(f.ResizePress(QPoint(10, 10)));  // not an edge: the window drags instead

  // A restart runs on the update timer's next tick: on, panel, initial page.
  e_->Prop<int32_t>(0xA000200A, 888);
  e_->calls.clear();
  f.RequestRestart();
  f.UpdateTimer().OnTimer();
  EXPECT_EQ(Writes(0xA0002005), (std::vector<int32_t>{888}));
  f.UpdateTimer().OnTimer();  // nothing more without a new request
  EXPECT_EQ(Writes(0xA0002005).size(), 1u);
}
