/*
 * Shows a button as one frame of a picture strip and turns mouse events into clicks. Setters and
 * mouse handlers pass their state to the model f_, and PaintTo copies the frame that f_.Display()
 * names out of bitmap_. A change of strip, direction or frame count can also resize the widget
 * through FitSize. With Repeated set, a press starts a timer whose ticks raise OnClick until the
 * release destroys it.
 */
#include "controls/bm_button.h"

#include <QMouseEvent>
#include <QPainter>

#include "controls/picture.h"

namespace controls {

// Red is the lowest byte and blue the third, so 0xFF0000 becomes pure blue.
QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

TBmButton::TBmButton(QWidget* parent) : QWidget(parent) {
  resize(32, 20);
  // Qt does not erase the background for this widget, so PaintTo has to cover its whole area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
}

TBmButton::~TBmButton() = default;

void TBmButton::SetBitmap(const QImage& b) {
  bitmap_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  FitSize();
  update();
}

void TBmButton::SetDirection(TDirection d) {
  direction_ = d;
  FitSize();
  update();
}

void TBmButton::SetTotalFrames(int v) {
  f_.SetTotalFrames(v);
  FitSize();
  update();
}

void TBmButton::SetCurrentFrame(int v) {
  f_.SetCurrentFrame(v);
  update();
}

void TBmButton::SetActivated(bool v) {
  f_.SetActivated(v);
  update();
}

void TBmButton::SetShowEnabled(bool v) {
  f_.SetShowEnabled(v);
  update();
}

void TBmButton::SetColumns(int v) {
  f_.SetColumns(v);
  update();
}

void TBmButton::SetColumnIndex(int v) {
  f_.SetColumnIndex(v);
  update();
}

void TBmButton::SetEnabled(bool on) {
  QWidget::setEnabled(on);
  SetShowEnabled(on);
}

void TBmButton::LoadJpegData(std::span<const uint8_t> bytes, const std::string& name) {
  bitmap_ = DecodePicture(bytes, name);
  FitSize();
  update();
}

// Unlike LoadJpegData, this keeps the widget's size and returns to frame 0; SetCurrentFrame asks
// for the repaint.
void TBmButton::LoadBitmapData(std::span<const uint8_t> bytes, const std::string& name) {
  bitmap_ = DecodePicture(bytes, name);
  SetCurrentFrame(0);
}

void TBmButton::LoadDllBitmap(HMODULE module, const std::string& name) {
  LoadBitmapData(ResourceBytes(module, name, RT_BITMAP), name);
}

void TBmButton::LoadDllJpeg(HMODULE module, const std::string& name) {
  LoadJpegData(ResourceBytes(module, name, RT_JPEG), name);
}

// Changes the strip's canvas without scaling: the old picture stays at the top left, cut off or
// padded with black.
void TBmButton::SetSizeJpeg(int width, int height) {
  if (width <= 0 || height <= 0) return;
  QImage sized(width, height, QImage::Format_RGB32);
  sized.fill(Qt::black);
  QPainter p(&sized);
  p.drawImage(0, 0, bitmap_);
  p.end();
  bitmap_ = sized;
  FitSize();
  update();
}

void TBmButton::FitSize() {
  int w = 0, h = 0;
  if (!bitmap_.isNull() && f_.FitSize(direction_, bitmap_.width(), bitmap_.height(), &w, &h)) resize(w, h);
}

void TBmButton::PaintTo(QPainter& p) const {
  const int w = width(), h = height();
  if (bitmap_.isNull()) {
    p.fillRect(0, 0, w, h, Qt::yellow);
    return;
  }
  // Computed in 64 bits and capped at the strip's size before the casts to int. In a vertical
  // strip with a height of 20, frame 3 starts at row 60.
  const int64_t d = f_.Display();
  const int64_t sx = direction_ == TDirection::_Horizontal ? d * w : 0;
  const int64_t sy = direction_ == TDirection::_Horizontal ? 0 : d * h;
  // The frame as it lies in the strip; where the strip ends, nothing of it is read.
  const QRect frame(static_cast<int>(std::min<int64_t>(sx, bitmap_.width())),
                    static_cast<int>(std::min<int64_t>(sy, bitmap_.height())), w, h);
  const QRect inside = frame.intersected(bitmap_.rect());
  // A frame that runs past the strip gets black under its missing part.
  if (inside != frame) p.fillRect(0, 0, w, h, Qt::black);
  if (!inside.isEmpty()) p.drawImage(inside.topLeft() - frame.topLeft(), bitmap_, inside);
}

void TBmButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

void TBmButton::Tick() {
  if (first_tick_) {
    first_tick_ = false;
    // The first tick comes after the longer 400 ms wait; later ones follow at RepeatInterval, at
    // least 1 ms.
    if (timer_) timer_->SetInterval(static_cast<uint32_t>(std::max(RepeatInterval, 1)));
  }
  if (OnClick) OnClick(this);
}

void TBmButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  f_.MouseDown();
  update();
  if (Repeated) {
    timer_ = std::make_unique<RepeatTimer>([this] { Tick(); });
    timer_->Start(400);
    first_tick_ = true;
  }
}

void TBmButton::mouseMoveEvent(QMouseEvent* e) {
  if (!f_.MousePresse()) return;
  const QPoint pt = e->position().toPoint();
  const bool inside = f_.MouseMove(pt.x(), pt.y(), width(), height());
  // Dragging off the button pauses the repeat, and coming back resumes it with a whole period.
  if (timer_) timer_->SetEnabled(inside);
  update();
}

void TBmButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (f_.MouseUpClicks() && OnClick) OnClick(this);
  f_.FinishMouseUp();
  update();
  timer_.reset();
}

void TBmButton::enterEvent(QEnterEvent*) {
  f_.MouseEnter();
  update();
}

void TBmButton::leaveEvent(QEvent*) {
  f_.MouseLeave();
  update();
}

}  // namespace controls
