/*
 * Runs a Qt application without a display for each test and lets test code act inside its event
 * loops, nested ones included. SpinUntil pumps events by hand; the other two hang timers on the
 * application object, so they need the one made by the constructor.
 */
#include "gui_fixture.h"

#include <QCoreApplication>
#include <QTimer>

#include "gui/message_box.h"

namespace gui::test {

namespace {
int g_argc = 1;
char g_name[] = "gui_test";
char* g_argv[] = {g_name, nullptr};
}  // namespace

GuiTest::GuiTest() { app_ = std::make_unique<Application>(g_argc, g_argv, Platform::Offscreen); }

GuiTest::~GuiTest() { app_.reset(); }

bool GuiTest::SpinUntil(const std::function<bool()>& pred, int turns) {
  for (int i = 0; i < turns; ++i) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Sleeps in real time, since advancing the virtual clock would disturb the test.
    if (i > 100) win::RealClock().sleep_ms(1);  // a worker thread is on its way
  }
  return pred();
}

void GuiTest::WhenBoxShows(const std::string& caption, std::function<void()> fn) {
  auto* poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, [poll, caption, fn = std::move(fn)] {
    if (shown_message_box_caption() != caption) return;
    poll->stop();
    poll->deleteLater();
    fn();
  });
  poll->start(1);
}

void GuiTest::Soon(std::function<void()> fn) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn)); }

}  // namespace gui::test
