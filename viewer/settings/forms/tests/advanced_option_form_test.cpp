// The on-screen settings menu's window on Qt's offscreen platform: it is published under the
// name the remote program looks for, takes the arrow keys and Enter, gives the video its
// large or small place, and hides when left by its close entry with the choices copied.
#include <gtest/gtest.h>

#include <QTest>

#include "gui/application.h"
#include "optionform/advanced_option_form.h"
#include "offscreen_args.h"
#include "scan_fixture.h"
#include "win/messages.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;

TEST_F(ScanFixture, OnScreenMenuWindowTakesTheKeysAndPlacesTheVideo) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  s_.ints["ShowOSD"] = 1;
  TPageValues values(pvr_, s_);
  TAdvancedOptionMenu::Context ctx;
  ctx.digitalTuner = true;
  int hidden = 0;
  TAdvancedOptionMenu::Actions actions;
  actions.hide = [&hidden] { ++hidden; };
  TAdvancedOptionForm form(values, ctx, actions);
  QRect video;
  form.placeVideo = [&video](const QRect& r) { video = r; };
  form.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(form.size(), QSize(800, 600));
  EXPECT_EQ(FindWindow("TAdvancedOptionForm", "AdvancedOptionForm"), form.Handle());
  EXPECT_EQ(video, QRect(300, 40, 440, 330));

  // Up to Display (two entries above the close entry), open it, turn the OSD off.
  QTest::keyClick(&form, Qt::Key_Up);
  QTest::keyClick(&form, Qt::Key_Up);
  EXPECT_EQ(form.Menu().CurrentPage(), TAdvancedOptionMenu::kDisplay);
  QTest::keyClick(&form, Qt::Key_Return);
  EXPECT_TRUE(form.Menu().PageOpen());
  EXPECT_EQ(video, QRect(460, 405, 320, 180));
  for (int i = 0; i < 5; ++i) QTest::keyClick(&form, Qt::Key_Down);
  ASSERT_EQ(form.Menu().Focus(), TAdvancedOptionMenu::kShowOsd);
  QTest::keyClick(&form, Qt::Key_Right);
  EXPECT_EQ(form.Menu().Value(TAdvancedOptionMenu::kDisplay, TAdvancedOptionMenu::kShowOsd), 0);
  EXPECT_EQ(s_.Int("ShowOSD"), 1);  // taken when the menu is left

  // Back to the column, down to the close entry twice, Enter: hidden with the choice copied.
  QTest::keyClick(&form, Qt::Key_Down);
  QTest::keyClick(&form, Qt::Key_Down);
  ASSERT_EQ(form.Menu().Focus(), 0);
  QTest::keyClick(&form, Qt::Key_Return);
  QTest::keyClick(&form, Qt::Key_Down);
  QTest::keyClick(&form, Qt::Key_Down);
  ASSERT_EQ(form.Menu().CurrentPage(), TAdvancedOptionMenu::kClose);
  QTest::keyClick(&form, Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(s_.Int("ShowOSD"), 0);
}
