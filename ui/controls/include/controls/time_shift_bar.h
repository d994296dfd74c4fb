// TTimeShiftBar: the skinned position bar. Over a background picture it shows how much of a
// span is filled, a slider at the position and the complete cut marks; dragging the slider
// inside the filled part seeks. It keeps the cut marks that the cutter gets as segments. The
// arithmetic is TimeShiftModel's; the bar composes each frame offscreen and copies it once.
#pragma once

#include <QImage>
#include <QWidget>
#include <span>

#include "controls/events.h"
#include "controls/models.h"

namespace controls {

class TTimeShiftBar : public QWidget {
 public:
  explicit TTimeShiftBar(QWidget* parent = nullptr);

  // Published properties, in their order.
  int LineSize() const { return m_.LineSize; }
  void SetLineSize(int v) { m_.LineSize = v; }
  int TrackLeft() const { return m_.TrackLeft; }
  void SetTrackLeft(int v) { m_.TrackLeft = v; }
  int TrackRight() const { return m_.TrackRight; }
  void SetTrackRight(int v) { m_.TrackRight = v; }
  int TrackTop() const { return m_.TrackTop; }
  void SetTrackTop(int v) { m_.TrackTop = v; }
  int TrackBottom() const { return m_.TrackBottom; }
  void SetTrackBottom(int v) { m_.TrackBottom = v; }
  int SliderWidth() const { return m_.SliderWidth; }
  void SetSliderWidth(int v) { m_.SliderWidth = v; }
  int SliderHeight() const { return m_.SliderHeight; }
  void SetSliderHeight(int v) { m_.SliderHeight = v; }
  const QImage& BgImage() const { return bg_; }
  void SetBgImage(const QImage& b);
  const QImage& SliderImage() const { return slider_; }
  void SetSliderImage(const QImage& b);
  TColor BgColor() const { return bg_color_; }
  void SetBgColor(TColor c);
  int StreamLength() const { return m_.StreamLength(); }
  void SetStreamLength(int n);
  int StreamPosition() const { return m_.StreamPosition(); }
  void SetStreamPosition(int p);
  int PauseSeconds() const { return m_.PauseSeconds(); }
  void SetPauseSeconds(int n) { m_.SetPauseSeconds(n); }
  int PauseMinutes() const { return m_.PauseMinutes(); }
  void SetPauseMinutes(int n) { m_.SetPauseMinutes(n); }
  int InnerWidth() const { return m_.InnerWidth(); }
  void SetInnerWidth(int n) { m_.SetInnerWidth(n); }
  int InnerHeight() const { return m_.InnerHeight; }
  void SetInnerHeight(int n) { m_.InnerHeight = n; }
  void SetVisibility(bool b);
  void SetRefreshAll(bool b);
  bool IsFilePlayMode() const { return m_.IsFilePlayMode; }
  void SetIsFilePlayMode(bool b) { m_.IsFilePlayMode = b; }
  TNotifyEvent OnClick;
  int StreamPosTime() const { return m_.StreamPosTime(); }
  bool IsShowAsHMS() const { return m_.IsShowAsHMS; }
  void SetIsShowAsHMS(bool b) { m_.IsShowAsHMS = b; }
  TNotifyEvent OnPositionMove;
  TColor MarkColor() const { return mark_color_; }
  void SetMarkColor(TColor c) { mark_color_ = c; dirty_ = true; }
  std::string PrefixName() const { return m_.PrefixName; }
  void SetPrefixName(const std::string& s) { m_.PrefixName = s; }
  TNotifyEvent ChangePos;
  TNotifyEvent OnMarkUpdate;

  // Cut marks.
  void SetMarkIn(int32_t t, int64_t p);
  void SetMarkOut(int32_t t, int64_t p);
  void SetTimeOrigin(int t);
  void ResetMarks();
  void GetCompleteMarks(std::span<uint8_t> block) const { m_.GetCompleteMarks(block); }
  void DeleteMark(int i);
  int GetMarkCount() const { return m_.GetMarkCount(); }
  int GetMarkState(int i) const { return m_.GetMarkState(i); }
  std::string GetMarkName(int i) const { return m_.GetMarkName(i); }
  void SetMarkName(int i, const std::string& s) { m_.SetMarkName(i, s); }
  void GetMarkSeconds(int i, int32_t* in, int32_t* out) const { m_.GetMarkSeconds(i, in, out); }
  void SetMarkSeconds(int i, int32_t in, int32_t out) { m_.SetMarkSeconds(i, in, out); }
  void GetMarkPositions(int i, int64_t* in, int64_t* out) const { m_.GetMarkPositions(i, in, out); }
  void SetMarkPositions(int i, int64_t in, int64_t out) { m_.SetMarkPositions(i, in, out); }
  void GetMarkPixels(int i, int32_t* in, int32_t* out) const { m_.GetMarkPixels(i, in, out); }
  void SetMarkPixels(int i, int32_t in, int32_t out) { m_.SetMarkPixels(i, in, out); dirty_ = true; }
  void ClearMark(int i) { m_.ClearMark(i); dirty_ = true; }
  int PositionToX(int64_t t) const { return m_.PositionToX(t); }
  TimeShiftModel& Model() { return m_; }

  // The control's picture at (0, 0) of `p`: composed anew when something moved, then copied.
  void PaintTo(QPainter& p);
  // How often the picture was composed (a test's view of the repaint rule).
  int ComposeCount() const { return composed_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent*) override { dirty_ = true; }

 private:
  void DrawBar();
  void MarksChanged(int updates);
  TimeShiftModel m_;
  QImage bg_, slider_, buffer_;
  TColor bg_color_ = 0, mark_color_ = 0x0000FF;
  bool dirty_ = true;
  int composed_ = 0;
};

}  // namespace controls
