// The settings' windows on a desktop of two monitors side by side (the platform's display seam
// stands for the screens): stored positions on the second monitor stay, the settings window is
// centred on the monitor it is on, and the on-screen menu takes the monitor of the video, all of
// it in full screen with its layout in the middle.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>

#include "controls/picture.h"
#include "gui/application.h"
#include "gui/display.h"
#include "offscreen_args.h"
#include "optionform/advanced_option_form.h"
#include "optionform/menu_pictures.h"
#include "optionform/option_form.h"
#include "optionform/screens.h"
#include "scan_fixture.h"

using namespace vantra::optionform;
using namespace vantra::optionform::testing;

namespace {

gui::Monitor Screen(LONG left, LONG top, LONG width, LONG height, bool primary) {
  gui::Monitor m;
  m.rect = m.work_area = RECT{left, top, left + width, top + height};
  m.primary = primary;
  m.mode = {width, height, 60};
  m.modes = {m.mode};
  return m;
}

}  // namespace

TEST_F(ScanFixture, WindowsGoOnTheMonitorTheyAreOn) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  const QRect first(0, 0, 800, 600), second(800, 0, 1024, 768);
  win::Seam<std::vector<gui::Monitor>()>::Scoped screens(gui::monitors(), [] {
    return std::vector<gui::Monitor>{Screen(0, 0, 800, 600, true), Screen(800, 0, 1024, 768, false)};
  });

  // Stored video windows: on the second monitor it stays; off both it is centred on the first
  // (the screen), the controller under it.
  vantra::settings::SettingsEnvironment env;
  ReadScreens(env);
  ASSERT_EQ(env.monitors.size(), 2u);
  EXPECT_EQ(env.monitors[1].right, 1824);
  EXPECT_EQ(env.screen_width, 800);
  EXPECT_EQ(env.screen_height, 600);
  const struct {
    int32_t left, top;
    int32_t placedLeft, placedTop;
  } windows[] = {{900, 100, 900, 100}, {10, 10, 10, 10}, {1900, 100, 80, 100}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.left);
    vantra::settings::Settings s;
    s.SetDefaults(env);
    s.ints["VideoWindowLeft"] = w.left;
    s.ints["VideoWindowTop"] = w.top;
    s.ints["VideoWindowWidth"] = 640;
    s.ints["VideoWindowHeight"] = 360;
    s.ints["WindowLeft"] = s.ints["WindowTop"] = 0;
    s.PlaceWindows(env);
    EXPECT_EQ(s.Int("VideoWindowLeft"), w.placedLeft);
    EXPECT_EQ(s.Int("VideoWindowTop"), w.placedTop);
  }

  // The settings window: centred on the monitor it is on when shown.
  s_.ints["ChannelScanned"] = 1;
  TOptionForm form(pvr_, s_, env, tables_, main_, Host());
  for (const QRect& monitor : {second, first}) {
    form.move(monitor.topLeft() + QPoint(20, 30));
    form.ShowSettings();
    QCoreApplication::processEvents();
    EXPECT_EQ(form.pos(), QPoint(monitor.x() + monitor.width() / 2 - form.width() / 2,
                                 monitor.y() + monitor.height() / 2 - form.height() / 2))
        << monitor.x();
    form.CancelButtonClick();
  }

  // The on-screen menu: windowed its own size, full screen the whole monitor, never smaller
  // than its layout; the video's frame moves with the layout.
  TPageValues values(pvr_, s_);
  TAdvancedOptionForm menu(values, {}, {});
  const struct {
    QRect monitor;
    bool fullScreen;
    QRect geometry, video;
  } menus[] = {
      {second, false, {912, 84, 800, 600}, {1212 - 912, 40, 440, 330}},
      {second, true, second, {412, 124, 440, 330}},
      {QRect(800, 0, 640, 480), true, {720, -60, 800, 600}, {300, 40, 440, 330}},
  };
  for (const auto& m : menus) {
    SCOPED_TRACE(m.fullScreen);
    menu.PlaceOn(m.monitor, m.fullScreen);
    EXPECT_EQ(QRect(menu.pos(), menu.size()), m.geometry);
    EXPECT_EQ(menu.VideoRect(), m.video);
  }
  // Full screen from the image pack: the large title pictures in the layout's place.
  {
    win::Seam<std::vector<std::filesystem::path>()>::Scoped folders{
        win::seams::module_folders(), [] { return std::vector<std::filesystem::path>{SKIN_PACK_DIR}; }};
    HMODULE images = LoadLibrary("ImageEng.dll");
    ASSERT_NE(images, nullptr);
    menu.LoadSkin(images);
    namespace mp = menu_pictures;
    const std::string big = std::string(mp::kTitleMenu) + "_BIG";
    const QImage title = ::controls::DecodePicture(::controls::ResourceBytes(images, big, RT_JPEG), big)
                             .convertToFormat(QImage::Format_RGB32);
    menu.PlaceOn(second, true);
    menu.show();
    QCoreApplication::processEvents();
    const QImage shot = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shot.copy(QRect(QPoint(112 + 300, 84 + 400), title.size())), title);
    menu.hide();
  }
  EXPECT_EQ(MonitorAt(QPoint(1000, 700)), second);
  EXPECT_EQ(MonitorAt(QPoint(1000, 770)), first);  // below both: the primary
}
