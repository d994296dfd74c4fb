// A test-only window that shows every skinned control with a skin drawn by the strip kit.
//   controls_showcase --shot FILE    writes the window's picture (offscreen) and ends
//   controls_showcase --serve DIR    shows the window, writes DIR/ready (window id and the
//                                    points a pointer test uses) and logs events to DIR/log
#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QStyleFactory>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "controls/bm_button.h"
#include "controls/draw_scroll_bar.h"
#include "controls/osd.h"
#include "controls/progress.h"
#include "controls/strip_kit.h"
#include "controls/time_shift_bar.h"
#include "gfx/dc_surface.h"
#include "gui/application.h"
#include "test_skin.h"

namespace {

namespace kit = controls::strip_kit;
namespace test = controls::test;

// Shows a platform window's pixels, with an on-screen box drawn on it.
class VideoPane : public QWidget {
 public:
  // Fills the platform window and draws the box on it once; paintEvent later only copies the
  // pixels.
  explicit VideoPane(QWidget* parent) : QWidget(parent) {
    resize(200, 60);
    hwnd_ = CreateWindow("TestVideo", "video", [](HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); });
    MoveWindow(hwnd_, 0, 0, 200, 60, FALSE);
    // The inner braces end the DcSurface before ReleaseDC gives back the dc it was made from.
    if (HDC dc = GetDC(hwnd_)) {
      {
        vantra::gfx::DcSurface s(dc);
        s.surface().fill(vantra::gfx::rgba(0x30, 0x50, 0x30));
      }
      ReleaseDC(hwnd_, dc);
    }
    // SetMessage draws at once with the values it finds, so the place, font size and colour come
    // first, and the background was filled before them. The box covers 10..160 by 10..50 of the
    // 200 x 60 window.
    osd_.X = 10;
    osd_.Y = 10;
    osd_.Width = 150;
    osd_.Height = 40;
    osd_.FontSize = 16;
    // Red is the lowest byte here, so this is yellow.
    osd_.Color = 0x00FFFF;
    osd_.SetMessage(hwnd_, "CH 7-1");
  }
  ~VideoPane() override { DestroyWindow(hwnd_); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const vantra::gfx::Surface s = vantra::gfx::window_pixels(hwnd_);
    // This QImage constructor does not copy: it reads the surface's own bytes, so s must live
    // until the drawing is done.
    QImage img(s.bytes(), s.width(), s.height(), static_cast<qsizetype>(s.stride()), QImage::Format_RGB32);
    QPainter(this).drawImage(0, 0, img);
  }

 private:
  HWND hwnd_ = nullptr;
  controls::TOsd osd_{nullptr, controls::TOsd::Variant::Viewer};
};

// The controls are children of window, which deletes them; the pointers are valid only as long as
// it lives. Widgets need an application, so main creates that first.
struct Showcase {
  QWidget window;
  controls::TBmButton* button;
  controls::TTimeShiftBar* bar;
  controls::TDrawScrollBar* scroll;
  controls::TProgressCtrl* progress;
  controls::TProgressTime* time;
  controls::TScrollLabel* label;

  Showcase() {
    window.setFixedSize(480, 240);
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(0x20, 0x24, 0x2C));
    pal.setColor(QPalette::WindowText, QColor(0xE0, 0xE0, 0xE0));
    window.setPalette(pal);

    button = new controls::TBmButton(&window);
    kit::ButtonArt art;
    // main reports the button's centre as its corner plus 24 and 16, half of this size; change
    // them together.
    art.width = 48;
    art.height = 32;
    art.glyph = kit::Glyph::Forward;
    button->SetBitmap(kit::ButtonStrip(art));
    button->SetTotalFrames(5);
    button->Repeated = true;
    button->move(10, 10);

    bar = new controls::TTimeShiftBar(&window);
    test::SkinBar(*bar);
    // The skin gives the 370-pixel track 1200 seconds, so the fill ends at 900 * 1000 div 1200 *
    // 370 div 1000 + 5 = 282. Position 300 leaves room to drag the slider both ways, as a drag
    // stops at the end of the fill.
    bar->SetStreamLength(900);
    bar->SetStreamPosition(300);
    bar->SetMarkIn(100, 1000);
    bar->SetMarkOut(200, 2000);
    bar->move(70, 10);

    scroll = new controls::TDrawScrollBar(&window);
    scroll->SetKind(controls::TDrawScrollBarKind::askVertical);
    scroll->resize(17, 160);
    scroll->SetMax(50);
    // A page that covers the whole range hides the bar, so this must stay well below Max.
    scroll->SetPageSize(10);
    scroll->SetPosition(12);
    scroll->move(455, 70);

    progress = new controls::TProgressCtrl(&window);
    test::SkinProgress(*progress);
    progress->SetPercent(57);
    progress->move(10, 70);

    time = new controls::TProgressTime(&window);
    test::SkinTime(*time);
    // Shows 03:25:09; SkinTime has already turned off the stopped state, which would show zeros.
    time->SetStreamPosition(3 * 3600 + 25 * 60 + 9);
    time->move(250, 80);

    label = new controls::TScrollLabel(&window);
    QFont f("DejaVu Sans");
    f.setPointSize(9);
    label->setFont(f);
    label->resize(200, 20);
    label->SetScrollMessage("KBS 1TV HD");
    label->move(250, 110);

    auto* video = new VideoPane(&window);
    video->move(10, 130);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s --shot FILE | --serve DIR\n", argv[0]);
    return 2;
  }
  const bool shot = std::strcmp(argv[1], "--shot") == 0;
  // Qt reads this while the application is being built, so it must be set before; text then has
  // the same size on any display.
  qputenv("QT_FONT_DPI", "96");
  // The program's application: its window queue runs the controls' timers.
  gui::Application app(argc, argv, shot ? gui::Platform::Offscreen : gui::Platform::Display);
  // Fusion is drawn by Qt itself, so the picture does not follow the desktop's theme. QApplication
  // takes ownership of the style.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  Showcase s;
  if (shot) {
    s.window.show();
    // grab paints the window and its children straight into a picture, so no event loop has to
    // run. A failed save ends with 1.
    return s.window.grab().toImage().convertToFormat(QImage::Format_RGB32).save(argv[2]) ? 0 : 1;
  }
  const QString dir = QString::fromLocal8Bit(argv[2]);
  QFile log(dir + "/log");
  // Unbuffered, so that a test following the log sees each line as soon as its event happens.
  log.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered);
  auto write = [&log](const QString& line) {
    log.write((line + "\n").toUtf8());
    log.flush();
  };
  int clicks = 0;
  s.button->OnClick = [&](QWidget*) { write(QString("click %1").arg(++clicks)); };
  s.bar->OnPositionMove = [&](QWidget*) { write(QString("move %1").arg(s.bar->StreamPosition())); };
  s.bar->ChangePos = [&](QWidget*) { write(QString("changepos %1").arg(s.bar->StreamPosition())); };
  s.window.show();
  // Runs once the event loop has had 300 ms to bring the window up. The points go to a temporary
  // name first, so whoever waits for DIR/ready never reads half a line.
  QTimer::singleShot(300, [&] {
    QFile ready(dir + "/ready.tmp");
    ready.open(QIODevice::WriteOnly | QIODevice::Text);
    // One line in window coordinates: the window id, the slider's centre, the button's centre (34
    // 26) and the bar's left edge (70).
    const auto slider = s.bar->Model().Slider();
    QTextStream(&ready) << s.window.winId() << " " << s.bar->x() + (slider.left + slider.right) / 2 << " "
                        << s.bar->y() + (slider.top + slider.bottom) / 2 << " " << s.button->x() + 24 << " "
                        << s.button->y() + 16 << " " << s.bar->x() << "\n";
    // Closing writes out what is still buffered, so the renamed file is complete.
    ready.close();
    QFile::rename(dir + "/ready.tmp", dir + "/ready");
  });
  return app.exec();
}
