// A picture of every page and tab of the settings window and of the on-screen menu, main
// column and each page open, drawn on Qt's offscreen platform. Each picture is written as PNG
// (into VANTRA_SHOT_DIR when set, so a run can keep them for a look) and must show drawn
// content: more than one colour, and for the pages the captions of their controls from the
// window's texts; the menu, drawn from the image pack's pictures, carries its highlighted
// (yellow) entry. The same pictures taken from a real X server (xvfb-run, ImageMagick's
// import), at 96 dots an inch with the same fontconfig, match the offscreen ones.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QCursor>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "gui/application.h"
#include "optionform/advanced_option_form.h"
#include "optionform/option_form.h"
#include "offscreen_args.h"
#include "scan_fixture.h"
#include "win/module.h"
#include "win/seams.h"
#include "vantra/testing.h"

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

// Shows every shown page and tab of the window in turn; `take` pictures it (its name, the
// page or tab shown). Returns the number of pictures.
int ForEachPage(TOptionForm& form, const std::function<void(const QString&, QWidget*)>& take) {
  auto* pages = form.findChild<QStackedWidget*>();
  if (!pages) return 0;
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
      take(name, tabs ? tabs->widget(t) : panel);
      ++shots;
    }
  }
  return shots;
}

// Share of the pixels two pictures of one size have alike (0 for different sizes).
double Alike(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 0;
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  int64_t same = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) same += x.pixel(col, row) == y.pixel(col, row);
  return static_cast<double>(same) / (static_cast<double>(x.width()) * x.height());
}

}  // namespace

// The on-screen menu of a digital device with one recording.
TAdvancedOptionMenu::Context MenuContext() {
  TAdvancedOptionMenu::Context ctx;
  ctx.digitalTuner = true;
  ctx.files = {"/rec/first.tp"};
  return ctx;
}

// The on-screen menu shown with the pictures of the project's image pack.
std::unique_ptr<TAdvancedOptionForm> ShowMenu(TPageValues& values) {
  auto menu = std::make_unique<TAdvancedOptionForm>(values, MenuContext(), TAdvancedOptionMenu::Actions{});
  win::Seam<std::vector<std::filesystem::path>()>::Scoped folders{
      win::seams::module_folders(), [] { return std::vector<std::filesystem::path>{SKIN_PACK_DIR}; }};
  menu->LoadSkin(LoadLibrary("ImageEng.dll"));
  menu->show();
  return menu;
}

// The state every picture shows: a stored scan, two devices, folders that name no home.
class PicturedFixture : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    s_.ints["ChannelScanned"] = 1;
    TwoDigitalDevices();
    s_.strings["RecordPath"] = "/srv/recordings";
    s_.strings["PausePath"] = "/srv/timeshift";
    s_.strings["SnapshotPath"] = "/srv/snapshots";
  }
};

TEST_F(PicturedFixture, EveryPageAndTheMenuArePictured) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  QCoreApplication::processEvents();
  const QString dir = ShotDir();
  const int shots = ForEachPage(form, [&](const QString& name, QWidget* shown) {
    const QImage shot = form.grab().toImage();
    EXPECT_TRUE(shot.save(QDir(dir).filePath(name + ".png"))) << name.toStdString();
    EXPECT_GT(Colours(shot), 4u) << name.toStdString();
    EXPECT_FALSE(Captions(shown).isEmpty()) << name.toStdString();
  });
  // General (4 tabs less an encoder's), Video (2), Audio, Store, Channel, EPG, Device at least.
  EXPECT_GE(shots, 9);
  form.CancelButtonClick();

  TPageValues values(pvr_, s_);
  const auto shown = ShowMenu(values);
  TAdvancedOptionForm& menu = *shown;
  EXPECT_TRUE(menu.Skinned());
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

// Run under an X server by the test below (VANTRA_XSHOT_DIR names the folder): each page as the
// X server shows it, taken with ImageMagick's import into that folder.
TEST_F(PicturedFixture, PagesOnAnXServer) {
  const QByteArray out = qgetenv("VANTRA_XSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "run by XServerPicturesMatchTheOffscreenOnes";
  gui::Application app(g_argc, g_argv, gui::Platform::Display);
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  // The pointer off the window: no control under it is drawn hovered.
  QCursor::setPos(0, 0);
  const std::string window = std::to_string(form.winId());
  ForEachPage(form, [&](const QString& name, QWidget*) {
    // Drawn and on the server before the picture is taken.
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(10);
    }
    const std::string file = QDir(QString(out)).filePath(name + ".ppm").toStdString();
    EXPECT_EQ(vantra::testing::run("import -window " + window + " ppm:" + vantra::testing::shell_quote(file)), 0)
        << name.toStdString();
  });
  form.CancelButtonClick();
  TPageValues values(pvr_, s_);
  const auto menu = ShowMenu(values);
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    QTest::qWait(10);
  }
  const std::string file = QDir(QString(out)).filePath("AdvancedOptionForm-menu.ppm").toStdString();
  EXPECT_EQ(vantra::testing::run("import -window " + std::to_string(menu->winId()) + " ppm:" +
                                 vantra::testing::shell_quote(file)),
            0);
}

// Every page taken from a real X server matches the same page drawn offscreen.
TEST_F(PicturedFixture, XServerPicturesMatchTheOffscreenOnes) {
  namespace vt = vantra::testing;
  for (const char* tool : {"Xvfb", "import"})
    if (!vt::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  vt::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(vt::run("QT_FONT_DPI=96 QT_QPA_PLATFORM=xcb VANTRA_XSHOT_DIR=" + vt::shell_quote(dir.path().string()) + " " +
                    vt::xvfb_run("1024x768x24") + vt::shell_quote(self) +
                    " --gtest_filter=PicturedFixture.PagesOnAnXServer >/dev/null 2>&1"),
            0);
  qputenv("QT_FONT_DPI", "96");
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  vantra::settings::SettingsEnvironment env;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  form.ShowSettings();
  QCoreApplication::processEvents();
  const QByteArray keep = qgetenv("VANTRA_SHOT_DIR");
  const int shots = ForEachPage(form, [&](const QString& name, QWidget*) {
    const QImage off = form.grab().toImage();
    const QImage x(QString::fromStdString((dir / (name.toStdString() + ".ppm")).string()));
    ASSERT_FALSE(x.isNull()) << name.toStdString();
    if (!keep.isEmpty()) x.save(QDir(QString(keep)).filePath(name + "-x.png"));
    EXPECT_EQ(Alike(off, x), 1.0) << name.toStdString();
  });
  EXPECT_GE(shots, 9);
  form.CancelButtonClick();
  // The on-screen menu's main column.
  TPageValues values(pvr_, s_);
  const auto menu = ShowMenu(values);
  QCoreApplication::processEvents();
  const QImage x(QString::fromStdString((dir / "AdvancedOptionForm-menu.ppm").string()));
  EXPECT_EQ(Alike(menu->grab().toImage(), x), 1.0);
  qunsetenv("QT_FONT_DPI");
}
