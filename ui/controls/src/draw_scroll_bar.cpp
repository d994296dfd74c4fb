/*
 * Paints and drives a scroll bar made of two end buttons, two track parts and a thumb. The model
 * m_ holds the range, position and geometry; the pointer handlers hit-test against it, and the
 * hot, pressed and captured state selects colours and actions. Steps and drags both go through
 * SetPosition, which can raise OnScroll and OnChange. Painting and the handlers that hit-test call
 * Sync first. PaintTo composes into buffer_, redoing only what changed, and then copies the
 * picture out.
 */
#include "controls/draw_scroll_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <memory>

#include "gui/vcl.h"
#include "raster.h"

namespace controls {

TDrawScrollBar::TDrawScrollBar(QWidget* parent) : QWidget(parent), repeat_([this] { RepeatTick(); }) {
  // Defaults from the desktop's colours.
  ColorThumbOff = ColorThumbOn = ColorThumbDown = gui::system_color(gui::SystemColor::BtnFace);
  ColorButtonOn = ColorButtonOff = ColorButtonDown = gui::system_color(gui::SystemColor::BtnFace);
  ColorOutLineLT = gui::system_color(gui::SystemColor::BtnHighlight);
  ColorOutLineRB = gui::system_color(gui::SystemColor::BtnShadow);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::ClickFocus);  // TabStop false: not in the tab order, but a press focuses it
  // Moves must arrive with no button held too, or the hot part would not follow the pointer.
  setMouseTracking(true);
  resize(150, 20);
  // Qt holds back the resize event of a widget that is not shown yet, so the first layout is made
  // here.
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
  // The model decides whether to call back; when it does, OnScroll runs before OnChange.
  m_.SetPosition(p, [this](int& pos) {
    if (OnScroll) OnScroll(this, TDrawScrollCode::ascPosition, pos);
    if (OnChange) OnChange(this);
  });
  // During a drag mouseMoveEvent asks for the repaint itself.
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
  // The sides are swapped, so a 150 by 20 bar becomes 20 by 150. Relayout is still called
  // directly, because a square or hidden bar gets no resize event at this point.
  resize(height(), width());
  Relayout();
}

void TDrawScrollBar::resizeEvent(QResizeEvent*) { Relayout(); }

bool TDrawScrollBar::event(QEvent* e) {
  const bool r = QWidget::event(e);
  // The handler sees the event after the widget has processed it and cannot change the result.
  if (OnMessage) OnMessage(this, *e);
  return r;
}

namespace {
QRect ToQRect(const IRect& r) { return QRect(r.left, r.top, r.width(), r.height()); }
QRgb Rgb(TColor c) { return ToQColor(c).rgb(); }
}  // namespace

// Rectangles are cut to clip_, which lets PaintTo run the same drawing code for a full and a
// partial composition.
void TDrawScrollBar::Fill(QRect r, QRgb c) { raster::FillRect(buffer_, r.intersected(clip_), c); }

// The right and bottom edges come last, so they own the top right and bottom left corners. An
// empty rectangle draws nothing.
void TDrawScrollBar::Outline(const IRect& r) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  const QRgb rb = Rgb(ColorOutLineRB), lt = Rgb(ColorOutLineLT);
  Fill(QRect(r.left, r.top, r.width(), 1), rb);
  Fill(QRect(r.left, r.top, 1, r.height()), rb);
  Fill(QRect(r.right - 1, r.top, 1, r.height()), lt);
  Fill(QRect(r.left, r.bottom - 1, r.width(), 1), lt);
}

void TDrawScrollBar::PaintButton(int part, const IRect& r) {
  // The part looks pressed only while the mouse is captured and the part is both hot and the one
  // pressed.
  const bool down = captured_ && hot_ == part && pressed_ == part, on = hot_ == part;
  Fill(ToQRect(r), Rgb(down ? ColorButtonDown : on ? ColorButtonOn : ColorButtonOff));
  Outline(r);
  // The arrow: its tip at the middle of one side of the rectangle inset by 3, its base the
  // two corners of the opposite side.
  const int l = r.left + 3, t = r.top + 3, rr = r.right - 3, b = r.bottom - 3;
  if (rr <= l || b <= t) return;
  // For a 20 by 20 button at the origin the inset runs from 3 to 17, so the upward arrow has its
  // tip at (10, 3) and its base from (3, 16) to (16, 16). A button 6 pixels wide leaves no room
  // and returned above.
  const int mx = l + (rr - l) / 2, my = t + (b - t) / 2;
  const QRgb c = Rgb(down ? ColorPointDown : on ? ColorPointOn : ColorPointOff);
  const bool vertical = m_.Kind() == TDrawScrollBarKind::askVertical;
  // The arrow is not cut to clip_; it is drawn whole or, when the clip misses the button, not at
  // all.
  if (!clip_.intersects(ToQRect(r))) return;
  if (vertical && part == mpFirstButton) raster::FillTriangle(buffer_, {mx, t}, {l, b - 1}, {rr - 1, b - 1}, c);
  else if (vertical) raster::FillTriangle(buffer_, {mx, b - 1}, {l, t}, {rr - 1, t}, c);
  else if (part == mpFirstButton) raster::FillTriangle(buffer_, {l, my}, {rr - 1, t}, {rr - 1, b - 1}, c);
  else raster::FillTriangle(buffer_, {rr - 1, my}, {l, t}, {l, b - 1}, c);
}

void TDrawScrollBar::PaintTo(QPainter& p) {
  Sync();
  // What the picture depends on besides the thumb's place: when only the thumb moved, only
  // the span it left and the span it took are composed again.
  const IRect thumb = m_.Thumb();
  // Any colour or state newly used in drawing must join this list, or changing it alone would
  // leave the old picture on screen.
  const std::vector<int64_t> key = {width(), height(), static_cast<int>(m_.Kind()), m_.ThumbLength(), hot_, pressed_,
                                    captured_, ColorThumbOff, ColorThumbOn, ColorThumbDown, ColorButtonOn,
                                    ColorButtonOff, ColorButtonDown, ColorPointOn, ColorPointOff, ColorPointDown,
                                    ColorTrackOn, ColorTrackOff, ColorOutLineLT, ColorOutLineRB};
  // A new image has undefined pixels, but width and height are in the key, so a full composition
  // follows.
  if (buffer_.size() != size()) buffer_ = QImage(size(), QImage::Format_RGB32);
  // An owner's drawing may depend on things the key cannot see, so with a handler set everything
  // is composed on each paint.
  if (key != composed_key_ || OnDrawPosition) {
    clip_ = buffer_.rect();
    buffer_.fill(ToQColor(ColorTrackOn));
  } else if (thumb != composed_thumb_) {
    // The tracks' outlines lie on the pixels just outside the thumb: one more on each side.
    clip_ = ToQRect(thumb).united(ToQRect(composed_thumb_)).adjusted(-1, -1, 1, 1);
  } else {
    // Nothing changed: the empty clip makes the code below copy the finished buffer as it is.
    clip_ = QRect();
  }
  composed_key_ = key;
  composed_thumb_ = thumb;
  if (clip_.isEmpty()) {
    p.drawImage(0, 0, buffer_);
    return;
  }
  // The owner draws on the same offscreen picture, through a painter only when it asks to.
  std::unique_ptr<QPainter> canvas;
  if (OnDrawPosition) canvas = std::make_unique<QPainter>(&buffer_);
  auto raise = [&](int part, const IRect& r) {
    bool handled = false;
    if (OnDrawPosition) OnDrawPosition(this, canvas.get(), part, ToQRect(r), handled);
    return handled;
  };
  const IRect first = m_.FirstButton(), last = m_.LastButton();
  // The handler's answer is used for the tracks only; the buttons and the thumb are painted after
  // the call whatever it returns.
  raise(mpFirstButton, first);
  PaintButton(mpFirstButton, first);
  raise(mpLastButton, last);
  PaintButton(mpLastButton, last);
  // Without a thumb the tracks are skipped, and the area between the buttons keeps the
  // ColorTrackOn fill from above.
  if (m_.ThumbLength() > 0) {
    for (int part : {mpTrackBefore, mpTrackAfter}) {
      const IRect r = part == mpTrackBefore ? m_.TrackBefore() : m_.TrackAfter();
      const bool pressed = pressed_ == part;
      // A track the owner has drawn is left alone unless it is pressed; then the pressed colour
      // covers it.
      if (raise(part, r) && !pressed) continue;
      // If a horizontal thumb 20 pixels long moves from 40 to 45, clip_ covers columns 39 to 65
      // and this fill touches no others.
      Fill(ToQRect(r), Rgb(pressed ? ColorTrackOff : ColorTrackOn));
      Outline(r);
    }
    const IRect t = thumb;
    raise(mpThumb, t);
    const TColor fill = hot_ != mpThumb ? ColorThumbOff : pressed_ == mpThumb ? ColorThumbDown : ColorThumbOn;
    Fill(ToQRect(t), Rgb(fill));
    Outline(t);
    // The second outline, one pixel inside, all in the track colour.
    const IRect in{t.left + 1, t.top + 1, t.right - 1, t.bottom - 1};
    // The thumb must be at least 4 pixels in both directions to get the inner outline.
    if (in.right - in.left >= 2 && in.bottom - in.top >= 2) {
      const QRgb c = Rgb(ColorTrackOn);
      Fill(QRect(in.left, in.top, in.width(), 1), c);
      Fill(QRect(in.left, in.bottom - 1, in.width(), 1), c);
      Fill(QRect(in.left, in.top, 1, in.height()), c);
      Fill(QRect(in.right - 1, in.top, 1, in.height()), c);
    }
  }
  // The owner's painter must end before buffer_ is used as the source of a drawing.
  canvas.reset();
  p.drawImage(0, 0, buffer_);
}

void TDrawScrollBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintTo(p);
}

void TDrawScrollBar::Step(int part, bool first) {
  const int small = m_.SmallChange ? m_.SmallChange : 1;
  // The press itself moves by LargeChange and the repeats by PageSize, with 1 in place of zero.
  // With LargeChange 10 and PageSize 20, a press on the track after the thumb at 50 asks for 60,
  // and the first repeat for 80.
  const int large = first ? (m_.LargeChange ? m_.LargeChange : 1) : (m_.PageSize() ? m_.PageSize() : 1);
  // Held in 64 bits so that adding or subtracting a step cannot overflow before ClampToInt.
  const int64_t pos = m_.Position();
  switch (part) {
    case mpFirstButton: SetPosition(ClampToInt(pos - small)); break;
    case mpTrackBefore: SetPosition(ClampToInt(pos - large)); break;
    case mpTrackAfter: SetPosition(ClampToInt(pos + large)); break;
    case mpLastButton:
      // The last page ends the stepping: with Max 100 and a page of 20, nothing happens from 80
      // on.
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
  // The first repeat waits the 600 ms set by the press; from here on they come every 50 ms.
  repeat_.SetInterval(50);
}

void TDrawScrollBar::mousePressEvent(QMouseEvent* e) {
  Sync();
  if (!isEnabled()) return;
  repeat_.Stop();
  setFocus(Qt::MouseFocusReason);
  const QPoint pt = e->position().toPoint();
  const int part = m_.HitTest(pt.x(), pt.y());
  hot_ = pressed_ = part;
  last_point_ = cursor_ = pt;
  if (part == mpThumb) m_.StartDrag(Axis(pt));
  captured_ = true;
  bool handled = false;
  if (OnMouseDownPosition) OnMouseDownPosition(this, part, handled);
  update();
  // A handler that reports the press as handled stops the step and the repeat, but the capture and
  // a thumb drag have already begun.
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
    // Small jitters are ignored: after a press at 50 along the bar, 52 does nothing, while 53
    // moves the thumb and becomes the new reference.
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
  // The pointer may have been released over another part, so the hot part is looked up again.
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
  // While captured, the pressed part stays hot even outside the widget, so it keeps its pressed
  // look.
  if (!captured_) hot_ = mpNone;
  update();
}

}  // namespace controls
