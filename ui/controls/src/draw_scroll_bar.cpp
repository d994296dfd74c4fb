#include "controls/draw_scroll_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

namespace controls {

TColor GetSysColor(SysColor c) {
  switch (c) {
    case SysColor::ButtonFace: return 0xF0F0F0;
    case SysColor::ButtonHighlight: return 0xFFFFFF;
    case SysColor::ButtonShadow: return 0xA0A0A0;
  }
  return 0;
}

TDrawScrollBar::TDrawScrollBar(QWidget* parent) : QWidget(parent), repeat_([this] { RepeatTick(); }) {
  ColorThumbOff = ColorThumbOn = ColorThumbDown = GetSysColor(SysColor::ButtonFace);
  ColorButtonOn = ColorButtonOff = ColorButtonDown = GetSysColor(SysColor::ButtonFace);
  ColorOutLineLT = GetSysColor(SysColor::ButtonHighlight);
  ColorOutLineRB = GetSysColor(SysColor::ButtonShadow);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);  // TabStop false
  setMouseTracking(true);
  resize(150, 20);
  Relayout();
}

void TDrawScrollBar::SetColor(TColor& field, TColor c) {
  if (field == c) return;
  field = c;
  update();
}

void TDrawScrollBar::Relayout() {
  m_.Layout(width(), height());
  // Hidden while the page covers the whole range; shown again only when it was hidden here.
  if (!m_.Visible() && !hidden_by_range_) {
    hidden_by_range_ = true;
    hide();
  } else if (m_.Visible() && hidden_by_range_) {
    hidden_by_range_ = false;
    show();
  }
  update();
}

void TDrawScrollBar::SetPosition(int p) {
  m_.SetPosition(p, [this](int& pos) {
    if (OnScroll) OnScroll(this, TDrawScrollCode::ascPosition, pos);
    if (OnChange) OnChange(this);
  });
  if (!m_.Dragging()) update();
}

void TDrawScrollBar::SetMax(int n) {
  if (m_.SetMax(n)) Relayout();
}
void TDrawScrollBar::SetMin(int n) {
  if (m_.SetMin(n)) Relayout();
}
void TDrawScrollBar::SetPageSize(int n) {
  if (m_.SetPageSize(n)) Relayout();
}

void TDrawScrollBar::SetKind(TDrawScrollBarKind k) {
  if (!m_.SetKind(k)) return;
  resize(height(), width());
  Relayout();
}

void TDrawScrollBar::resizeEvent(QResizeEvent*) { Relayout(); }

bool TDrawScrollBar::event(QEvent* e) {
  const bool r = QWidget::event(e);
  if (OnMessage) OnMessage(this, *e);
  return r;
}

void TDrawScrollBar::Outline(QPainter& p, const IRect& r) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  const QColor rb = ToQColor(ColorOutLineRB), lt = ToQColor(ColorOutLineLT);
  p.fillRect(QRect(r.left, r.top, r.width(), 1), rb);
  p.fillRect(QRect(r.left, r.top, 1, r.height()), rb);
  p.fillRect(QRect(r.right - 1, r.top, 1, r.height()), lt);
  p.fillRect(QRect(r.left, r.bottom - 1, r.width(), 1), lt);
}

void TDrawScrollBar::PaintButton(QPainter& p, int part, const IRect& r) {
  const bool down = captured_ && hot_ == part && pressed_ == part, on = hot_ == part;
  p.fillRect(QRect(r.left, r.top, r.width(), r.height()),
             ToQColor(down ? ColorButtonDown : on ? ColorButtonOn : ColorButtonOff));
  Outline(p, r);
  const QRect in(r.left + 3, r.top + 3, r.width() - 6, r.height() - 6);
  if (in.width() <= 0 || in.height() <= 0) return;
  const int l = in.left(), t = in.top(), rr = in.left() + in.width(), b = in.top() + in.height();
  const int mx = l + in.width() / 2, my = t + in.height() / 2;
  QPolygon tri;
  const bool vertical = m_.Kind() == TDrawScrollBarKind::askVertical;
  if (vertical && part == mpFirstButton) tri << QPoint(mx, t) << QPoint(l, b) << QPoint(rr, b);
  else if (vertical) tri << QPoint(mx, b) << QPoint(l, t) << QPoint(rr, t);
  else if (part == mpFirstButton) tri << QPoint(l, my) << QPoint(rr, t) << QPoint(rr, b);
  else tri << QPoint(rr, my) << QPoint(l, t) << QPoint(l, b);
  p.setPen(Qt::NoPen);
  p.setBrush(ToQColor(down ? ColorPointDown : on ? ColorPointOn : ColorPointOff));
  p.drawPolygon(tri);
}

void TDrawScrollBar::PaintTo(QPainter& p) {
  Sync();
  if (buffer_.size() != size()) buffer_ = QImage(size(), QImage::Format_RGB32);
  buffer_.fill(ToQColor(ColorTrackOn));
  {
    QPainter b(&buffer_);
    auto raise = [&](int part, const IRect& r) {
      bool handled = false;
      if (OnDrawPosition) OnDrawPosition(this, &b, part, QRect(r.left, r.top, r.width(), r.height()), handled);
      return handled;
    };
    const IRect first = m_.FirstButton(), last = m_.LastButton();
    raise(mpFirstButton, first);
    PaintButton(b, mpFirstButton, first);
    raise(mpLastButton, last);
    PaintButton(b, mpLastButton, last);
    if (m_.ThumbLength() > 0) {
      for (int part : {mpTrackBefore, mpTrackAfter}) {
        const IRect r = part == mpTrackBefore ? m_.TrackBefore() : m_.TrackAfter();
        const bool pressed = pressed_ == part;
        if (raise(part, r) && !pressed) continue;
        if (r.right > r.left && r.bottom > r.top)
          b.fillRect(QRect(r.left, r.top, r.width(), r.height()), ToQColor(pressed ? ColorTrackOff : ColorTrackOn));
        Outline(b, r);
      }
      const IRect t = m_.Thumb();
      raise(mpThumb, t);
      const TColor fill = hot_ != mpThumb ? ColorThumbOff : pressed_ == mpThumb ? ColorThumbDown : ColorThumbOn;
      if (t.right > t.left && t.bottom > t.top) b.fillRect(QRect(t.left, t.top, t.width(), t.height()), ToQColor(fill));
      Outline(b, t);
      const IRect in{t.left + 1, t.top + 1, t.right - 1, t.bottom - 1};
      if (in.right > in.left && in.bottom > in.top) {
        b.setPen(ToQColor(ColorTrackOn));
        b.setBrush(Qt::NoBrush);
        b.drawRect(QRect(in.left, in.top, in.width() - 1, in.height() - 1));
      }
    }
  }
  p.drawImage(0, 0, buffer_);
}

void TDrawScrollBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

void TDrawScrollBar::Step(int part, bool first) {
  const int small = m_.SmallChange ? m_.SmallChange : 1;
  const int large = first ? (m_.LargeChange ? m_.LargeChange : 1) : (m_.PageSize() ? m_.PageSize() : 1);
  const int64_t pos = m_.Position();
  switch (part) {
    case mpFirstButton: SetPosition(ClampToInt(pos - small)); break;
    case mpTrackBefore: SetPosition(ClampToInt(pos - large)); break;
    case mpTrackAfter: SetPosition(ClampToInt(pos + large)); break;
    case mpLastButton:
      if (pos + m_.PageSize() < m_.Max()) SetPosition(ClampToInt(pos + small));
      break;
    default: break;
  }
}

void TDrawScrollBar::RepeatTick() {
  Sync();
  // The repeat goes on only while the pointer stays on the part the press went to.
  if (!captured_ || m_.HitTest(cursor_.x(), cursor_.y()) != pressed_) {
    repeat_.Stop();
    return;
  }
  Step(pressed_, false);
  repeat_.SetInterval(50);
}

void TDrawScrollBar::mousePressEvent(QMouseEvent* e) {
  Sync();
  if (!isEnabled()) return;
  repeat_.Stop();
  const QPoint pt = e->position().toPoint();
  const int part = m_.HitTest(pt.x(), pt.y());
  hot_ = pressed_ = part;
  last_point_ = cursor_ = pt;
  if (part == mpThumb) m_.StartDrag(Axis(pt));
  captured_ = true;
  bool handled = false;
  if (OnMouseDownPosition) OnMouseDownPosition(this, part, handled);
  update();
  if (handled) return;
  if (part == mpThumb) return;
  Step(part, true);
  if (part == mpFirstButton || part == mpTrackBefore || part == mpTrackAfter || part == mpLastButton) repeat_.Start(600);
}

void TDrawScrollBar::mouseMoveEvent(QMouseEvent* e) {
  Sync();
  const QPoint pt = e->position().toPoint();
  cursor_ = pt;
  if (captured_) {
    if (std::abs(Axis(pt) - Axis(last_point_)) > 2) {
      last_point_ = pt;
      if (pressed_ == mpThumb && m_.Dragging()) {
        SetPosition(m_.DragTo(Axis(pt)));
        update();
      }
    }
    return;  // the hot part stays the pressed one while captured
  }
  const int part = m_.HitTest(pt.x(), pt.y());
  if (part != hot_) {
    hot_ = part;
    update();
  }
}

void TDrawScrollBar::mouseReleaseEvent(QMouseEvent* e) {
  Sync();
  if (!isEnabled()) return;
  const QPoint pt = e->position().toPoint();
  captured_ = false;
  repeat_.Stop();
  pressed_ = mpNone;
  m_.EndDrag();
  hot_ = m_.HitTest(pt.x(), pt.y());
  update();
}

void TDrawScrollBar::enterEvent(QEnterEvent* e) {
  Sync();
  const QPoint pt = e->position().toPoint();
  if (!captured_) hot_ = m_.HitTest(pt.x(), pt.y());
  update();
}

void TDrawScrollBar::leaveEvent(QEvent*) {
  if (!captured_) hot_ = mpNone;
  update();
}

}  // namespace controls
