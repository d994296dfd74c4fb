/*
 * Creates the tests' shared QApplication on first use and queues callbacks on its event loop.
 */
#include "qt_app.h"

#include <QTimer>

namespace qtpages::test {

QApplication& App() {
  // QApplication keeps using argc and argv after construction, so they must live as long as it
  // does.
  static int argc = 1;
  static char name[] = "qtpages_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Must come before the constructor, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

void Soon(std::function<void()> fn) { QTimer::singleShot(0, &App(), std::move(fn)); }

}  // namespace qtpages::test
