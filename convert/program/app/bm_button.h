// The converter program's skinned controls. TBmButton shows one frame of a picture strip with
// the program's own frame rules (ButtonFrames): it is a button or, disabled, an indicator whose
// current frame says a setting. TProgressCtrl is the skinned progress bar with its percent
// text placed from the tail's right edge.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>
#include <string>

#include "controls/bm_button.h"
#include "controls/events.h"
#include "controls/progress.h"
#include "controls/repeat_timer.h"
#include "cvtprogram/button_frames.h"
#include "win/module.h"

namespace cvtprogram {

class TBmButton : public controls::TBmButton {
 public:
  explicit TBmButton(QWidget* parent = nullptr);
  ~TBmButton() override;

  // The strip, its direction, size fitting, Repeated, RepeatInterval and OnClick are the
  // skinned controls' own; the frames follow the rules here.
  int TotalFrames() const { return f_.TotalFrames(); }
  void SetTotalFrames(int v);
  int CurrentFrame() const { return f_.CurrentFrame(); }
  // No range check: the strip is drawn shifted by that many cells.
  void SetCurrentFrame(int v);
  bool MoveChange() const { return f_.MoveChange; }
  void SetMoveChange(bool v) { f_.MoveChange = v; }
  controls::TNotifyEvent OnMouseEnter, OnMouseLeave;

  // The strip from the skin library's bitmap resource `name`, then the current frame 0. The
  // control keeps its size. PictureError (ResourceNotFound among them) keeps the old strip.
  void Load(HMODULE module, const std::string& name);

  int DrawnFrame() const { return f_.Drawn(); }
  bool Pressed() const { return f_.Pressed(); }
  bool RepeatRunning() const { return timer_ && timer_->Enabled(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void Tick();
  ButtonFrames f_;
  std::unique_ptr<controls::RepeatTimer> timer_;
  bool first_tick_ = false;
};

// The skinned bar of the skinned controls; only its percent text's place differs.
class TProgressCtrl : public controls::TProgressCtrl {
 public:
  using controls::TProgressCtrl::TProgressCtrl;
  // Where the percent text goes for the current text and font.
  QPoint PercentOrigin() const;
  void PaintTo(QPainter& p);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace cvtprogram
