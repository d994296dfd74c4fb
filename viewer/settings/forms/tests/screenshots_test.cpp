// A picture of every page and tab of the settings window and of the on-screen menu, main
// column and each page open, drawn on Qt's offscreen platform. Each picture is written as PNG
// (into VANTRA_SHOT_DIR when set, so a run can keep them for a look) and must show drawn
// content: more than one colour, and for the pages the captions of their controls from the
// window's texts; the menu, drawn from the image pack's pictures, carries its highlighted
// (yellow) entry.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <set>

#include "gui/application.h"
#include "optionform/advanced_option_form.h"
#include "optionform/option_form.h"
#include "offscreen_args.h"
#include "scan_fixture.h"
#include "win/module.h"
#include "win/seams.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;

namespace {

QString ShotDir() {
  const QByteArray dir = qgetenv("VANTRA_SHOT_DIR");
  const QString d = dir.isEmpty() ? QDir(qEnvironmentVariable("VANTRA_HOME")).filePath("shots") : QString(dir);
  QDir().mkpath(d);
  return d;
}

size_t Colours(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height() && seen.size() < 64; y += 3)
    for (int x = 0; x < image.width() && seen.size() < 64; x += 3) seen.insert(image.pixel(x, y));
  return seen.size();
}

bool HasYellow(const QImage& image) {
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 200 && c.blue() < 80) return true;
    }
  return false;
}

// The captions a page shows: its visible buttons', labels' and groups' texts.
QStringList Captions(QWidget* page) {
  QStringList texts;
  for (auto* b : page->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(page) && !b->text().isEmpty()) texts << b->text();
  for (auto* l : page->findChildren<QLabel*>())
    if (l->isVisibleTo(page) && !l->text().isEmpty()) texts << l->text();
  for (auto* g : page->findChildren<QGroupBox*>())
    if (g->isVisibleTo(page) && !g->title().isEmpty()) texts << g->title();
  return texts;
}

}  // namespace

TEST_F(ScanFixture, EveryPageAndTheMenuArePictured) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  s_.ints["ChannelScanned"] = 1;
  TwoDigitalDevices();
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  QCoreApplication::processEvents();
  const QString dir = ShotDir();
  auto* pages = form.findChild<QStackedWidget*>();
  ASSERT_NE(pages, nullptr);
  int shots = 0;
  for (int page = 0; page < TOptionForm::kPageCount; ++page) {
    if (!form.PageButton(page)->property("shown").toBool()) continue;
    form.SelectPage(page);
    QWidget* panel = pages->widget(page);
    auto* tabs = panel->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
    const int tabCount = tabs ? tabs->count() : 1;
    for (int t = 0; t < tabCount; ++t) {
      QString name = panel->objectName();
      if (tabs) {
        if (!tabs->isTabVisible(t)) continue;
        tabs->setCurrentIndex(t);
        name += "-" + QString::number(t);
      }
      QCoreApplication::processEvents();
      const QImage shot = form.grab().toImage();
      EXPECT_TRUE(shot.save(QDir(dir).filePath(name + ".png"))) << name.toStdString();
      EXPECT_GT(Colours(shot), 4u) << name.toStdString();
      QWidget* shown = tabs ? tabs->widget(t) : panel;
      EXPECT_FALSE(Captions(shown).isEmpty()) << name.toStdString();
      ++shots;
    }
  }
  // General (4 tabs less an encoder's), Video (2), Audio, Store, Channel, EPG, Device at least.
  EXPECT_GE(shots, 9);
  form.CancelButtonClick();

  TPageValues values(pvr_, s_);
  TAdvancedOptionMenu::Context ctx;
  ctx.digitalTuner = true;
  ctx.files = {"/rec/first.tp"};
  TAdvancedOptionForm menu(values, ctx, {});
  // The menu's pictures from the project's image pack.
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders{
      win::seams::module_folders(), [] { return std::vector<std::filesystem::path>{SKIN_PACK_DIR}; }};
  menu.LoadSkin(LoadLibrary("ImageEng.dll"));
  EXPECT_TRUE(menu.Skinned());
  menu.show();
  QCoreApplication::processEvents();
  const auto shoot = [&](const QString& name) {
    const QImage shot = menu.grab().toImage();
    EXPECT_TRUE(shot.save(QDir(dir).filePath(name + ".png")));
    EXPECT_EQ(shot.size(), QSize(800, 600));
    EXPECT_GT(Colours(shot), 4u) << name.toStdString();
    EXPECT_TRUE(HasYellow(shot)) << name.toStdString();
  };
  shoot("AdvancedOptionForm-menu");
  // Each page opened from the column (Video first), then closed by its back entry.
  QTest::keyClick(&menu, Qt::Key_Down);
  for (int page = 0; page < 6; ++page) {
    ASSERT_EQ(menu.Menu().CurrentPage(), page);
    QTest::keyClick(&menu, Qt::Key_Return);
    ASSERT_TRUE(menu.Menu().PageOpen());
    shoot("AdvancedOptionForm-page" + QString::number(page));
    QTest::keyClick(&menu, Qt::Key_Return);  // the back entry has the focus
    ASSERT_FALSE(menu.Menu().PageOpen());
    QTest::keyClick(&menu, Qt::Key_Down);
  }
}
