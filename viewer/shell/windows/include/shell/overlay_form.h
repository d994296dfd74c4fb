// The overlay strip (class "TOverlayWndForm", caption "OverlayForm"): a skinned strip over the
// bottom edge of the picture, a child of the display window, repeating the main window's
// transport, channel, volume, mute and exit buttons, with the time-shift bar and the scrolling
// station label. Every button forwards to the main window; the layout, states and label are
// overlay.h's.
#pragma once

#include <QImage>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

#include "controls/bm_button.h"
#include "controls/progress.h"
#include "controls/time_shift_bar.h"
#include "gui/form.h"
#include "shell/overlay.h"
#include "win/module.h"

namespace vantra::shell {

class TOverlayWndForm : public QWidget {
 public:
  enum Button { PlayPause, Stop, Rewind, Forward, Record, TimeShift, VolDown, VolUp, ChDown, ChUp, Mute, Exit, kButtons };
  explicit TOverlayWndForm(QWidget* display);

  // The pictures of the language image pack (missing ones keep the plain look).
  void LoadSkin(HMODULE imageLib);
  // Lays the strip out over a video panel at (left, 0) of width x height and shows it (a
  // picture narrower than 320 pixels gets no strip).
  void ShowOver(int panelLeft, int panelWidth, int panelHeight);
  // The button states; the label is refreshed and the LED timer restarted.
  void UpdateButtons(const OverlayInputs& in);
  void SetStation(const std::string& text);
  // The label's text as the main window stands (file, service or input); it is shown again by
  // UpdateStationLabel, on every button update and on the LED timer's third tick, so a text
  // put over it passes.
  std::function<std::string()> StationText;
  void UpdateStationLabel();
  void RestartLedTimer();
  gui::FormTimer& LedTimer() { return ledTimer_; }
  // The played file's name (its folder removed) for the label.
  void SetFileName(const std::string& path);
  const std::string& FileName() const { return fileName_; }
  void UpdateBarPosition(int32_t length, int32_t position);
  void SetTimeShiftActive(bool on) { buttons_[TimeShift]->SetActivated(on); }
  void SetMuteActive(bool on) { buttons_[Mute]->SetActivated(on); }

  // Each button's click: forwarded by the main window.
  std::array<std::function<void()>, kButtons> OnClick;
  // The bar's slider released at a position (seconds).
  std::function<void(int32_t)> OnSeek;
  // The station label clicked: the channel menu at this screen point.
  std::function<void(QPoint)> OnStationClick;

  controls::TBmButton* ButtonAt(Button b) const { return buttons_[b]; }
  // The channel and the two programme-digit displays: show-only strips the layout keeps
  // hidden (the station label stands in their place).
  enum Indicator { ChannelIndicator, SubChIndicator, SubCh1Indicator, kIndicators };
  controls::TBmButton* IndicatorAt(Indicator i) const { return indicators_[i]; }
  controls::TTimeShiftBar* Bar() const { return bar_; }
  controls::TScrollLabel* Station() const { return station_; }
  const OverlayLayout& Layout() const { return layout_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  std::array<controls::TBmButton*, kButtons> buttons_{};
  std::array<controls::TBmButton*, kIndicators> indicators_{};
  controls::TTimeShiftBar* bar_;
  controls::TScrollLabel* station_;
  QImage start_, led_, end_;
  OverlayLayout layout_;
  bool dragging_ = false;
  gui::FormTimer ledTimer_;
  int ledCount_ = 0;
  std::string fileName_;
};

}  // namespace vantra::shell
