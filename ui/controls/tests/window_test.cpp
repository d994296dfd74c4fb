// The window that shows every control: its picture offscreen equals its picture taken from a
// real X server (xvfb-run, ImageMagick's import), both at 96 dots an inch with the same
// fontconfig; real pointer events (xdotool) drag the time-shift slider and hold a repeating
// button.
#include <gtest/gtest.h>

#include <QImage>
#include <fstream>
#include <sstream>

#include "vantra/testing.h"

namespace {

namespace vt = vantra::testing;

TEST(RealWindow, SamePictureAndRealPointer) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!vt::have_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  vt::TempHome home;
  vt::TempDir dir;
  const std::string showcase = CONTROLS_SHOWCASE, script = CONTROLS_REAL_WINDOW_SCRIPT;
  const std::string offscreen = (dir / "offscreen.png").string();
  ASSERT_EQ(vt::run("QT_FONT_DPI=96 " + vt::shell_quote(showcase) + " --shot " + vt::shell_quote(offscreen) + " 2>/dev/null"), 0);
  const int shown = vt::run("QT_FONT_DPI=96 QT_QPA_PLATFORM=xcb " + vt::xvfb_run("640x480x24") + "sh " +
                            vt::shell_quote(script) + " " + vt::shell_quote(dir.path().string()) + " " +
                            vt::shell_quote(showcase));
  if (shown != 0) {
    // What the showcase said tells a window that never came from one that could not start.
    std::ifstream err(dir / "err");
    std::stringstream said;
    said << err.rdbuf();
    FAIL() << "the real-window run ended with " << shown << "; the showcase wrote:\n" << said.str();
  }
  const QImage off(QString::fromStdString(offscreen));
  const QImage x(QString::fromStdString((dir / "x.ppm").string()));
  ASSERT_FALSE(off.isNull());
  ASSERT_FALSE(x.isNull());
  EXPECT_EQ(off.convertToFormat(QImage::Format_RGB32), x.convertToFormat(QImage::Format_RGB32));

  std::ifstream in(dir / "log");
  std::vector<std::string> moves;
  std::string line, change;
  int clicks = 0;
  while (std::getline(in, line)) {
    if (line.rfind("move ", 0) == 0) moves.push_back(line);
    if (line.rfind("changepos ", 0) == 0) change = line;
    if (line.rfind("click ", 0) == 0) clicks = std::stoi(line.substr(6));
  }
  EXPECT_GE(moves.size(), 2u);
  EXPECT_EQ(change, "changepos 900");  // dragged past the fill: held at its end
  // Held for 1.05 s: clicks from 400 ms on every 100 ms, and one on the release.
  EXPECT_GE(clicks, 5);
  EXPECT_LE(clicks, 10);
}

}  // namespace
