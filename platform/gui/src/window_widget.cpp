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

void PlatformWindowWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  HDC dc = hwnd_ ? GetDC(hwnd_) : nullptr;
  DC_PIXELS px{};
  if (dc && GetDCPixels(dc, &px) && px.width > 0 && px.height > 0) {
    const QImage img(reinterpret_cast<const uchar*>(px.bits), px.width, px.height, px.stride * 4,
                     QImage::Format_RGB32);
    p.drawImage(0, 0, img);
  } else {
    p.fillRect(rect(), Qt::black);
  }
  if (dc) ReleaseDC(hwnd_, dc);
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
