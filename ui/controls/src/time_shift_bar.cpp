/*
 * Shows a time-shift bar with a draggable slider and cut marks, and reports drags and clicks
 * through callbacks. The model m_ holds positions, marks and drag state; the widget holds the
 * pictures and a composed buffer_. Setters update one of these and ask for a repaint, and PaintTo
 * recomposes through DrawBar when dirty_ is set or the model reports a large enough change.
 * Otherwise the old buffer is drawn again.
 */
#include "controls/time_shift_bar.h"

#include <QMouseEvent>
#include <QPainter>

#include "raster.h"

namespace controls {

TTimeShiftBar::TTimeShiftBar(QWidget* parent) : QWidget(parent) {
  resize(300, 50);
  // Qt then does not clear the background before painting, so painting has to cover the widget
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TTimeShiftBar::SetBgImage(const QImage& b) {
  // The raster routines need four bytes a pixel, so pictures are converted once here and not on
  // each paint.
  bg_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  if (!bg_.isNull()) resize(bg_.size());
  dirty_ = true;
  update();
}

void TTimeShiftBar::SetSliderImage(const QImage& b) {
  slider_ = b.isNull() ? QImage() : b.convertToFormat(QImage::Format_RGB32);
  if (!slider_.isNull()) {
    m_.SliderWidth = slider_.width();
    m_.SliderHeight = slider_.height();
  }
  dirty_ = true;
  update();
}

void TTimeShiftBar::SetBgColor(TColor c) {
  if (c == bg_color_) return;
  bg_color_ = c;
  dirty_ = true;
  update();
}

void TTimeShiftBar::SetStreamLength(int n) {
  m_.SetStreamLength(n);
  // dirty_ stays as it was: PaintTo lets the model decide whether the change is worth composing.
  update();
}

void TTimeShiftBar::SetStreamPosition(int p) {
  m_.SetStreamPosition(p);
  update();
}

void TTimeShiftBar::SetVisibility(bool b) {
  setVisible(b);
  m_.SetVisibility();
  dirty_ = true;
}

void TTimeShiftBar::SetRefreshAll(bool b) {
  if (b) m_.RefreshAll();
}

void TTimeShiftBar::MarksChanged(int updates) {
  if (updates <= 0) return;
  dirty_ = true;
  update();
  // One model call can make several changes, as SetTimeOrigin does, and the callback runs once for
  // each.
  for (int i = 0; i < updates; ++i)
    if (OnMarkUpdate) OnMarkUpdate(this);
}

void TTimeShiftBar::SetMarkIn(int32_t t, int64_t p) { MarksChanged(m_.SetMarkIn(t, p) ? 1 : 0); }
void TTimeShiftBar::SetMarkOut(int32_t t, int64_t p) { MarksChanged(m_.SetMarkOut(t, p) ? 1 : 0); }
void TTimeShiftBar::SetTimeOrigin(int t) { MarksChanged(m_.SetTimeOrigin(t)); }
void TTimeShiftBar::DeleteMark(int i) { MarksChanged(m_.DeleteMark(i) ? 1 : 0); }

void TTimeShiftBar::ResetMarks() {
  m_.ResetMarks();
  dirty_ = true;
  update();
}

void TTimeShiftBar::DrawBar() {
  ++composed_;
  if (buffer_.size() != bg_.size()) buffer_ = QImage(bg_.size(), QImage::Format_RGB32);
  // Later layers cover earlier ones: background, fill, marks, then the slider on top.
  raster::Blit(buffer_, {0, 0}, bg_);
  const IRect& f = m_.Fill();
  // The model's right and bottom are exclusive while QRect's corners are inclusive, hence the - 1:
  // a fill from 7 to 190 covers columns 7 to 189.
  raster::FillRect(buffer_, QRect(QPoint(f.left, f.top), QPoint(f.right - 1, f.bottom - 1)), ToQColor(bg_color_).rgb());
  const QRgb mark = ToQColor(mark_color_).rgb();
  for (auto [l, r] : m_.MarkStripes()) raster::FillRect(buffer_, QRect(l, m_.InnerHeight, r - l, m_.LineSize), mark);
  if (!slider_.isNull()) raster::Blit(buffer_, {m_.Slider().left, m_.Slider().top}, slider_);
  // Tells the model what is now on screen, the base for its next NeedsRedraw answer.
  m_.Painted();
  dirty_ = false;
}

void TTimeShiftBar::PaintTo(QPainter& p) {
  if (bg_.isNull()) {
    p.fillRect(0, 0, width(), height(), ToQColor(bg_color_));
    return;
  }
  if (dirty_ || m_.NeedsRedraw(true, !slider_.isNull())) DrawBar();
  p.drawImage(0, 0, buffer_);
}

void TTimeShiftBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

void TTimeShiftBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint pt = e->position().toPoint();
  m_.Press(pt.x(), pt.y());
}

void TTimeShiftBar::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pt = e->position().toPoint();
  if (!m_.Move(pt.x(), pt.y())) return;
  update();
  if (OnPositionMove) {
    // Paints at once, so the slider is already at its new place while the handler runs.
    repaint();
    OnPositionMove(this);
  }
}

void TTimeShiftBar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // A finished drag reports ChangePos; a release without one counts as a click. A drag never falls
  // through to OnClick, even when ChangePos is unset.
  if (m_.Release()) {
    if (ChangePos) ChangePos(this);
  } else if (OnClick) {
    OnClick(this);
  }
}

}  // namespace controls
