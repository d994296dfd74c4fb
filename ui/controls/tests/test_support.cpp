/*
 * Creates the application on first use and drives controls without a real pointer: each helper
 * builds one Qt event and passes it to sendEvent, so the control has handled it when the helper
 * returns.
 */
#include "test_support.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <cstdlib>

namespace controls::test {

QApplication& App() {
  // QApplication keeps a reference to argc and uses argv for its whole life, so both are static.
  static int argc = 1;
  static char name[] = "controls_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Both variables must be set before the constructor reads them; a platform chosen by the
    // caller is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_FONT_DPI", "96");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// held is the state after the event: a press includes its button, a release no longer does.
static void Send(QWidget* w, QEvent::Type t, QPoint p, Qt::MouseButton b, Qt::MouseButtons held) {
  QMouseEvent e(t, QPointF(p), QPointF(w->mapToGlobal(p)), b, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

void Press(QWidget* w, QPoint p) { Send(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
void Move(QWidget* w, QPoint p, bool held) {
  Send(w, QEvent::MouseMove, p, Qt::NoButton, held ? Qt::LeftButton : Qt::NoButton);
}
void Release(QWidget* w, QPoint p) { Send(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
void Enter(QWidget* w, QPoint p) {
  QEnterEvent e{QPointF(p), QPointF(p), QPointF(w->mapToGlobal(p))};
  QApplication::sendEvent(w, &e);
}
void Leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

QImage Shot(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace controls::test

// fontconfig keeps its caches for the life of the process; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
