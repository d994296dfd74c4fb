// The channel list window on Qt's offscreen platform with the project's default skin: rows
// tune by double-click and Enter (never the header row), the bar shows only for a list longer
// than the box, skins change colours and outline, full screen mirrors the pieces.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "gui/application.h"
#include "shell/chlist_form.h"
#include "win/seams.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

namespace {
int g_argc = 1;
char g_name[] = "shell_windows_test";
char* g_argv[] = {g_name, nullptr};

std::vector<TMenuItem> Menu(int digital) {
  std::vector<TMenuItem> m;
  for (int i = 0; i < digital; ++i)
    m.push_back({"Ch D" + std::to_string(i + 1) + " (S" + std::to_string(i + 1) + ")", ((5001 + i) << 16) | 1});
  m.push_back({"-", kRadioSeparatorTag});
  m.push_back({"Ch D30 (Radio)", (5030 << 16) | 2});
  m.push_back({"-", 0});
  m.push_back({"Ch 7 (AIR)", 7 << 16});
  return m;
}

class ChListFormTest : public ::testing::Test {
 protected:
  gui::Application app{g_argc, g_argv, gui::Platform::Offscreen};
  win::Seam<std::vector<fs::path>()>::Scoped folders{win::seams::module_folders(),
                                                       [] { return std::vector<fs::path>{SKIN_PACK_DIR}; }};
  HMODULE skin = LoadLibrary("DefaultSkin.dll");
  ~ChListFormTest() override {
    if (skin) FreeLibrary(skin);
  }
  void Show(TChListForm& f, const std::vector<TMenuItem>& menu, int32_t code, int32_t program) {
    f.Ctx.display = {100, 50, 820, 455};
    f.Ctx.panelWidth = 714;
    f.ReloadSkin(skin);
    f.SetMenu(menu);
    f.FormShow(code, program);
    f.show();
    QApplication::processEvents();
  }
};

}  // namespace

TEST_F(ChListFormTest, DoubleClickAndEnterTuneTheRowTheHeaderNothing) {
  ASSERT_NE(skin, nullptr);
  TChListForm f;
  std::vector<int32_t> tuned;
  f.OnChoose = [&](int32_t tag) { tuned.push_back(tag); };
  Show(f, Menu(3), 5002, 1);
  // Beside the display, as tall as it; the digital tab with the current channel selected.
  EXPECT_EQ(f.geometry(), QRect(820, 50, 200, 405));
  EXPECT_TRUE(f.DigitalTab());
  ASSERT_EQ(f.Model().Rows().size(), 5u);
  EXPECT_EQ(f.Model().Selected(), 1);
  EXPECT_TRUE(f.DigitalButton()->Activated());

  QTest::mouseDClick(f.ListBox(), Qt::LeftButton, {}, f.RowRect(2).center());
  QTest::mouseDClick(f.ListBox(), Qt::LeftButton, {}, f.RowRect(3).center());  // "RADIO"
  EXPECT_EQ(f.Model().Rows()[3].caption, "RADIO");
  f.ListBox()->setFocus();
  QTest::mouseClick(f.ListBox(), Qt::LeftButton, {}, f.RowRect(0).center());
  EXPECT_EQ(tuned.size(), 1u);  // a single click only selects
  QTest::keyClick(f.ListBox(), Qt::Key_Down);
  QTest::keyClick(f.ListBox(), Qt::Key_Return);
  EXPECT_EQ(tuned, (std::vector<int32_t>{(5003 << 16) | 1, (5002 << 16) | 1}));

  // Other keys go to the main window; Page keys are swallowed.
  std::vector<WORD> keys;
  f.OnMainKey = [&](WORD k) { keys.push_back(k); };
  QTest::keyClick(f.ListBox(), Qt::Key_Left);
  QTest::keyClick(f.ListBox(), Qt::Key_PageDown);
  EXPECT_EQ(keys, (std::vector<WORD>{static_cast<WORD>(Qt::Key_Left)}));

  // The analog tab by its button.
  QTest::mouseClick(f.AnalogButton(), Qt::LeftButton);
  EXPECT_FALSE(f.DigitalTab());
  ASSERT_EQ(f.Model().Rows().size(), 1u);
  EXPECT_EQ(f.Model().Rows()[0].caption, "7 (AIR)");
}

TEST_F(ChListFormTest, ScrollBarOnlyForALongList) {
  TChListForm f;
  Show(f, Menu(3), 5001, 1);
  EXPECT_FALSE(f.ScrollBar()->isVisible());
  EXPECT_EQ(f.ListBox()->width(), f.Layout().box.Width());

  TChListForm g;
  Show(g, Menu(40), 5035, 1);
  EXPECT_TRUE(g.ScrollBar()->isVisible());
  EXPECT_EQ(g.ListBox()->width(), g.Layout().box.Width() - 20);
  // The current row is scrolled to the top as far as the range allows.
  EXPECT_EQ(g.ScrollBar()->Position(),
            std::min(g.ScrollBar()->Max() - g.ScrollBar()->PageSize(), 34 * g.Layout().rowHeight));
  EXPECT_EQ(g.ListBox()->y(), -g.ScrollBar()->Position());
  // The wheel scrolls up by a row.
  const int before = g.ScrollBar()->Position();
  QWheelEvent wheel(QPointF(20, 20), g.mapToGlobal(QPointF(20, 20)), {}, QPoint(0, 120), Qt::NoButton, {},
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(&g, &wheel);
  EXPECT_EQ(g.ScrollBar()->Position(), before - g.Layout().rowHeight);
}

TEST_F(ChListFormTest, SkinsAndFullScreen) {
  TChListForm f;
  Show(f, Menu(3), 5001, 1);
  const QImage windowed = f.grab().toImage();
  // The default skin's outline: a corner cut at the top right, none at the top left.
  EXPECT_FALSE(f.mask().isEmpty());
  EXPECT_FALSE(f.mask().contains(QPoint(f.width() - 2, 1)));
  EXPECT_TRUE(f.mask().contains(QPoint(1, 1)));

  f.Ctx.skinIndex = 2;
  f.ReloadSkin(skin);
  EXPECT_EQ(f.Colours().list, 15778214u);
  EXPECT_EQ(f.Colours().normalText, 5592405u);
  EXPECT_TRUE(f.mask().isEmpty());  // a plain rectangle

  f.Ctx.skinIndex = 0;
  f.Ctx.fullScreen = true;
  f.ReloadSkin(skin);
  f.PlaceWindow();
  EXPECT_TRUE(f.Mirrored());
  EXPECT_EQ(f.pos(), QPoint(714 - 200, 0));
  EXPECT_EQ(f.Layout().rowHeight, 28);
  EXPECT_FALSE(f.mask().contains(QPoint(1, 1)));
  EXPECT_TRUE(f.mask().contains(QPoint(f.width() - 2, 1)));
  f.Ctx.fullScreen = false;
  f.PlaceWindow();
  EXPECT_FALSE(f.Mirrored());
  EXPECT_EQ(windowed.size(), f.grab().size());
}

TEST_F(ChListFormTest, MissingPicturesKeepTheWindowUsable) {
  TChListForm f;
  f.Ctx.display = {0, 0, 720, 405};
  f.ReloadSkin(nullptr);
  f.SetMenu(Menu(2));
  f.FormShow(5001, 1);
  f.show();
  QApplication::processEvents();
  EXPECT_GT(f.width(), 0);
  EXPECT_EQ(f.Model().Rows().size(), 4u);
  EXPECT_GT(f.Layout().box.Height(), 0);
}
