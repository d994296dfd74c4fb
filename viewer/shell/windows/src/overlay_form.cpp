/*
 * Builds the control strip over the video: the buttons, the time-shift bar and the station label.
 * ShowOver takes the positions from ArrangeOverlay and shows the strip, while UpdateButtons turns
 * the player's state into frames and enabled flags. Clicks leave through the OnClick slot with the
 * button's index, and a seek through OnSeek. From the first slider movement until ChangePos,
 * dragging_ holds back position updates, so playback does not pull the slider from the user's
 * hand.
 */
#include "shell/overlay_form.h"

#include <QMouseEvent>
#include <QPainter>

#include "controls/picture.h"
#include "shell/skin_pictures.h"

namespace vantra::shell {

namespace {

// Buttons and their picture strips, frames per strip.
struct ButtonArt {
  const char* name;
  const char* picture;
  int frames;
};
// The place in this table is the button's index in buttons_ and in OnClick, so the order must
// match the Button values used as indexes below. The volume and channel pairs share their
// pictures.
constexpr ButtonArt kArt[TOverlayWndForm::kButtons] = {
    {"PlayPauseButton", "OVERLAY_BTN_PALY", 5}, {"StopButton", "OVERLAY_BTN_STOP", 4},
    {"RewindButton", "OVERLAY_BTN_REWIND", 4},  {"ForwardButton", "OVERLAY_BTN_FORWARD", 4},
    {"RecordButton", "OVERLAY_BTN_RECORD", 5},  {"TimeShiftButton", "OVERLAY_BTN_TIMESHIFT", 4},
    {"VolDownButton", "OVERLAY_BTN_DOWN", 2},   {"VolUpButton", "OVERLAY_BTN_UP", 2},
    {"ChDownButton", "OVERLAY_BTN_DOWN", 2},    {"ChUpButton", "OVERLAY_BTN_UP", 2},
    {"MuteButton", "OVERLAY_BTN_MUTE", 4},      {"ExitButton", "OVERLAY_BTN_EXIT", 4},
};

// The hidden show-only strips: the channel display (no picture of its own) and the digits.
constexpr ButtonArt kIndicatorArt[TOverlayWndForm::kIndicators] = {
    {"ChannelButton", nullptr, 7}, {"SubChButton", "OVERLAY_BTN_SUB_CH", 10}, {"SubCh1Button", "OVERLAY_BTN_SUB_CH1", 10}};

}  // namespace

TOverlayWndForm::TOverlayWndForm(QWidget* display) : QWidget(display) {
  setObjectName("OverlayWndForm");
  setWindowTitle("OverlayForm");
  for (int i = 0; i < kButtons; ++i) {
    auto* b = new controls::TBmButton(this);
    b->setObjectName(kArt[i].name);
    b->resize(24, 16);
    b->SetTotalFrames(kArt[i].frames);
    // The index is captured by value, so each button keeps its own. An empty slot makes the click
    // do nothing, and the two channel buttons also move the keyboard focus to the strip.
    b->OnClick = [this, i](QWidget*) {
      if (OnClick[size_t(i)]) OnClick[size_t(i)]();
      if (i == ChDown || i == ChUp) setFocus();
    };
    buttons_[size_t(i)] = b;
  }
  buttons_[PlayPause]->SetShowOnly(true);
  for (int i = 0; i < kIndicators; ++i) {
    auto* b = new controls::TBmButton(this);
    b->setObjectName(kIndicatorArt[i].name);
    b->resize(10, 16);
    b->SetTotalFrames(kIndicatorArt[i].frames);
    b->SetShowOnly(true);
    b->hide();
    indicators_[size_t(i)] = b;
  }
  bar_ = new controls::TTimeShiftBar(this);
  bar_->setObjectName("TimeShiftBar");
  bar_->SetLineSize(3);
  bar_->SetTrackLeft(7);
  bar_->SetTrackTop(0);
  bar_->SetTrackBottom(5);
  bar_->SetSliderHeight(10);
  bar_->SetInnerWidth(5);
  bar_->SetPauseSeconds(300);
  bar_->SetPrefixName("Cut");
  bar_->OnPositionMove = [this](QWidget*) { dragging_ = true; };
  bar_->ChangePos = [this](QWidget*) {
    // Cleared before OnSeek, so a position update made from the handler is not dropped.
    dragging_ = false;
    if (OnSeek) OnSeek(bar_->StreamPosition());
  };
  station_ = new controls::TScrollLabel(this);
  station_->setObjectName("StationLabel");
  station_->SetSpeed(150);
  // Lets eventFilter see the label's mouse presses.
  station_->installEventFilter(this);
  ledTimer_.SetInterval(1000);
  ledTimer_.OnTimer = [this] {
    // The third tick, about three seconds after a restart, stops the timer and reads the station
    // text once more.
    if (++ledCount_ < 3) return;
    ledTimer_.SetEnabled(false);
    ledCount_ = 0;
    UpdateStationLabel();
  };
  hide();
}

void TOverlayWndForm::UpdateStationLabel() {
  if (StationText) SetStation(StationText());
}

// Refreshes the text at once and again after three ticks. Each call sets the count back to 0, so a
// burst of calls ends in a single late refresh.
void TOverlayWndForm::RestartLedTimer() {
  UpdateStationLabel();
  ledCount_ = 0;
  ledTimer_.SetEnabled(false);
  ledTimer_.SetEnabled(true);
}

// Keeps the part after the last slash of either kind; a path without one is kept whole, and one
// that ends in a slash gives an empty name.
void TOverlayWndForm::SetFileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  fileName_ = slash == std::string::npos ? path : path.substr(slash + 1);
}

void TOverlayWndForm::LoadSkin(HMODULE lib) {
  if (!lib) return;
  start_ = SkinPicture(lib, "OVERLAY_START_BACKGROUND", RT_JPEG);
  led_ = SkinPicture(lib, "OVERLAY_LED_BACKGROUND", RT_JPEG);
  end_ = SkinPicture(lib, "OVERLAY_END_BACKGROUND", RT_BITMAP);
  const QImage slider = SkinPicture(lib, "OVERLAY_TIMESHIFT_POS", RT_BITMAP);
  if (!slider.isNull()) bar_->SetSliderImage(slider);
  for (int i = 0; i < kButtons; ++i) {
    // Caught button by button, so a missing strip leaves that button as it was and the rest still
    // load.
    try {
      buttons_[size_t(i)]->LoadDllJpeg(lib, kArt[i].picture);
      buttons_[size_t(i)]->SetTotalFrames(kArt[i].frames);
    } catch (const controls::PictureError&) {
    }
  }
  for (int i = 0; i < kIndicators; ++i) {
    // The channel display has no picture name to load.
    if (!kIndicatorArt[i].picture) continue;
    try {
      indicators_[size_t(i)]->LoadDllJpeg(lib, kIndicatorArt[i].picture);
      indicators_[size_t(i)]->SetTotalFrames(kIndicatorArt[i].frames);
    } catch (const controls::PictureError&) {
    }
  }
  // Set after the strips are loaded, so this width is the one that stands.
  buttons_[TimeShift]->resize(16, buttons_[TimeShift]->height());
  const QImage back = SkinPicture(lib, "OVERLAY_TIMESHIFT_BACKGROUND", RT_BITMAP);
  if (!back.isNull()) bar_->SetBgImage(back);
}

// Lays the strip out for the panel and shows it. It has to be called again when the panel's size
// changes, since the positions are not followed elsewhere.
void TOverlayWndForm::ShowOver(int panelLeft, int panelWidth, int panelHeight) {
  layout_ = ArrangeOverlay(panelLeft, panelWidth, panelHeight);
  // A width of 0 from the layout means the strip is not to be shown.
  if (layout_.width == 0) {
    resize(0, kOverlayHeight);
    hide();
    return;
  }
  bar_->SetInnerHeight(2);
  bar_->SetSliderWidth(14);
  bar_->SetTrackRight(layout_.barWidth);
  bar_->setGeometry(0, 0, layout_.barWidth, 12);
  // Stop, Rewind and Forward appear only in the wide layout.
  for (Button b : {Stop, Rewind, Forward}) buttons_[b]->setVisible(layout_.wide);
  for (controls::TBmButton* b : indicators_) b->hide();
  station_->show();
  buttons_[PlayPause]->move(layout_.playX, 14);
  buttons_[Stop]->move(40, 14);
  buttons_[Rewind]->move(70, 14);
  buttons_[Forward]->move(100, 14);
  buttons_[Record]->move(layout_.recordX, 14);
  buttons_[TimeShift]->move(layout_.timeShiftX, 14);
  // Up and down stand one above the other, 11 pixels apart, in the same column.
  buttons_[ChUp]->move(layout_.channelX, 13);
  buttons_[ChDown]->move(layout_.channelX, 24);
  buttons_[VolUp]->move(layout_.volumeX, 13);
  buttons_[VolDown]->move(layout_.volumeX, 24);
  buttons_[Mute]->move(layout_.muteX, 14);
  buttons_[Exit]->move(layout_.exitX, 14);
  // The label takes the space from labelX to where the end piece begins.
  station_->setGeometry(layout_.labelX, 14, layout_.endX - layout_.labelX, 18);
  setGeometry(layout_.left, layout_.top, layout_.width, kOverlayHeight);
  show();
  // Puts the strip above the other children of the display.
  raise();
}

// Forward and Rewind share one flag, as do the two channel buttons. The restart at the end also
// brings the station text up to date, so callers need not do it themselves.
void TOverlayWndForm::UpdateButtons(const OverlayInputs& in) {
  const OverlayStates s = OverlayButtonStates(in);
  buttons_[PlayPause]->SetCurrentFrame(s.playFrame);
  buttons_[TimeShift]->SetActivated(s.timeShiftActivated);
  buttons_[TimeShift]->setEnabled(s.timeShiftEnabled);
  buttons_[Record]->SetActivated(s.recordActivated);
  buttons_[Record]->setEnabled(s.recordEnabled);
  buttons_[ChDown]->setEnabled(s.channelEnabled);
  buttons_[ChUp]->setEnabled(s.channelEnabled);
  buttons_[Forward]->setEnabled(s.trickEnabled);
  buttons_[Rewind]->setEnabled(s.trickEnabled);
  RestartLedTimer();
}

void TOverlayWndForm::SetStation(const std::string& text) { station_->SetScrollMessage(QString::fromStdString(text)); }

void TOverlayWndForm::UpdateBarPosition(int32_t length, int32_t position) {
  if (dragging_) return;  // the user holds the slider
  // The length goes first, so the new position is placed on the new scale.
  bar_->SetStreamLength(length);
  bar_->SetStreamPosition(position);
}

// The start piece is stretched to its layout width, the other two are drawn at their own size, and
// the plain fill shows wherever a picture is missing.
void TOverlayWndForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x18, 0x1C, 0x26));
  if (!start_.isNull()) p.drawImage(QRect(0, 0, layout_.startWidth, height()), start_);
  if (!led_.isNull()) p.drawImage(layout_.ledX, 0, led_);
  if (!end_.isNull()) p.drawImage(layout_.endX, 0, end_);
}

bool TOverlayWndForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == station_ && e->type() == QEvent::MouseButtonPress && OnStationClick) {
    // The handler gets the label's top left corner in screen coordinates. The press is consumed
    // here; without a handler it goes on to the label.
    OnStationClick(station_->mapToGlobal(QPoint(0, 0)));
    return true;
  }
  return false;
}

}  // namespace vantra::shell
