// Starting a window program on Qt: on the display when one is reachable, else on Qt's
// offscreen platform; the GUI thread's platform window queue (win/window.h) pumped inside
// Qt's event loop, nested loops included; message boxes from any thread; the screen seam fed
// by QScreen; screenshots of the program's windows as PNG.
#pragma once

#include <QApplication>
#include <QImage>
#include <QString>
#include <memory>
#include <stdexcept>

class QWidget;

namespace gui {

enum class Platform {
  Auto,       // the display when one is reachable (or QT_QPA_PLATFORM when set), else offscreen
  Display,    // a real window; fails when no display is reachable
  Offscreen,  // Qt's offscreen platform
};

// Whether an X11 or Wayland display server answers (its socket accepts a connection).
bool display_reachable();

// Thrown when a window is forced and no display is reachable.
class NoDisplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program's Qt application. Create one on the thread that is to be the GUI thread;
// while it lives that thread's platform window queue (posts, sends, SetTimer) runs inside
// Qt's event loop and the platform's message boxes are shown on that thread.
class Application {
 public:
  Application(int& argc, char** argv, Platform platform = Platform::Auto);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  static Application* instance();
  QApplication& qt() { return *app_; }
  bool offscreen() const { return offscreen_; }
  // Runs Qt's loop until quit (QApplication::quit, or PostQuitMessage on the GUI thread).
  int exec();

 private:
  struct Impl;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<Impl> impl_;
  bool offscreen_ = false;
};

// Whether the calling thread is the GUI thread.
bool on_gui_thread();

// A picture of the program's visible top-level windows placed as on screen (the virtual
// desktop's size; what no window covers is black), or of `one` window alone. Colour-key
// masks and window regions cut the windows as on screen.
QImage screenshot(QWidget* one = nullptr);
// Writes that picture as PNG; false when it cannot be written.
bool save_screenshot(const QString& path, QWidget* one = nullptr);

}  // namespace gui
