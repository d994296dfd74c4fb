// The splash and about windows on Qt's offscreen platform, with the generated image pack and
// without it.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>

#include "gui/application.h"
#include "shell/splash.h"
#include "vantra/testing.h"
#include "win/module.h"

using namespace vantra::shell;
namespace fs = std::filesystem;

namespace {

// Qt keeps references to argc and argv for the life of its application object, so these sit at
// namespace scope, where they outlast each test's app_.
int g_argc = 1;
char g_name[] = "shell_splash_test";
char* g_argv[] = {g_name, nullptr};

class SplashTest : public ::testing::Test {
 protected:
  void SetUp() override { app_ = std::make_unique<gui::Application>(g_argc, g_argv, gui::Platform::Offscreen); }
  // Members are destroyed in reverse order, so app_ goes while the temporary home still exists.
  vantra::testing::TempHome home_;
  std::unique_ptr<gui::Application> app_;
};

// The picture the label shows.
QImage Shown(const QLabel* l) { return l->pixmap().toImage(); }

}  // namespace

TEST_F(SplashTest, PicturesFromThePackOrAPlainFallback) {
  struct Case {
    fs::path folder;
    bool painted;
  };
  vantra::testing::TempDir empty;
  const Case cases[] = {{fs::path(SKIN_PACK_DIR), true}, {empty.path(), false}};
  for (const auto& c : cases) {
    // The folder override has to be in force before the forms are built, and it outlives them in
    // each pass. The lambda holds c by reference, which stays valid because the array outlives f.
    win::Seam<std::vector<fs::path>()>::Scoped f(win::seams::module_folders(),
                                                  [&] { return std::vector<fs::path>{c.folder}; });
    TSplashForm splash;
    EXPECT_FALSE(splash.FromSplashFile());
    EXPECT_EQ(splash.size(), QSize(412, 157));
    EXPECT_EQ(splash.VersionLabel->pos(), QPoint(15, 10));
    const QImage pic = Shown(splash.Image1);
    // Stopping on a wrong size keeps the pixel read at (200, 140) inside the image.
    ASSERT_EQ(pic.size(), QSize(412, 157));
    // The generated art is dark blue; the fallback plain white.
    EXPECT_EQ(pic.pixelColor(200, 140).blue() < 128, c.painted) << c.folder;

    TAboutForm about(false, "Ver. 1.00.00");
    about.show();
    QApplication::processEvents();
    EXPECT_EQ(about.windowTitle(), "About..");
    EXPECT_EQ(about.ProductLabel->text(), "VantraHDTV");
    EXPECT_EQ(about.VersionLabel->text(), "Ver. 1.00.00");
    EXPECT_EQ(about.OKButton->text(), "OK");
    EXPECT_EQ(Shown(about.AboutMainImage).size(), QSize(417, 231));
    EXPECT_EQ(Shown(about.AboutSubImage).size(), QSize(32, 32));
    // The form was opened with show(), so no modal loop runs and the click alone has to set the
    // result.
    about.OKButton->click();
    EXPECT_EQ(about.ModalResult(), 1);
  }
}
