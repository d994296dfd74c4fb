/*
 * Picks Qt's platform, builds the QApplication and attaches a message pump to it. A wake from the
 * platform queue or from the pump's timer thread becomes a Qt event; handling that event
 * dispatches a batch of messages and hands the next timer's due time back to the thread, which
 * sleeps on the platform clock until then. The due time and the stop flag are shared under one
 * mutex. Screenshots are composed from the widgets themselves, in a stacking order recorded by an
 * application-wide event filter.
 */
#include "gui/application.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "gui/display.h"
#include "gui/message_box.h"
#include "pump.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/sync.h"
#include "win/window.h"

namespace gui {

namespace {

Application* g_app = nullptr;

bool socket_answers(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract socket name begins with a zero byte, which the zeroed address already holds, so
  // the name is copied one place further on.
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof(addr.sun_path)) return false;
  std::copy(path.begin(), path.end(), addr.sun_path + offset);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The length stops at the last character of the name: in the abstract namespace trailing zeros
  // would count as part of it and match no server.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool display_reachable() {
  if (const char* wl = std::getenv("WAYLAND_DISPLAY"); wl && *wl) {
    std::string path = wl;
    // A bare name is looked up in the runtime directory: wayland-0 with /run/user/1000 gives
    // /run/user/1000/wayland-0.
    if (path[0] != '/') {
      const char* run = std::getenv("XDG_RUNTIME_DIR");
      path = std::string(run ? run : "") + "/" + path;
    }
    if (socket_answers(path, false)) return true;
  }
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return false;
  const std::string display = d;
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  if (colon != 0 && display.compare(0, colon, "unix") != 0) return true;  // a remote display: trust it
  // For "unix:1.0" the colon is at 4, "1.0" is cut at the dot to "1", and the socket tried is
  // /tmp/.X11-unix/X1, first as a file, then as an abstract name.
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || !std::all_of(number.begin(), number.end(), ::isdigit)) return false;
  return socket_answers("/tmp/.X11-unix/X" + number, false) || socket_answers("/tmp/.X11-unix/X" + number, true);
}

// ---- The window queue inside Qt's loop ----

namespace {
const QEvent::Type kPumpEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
constexpr int kBatch = 256;  // messages per turn, so Qt's own events are not starved
}  // namespace

// The closing Wake picks up messages queued before the handler was set and gives the timer thread
// its first due time.
MessagePump::MessagePump() : timer_thread_([this] { return WaitForTimers(); }) {
  SetQueueWakeHandler([this] { Wake(); });
  Wake();
}

// The queue's handler goes first so that it stops calling into this object; the flag is set under
// the mutex so the timer thread cannot miss it between its test and its wait.
MessagePump::~MessagePump() {
  SetQueueWakeHandler(nullptr);
  {
    std::lock_guard g(m_);
    stop_ = true;
    cv_.notify_all();
  }
  timer_thread_.join();
}

// However many threads call this, one pump event at most is outstanding, because only the caller
// that turns the flag from false to true posts.
void MessagePump::Wake() {
  if (!pending_.exchange(true)) QCoreApplication::postEvent(this, new QEvent(kPumpEvent));
}

void MessagePump::customEvent(QEvent* e) {
  if (e->type() != kPumpEvent) return;
  // Cleared before draining: a message arriving from here on posts a new event, and a nested loop
  // started by a handler below still gets its own pump events.
  pending_ = false;
  MSG msg;
  int n = 0;
  for (; n < kBatch && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
    if (msg.message == WM_QUIT) {
      QCoreApplication::exit(static_cast<int>(msg.wParam));
      continue;
    }
    DispatchMessage(&msg);
  }
  // A full batch may have left messages behind, and no further wake need come for those, so the
  // pump queues itself again behind Qt's waiting events.
  if (n == kBatch) Wake();
  // The timer thread nudges us when the nearest timer comes due on the platform clock.
  std::lock_guard g(m_);
  due_ = GetNextTimerDue();
  cv_.notify_all();
}

DWORD MessagePump::WaitForTimers() {
  std::unique_lock lk(m_);
  while (!stop_) {
    win::Clock& clock = win::clock();
    if (due_ != INT64_MAX && clock.now() >= due_) {
      // Disarmed until customEvent stores the next due time; otherwise the loop would spin, waking
      // again and again for the same timer.
      due_ = INT64_MAX;
      lk.unlock();
      Wake();
      lk.lock();
      continue;
    }
    clock.wait_until(cv_, lk, due_);
  }
  return 0;
}

// ---- Application ----

namespace {

// The order windows were last shown or raised in, which is the order a window server stacks
// them in (a window mapped or raised goes on top); the screenshot draws them in it.
constexpr const char* kStackProperty = "_vantra_stack";

// Stamps count up from 1, so a window with no stamp reads as 0 and sorts lowest. The filter
// returns false so that events go on to their widgets.
class StackingTracker : public QObject {
 public:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show || e->type() == QEvent::ZOrderChange)
      if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) w->setProperty(kStackProperty, ++next_);
    return false;
  }

 private:
  qulonglong next_ = 0;
};

}  // namespace

struct Application::Impl {
  std::unique_ptr<MessagePump> pump;
  win::MessageBoxHandler previous_box;
  StackingTracker stacking;
};

Application::Application(int& argc, char** argv, Platform platform) {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  // The environment has to be settled before the QApplication is constructed, as Qt chooses its
  // platform plugin there. Auto leaves a non-empty QT_QPA_PLATFORM as it is and does not probe the
  // display then.
  switch (platform) {
    case Platform::Display:
      if (!display_reachable())
        throw NoDisplayError("a window was asked for but no display is reachable (DISPLAY/WAYLAND_DISPLAY)");
      if (chosen && std::string(chosen) == "offscreen") qunsetenv("QT_QPA_PLATFORM");
      break;
    case Platform::Offscreen:
      qputenv("QT_QPA_PLATFORM", "offscreen");
      break;
    case Platform::Auto:
      if (!(chosen && *chosen) && !display_reachable()) qputenv("QT_QPA_PLATFORM", "offscreen");
      break;
  }
  app_ = std::make_unique<QApplication>(argc, argv);
  offscreen_ = QGuiApplication::platformName() == "offscreen";
  impl_ = std::make_unique<Impl>();
  impl_->pump = std::make_unique<MessagePump>();
  impl_->previous_box = win::set_message_box_handler(show_message_box);
  app_->installEventFilter(&impl_->stacking);
  InstallDisplaySeam();
  g_app = this;
}

// The pump is destroyed while the QApplication still exists, which also joins the timer thread.
// The stacking filter lives in impl_ and so outlasts the application it is installed on.
Application::~Application() {
  win::set_message_box_handler(impl_->previous_box);
  win::seams::screen().reset();
  release_waiting_boxes();
  g_app = nullptr;
  impl_->pump.reset();
  app_.reset();
}

Application* Application::instance() { return g_app; }

int Application::exec() { return app_->exec(); }

bool on_gui_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// ---- Screenshots ----

namespace {

// The widget as it shows on screen: its mask (colour key, region) cut out.
QImage shown_image(QWidget* w) {
  QImage img = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QRegion mask = w->mask();
  // Qt reports an empty region for a widget without a mask, so the whole picture is shown.
  if (mask.isEmpty()) return img;
  QImage cut(img.size(), QImage::Format_ARGB32);
  cut.fill(Qt::transparent);
  QPainter p(&cut);
  p.setClipRegion(mask);
  p.drawImage(0, 0, img);
  return cut;
}

}  // namespace

QImage screenshot(QWidget* one) {
  if (one) return shown_image(one).convertToFormat(QImage::Format_RGB32);
  QRect desktop;
  for (QScreen* s : QGuiApplication::screens()) desktop |= s->geometry();
  if (desktop.isEmpty()) desktop = QRect(0, 0, 1920, 1080);
  QImage canvas(desktop.size(), QImage::Format_RGB32);
  canvas.fill(Qt::black);
  QPainter p(&canvas);
  // Bottom to top as on screen: in the order shown or raised, windows that stay on top last.
  // (The list Qt gives is in no particular order.)
  QList<QWidget*> windows;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) windows.append(w);
  // Pairs compare by the stay-on-top flag first, then the stamp: normal windows stamped 5 and 2
  // and a topmost one stamped 1 are drawn 2, 5, 1.
  const auto key = [](const QWidget* w) {
    return std::make_pair(bool(w->windowFlags() & Qt::WindowStaysOnTopHint), w->property(kStackProperty).toULongLong());
  };
  std::stable_sort(windows.begin(), windows.end(), [&](const QWidget* a, const QWidget* b) { return key(a) < key(b); });
  // Screens left of or above the primary have negative coordinates: with the desktop starting at x
  // = -1920, a window at -1900 is drawn at 20.
  for (QWidget* w : windows) p.drawImage(w->geometry().topLeft() - desktop.topLeft(), shown_image(w));
  return canvas;
}

bool save_screenshot(const QString& path, QWidget* one) { return screenshot(one).save(path, "PNG"); }

}  // namespace gui
