#include "shell/controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QWheelEvent>

#include "gui/message_box.h"

namespace vantra::shell {

namespace {
// A plain four-frame strip (normal, over, down, disabled) where no skin is loaded.
QImage PlainStrip(int w, int h, QColor c) {
  QImage img(w, h * 4, QImage::Format_RGB32);
  QPainter p(&img);
  const QColor frames[] = {c, c.lighter(130), c.darker(130), QColor(90, 90, 90)};
  for (int i = 0; i < 4; ++i) p.fillRect(0, i * h, w, h, frames[i]);
  return img;
}

ShiftState ShiftOf(Qt::KeyboardModifiers m) {
  m &= Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  if (m == Qt::NoModifier) return ShiftState::None;
  if (m == Qt::AltModifier) return ShiftState::Alt;
  if (m == Qt::ControlModifier) return ShiftState::Ctrl;
  if (m == Qt::ShiftModifier) return ShiftState::Shift;
  return ShiftState::Other;
}
}  // namespace

TRecQueryForm::TRecQueryForm(const RecordDialogRequest& r, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Recording");
  auto* form = new QFormLayout(this);
  form->addRow(new QLabel("FILE NAME TO Rec"));
  FileNameEdit = new QLineEdit(QString::fromStdString(r.name));
  form->addRow(FileNameEdit);
  RecMinCombo = new QComboBox;
  for (int m : kMinutes) RecMinCombo->addItem(QString::number(m), m);
  RecMinCombo->setCurrentIndex(std::max(0, RecMinCombo->findData(r.minutes)));
  form->addRow("Minutes", RecMinCombo);
  PreviewCheck = new QCheckBox("Preview");
  PreviewCheck->setChecked(r.preview);
  PreviewCheck->setEnabled(r.previewEnabled);
  form->addRow(PreviewCheck);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

RecordDialogResult TRecQueryForm::Result() const {
  return {FileNameEdit->text().toStdString(), PreviewCheck->isChecked(), RecMinCombo->currentData().toInt()};
}

TControllerPanel::TControllerPanel(TPvr& pvr, QWidget* parent)
    : QWidget(parent), dev_(pvr), controls_(dev_, *this) {
  setFixedSize(480, 96);
  setFocusPolicy(Qt::StrongFocus);
  // Buttons in two rows of 24 x 18 pixels; the order is the logic's.
  static constexpr Btn kOrder[] = {Btn::Play, Btn::Pause, Btn::Stop, Btn::Rewind, Btn::Forward, Btn::Up2Start,
                                   Btn::Up2End, Btn::Replay, Btn::SlowRew, Btn::SlowFF, Btn::Record, Btn::Capture,
                                   Btn::TimeShift, Btn::MarkIn, Btn::MarkOut, Btn::Cut, Btn::LiveTv, Btn::Dvhs,
                                   Btn::Select, Btn::VolDown, Btn::VolUp, Btn::Mute, Btn::Open, Btn::ChUp, Btn::ChDown};
  int i = 0;
  for (Btn b : kOrder) {
    auto* w = new controls::TBmButton(this);
    w->SetBitmap(PlainStrip(24, 18, QColor(40, 60 + 6 * i, 120)));
    w->SetTotalFrames(4);
    w->setGeometry(4 + (i % 13) * 28, 4 + (i / 13) * 22, 24, 18);
    w->OnClick = [this, b](QWidget*) {
      switch (b) {
        case Btn::Play: controls_.StartPlay(); break;
        case Btn::Pause: controls_.PauseClick(); break;
        case Btn::Stop: controls_.StopClick(); break;
        case Btn::Forward: controls_.ForwardClick(); break;
        case Btn::Rewind: controls_.RewindClick(); break;
        case Btn::Up2Start: controls_.Up2StartClick(); break;
        case Btn::Up2End: controls_.Up2EndClick(); break;
        case Btn::Replay: controls_.ReplayClick(); break;
        case Btn::SlowFF: controls_.SlowFFClick(); break;
        case Btn::SlowRew: controls_.SlowRewClick(); break;
        case Btn::Record: controls_.RecordClick(); break;
        case Btn::Capture: controls_.CaptureClick(); break;
        case Btn::TimeShift: controls_.ItemTimeShiftClick(); break;
        case Btn::MarkIn: controls_.MarkInClick(); break;
        case Btn::MarkOut: controls_.MarkOutClick(); break;
        case Btn::Cut: controls_.CutClick(); break;
        case Btn::VolUp: controls_.VolUpClick(); break;
        case Btn::VolDown: controls_.VolDownClick(); break;
        case Btn::Mute: controls_.MuteClick(); break;
        case Btn::LiveTv: RunKeyAction(KeyAction::LiveTv); break;
        case Btn::Open: RunKeyAction(KeyAction::OpenFile); break;
        case Btn::ChUp: RunKeyAction(KeyAction::ChannelUp); break;
        case Btn::ChDown: RunKeyAction(KeyAction::ChannelDown); break;
        default: break;
      }
    };
    buttons_[static_cast<size_t>(b)] = w;
    ++i;
  }
  // The bar with the form's track, slider and line values.
  bar_ = new controls::TTimeShiftBar(this);
  bar_->setGeometry(4, 52, 464, 16);
  bar_->SetTrackLeft(7);
  bar_->SetTrackRight(457);
  bar_->SetTrackTop(3);
  bar_->SetTrackBottom(13);
  bar_->SetSliderWidth(15);
  bar_->SetSliderHeight(10);
  bar_->SetLineSize(3);
  bar_->SetInnerWidth(5);
  bar_->SetInnerHeight(4);
  bar_->SetPrefixName("Cut");
  bar_->SetBgColor(0xFFFFFF);
  bar_->SetMarkColor(0x000879F6);
  bar_->SetVisibility(true);
  bar_->OnPositionMove = [this](QWidget*) { controls_.TimeShiftBarPositionMove(bar_->StreamPosTime()); };
  bar_->ChangePos = [this](QWidget*) { controls_.TimeShiftBarChangePos(bar_->StreamPosTime()); };
  minusLed_ = new QWidget(this);
  minusLed_->setGeometry(4, 74, 8, 18);
  posLed_ = new controls::TProgressTime(this);
  posLed_->setGeometry(14, 74, 120, 18);
  lengthLed_ = new controls::TProgressTime(this);
  lengthLed_->setGeometry(140, 74, 120, 18);
  lengthLed_->SetIsShowAsHMS(true);
  controls_.Options() = ControlOptions::Read();
  controls_.SetTimeShiftBarMode(0);
  Sync();
}

TControllerPanel::~TControllerPanel() = default;

void TControllerPanel::Sync() {
  for (size_t i = 0; i < kButtonCount; ++i) {
    controls::TBmButton* w = buttons_[i];
    if (!w) continue;
    const ButtonState& s = controls_.B(static_cast<Btn>(i));
    w->SetEnabled(s.enabled);
    w->SetActivated(s.lit);
    w->setVisible(s.visible);
    w->setToolTip(QString::fromStdString(s.hint));
  }
  if (!bar_) return;
  const BarState& b = controls_.Bar();
  bar_->SetPauseSeconds(b.pauseSeconds);
  bar_->SetIsFilePlayMode(b.filePlay);
  if (!b.dragging) {
    bar_->SetStreamLength(b.length);
    bar_->SetStreamPosition(b.position);
  }
  const LedState& p = controls_.PosLed();
  posLed_->SetStreamLength(p.length);
  posLed_->SetIsShowAsHMS(p.hms);
  posLed_->SetIsShowMinus(p.showMinus);
  posLed_->SetStreamPosition(p.position);
  lengthLed_->SetStreamLength(controls_.LengthLed().length);
  lengthLed_->SetStreamPosition(controls_.LengthLed().position);
  minusLed_->setVisible(controls_.MinusLedVisible());
}

bool TControllerPanel::BarDrag(int32_t seconds) {
  if (!bar_ || !bar_->isVisible()) return false;
  controls_.TimeShiftBarPositionMove(seconds);
  controls_.TimeShiftBarChangePos(seconds);
  return true;
}

bool TControllerPanel::KeyDown(int virtualKey, Qt::KeyboardModifiers shift) {
  return controls_.HandleKey(virtualKey, ShiftOf(shift));
}

bool TControllerPanel::RemoteKey(int code) {
  // The remote's transport codes are the buttons' actions (each checks its button).
  auto click = [&](Btn b, void (TControls::*fn)()) {
    if (controls_.B(b).enabled) (controls_.*fn)();
    return true;
  };
  switch (code) {
    case 5102:
      controls_.ItemTimeShiftClick();
      return click(Btn::Stop, &TControls::StopClick);
    case 5115: return click(Btn::Rewind, &TControls::RewindClick);
    case 5116: return click(Btn::Forward, &TControls::ForwardClick);
    case 5121: return click(Btn::Capture, &TControls::CaptureClick);
    case 5134: return click(Btn::VolDown, &TControls::VolDownClick);
    case 5135: return click(Btn::VolUp, &TControls::VolUpClick);
    case 5177: return click(Btn::Replay, &TControls::ReplayClick);
    case 5178: return click(Btn::Replay, &TControls::SkipForward);
    default: break;
  }
  const std::optional<char> key = RemoteCtrlKey(code, AdvancedOsd);
  return key && controls_.HandleKey(*key, ShiftState::Ctrl);
}

void TControllerPanel::wheelEvent(QWheelEvent* e) {
  controls_.Wheel(e->angleDelta().y());
  e->accept();
}

void TControllerPanel::ShowInfoBox(const std::string& text, const std::string& caption, int seconds) {
  LastBox = text;
  if (InfoBox) return InfoBox(text, caption, seconds);
  gui::TimedMessageBox(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION,
                       static_cast<DWORD>(seconds) * 1000, IDOK);
}

std::optional<RecordDialogResult> TControllerPanel::RecordDialog(const RecordDialogRequest& r) {
  if (DialogAnswer) return DialogAnswer(r);
  TRecQueryForm dialog(r, this);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Result();
}

QMenu* TControllerPanel::MasterMenu(const MenuFacts& facts) {
  if (!menu_) menu_ = std::make_unique<QMenu>();
  menu_->clear();
  for (const auto& [name, state] : MasterMenuRules(facts)) {
    if (name.rfind('N', 0) == 0 && name.size() <= 2) {
      if (state.visible) menu_->addSeparator()->setObjectName(QString::fromStdString(name));
      continue;
    }
    QAction* a = menu_->addAction(QString::fromStdString(state.caption.empty() ? name : state.caption));
    a->setObjectName(QString::fromStdString(name));
    a->setVisible(state.visible);
    a->setEnabled(state.enabled);
    a->setCheckable(true);
    a->setChecked(state.checked);
  }
  return menu_.get();
}

}  // namespace vantra::shell
