#include "bm_button.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <limits>

#include "controls/picture.h"

namespace cvtprogram {

TBmButton::TBmButton(QWidget* parent) : controls::TBmButton(parent) { resize(40, 40); }

TBmButton::~TBmButton() = default;

void TBmButton::SetTotalFrames(int v) {
  f_.SetTotalFrames(v);
  controls::TBmButton::SetTotalFrames(v);  // the strip cut into as many frames
}

void TBmButton::SetCurrentFrame(int v) {
  f_.SetCurrentFrame(v);
  update();
}

void TBmButton::Load(HMODULE module, const std::string& name) {
  controls::TBmButton::Load(module, name);
  SetCurrentFrame(0);
}

void TBmButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QImage& strip = Bitmap();
  if (strip.isNull()) {
    p.fillRect(rect(), QColor(255, 255, 0));
    return;
  }
  // The whole strip, shifted so that the drawn frame's cell falls into the control; what lies
  // past the strip's end shows black.
  const bool across = Direction() == controls::TDirection::_Horizontal;
  const int64_t shift = -int64_t{across ? width() : height()} * f_.Drawn();
  if (shift < std::numeric_limits<int>::min() || shift > std::numeric_limits<int>::max()) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  const QPoint at = across ? QPoint(static_cast<int>(shift), 0) : QPoint(0, static_cast<int>(shift));
  if (!QRect(at, strip.size()).contains(rect())) p.fillRect(rect(), Qt::black);
  p.drawImage(at, strip);
}

void TBmButton::Tick() {
  if (first_tick_) {
    first_tick_ = false;
    if (timer_) timer_->SetInterval(static_cast<uint32_t>(std::max(RepeatInterval, 1)));
  }
  if (OnClick) OnClick(this);
}

// Every pointer handler runs the widget's own first; the skinned controls' frame rules are
// left out.
void TBmButton::mousePressEvent(QMouseEvent* e) {
  QWidget::mousePressEvent(e);
  if (e->button() != Qt::LeftButton) return;
  f_.Press();
  update();
  if (Repeated) {
    timer_ = std::make_unique<controls::RepeatTimer>([this] { Tick(); });
    timer_->Start(kFirstRepeatMs);
    first_tick_ = true;
  }
}

void TBmButton::mouseMoveEvent(QMouseEvent* e) {
  QWidget::mouseMoveEvent(e);
  if (!f_.Pressed()) return;
  const QPoint pt = e->position().toPoint();
  const int before = f_.Drawn();
  const bool inside = f_.Move(pt.x(), pt.y(), width(), height());
  if (timer_ && timer_->Enabled() != inside) timer_->SetEnabled(inside);
  if (f_.Drawn() != before) update();
}

void TBmButton::mouseReleaseEvent(QMouseEvent* e) {
  QWidget::mouseReleaseEvent(e);
  if (e->button() != Qt::LeftButton) return;
  if (f_.Release() && OnClick) OnClick(this);
  update();
  timer_.reset();
}

void TBmButton::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  if (!f_.Enter()) return;
  update();
  if (OnMouseEnter) OnMouseEnter(this);
}

void TBmButton::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  f_.Leave();
  update();
  if (OnMouseLeave) OnMouseLeave(this);
}

QPoint TProgressCtrl::PercentOrigin() const {
  const QFontMetrics fm(TextFont());
  const TextPlace at = PercentTextPlace(TailImage().width(), ProgressRight, ProgressTop, fm.horizontalAdvance(Text()), fm.height());
  return {at.x, at.y};
}

void TProgressCtrl::PaintTo(QPainter& p) {
  // The bar as the skinned controls draw it, without their text; then the text at its place,
  // on a transparent background.
  const bool text = IsVisiblePercent;
  IsVisiblePercent = false;
  controls::TProgressCtrl::PaintTo(p);
  IsVisiblePercent = text;
  if (!text) return;
  p.setFont(TextFont());
  p.setPen(controls::ToQColor(TextColor()));
  p.drawText(PercentOrigin() + QPoint(0, QFontMetrics(TextFont()).ascent()), Text());
}

void TProgressCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

}  // namespace cvtprogram
