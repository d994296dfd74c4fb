// Our offscreen screenshot of a window equals ImageMagick's `import` of the same window
// shown on a real (Xvfb) display.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include "vantra/testing.h"

namespace {

using vantra::testing::shell_quote;

TEST(ScreenshotReference, OffscreenPictureEqualsImportOfTheXvfbWindow) {
  // The skip returns from the test at the first tool that is missing.
  for (const char* tool : {"import", "Xvfb"})
    if (!vantra::testing::have_program(tool)) GTEST_SKIP() << tool << " missing (xvfb, imagemagick)";
  vantra::testing::TempHome home;
  const auto ours = home.path() / "offscreen.png";
  const auto theirs = home.path() / "import.png";
  const std::string probe = VANTRA_SCREENSHOT_PROBE;
  ASSERT_EQ(vantra::testing::run("QT_QPA_PLATFORM=offscreen " + shell_quote(probe) + " --offscreen " +
                                 shell_quote(ours.string())),
            0);
  // Both variables are removed so that Qt cannot choose the offscreen or Wayland platform over the
  // Xvfb display. The probe runs as a separate process each time because its platform is fixed
  // when its application starts.
  ASSERT_EQ(vantra::testing::run("env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY " + vantra::testing::xvfb_run("640x480x24") +
                                 shell_quote(probe) + " --display " + shell_quote(theirs.string())),
            0);
  // One common format keeps differences in how the two PNG files store their pixels out of the
  // comparison.
  const QImage a = QImage(QString::fromStdString(ours.string())).convertToFormat(QImage::Format_RGB32);
  const QImage b = QImage(QString::fromStdString(theirs.string())).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(a.isNull());
  ASSERT_FALSE(b.isNull());
  // The loop reads b at a's coordinates, so the sizes must agree first.
  ASSERT_EQ(a.size(), b.size());
  int differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) ++differing;
  EXPECT_EQ(differing, 0);
}

}  // namespace
