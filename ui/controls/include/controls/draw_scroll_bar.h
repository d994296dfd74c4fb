// TDrawScrollBar: a scroll bar drawn entirely in configurable colours, so that it matches a
// skin: two arrow buttons, a track and a thumb sized by the page, hot-tracking, press-and-hold
// repeat on the platform clock (600 ms, then every 50 ms, ended by the release), thumb
// dragging that snaps to the nearest position, and events that let the owner draw parts or
// take clicks over. Layout and arithmetic are ScrollBarModel's.
#pragma once

#include <QImage>
#include <QWidget>
#include <vector>

#include "controls/events.h"
#include "controls/models.h"
#include "controls/repeat_timer.h"

class QPainter;

namespace controls {

class TDrawScrollBar : public QWidget {
 public:
  using TDrawPositionEvent = std::function<void(QWidget* Sender, QPainter* ACanvas, int APosition, const QRect& rect,
                                                bool& handled)>;
  using TClickPositionEvent = std::function<void(QWidget* Sender, int APosition, bool& Handled)>;
  using TScrollEvent = std::function<void(QWidget* Sender, TDrawScrollCode ScrollCode, int& ScrollPos)>;
  using TMessageEvent = std::function<void(QWidget* Sender, QEvent& Msg)>;

  explicit TDrawScrollBar(QWidget* parent = nullptr);

  // Published colours, in their order (0x00BBGGRR).
  TColor ColorThumbOff, ColorThumbOn, ColorThumbDown;
  TColor ColorButtonOn, ColorButtonOff, ColorButtonDown;
  TColor ColorPointOn = 0, ColorPointOff = 0, ColorPointDown = 0;
  TColor ColorTrackOn = 14737632;
  TColor ColorTrackOff = 2039583;
  TColor ColorOutLineLT, ColorOutLineRB;
  // Colour writes repaint (the whole bar is composed at once).
  void SetColor(TColor& field, TColor c);

  int Position() const { return m_.Position(); }
  void SetPosition(int p);
  int Max() const { return m_.Max(); }
  void SetMax(int n);
  int Min() const { return m_.Min(); }
  void SetMin(int n);
  int PageSize() const { return m_.PageSize(); }
  void SetPageSize(int n);
  TDrawScrollBarKind Kind() const { return m_.Kind(); }
  void SetKind(TDrawScrollBarKind k);
  int SmallChange() const { return m_.SmallChange; }
  void SetSmallChange(int v) { m_.SmallChange = v; }
  int LargeChange() const { return m_.LargeChange; }
  void SetLargeChange(int v) { m_.LargeChange = v; }
  TClickPositionEvent OnMouseDownPosition;
  TDrawPositionEvent OnDrawPosition;
  TScrollEvent OnScroll;
  TNotifyEvent OnChange;
  TMessageEvent OnMessage;

  const ScrollBarModel& Model() {
    Sync();
    return m_;
  }
  int HotPart() const { return hot_; }
  int PressedPart() const { return pressed_; }
  bool Captured() const { return captured_; }
  // The whole bar at (0, 0) of `p`.
  void PaintTo(QPainter& p);

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Relayout();
  // Lays the bar out anew when its size changed while no resize event came (hidden bars).
  void Sync() {
    if (!m_.LaidOutFor(width(), height())) Relayout();
  }
  void Step(int part, bool first);
  void RepeatTick();
  int Axis(QPoint p) const { return m_.Kind() == TDrawScrollBarKind::askVertical ? p.y() : p.x(); }
  void PaintButton(int part, const IRect& r);
  void Outline(const IRect& r);
  void Fill(QRect r, QRgb c);  // clipped to the span being composed
  ScrollBarModel m_;
  int hot_ = mpNone, pressed_ = mpNone;
  bool captured_ = false, hidden_by_range_ = false;
  QPoint last_point_, cursor_;
  RepeatTimer repeat_;
  QImage buffer_;
  std::vector<int64_t> composed_key_;
  IRect composed_thumb_;
  QRect clip_;
};

}  // namespace controls
