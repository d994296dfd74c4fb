// The guide's three windows on a real X server (a private Xvfb): what the server shows in each
// window's place, read back with ImageMagick's import, is the window's own picture, and the
// guide window's background there is the skin pack's picture.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "fake_main_window.h"
#include "forms/advanced_epg_form.h"
#include "forms/epg_form.h"
#include "forms/guide_skin.h"
#include "forms/new_epg_form.h"
#include "gui/application.h"
#include "schedule/codes.h"
#include "vantra/testing.h"

using namespace vantra::guide;
namespace sch = vantra::schedule;
namespace vt = vantra::testing;

namespace {

void Settle(int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QThread::msleep(10);
  }
}

// The root window as the X server holds it.
QImage Root(const std::string& dir) {
  const std::string file = dir + "/root.ppm";
  if (vt::run("import -window root " + vt::shell_quote(file) + " 2>/dev/null") != 0) return {};
  return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
}

// Shows `form` at (20, 20) and compares the server's pixels in its place with its own picture,
// which is saved beside as `name`.png.
void ExpectShownAsDrawn(QWidget& form, const std::string& name, const std::string& dir) {
  form.move(20, 20);
  form.show();
  form.raise();
  Settle(600);
  const QImage own = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_TRUE(own.save(QString::fromStdString(dir + "/" + name + ".png")));
  const QImage root = Root(dir);
  ASSERT_FALSE(root.isNull()) << name;
  const QRect place(form.mapToGlobal(QPoint(0, 0)), form.size());
  const QImage shown = root.copy(place);
  EXPECT_EQ(shown.size(), own.size()) << name;
  EXPECT_TRUE(shown == own) << name << ": the server shows something else in the window's place";
  form.hide();
  Settle(100);
}

void RunUnderX(const std::string& dir) {
  int argc = 1;
  char name[] = "guide_forms_x_test";
  char* argv[] = {name, nullptr};
  gui::Application app(argc, argv, gui::Platform::Display);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  vantra::guide::testing::FakeMainWindow main;
  main.SetUpEvening();
  sch::ScheduleDb db;
  sch::GuideQueries q(db, "G082");
  sch::ReservationStore store(db, main, "G082");
  sch::RecordedStore recorded(db);
  web::TGuideImport import(db, q, "G082");
  TStreamReserver reserver(store, q, import, main);

  // The guide window with a programme in its table, from the skin pack.
  sch::TGuideItem news;
  news.code = sch::MakeGCode("G082", 'G', 11, main.now - 15 * sch::kOneMinute, main.now + 45 * sch::kOneMinute, 0);
  news.title = "Evening News";
  q.InsertProgram(news);
  TOwnAttributeOptions options;
  TGuideTable table(main, store, options);
  TEpgForm guide(main, q, table, WatchdogActions{});
  ASSERT_TRUE(guide.skin().from_pack());
  guide.SetStations({{11, "MBC"}});
  guide.ShowTableView(false);
  ExpectShownAsDrawn(guide, "guide", dir);
  // Below the buttons and left of the table: the pack's own background.
  const QImage background = guide.skin().Picture("epg_background0").convertToFormat(QImage::Format_RGB32);
  const QImage shot(QString::fromStdString(dir + "/guide.png"));
  EXPECT_EQ(shot.pixel(10, 300), background.pixel(10, 300));

  // The grid and the strip with their pictures from the same pack.
  const skin::Skin pack;
  TEpgManager manager;
  TGridGuide grid(manager, main, store, recorded);
  TNewEpgForm grid_form(grid, pack.module());
  grid_form.ShowGrid();
  ExpectShownAsDrawn(grid_form, "grid", dir);
  grid_form.CloseGuide();
  const QImage grid_back = pack.Picture(skin::kGridBackground).convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(QImage(QString::fromStdString(dir + "/grid.png")).pixel(10, 590), grid_back.pixel(10, 590));

  TNowNextStrip strip(main, reserver);
  TAdvancedEpgForm strip_form(strip, pack.module());
  strip_form.ShowStrip(LayoutNowNext(0, 0, 0, 0, 800, 600));
  ExpectShownAsDrawn(strip_form, "strip", dir);
}

}  // namespace

TEST(GuideFormsUnderX, EachWindowShowsWhatItDraws) {
  if (const char* dir = std::getenv("GUIDE_X_SHOTS")) return RunUnderX(dir);
  for (const char* tool : {"Xvfb", "import"})
    if (!vt::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  vt::TempHome home;
  vt::TempDir dir;
  std::string out;
  const int rc = vt::run("GUIDE_X_SHOTS=" + vt::shell_quote(dir.path().string()) + " VANTRA_PLUGIN_DIR=" +
                             vt::shell_quote(VANTRA_BINARY_DIR "/bin") + " QT_QPA_PLATFORM=xcb QT_FONT_DPI=96 " +
                             vt::xvfb_run("1024x768x24") + vt::shell_quote(GUIDE_X_TEST_PROGRAM) +
                             " --gtest_filter=GuideFormsUnderX.* 2>&1",
                         &out);
  EXPECT_EQ(rc, 0) << out;
  for (const char* shot : {"guide.png", "grid.png", "strip.png"}) EXPECT_TRUE(std::filesystem::exists(dir / shot)) << shot;
}
