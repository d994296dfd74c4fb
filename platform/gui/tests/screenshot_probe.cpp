// Shows one borderless window with shapes and a label. --offscreen: writes our screenshot of
// it to the file given. --display: shows it on the display, runs ImageMagick's `import` of
// the window into the file given once it is exposed, and ends.
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/application.h"
#include "gui/form.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s --offscreen|--display OUT.png\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string out = argv[2];
  qputenv("QT_FONT_DPI", "96");
  try {
    int qt_argc = 1;  // Qt would read --display as its own option
    gui::Application app(qt_argc, argv, mode == "--display" ? gui::Platform::Display : gui::Platform::Offscreen);
    gui::Form form("TProbeForm", "Probe");
    form.SetBorderless(true);
    form.setGeometry(20, 20, 240, 120);
    form.setStyleSheet("background-color: #102030;");
    auto* red = new QWidget(&form);
    red->setStyleSheet("background-color: #e02010;");
    red->setGeometry(10, 10, 60, 40);
    auto* label = new QLabel("Vantra 123", &form);
    label->setStyleSheet("color: #f0f0f0; background-color: #102030;");
    label->setFont(gui::make_font("Arial", gui::ANSI_CHARSET, -16));
    label->setGeometry(90, 60, 140, 30);
    form.show();
    int code = 0;
    QTimer::singleShot(mode == "--display" ? 1500 : 0, [&] {
      if (mode == "--display") {
        const std::string cmd = "import -window " + std::to_string(form.winId()) + " '" + out + "'";
        code = std::system(cmd.c_str()) == 0 ? 0 : 1;
      } else {
        code = gui::save_screenshot(QString::fromStdString(out), &form) ? 0 : 1;
      }
      QCoreApplication::quit();
    });
    app.exec();
    return code;
  } catch (const gui::NoDisplayError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
}
