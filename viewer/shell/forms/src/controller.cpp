/*
 * Draws the controller panel and turns clicks, keys, remote codes and the wheel into calls on the
 * control logic. The logic owns the state; Sync() copies it into the buttons, bar and time
 * displays, so it has to run after a change. The widgets first get plain pictures and places, and
 * a skin library then replaces what it provides, which keeps the panel usable without one. Loading
 * a skin, setting the window shape and synchronising follow in that order, since each step
 * overrides parts of the one before. What the panel cannot do itself goes to its window through
 * callbacks.
 */
#include "shell/controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <utility>

#include "controls/picture.h"
#include "gui/message_box.h"
#include "shell/channel_list.h"
#include "shell/skin_pictures.h"
#include "shell/splash.h"
#include "shell/strings.h"
#include "shell/viewer_rules.h"

namespace vantra::shell {

namespace {
// A plain four-frame strip (normal, over, down, disabled) where no skin is loaded.
QImage PlainStrip(int w, int h, QColor c) {
  // The frames lie one below the other, so a 24 x 18 button gets a picture of 24 x 72.
  QImage img(w, h * 4, QImage::Format_RGB32);
  QPainter p(&img);
  const QColor frames[] = {c, c.lighter(130), c.darker(130), QColor(90, 90, 90)};
  for (int i = 0; i < 4; ++i) p.fillRect(0, i * h, w, h, frames[i]);
  return img;
}

ShiftState ShiftOf(Qt::KeyboardModifiers m) {
  // Other modifier bits, such as the keypad's, are dropped first, so that they do not spoil the
  // comparisons. Two modifiers held together, such as Ctrl and Shift, match none of the single
  // cases and give Other.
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
  // findData gives -1 for a number of minutes that is not in the list; the first entry is chosen
  // then.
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

namespace {
// The skinned button of each of the logic's buttons.
constexpr std::pair<Btn, std::string_view> kBtnControls[] = {
    {Btn::Play, "PlayButton"},         {Btn::Pause, "PauseButton"},     {Btn::Stop, "StopButton"},
    {Btn::Forward, "ForwardButton"},   {Btn::Rewind, "RewindButton"},   {Btn::Up2Start, "Up2StartButton"},
    {Btn::Up2End, "Up2EndButton"},     {Btn::Replay, "ReplayButton"},   {Btn::Record, "RecordButton"},
    {Btn::Capture, "CaptureButton"},   {Btn::Dvhs, "DvhsButton"},       {Btn::LiveTv, "LiveTvButton"},
    {Btn::Cut, "CutButton"},           {Btn::MarkIn, "MarkInButton"},   {Btn::MarkOut, "MarkOutButton"},
    {Btn::SlowFF, "SlowFFButton"},     {Btn::SlowRew, "SlowRewButton"}, {Btn::TimeShift, "TimeShiftButton"},
    {Btn::Select, "SelectButton"},     {Btn::VolUp, "VolUpButton"},     {Btn::VolDown, "VolDownButton"},
    {Btn::Mute, "MuteButton"},         {Btn::Open, "OpenButton"},       {Btn::ChUp, "ChUpButton"},
    {Btn::ChDown, "ChDownButton"},
};
// The constructor fills one place of buttons_ per row, so a table shorter than the logic's button
// count must not build.
static_assert(std::size(kBtnControls) == kButtonCount);

// A missing picture leaves the label with the one it has.
void SetPicture(QLabel* l, const QImage& img) {
  if (img.isNull()) return;
  l->setPixmap(QPixmap::fromImage(img));
}

// A rectangle from the skin, clamped to the controller so that absurd numbers leave the
// control visible and usable; an empty rectangle keeps the control where it was.
void Place(QWidget* w, const skin::Rect& r) {
  if (r.width <= 0 || r.height <= 0) return;
  // The size is capped before the position, which keeps the upper limits of the clamp from going
  // below zero. A left of 1000 with a width of 200 ends at 824.
  const int width = std::min(r.width, 1024), height = std::min(r.height, 512);
  w->setGeometry(std::clamp(r.left, 0, 1024 - width), std::clamp(r.top, 0, 512 - height), width, height);
}
}  // namespace

TControllerPanel::TControllerPanel(TPvr& pvr, QWidget* parent)
    : QWidget(parent), dev_(pvr), controls_(dev_, *this) {
  setFixedSize(480, 96);
  setFocusPolicy(Qt::StrongFocus);
  background_ = new QLabel(this);
  background_->setGeometry(0, 0, 480, 96);
  // The background goes to the bottom of the stack so that it does not cover the other widgets.
  background_->lower();
  // Without a skin every button is a plain strip in rows of 24 x 18 pixels; the skin places them.
  for (size_t i = 0; i < skin::kButtonCount; ++i) {
    auto* w = new controls::TBmButton(this);
    w->setObjectName(skin::kButtons[i].control);
    w->SetBitmap(PlainStrip(24, 18, QColor(40, 60 + int(i) * 4, 120)));
    w->SetTotalFrames(4);
    // Sixteen buttons fit in a row. Button 17 is in column 1 of row 1 and so stands at 32, 26.
    w->setGeometry(4 + int(i % 16) * 28, 4 + int(i / 16) * 22, 24, 18);
    w->OnClick = [this, i](QWidget*) { SkinnedClick(i); };
    skinned_[i] = w;
  }
  // The logic's buttons point at the same widgets as the skin's table. The control names in both
  // tables must agree, because the index found by name is used directly.
  for (const auto& [b, control] : kBtnControls) buttons_[static_cast<size_t>(b)] = skinned_[size_t(skin::ButtonIndex(control))];
  programLabel_ = new QLabel(this);
  programLabel_->setObjectName("ProgramNameLabel");
  programLabel_->setGeometry(300, 74, 170, 18);
  signalImage_ = new QLabel(this);
  signalImage_->setObjectName("SignalImage");
  // Without a skin the signal picture has no size and so does not show; the skin's rectangle gives
  // it one.
  signalImage_->setGeometry(0, 0, 0, 0);
  signalButton_ = new controls::TBmButton(this);
  signalButton_->setObjectName("SignalButton");
  signalButton_->SetBitmap(PlainStrip(12, 12, QColor(40, 90, 60)));
  signalButton_->SetTotalFrames(4);
  signalButton_->setGeometry(268, 74, 12, 12);
  bitrateImage_ = new QLabel(this);
  bitrateImage_->setObjectName("BitrateImage");
  bitrateImage_->setGeometry(0, 0, 0, 0);
  // The picture-in-picture strip: hidden until the PIP runs.
  pipStrip_ = new QWidget(this);
  pipStrip_->setObjectName("PipStrip");
  pipStrip_->setGeometry(0, 0, 0, 0);
  pipStrip_->hide();
  pipBackground_ = new QLabel(pipStrip_);
  for (size_t i = 0; i < std::size(skin::kPipButtons); ++i) {
    auto* w = new controls::TBmButton(pipStrip_);
    w->setObjectName(skin::kPipButtons[i].control);
    w->SetBitmap(PlainStrip(24, 18, QColor(60, 40, 120)));
    w->SetTotalFrames(4);
    w->OnClick = [this, i](QWidget*) {
      if (OnWindowButton) OnWindowButton(skin::kPipButtons[i].control);
    };
    pipButtons_[i] = w;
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
  // The two callbacks report a movement of the slider and then its new position. BarDrag makes the
  // same two calls for a drag that does not come from the mouse.
  bar_->OnPositionMove = [this](QWidget*) { controls_.TimeShiftBarPositionMove(bar_->StreamPosTime()); };
  bar_->ChangePos = [this](QWidget*) { controls_.TimeShiftBarChangePos(bar_->StreamPosTime()); };
  minusLed_ = new QLabel(this);
  minusLed_->setGeometry(4, 74, 8, 18);
  posLed_ = new controls::TProgressTime(this);
  posLed_->setGeometry(14, 74, 120, 18);
  lengthLed_ = new controls::TProgressTime(this);
  lengthLed_->setGeometry(140, 74, 120, 18);
  lengthLed_->SetIsShowAsHMS(true);
  // The stored options are in the logic before the final Sync(), so the first picture of the panel
  // already follows them.
  controls_.Options() = ControlOptions::Read();
  controls_.SetTimeShiftBarMode(0);
  ApplyLanguageTexts();
  // The default skin at creation; the stored choice is applied later through ChangeSkin.
  if (HMODULE lib = LoadLibrary(skin::LibraryName(0))) {
    // The loading methods read the library from this member, so it is set before them. Without a
    // library the plain strips and places from above remain.
    skinLib_ = lib;
    LoadSkinImages();
    LoadPipSkin();
    // This comes after the pictures, because LoadSkinImages puts in the background of shape 1
    // whatever shape is in force.
    SetWindowShape(shapeMode_);
  }
  Sync();
}

// Looks among the main buttons, then those of the picture-in-picture strip, then at the signal
// button. An unknown name gives null, which a caller with a name from outside has to test.
controls::TBmButton* TControllerPanel::Skinned(std::string_view control) const {
  const int i = skin::ButtonIndex(control);
  if (i >= 0) return skinned_[size_t(i)];
  for (size_t k = 0; k < std::size(skin::kPipButtons); ++k)
    if (control == skin::kPipButtons[k].control) return pipButtons_[k];
  return control == "SignalButton" ? signalButton_ : nullptr;
}

// Tries the logic's buttons first, then the key table's actions, then the motion button; a control
// that none of them takes goes to the window by its name. The first match ends the search.
void TControllerPanel::SkinnedClick(size_t index) {
  const std::string_view control = skin::kButtons[index].control;
  for (const auto& [b, name] : kBtnControls) {
    if (name != control) continue;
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
      // These go through the key actions, so a click and the matching key do the same thing.
      case Btn::LiveTv: RunKeyAction(KeyAction::LiveTv); break;
      case Btn::Open: RunKeyAction(KeyAction::OpenFile); break;
      case Btn::ChUp: RunKeyAction(KeyAction::ChannelUp); break;
      case Btn::ChDown: RunKeyAction(KeyAction::ChannelDown); break;
      case Btn::Dvhs: RunKeyAction(KeyAction::Dvhs); break;
      case Btn::Select:
        if (OnWindowButton) OnWindowButton(control);
        break;
      default: break;
    }
    return;
  }
  // The buttons that are the key table's actions, the motion button, and those of the window.
  static constexpr std::pair<std::string_view, KeyAction> kActions[] = {
      {"EpgButton", KeyAction::Guide},
      {"ConfigButton", KeyAction::Settings},   {"HelpButton", KeyAction::Help},
      {"MaximizeButton", KeyAction::FullScreen}, {"FavoritesChButton", KeyAction::Favourites},
      {"TeleTextButton", KeyAction::Teletext}, {"PipButton", KeyAction::Pip},
  };
  for (const auto& [name, action] : kActions)
    if (name == control) {
      RunKeyAction(action);
      return;
    }
  // The click swaps the two shapes: 1 becomes 0 and 0 becomes 1.
  if (control == "MotionButton") return SetMotionState(shapeMode_ ? 0 : 1);
  if (OnWindowButton) OnWindowButton(control);
}

bool TControllerPanel::ChangeSkin(int index) {
  const char* name = skin::LibraryName(index);
  if (!name) return false;
  // The new library is loaded before the old one is released, so a wrong index or a failed load
  // returns false and leaves the present skin in use.
  HMODULE lib = LoadLibrary(name);
  if (!lib) return false;
  if (skinLib_) FreeLibrary(skinLib_);
  skinLib_ = lib;
  skinIndex_ = index;
  if (const QImage slider = SkinPicture(skinLib_, "MAIN_TIMESHIFT_POS", RT_BITMAP); !slider.isNull())
    bar_->SetSliderImage(slider);
  bar_->SetBgColor(0xFFFFFF);
  bar_->SetMarkColor(0x000879F6);
  LoadSkinImages();
  const bool pipShown = pipStrip_->isVisible();
  LoadPipSkin();
  pipStrip_->setVisible(pipShown);
  // The shape is set again after the pictures, since the new skin can have another size and
  // outline for the same shape.
  SetWindowShape(shapeMode_);
  // Loading has forgotten which cut picture was shown and has reset the hints to the language
  // texts; Sync() brings back what the logic wants.
  Sync();
  update();
  return true;
}

// A picture or number that the skin lacks mostly leaves the earlier value in place, so an
// incomplete skin still gives a working panel. The numbered steps build on one another: the later
// ones correct single buttons that the button loop has already set.
void TControllerPanel::LoadSkinImages() {
  HMODULE lib = skinLib_;
  if (!lib) return;
  auto n = [lib](int id) { return skin::GetSkinNumber(lib, id); };
  // 1. The background and the controller's size.
  SetPicture(background_, SkinPicture(lib, skin::BackgroundName(1), RT_RCDATA));
  if (const int w = n(skin::id::kBackgroundWidth), h = n(skin::id::kBackgroundHeight); w > 0 && h > 0)
    background_->setGeometry(0, 0, w, h);
  // 2. The time-shift bar.
  if (const QImage bg = SkinPicture(lib, "MAIN_TIMESHIFT_BACKGROUND", RT_BITMAP); !bg.isNull()) bar_->SetBgImage(bg);
  if (const QImage slider = SkinPicture(lib, "MAIN_TIMESHIFT_POS", RT_BITMAP); !slider.isNull())
    bar_->SetSliderImage(slider);
  const skin::Rect barRect = skin::ReadRect(lib, skin::id::kBar);
  Place(bar_, barRect);
  // With a skin the track ends at the bar's full width, in place of the 457 set in the
  // constructor.
  if (barRect.width > 0) bar_->SetTrackRight(barRect.width);
  if (const int sw = n(skin::id::kBarSliderWidth); sw > 0) bar_->SetSliderWidth(sw);
  // 3. Every button: strip, rectangle and frame count.
  for (size_t i = 0; i < skin::kButtonCount; ++i) {
    const skin::Button& b = skin::kButtons[i];
    LoadSkinStrip(skinned_[i], lib, b.image, RT_BITMAP);
    Place(skinned_[i], skin::ReadRect(lib, b.base));
    // The frame count is kept at base + 4, behind the left, top, width and height. Without a
    // positive count the button keeps its number of frames.
    if (const int frames = n(b.base + 4); frames > 0) skinned_[i]->SetTotalFrames(frames);
  }
  // 4. The signal display, the programme name and the teletext button's place.
  LoadSkinStrip(signalButton_, lib, "main_btn_signal", RT_BITMAP);
  Place(signalButton_, skin::ReadRect(lib, skin::id::kSignalButton));
  if (const int frames = n(skin::id::kSignalFrames); frames > 0) signalButton_->SetTotalFrames(frames);
  SetPicture(signalImage_, SkinPicture(lib, "main_img_signal", RT_BITMAP));
  Place(signalImage_, skin::ReadRect(lib, skin::id::kSignalImage));
  Place(programLabel_, skin::ReadRect(lib, skin::id::kProgramLabel));
  QFont font = programLabel_->font();
  if (const int size = n(skin::id::kProgramFontSize); size > 0) font.setPixelSize(size);
  programLabel_->setFont(font);
  // Three numbers in a row give red, green and blue. They are held within 0 to 255, so 300 becomes
  // 255.
  programLabel_->setStyleSheet(QString("color: rgb(%1, %2, %3)")
                                   .arg(std::clamp(n(skin::id::kProgramColour), 0, 255))
                                   .arg(std::clamp(n(skin::id::kProgramColour + 1), 0, 255))
                                   .arg(std::clamp(n(skin::id::kProgramColour + 2), 0, 255)));
  // Only the left edge changes here; the top is the one the button loop has just set, so this has
  // to follow the loop.
  if (auto* teletext = Skinned("TeleTextButton"); teletext && n(skin::id::kTeletextLeft) > 0)
    teletext->move(std::clamp(n(skin::id::kTeletextLeft), 0, 1024 - teletext->width()), teletext->y());
  // 6. The TV2 product's OEM picture comes from the language image pack.
  if (IsVantraTV2())
    if (HMODULE images = LoadLibrary(Text(str::kImageLibrary).c_str())) {
      // This too has to follow the button loop, which loads the skin's own picture for the same
      // button. The language pack is released again at once, as nothing else is read from it here.
      LoadSkinStrip(Skinned("OemButton"), images, "main_tv2_btn_about_oem", RT_BITMAP);
      FreeLibrary(images);
    }
  // 7. Texts; the channel display only shows; the OEM button does nothing.
  ApplyLanguageTexts();
  Skinned("SelectButton")->SetShowOnly(true);
  Skinned("OemButton")->SetEnabled(false);
  // 8. The displays (the later minus rectangle is the one in force) and the bitrate picture.
  SetPicture(minusLed_, SkinPicture(lib, "MAIN_IMG_TIME_BACKGROUND_TIMESHIFT", RT_BITMAP));
  if (const QImage bg = SkinPicture(lib, "MAIN_IMG_TIME_BACKGROUND", RT_BITMAP); !bg.isNull()) posLed_->SetBackgroundImage(bg);
  if (const QImage d = SkinPicture(lib, "MAIN_DIGIT_MID2", RT_BITMAP); !d.isNull()) posLed_->SetDigitImage(d);
  if (const QImage ampm = SkinPicture(lib, "MAIN_IMG_AMPM_ENG", RT_BITMAP); !ampm.isNull()) posLed_->SetStringImage(ampm);
  if (const QImage bg = SkinPicture(lib, "MAIN_IMG_STRM_LENGTH", RT_BITMAP); !bg.isNull())
    lengthLed_->SetBackgroundImage(bg);
  if (const QImage d = SkinPicture(lib, "MAIN_DIGIT_SMALL", RT_BITMAP); !d.isNull()) lengthLed_->SetDigitImage(d);
  // Place() ignores an empty rectangle, so this early one stays in force when the skin lacks the
  // later one.
  Place(minusLed_, skin::ReadRect(lib, skin::id::kMinusLedEarly));
  Place(posLed_, skin::ReadRect(lib, skin::id::kPosLed));
  Place(lengthLed_, skin::ReadRect(lib, skin::id::kLengthLed));
  Place(minusLed_, skin::ReadRect(lib, skin::id::kMinusLed));
  SetPicture(bitrateImage_, SkinPicture(lib, "MAIN_IMG_BITRATE", RT_BITMAP));
  Place(bitrateImage_, skin::ReadRect(lib, skin::id::kBitrate));
  // The picture loaded just above has no digits, so the last value is drawn into it again;
  // otherwise a change of skin would lose the number.
  if (bitrate_) ShowBitrate(*bitrate_);
  // The cut button's picture follows the logic's choice (cut or A-B repeat) in Sync.
  cutImage_.clear();
}

// The strip takes its size from its background picture and has to be placed before its buttons,
// whose positions are worked out from it.
void TControllerPanel::LoadPipSkin() {
  HMODULE lib = skinLib_;
  if (!lib) return;
  const QImage bg = SkinPicture(lib, "PIP_BACKGROUND", RT_RCDATA);
  SetPicture(pipBackground_, bg);
  const int left = skin::GetSkinNumber(lib, skin::id::kPipLeft), top = skin::GetSkinNumber(lib, skin::id::kPipTop);
  if (!bg.isNull()) {
    pipStrip_->setGeometry(std::clamp(left, 0, 1024), std::clamp(top, 0, 512), bg.width(), bg.height());
    pipBackground_->setGeometry(0, 0, bg.width(), bg.height());
  }
  for (size_t i = 0; i < std::size(skin::kPipButtons); ++i) {
    const skin::PipButton& b = skin::kPipButtons[i];
    LoadSkinStrip(pipButtons_[i], lib, b.image, RT_BITMAP);
    // The frame count comes from the button table here, not from a number in the skin as with the
    // main buttons.
    pipButtons_[i]->SetTotalFrames(b.frames);
    // The rectangles are the controller's; the buttons sit in the strip.
    skin::Rect r = skin::ReadRect(lib, b.first);
    // A button at 210 in a strip that starts at 200 gets the left edge 10. One that would start
    // before the strip is moved to its edge.
    r.left -= pipStrip_->x();
    r.top -= pipStrip_->y();
    if (r.width > 0 && r.height > 0) pipButtons_[i]->setGeometry(std::max(0, r.left), std::max(0, r.top), r.width, r.height);
  }
}

void TControllerPanel::ApplyLanguageTexts() {
  // A number the string table lacks shows as the number, so that the gap is seen.
  auto hint = [](int id) {
    const std::string text = Text(static_cast<uint32_t>(id));
    return QString::fromStdString(text.empty() ? std::to_string(id) : text);
  };
  // A hint number of 0 means that the button has no text, and its tool tip is left as it is.
  for (size_t i = 0; i < skin::kButtonCount; ++i)
    if (const int id = skin::kButtons[i].hintId) skinned_[i]->setToolTip(hint(id));
  for (size_t i = 0; i < std::size(skin::kPipButtons); ++i)
    if (const int id = skin::kPipButtons[i].hintId) pipButtons_[i]->setToolTip(hint(id));
}

void TControllerPanel::SetWindowShape(int motion) {
  // Whatever is not zero counts as shape 1, so the rest of the class deals with two values.
  shapeMode_ = motion ? 1 : 0;
  QImage bg = SkinPicture(skinLib_, skin::BackgroundName(shapeMode_), RT_RCDATA);
  const int height = skin::ShapeHeight(skinIndex_, shapeMode_);
  // The width comes from the background picture, or stays as it is without one; the height comes
  // from the skin's index and the shape.
  const int width = bg.isNull() ? this->width() : bg.width();
  if (!bg.isNull()) SetPicture(background_, bg);
  background_->setGeometry(0, 0, width, height);
  setFixedSize(width, height);
  const skin::Outline o = skin::ControllerOutline(skinIndex_, width, height);
  if (!o.rounded) {
    outline_ = QRegion(0, 0, width, height);
  } else {
    QPolygon poly;
    for (const auto& [x, y] : o.polygon) poly << QPoint(x, y);
    QRegion r(poly);
    // A rounded outline is the polygon joined with the ellipses.
    for (const skin::Rect& e : o.ellipses) r = r.united(QRegion(e.left, e.top, e.width, e.height, QRegion::Ellipse));
    outline_ = r;
  }
  // The callback comes last, when the new size and outline are both in force and can be read by
  // the window.
  if (OnShapeChanged) OnShapeChanged();
}

void TControllerPanel::ShowChannelNumber(int32_t number, bool typed, const ChannelDisplayInput& in) {
  controls::TBmButton* select = Skinned("SelectButton");
  // The strip is loaded afresh first, which wipes the digits drawn by the call before.
  LoadSkinStrip(select, skinLib_, "main_btn_select", RT_BITMAP);
  const ChannelDisplay d = ChannelNumberDisplay(number, typed, in);
  select->SetCurrentFrame(d.frame);
  const QImage digits = SkinPicture(skinLib_, "main_digit", RT_BITMAP);
  // One digit cell is a sixteenth of the skin's number 40002: 320 gives 20 pixels. A number below
  // 16 gives 0, and then the button is shown without digits.
  const int cellHeight = skin::GetSkinNumber(skinLib_, 40002) / 16;
  if (d.text.empty() || digits.isNull() || cellHeight <= 0) return select->update();
  QImage strip = select->Bitmap();
  {
    // The painter lives in a block of its own because painting has to end before the strip is
    // handed to the button.
    QPainter p(&strip);
    // Source mode replaces the pixels below the digit instead of blending with them.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    // At most five characters are drawn, so a longer text loses its end. The frame also goes into
    // the placing, so the digits land in the frame that is shown.
    for (const DigitCell& c : PlaceDigits(d.text.substr(0, 5), select->width(), select->height(), digits.width(),
                                          cellHeight, d.frame, skin::GetSkinNumber(skinLib_, 40221)))
      p.drawImage(QPoint(c.x, c.y), digits, QRect(0, c.stripY, digits.width(), cellHeight));
  }
  select->SetBitmap(strip);
  select->SetCurrentFrame(d.frame);
}

void TControllerPanel::ShowBitrate(int32_t value) {
  // The value is kept before the checks below can return, so that LoadSkinImages can draw it once
  // a skin has the picture.
  bitrate_ = value;
  QImage picture = SkinPicture(skinLib_, "MAIN_IMG_BITRATE", RT_BITMAP);
  const QImage digits = SkinPicture(skinLib_, "MAIN_DIGIT_MID", RT_BITMAP);
  if (picture.isNull()) return;
  // QPainter cannot paint on a picture with a colour table, so it is converted to plain RGB first.
  picture = picture.convertToFormat(QImage::Format_RGB32);
  // The digits 0 to 9 lie one below the other: in a strip 120 pixels high a row is 12, and the
  // digit 7 starts at 84. Without a digit strip the height is 0 and the bare picture is shown.
  if (const int row = digits.height() / 10; row > 0) {
    QPainter p(&picture);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const BitrateCell& c : PlaceBitrateDigits(value, digits.width()))
      p.drawImage(QPoint(c.x, 0), digits, QRect(0, row * c.digit, digits.width(), row));
  }
  SetPicture(bitrateImage_, picture);
  bitrateImage_->update();
}

void TControllerPanel::ShowProgramName(const std::string& name) {
  // The skin's label width is the limit (the label's own width without a skin).
  const int limit = skinLib_ ? skin::GetSkinNumber(skinLib_, skin::id::kProgramLabel + 2) : programLabel_->width();
  // The text is measured in the label's present font, so a size set by the skin counts towards the
  // fit.
  const QFontMetrics metrics(programLabel_->font());
  programLabel_->setText(QString::fromStdString(FitProgramName(
      name, limit, [&](const std::string& t) { return metrics.horizontalAdvance(QString::fromStdString(t)); })));
}

void TControllerPanel::ShowSubChannelNumber(int value, bool visible) {
  const auto [tens, units] = SubChannelFrames(value);
  controls::TBmButton *first = Skinned("SubChannelButton"), *second = Skinned("SubChannelButton1");
  // The frame is held within the strip that is loaded: with 10 frames the highest is 9. The inner
  // max keeps the limit from going below 0 for a strip without frames.
  first->SetCurrentFrame(std::clamp(tens, 0, std::max(0, first->TotalFrames() - 1)));
  second->SetCurrentFrame(std::clamp(units, 0, std::max(0, second->TotalFrames() - 1)));
  first->setVisible(visible);
  second->setVisible(visible);
}

void TControllerPanel::SetMotionState(int motion) {
  SetWindowShape(motion);
  update();
}

TControllerPanel::~TControllerPanel() = default;

// The list given is the complete set to hold: names missing from it are released, new ones are
// disabled, and an empty list releases them all. The map remembers for a held button the state it
// gets back, which Sync() keeps up to date meanwhile.
void TControllerPanel::HoldDisabled(const std::vector<std::string>& controls) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (std::find(controls.begin(), controls.end(), it->first) != controls.end()) {
      ++it;
      continue;
    }
    // A released button first gets its remembered state back; for the logic's buttons the Sync()
    // at the end sets it once more.
    if (controls::TBmButton* b = Skinned(it->first)) b->SetEnabled(it->second);
    it = held_.erase(it);
  }
  for (const std::string& name : controls) {
    controls::TBmButton* b = Skinned(name);
    // A name already held is skipped, since its button is disabled by now and reading it again
    // would overwrite the remembered state with false.
    if (!b || held_.count(name)) continue;
    held_[name] = b->isEnabled();
    b->SetEnabled(false);
  }
  Sync();
}

// Copies the logic's state into the widgets and changes nothing in the logic, so it can be called
// after whatever may have altered it. Held buttons stay disabled here whatever the logic says.
void TControllerPanel::Sync() {
  for (size_t i = 0; i < kButtonCount; ++i) {
    controls::TBmButton* w = buttons_[i];
    if (!w) continue;
    // The place in buttons_ is the numeric value of the Btn, so the loop counter serves for both.
    const ButtonState& s = controls_.B(static_cast<Btn>(i));
    if (const auto h = held_.find(w->objectName().toStdString()); h != held_.end()) {
      h->second = s.enabled;  // the logic's state, for when the hold ends
      w->SetEnabled(false);
    } else {
      w->SetEnabled(s.enabled);
    }
    w->SetActivated(s.lit);
    w->setVisible(s.visible);
    // The mark and cut buttons' hints follow the logic (mark or repeat); the others keep the
    // language texts.
    if (!s.hint.empty()) w->setToolTip(QString::fromStdString(s.hint));
  }
  // The cut button shows the cutter's or the A-B repeat's picture of the skin.
  if (const std::string& image = controls_.B(Btn::Cut).image; !image.empty() && image != cutImage_ && skinLib_) {
    // The name is remembered so that the picture is loaded when the choice changes and not at each
    // call. LoadSkinImages clears it, which makes the next call load from the new skin.
    cutImage_ = image;
    LoadSkinStrip(buttons_[static_cast<size_t>(Btn::Cut)], skinLib_, image.c_str(), RT_BITMAP);
  }
  if (!bar_) return;
  const BarState& b = controls_.Bar();
  bar_->SetPauseSeconds(b.pauseSeconds);
  bar_->SetIsFilePlayMode(b.filePlay);
  // During a drag the bar keeps its own length and position; otherwise the running playback would
  // pull the slider away from the mouse.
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

// Plays a whole drag in one call: the move first, then the change of position. False tells the
// caller that the bar is not visible and nothing was done.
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
    // A disabled button's code does nothing but still counts as handled, so it is not tried as a
    // key afterwards.
    if (controls_.B(b).enabled) (controls_.*fn)();
    return true;
  };
  switch (code) {
    case 5102:
      // The time-shift action runs first, and the state of the stop button is looked up after it,
      // so the stop depends on what the first step left behind.
      controls_.ItemTimeShiftClick();
      return click(Btn::Stop, &TControls::StopClick);
    case 5115: return click(Btn::Rewind, &TControls::RewindClick);
    case 5116: return click(Btn::Forward, &TControls::ForwardClick);
    case 5121: return click(Btn::Capture, &TControls::CaptureClick);
    case 5134: return click(Btn::VolDown, &TControls::VolDownClick);
    case 5135: return click(Btn::VolUp, &TControls::VolUpClick);
    case 5177: return click(Btn::Replay, &TControls::ReplayClick);
    // Skipping forward has no button of its own in this table and goes by the state of the replay
    // button.
    case 5178: return click(Btn::Replay, &TControls::SkipForward);
    default: break;
  }
  // The remaining codes are turned into Ctrl keys, and the advanced OSD setting has a say in
  // which. A code without a key gives false, so the caller can try it elsewhere.
  const std::optional<char> key = RemoteCtrlKey(code, AdvancedOsd);
  return key && controls_.HandleKey(*key, ShiftState::Ctrl);
}

void TControllerPanel::wheelEvent(QWheelEvent* e) {
  controls_.Wheel(e->angleDelta().y());
  // Accepting the event keeps Qt from passing it on to the parent widget.
  e->accept();
}

void TControllerPanel::ShowInfoBox(const std::string& text, const std::string& caption, int seconds) {
  // The text is noted before the choice between callback and message box, so LastBox holds it in
  // both cases.
  LastBox = text;
  if (InfoBox) return InfoBox(text, caption, seconds);
  gui::TimedMessageBox(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION,
                       static_cast<DWORD>(seconds) * 1000, IDOK);
}

std::optional<RecordDialogResult> TControllerPanel::RecordDialog(const RecordDialogRequest& r) {
  // A set DialogAnswer takes the place of the dialog. Cancelling the dialog gives an empty result,
  // which differs from an accepted one with an empty name.
  if (DialogAnswer) return DialogAnswer(r);
  TRecQueryForm dialog(r, this);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Result();
}

// Builds the menu anew from the facts at each call, but in the same QMenu object. The panel keeps
// ownership of the menu it returns, and the submenus of the earlier call are deleted.
QMenu* TControllerPanel::MasterMenu(const MenuFacts& facts) {
  if (!menu_) menu_ = std::make_unique<QMenu>();
  menu_->clear();
  // The submenus of the last showing go with their items.
  qDeleteAll(menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly));
  auto rules = MasterMenuRules(facts);
  // The items every state offers, after the rules' ones; Exit last, after a line.
  static constexpr const char* kAlways[] = {"ItemConfig", "ItemFullScr", "ItemPip", "ItemMultiView",
                                            "ItemFilePlayback", "ItemStop", "ItemHelp"};
  std::map<std::string, MenuItemState, std::less<>> states(rules.begin(), rules.end());
  // This list fixes the order of drawing: the items with rules, the constant ones, the submenus
  // without rules, then the last line and Exit. Names that rules already cover are not added
  // again, or they would appear twice.
  std::vector<std::string> order;
  for (const auto& [name, state] : rules) order.push_back(name);
  for (const char* name : kAlways)
    if (!rules.count(name)) order.emplace_back(name);
  // Which submenu holds an item; a submenu without rules is shown and enabled.
  std::map<std::string_view, std::string_view> holder;
  for (const MasterSubmenu& sub : MasterSubmenus()) {
    // The item's submenu is looked up by its name, which keeps the main loop from drawing the item
    // at the top level as well.
    for (std::string_view item : sub.items) holder[item] = sub.name;
    if (!rules.count(std::string(sub.name))) order.emplace_back(sub.name);
  }
  order.emplace_back("N9");
  order.emplace_back("ItemExit");
  auto caption = [&](const std::string& name, const MenuItemState& state) {
    // The rules' caption, else the item's language text, else (a gap in the table) its name.
    std::string text = state.caption;
    if (text.empty())
      if (const int id = MenuCaptionId(name)) text = Text(static_cast<uint32_t>(id));
    return QString::fromStdString(text.empty() ? name : text);
  };
  auto place = [&](QAction* a, const std::string& name, const MenuItemState& state) {
    a->setObjectName(QString::fromStdString(name));
    a->setVisible(state.visible);
    a->setEnabled(state.enabled);
  };
  auto item = [&](QMenu& into, const std::string& name) {
    // An item without rules gets the default state of MenuItemState.
    const MenuItemState state = states.count(name) ? states[name] : MenuItemState{};
    QAction* a = into.addAction(caption(name, state));
    place(a, name, state);
    // Qt ignores setChecked on an action that is not checkable, so this line has to come first.
    a->setCheckable(true);
    a->setChecked(state.checked);
    // The name is captured by value, because the list it comes from is gone when the user clicks.
    QObject::connect(a, &QAction::triggered, menu_.get(), [this, name] {
      if (OnMenuItem) OnMenuItem(name);
    });
  };
  for (const std::string& name : order) {
    if (holder.count(name)) continue;  // drawn in its submenu
    const MenuItemState state = states.count(name) ? states[name] : MenuItemState{};
    // A name of at most two characters that begins with N is a separator line: N9 is one, ItemExit
    // is not. It is drawn only when its state is visible.
    if (name.rfind('N', 0) == 0 && name.size() <= 2) {
      if (state.visible) menu_->addSeparator()->setObjectName(QString::fromStdString(name));
      continue;
    }
    const auto sub = std::find_if(MasterSubmenus().begin(), MasterSubmenus().end(),
                                  [&](const MasterSubmenu& m) { return m.name == name; });
    if (sub == MasterSubmenus().end()) {
      item(*menu_, name);
      continue;
    }
    // The menu is made the parent, so that the clean-up at the top of this method and
    // MasterSubmenuOf both find the submenu among the direct children.
    auto* submenu = new QMenu(caption(name, state), menu_.get());
    // The submenu carries the name with "Menu" added, while its action gets the plain name from
    // place(), so the two can be told apart when searching.
    submenu->setObjectName(QString::fromStdString(name + "Menu"));
    place(submenu->menuAction(), name, state);
    menu_->addMenu(submenu);
    // The children follow the order of the submenu table, not that of the rules. Hidden ones are
    // added too, as invisible actions.
    for (std::string_view child : sub->items) item(*submenu, std::string(child));
  }
  return menu_.get();
}

// Gives null before the first MasterMenu call and for a name that is not a submenu. The pointer
// holds until the next MasterMenu call, which deletes the submenus, so it should not be kept.
QMenu* TControllerPanel::MasterSubmenuOf(std::string_view name) const {
  return menu_ ? menu_->findChild<QMenu*>(QString::fromStdString(std::string(name) + "Menu"), Qt::FindDirectChildrenOnly)
               : nullptr;
}

}  // namespace vantra::shell
