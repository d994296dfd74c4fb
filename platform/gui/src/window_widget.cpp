#include "gui/window_widget.h"

#include <QImage>
#include <QPainter>

#include "gui/form.h"

namespace gui {

PlatformWindowWidget::PlatformWindowWidget(QWidget* parent, const std::string& class_name, const std::string& caption)
    : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  hwnd_ = CreateWindow(class_name, caption, [this](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_PAINT) update();  // taking WM_PAINT from the queue validated the window
    return 0;
  });
}

PlatformWindowWidget::~PlatformWindowWidget() {
  HWND h = hwnd_;
  hwnd_ = nullptr;
  DestroyWindow(h);
}

namespace {

// Draws a platform window's pixel store at (x, y); false when it has none.
bool DrawStore(QPainter& p, HWND h, int x, int y) {
  HDC dc = GetDC(h);
  if (!dc) return false;
  DC_PIXELS px{};
  const bool ok = GetDCPixels(dc, &px) && px.width > 0 && px.height > 0;
  if (ok) {
    const QImage img(reinterpret_cast<const uchar*>(px.bits), px.width, px.height, px.stride * 4,
                     QImage::Format_RGB32);
    p.drawImage(x, y, img);
  }
  ReleaseDC(h, dc);
  return ok;
}

}  // namespace

void PlatformWindowWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!hwnd_ || !DrawStore(p, hwnd_, 0, 0)) p.fillRect(rect(), Qt::black);
  // The visible child windows (a video renderer's window under this one) over it, at their
  // places, in creation order.
  if (!hwnd_) return;
  for (HWND c = FindWindowEx(hwnd_, nullptr, nullptr, nullptr); c; c = FindWindowEx(hwnd_, c, nullptr, nullptr)) {
    RECT r{};
    if (IsWindowVisible(c) && GetWindowRect(c, &r)) DrawStore(p, c, r.left, r.top);
  }
}

void PlatformWindowWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  SetWindowPos(hwnd_, nullptr, 0, 0, width(), height(), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void PlatformWindowWidget::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The platform window is a child of its form's, as the renderer's window is of the
  // viewer's: found under it, not among the top-level windows.
  if (auto* form = dynamic_cast<Form*>(window()); form && form->Handle() && GetParent(hwnd_) != form->Handle())
    SetParent(hwnd_, form->Handle());
  ShowWindow(hwnd_, SW_SHOWNA);
}

void PlatformWindowWidget::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  ShowWindow(hwnd_, SW_HIDE);
}

}  // namespace gui
