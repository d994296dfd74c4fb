// The teletext window (class "TTeleTextForm", caption "TeleText"): a resizable skinned window
// whose panel the engine's teletext decoder draws pages into. Digit keys choose pages, the
// index button page 100, a click on the page selects by position, the frame's right and bottom
// edges resize it (the corner keeping 21 : 23), and subtitle pages repaint the picture when
// they go. The decisions are teletext.h's; this holds the widgets and drives the engine.
#pragma once

#include <QLabel>
#include <functional>

#include "controls/bm_button.h"
#include "gui/form.h"
#include "gui/window_widget.h"
#include "shell/pvr.h"
#include "shell/teletext.h"
#include "win/module.h"

namespace vantra::shell {

class TTeleTextForm : public gui::Form {
 public:
  explicit TTeleTextForm(TPvr& pvr, QWidget* owner = nullptr);

  // Buttons from the language image pack; a missing strip keeps the button plain.
  void LoadSkin(HMODULE imageLib);
  // Teletext on, into the panel, black background, the engine's initial page.
  void StartTeletext();
  // A restart on the next tick of the update timer (after a channel or programme change).
  void RequestRestart() { restart_ = true; }
  // After a teletext update from the engine: subtitle pages repaint the panel; the first page
  // after them repaints the picture (through OnRepaintVideo).
  void RefreshPage();
  void GoToPage(int32_t page);
  void ExitButtonClick();
  // Lays the controls out for the window's size (panel, buttons, label).
  void ArrangeControls();
  // The resize of the frame: a press at (x, y) in window coordinates with the edge zones,
  // moves to screen points and the release.
  bool ResizePress(QPoint at);
  void ResizeMove(QPoint screen, int yInWindow);
  void ResizeRelease();

  std::function<void()> OnRepaintVideo;
  std::function<void()> OnHidden;

  gui::PlatformWindowWidget* Panel() const { return panel_; }
  QLabel* KeyPageLabel() const { return label_; }
  controls::TBmButton* IndexButton() const { return index_; }
  controls::TBmButton* ExitButton() const { return exit_; }
  gui::FormTimer& PageKeyTimer() { return pageKeyTimer_; }
  gui::FormTimer& UpdateTimer() { return updateTimer_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  TPvr& pvr_;
  gui::PlatformWindowWidget* panel_;
  QLabel* label_;
  controls::TBmButton *exit_, *index_;
  gui::FormTimer pageKeyTimer_, updateTimer_;
  TTeletextPageEntry entry_;
  bool restart_ = false, panelPressed_ = false, pageShown_ = true;
  int resizeMode_ = -1;  // -1 none, 0 width, 1 height, 2 both
  Rect resizeRect_{};
};

}  // namespace vantra::shell
