// TBmButton: the skinned push button. Its faces are frames of one picture strip (stacked top to
// bottom or side by side); it shows one frame at a time, chosen by BmButtonFrames for hover,
// press, the disabled and the activated (latched) look, optionally among several frame sets.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>
#include <span>

#include "controls/events.h"
#include "controls/models.h"
#include "controls/repeat_timer.h"
#include "win/module.h"

namespace controls {

class TBmButton : public QWidget {
 public:
  explicit TBmButton(QWidget* parent = nullptr);
  ~TBmButton() override;

  // Published properties, in their order.
  const QImage& Bitmap() const { return bitmap_; }
  void SetBitmap(const QImage& b);
  TDirection Direction() const { return direction_; }
  void SetDirection(TDirection d);
  int TotalFrames() const { return f_.TotalFrames(); }
  void SetTotalFrames(int v);
  int CurrentFrame() const { return f_.CurrentFrame(); }
  void SetCurrentFrame(int v);
  bool Repeated = false;
  int RepeatInterval = 100;
  bool Activated() const { return f_.Activated(); }
  void SetActivated(bool v);
  bool ShowEnabled() const { return f_.ShowEnabled(); }
  void SetShowEnabled(bool v);
  TNotifyEvent OnClick;
  int Columns() const { return f_.Columns(); }
  void SetColumns(int v);
  int ColumnIndex() const { return f_.ColumnIndex(); }
  void SetColumnIndex(int v);
  bool ShowOnly() const { return f_.ShowOnly(); }
  void SetShowOnly(bool v) { f_.SetShowOnly(v); }
  bool MousePresse() const { return f_.MousePresse(); }

  // Enables or disables the control and its enabled look together.
  void SetEnabled(bool on);
  // The strip from the pack's bitmap resource `name`, then CurrentFrame 0 (Load is the same);
  // from its JPEG resource (type 24), then FitSize. ResourceNotFound for a missing resource,
  // PictureError for bad data; the old strip is kept.
  void Load(HMODULE module, const std::string& name) { LoadDllBitmap(module, name); }
  void LoadDllBitmap(HMODULE module, const std::string& name);
  void LoadDllJpeg(HMODULE module, const std::string& name);
  // The same from the bytes themselves.
  void LoadJpegData(std::span<const uint8_t> bytes, const std::string& name = {});
  void LoadBitmapData(std::span<const uint8_t> bytes, const std::string& name = {});
  void SetSizeJpeg(int width, int height);
  void FitSize();

  int DisplayFrame() const { return f_.Display(); }
  // The control's picture at (0, 0) of `p`: one copy of the frame from the strip.
  void PaintTo(QPainter& p) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void Tick();
  BmButtonFrames f_;
  QImage bitmap_;
  TDirection direction_ = TDirection::_Vertical;
  std::unique_ptr<RepeatTimer> timer_;
  bool first_tick_ = false;
};

}  // namespace controls
