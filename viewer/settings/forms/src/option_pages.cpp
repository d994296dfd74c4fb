// The General (Display, OSD), Video (picture), Audio, EPG and PIP pages of the settings window:
// each control is bound to its stored setting, shown at each showing, taken at OK and put back
// at Cancel; the picture, aspect ratio and audio controls act on the engine at once.
#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

#include "controls/picture.h"
#include "gui/vcl.h"
#include "optionform/audio_layout.h"
#include "optionform/option_form.h"
#include "optionform/settings_texts.h"
#include "optionform/encoding_presets.h"
#include "settings/channel_codes.h"
#include "shell/display.h"

namespace vantra::optionform {

namespace {

// Builds a check box whose object name equals the member's name. It has no parent here, so the
// caller must add it to a layout or call setParent, which then passes ownership to the page.
QCheckBox* Check(const char* name, const char* caption) {
  auto* c = new QCheckBox(caption);
  c->setObjectName(name);
  return c;
}

// The order of the items matters: a bound combo box stores either the index itself or the entry at
// that index in the list given to Bind, so inserting an item shifts the meaning of those after it.
QComboBox* Combo(const char* name, std::initializer_list<const char*> items) {
  auto* c = new QComboBox;
  c->setObjectName(name);
  for (const char* i : items) c->addItem(i);
  return c;
}

// A titled group of radio buttons, ids from 0 (or as given), laid out in one column.
QButtonGroup* Radios(QWidget* owner, QGroupBox* box, const char* name, std::initializer_list<const char*> items) {
  // The button group is no widget and no layout takes it over, so it gets an owner of its own
  // here, while the radio buttons go to the box through its layout.
  auto* g = new QButtonGroup(owner);
  g->setObjectName(name);
  auto* lay = new QVBoxLayout(box);
  int id = 0;
  for (const char* i : items) {
    auto* r = new QRadioButton(i);
    // Ids follow the list from 0, and checkedId() hands the same number back as the raw value of a
    // binding. With "NTSC", "PAL", "SECAM" the ids are 0, 1 and 2.
    g->addButton(r, id++);
    lay->addWidget(r);
  }
  return g;
}

// A combo box whose arrow does not open its own list but runs `drop` (the settings window's
// list box under it takes the list's place).
class ListDropCombo : public QComboBox {
 public:
  // Runs in place of the popup. While it is empty, the arrow does nothing. The class is still
  // found as a QComboBox by qobject_cast, so Bind, BoundValue and ShowBound treat it like an
  // ordinary combo box.
  std::function<void()> drop;
  void showPopup() override {
    if (drop) drop();
  }
};

QSpinBox* Spin(const char* name, int min, int max) {
  auto* s = new QSpinBox;
  s->setObjectName(name);
  s->setRange(min, max);
  return s;
}

// The stored colours are 0x00BBGGRR.
QColor ToQColor(int32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
// Red goes to the low byte, the reverse of the usual RGB order, and alpha is dropped. Red 255,
// green 128, blue 0 gives 255 | 128 << 8 = 0x0080FF, or 33023, which ToQColor splits back into the
// same three parts.
int32_t FromQColor(const QColor& c) { return c.red() | c.green() << 8 | c.blue() << 16; }

}  // namespace

// Ties a control to a stored setting by name. With a values list, the position in the control
// picks the entry to store; without one, the control's own number is stored. Settings marked live
// also get a change handler, while the rest wait until TakePageControls reads them. Callers build
// the control completely before they bind it.
void TOptionForm::Bind(QObject* control, const char* name, std::vector<int32_t> values) {
  bindings_.push_back({control, name, std::move(values)});
  const PageSetting* setting = FindPageSetting(name);
  if (!setting || !setting->live) return;
  // Controls that act at once hand each change to the engine (not while the window fills them).
  const size_t index = bindings_.size() - 1;
  // Keeps the index and not a reference, because later Bind calls append to bindings_ and may move
  // its elements. The filling_ test is needed since setValue, setChecked and setCurrentIndex send
  // the same signals as the user does, and showing the stored values would otherwise play them
  // back into the engine.
  auto live = [this, index] {
    if (filling_) return;
    const Binding& b = bindings_[index];
    core_->Pages.SetLive(b.name, BoundValue(b));
  };
  // The signal depends on the control type. A button group uses idClicked, which setChecked does
  // not send, while the others also report changes made by code. Colour buttons have no branch
  // here, so a chosen colour waits for TakePageControls.
  if (auto* c = qobject_cast<QCheckBox*>(control)) connect(c, &QCheckBox::toggled, this, live);
  else if (auto* c = qobject_cast<QComboBox*>(control)) connect(c, &QComboBox::currentIndexChanged, this, live);
  else if (auto* c = qobject_cast<QButtonGroup*>(control)) connect(c, &QButtonGroup::idClicked, this, live);
  else if (auto* c = qobject_cast<QScrollBar*>(control)) connect(c, &QScrollBar::valueChanged, this, live);
  else if (auto* c = qobject_cast<QSpinBox*>(control)) connect(c, &QSpinBox::valueChanged, this, live);
}

// Reads a control back as the value to store, the inverse of ShowBound. Scroll bars, spin boxes
// and colour buttons return their number directly and bypass the values list. The others yield a
// raw position first, which the list, if there is one, then translates.
int32_t TOptionForm::BoundValue(const Binding& b) const {
  int32_t raw = 0;
  if (auto* c = qobject_cast<QCheckBox*>(b.control)) raw = c->isChecked() ? 1 : 0;
  else if (auto* c = qobject_cast<QComboBox*>(b.control)) raw = c->currentIndex();
  else if (auto* c = qobject_cast<QButtonGroup*>(b.control)) raw = c->checkedId();
  else if (auto* c = qobject_cast<QScrollBar*>(b.control)) return c->value();
  else if (auto* c = qobject_cast<QSpinBox*>(b.control)) return c->value();
  else if (auto* c = qobject_cast<QPushButton*>(b.control)) return c->property("colour").toInt();
  // Without a list the position is the stored value. With one it is looked up below: the priority
  // list {2, 3, 4, 5, 6, 7} turns index 3, "Above Normal", into 5.
  if (b.values.empty()) return raw;
  // No selection, or one past the listed values, keeps what is stored.
  if (raw < 0 || static_cast<size_t>(raw) >= b.values.size()) return core_->Pages.Value(b.name);
  return b.values[static_cast<size_t>(raw)];
}

// Puts the stored value into its control. With a values list it searches for the position of the
// value: for the check interval, 90 is found at index 3 and 0 at index 6, "Never". A value that
// isn't listed, such as 50, gives -1 and leaves the combo box empty, and BoundValue then returns
// the stored 50 again.
void TOptionForm::ShowBound(const Binding& b) {
  const int32_t v = core_->Pages.Value(b.name);
  int index = v;
  if (!b.values.empty()) {
    auto it = std::find(b.values.begin(), b.values.end(), v);
    index = it == b.values.end() ? -1 : static_cast<int>(it - b.values.begin());
  }
  // A check box shows any value other than 0 as checked, but BoundValue gives back just 0 or 1.
  if (auto* c = qobject_cast<QCheckBox*>(b.control)) c->setChecked(v != 0);
  else if (auto* c = qobject_cast<QComboBox*>(b.control)) c->setCurrentIndex(index < c->count() ? index : -1);
  else if (auto* c = qobject_cast<QButtonGroup*>(b.control)) {
    // An id without a button, including -1 for a value missing from the list, leaves the group as
    // it is.
    if (auto* button = c->button(index)) button->setChecked(true);
  } else if (auto* c = qobject_cast<QScrollBar*>(b.control)) c->setValue(v);
  else if (auto* c = qobject_cast<QSpinBox*>(b.control)) c->setValue(v);
  else if (auto* c = qobject_cast<QPushButton*>(b.control)) ShowColour(c, v);
}

// Fills the pages from the stored settings. The order counts: the bindings set the TV standard,
// profile and VBR controls first, because ShowQualityEnables and ShowAnalogProfile read them to
// decide what to enable and which sizes to list. The whole run stands under filling_, so the live
// handlers stay quiet.
void TOptionForm::ShowPageControls() {
  filling_ = true;
  ShowResolutionTexts(core_->Pages.Value("VideoFormat"));
  for (const auto& b : bindings_) ShowBound(b);
  ShowQualityEnables(core_->Pages.Value("Quality"));
  // Passing false keeps the stored frame rate, bit rates and quality on show. The call is still
  // needed to rebuild the size list for the profile, which the plain binding cannot do.
  ShowAnalogProfile(core_->Pages.Value("AnalogRecProfile"), false);
  // The PIP position and size live in Pages.Pip and not among the named settings, so they are
  // shown here by hand and taken by hand in TakePageControls.
  if (auto* b = PipPosGroup->button(core_->Pages.Pip.position)) b->setChecked(true);
  if (auto* b = PipSizeGroup->button(core_->Pages.Pip.size)) b->setChecked(true);
  filling_ = false;
}

// Writes the controls back to the stored settings, binding by binding. Disabled and hidden
// controls are written too, so whatever they show must be a value fit to be stored.
void TOptionForm::TakePageControls() {
  const int profile = AnalogRecordProfileRadio->checkedId();
  for (const auto& b : bindings_) {
    // Only MPEG-1 and MPEG-2 choose a size; the other profiles keep the stored one.
    if (b.control == AnalogRecordSizeComboBox && profile != profMpeg1 && profile != profMpeg2) continue;
    core_->Pages.Set(b.name, BoundValue(b));
  }
  // checkedId() is -1 while no button is checked, and the stored position or size then stays.
  if (PipPosGroup->checkedId() >= 0) core_->Pages.Pip.position = PipPosGroup->checkedId();
  if (PipSizeGroup->checkedId() >= 0) core_->Pages.Pip.size = PipSizeGroup->checkedId();
}

// The dynamic property "colour" holds the value itself, and BoundValue reads it from there. The
// style sheet just paints it, so both have to be set together or the button would show one colour
// and store another.
void TOptionForm::ShowColour(QPushButton* shape, int32_t colour) {
  shape->setProperty("colour", colour);
  shape->setStyleSheet(QString("background: %1").arg(ToQColor(colour).name()));
}

// Shows the picture that belongs to an entry of SelectSkinCombo, so kPreviews must keep the same
// order as the items there. An index outside 0 to 3, a missing image source or a picture that
// fails to decode leaves the image null, which clears the label.
void TOptionForm::ShowSkinPreview(int skin) {
  static const char* const kPreviews[] = {"OPTION_DEFAULT_SKIN", "OPTION_SPRING_SKIN", "OPTION_SUMMER_SKIN",
                                          "OPTION_AUTUMN_SKIN"};
  QImage preview;
  if (images_ && skin >= 0 && skin < 4) {
    // A preview that cannot be decoded must not stop the settings window, so the error ends here
    // and the label stays empty.
    try {
      preview = controls::DecodePicture(controls::ResourceBytes(images_, kPreviews[skin], RT_JPEG), kPreviews[skin]);
    } catch (const controls::PictureError&) {
    }
  }
  SkinImage->setPixmap(QPixmap::fromImage(preview));
}

// Builds the Display tab. The check boxes and combo boxes are created first, then placed, then
// bound, because Bind works on finished controls. The list in the placing loop sets the order on
// screen, which differs from the order of creation.
void TOptionForm::BuildDisplayTab(QWidget* page) {
  auto* grid = new QGridLayout(page);
  FileRepeatCheck = Check("FileRepeatCheck", "Repeat File Playback");
  FullScreenRefreshCheck = Check("FullScreenRefreshCheck", "Refresh Full Screen at 60Hz");
  MouseWheelCheck = Check("MouseWheelCheck", "Change Channels with the Mouse Wheel");
  ShowAsHmsCheck = Check("ShowAsHmsCheck", "Show Signal Strength on the Controller");
  MagnaticControllerCheck = Check("MagnaticControllerCheck", "Dock the Controller to the Video Window");
  ShowOverlayWndCheck = Check("ShowOverlayWndCheck", "Show the Overlay Controller Automatically");
  ShowChannelListCheck = Check("ShowChannelListCheck", "Show the Channel List Automatically");
  TaskPriorityCombo = Combo("TaskPriorityCombo", {"Idle", "Below Normal", "Normal", "Above Normal", "High", "Realtime"});
  SelectSkinCombo = Combo("SelectSkinCombo", {"Default", "Spring", "Summer", "Autumn"});
  // The renderer choice; its twin on the Decoder tab follows it (wired with the decoder group).
  VMRRendererCheck = Check("VMRRendererCheck", "Use VMR Renderer");
  int row = 0;
  for (QCheckBox* c : {FileRepeatCheck, VMRRendererCheck, FullScreenRefreshCheck, MouseWheelCheck, ShowAsHmsCheck,
                       MagnaticControllerCheck, ShowOverlayWndCheck, ShowChannelListCheck})
    grid->addWidget(c, row++, 0, 1, 2);
  grid->addWidget(new QLabel("Priority"), row, 0);
  grid->addWidget(TaskPriorityCombo, row++, 1);
  grid->addWidget(new QLabel("Skin"), row, 0);
  grid->addWidget(SelectSkinCombo, row++, 1);
  SkinImage = new QLabel;
  SkinImage->setObjectName("SkinImage");
  grid->addWidget(SkinImage, row++, 1);
  grid->setRowStretch(row, 1);
  // currentIndexChanged also fires when code sets the index, so the preview follows the stored
  // skin during ShowPageControls as well as a choice by the user.
  connect(SelectSkinCombo, &QComboBox::currentIndexChanged, this, [this](int i) { ShowSkinPreview(i); });
  Bind(FileRepeatCheck, "FileRepeat");
  Bind(FullScreenRefreshCheck, "FullscreenRefresh");
  Bind(MouseWheelCheck, "UseMouseWheel");
  Bind(ShowAsHmsCheck, "ShowAsHMS");
  Bind(MagnaticControllerCheck, "IsMagnaitcMainController");
  Bind(ShowOverlayWndCheck, "ShowAutoOvelay");
  Bind(ShowChannelListCheck, "ShowAutoChList");
  // The stored priorities start at 2: "Idle" is stored as 2, "Normal" as 4 and "Realtime" as 7.
  // The list must stay as long as the items and in the same order.
  Bind(TaskPriorityCombo, "TaskPriority", {2, 3, 4, 5, 6, 7});
  Bind(SelectSkinCombo, "SkinInfo");
}

// Builds the OSD tab. The position, signal strength, remote and advanced controls are enabled by
// OSDCheckBox through its toggled signal; the two colour buttons are not part of that and stay
// usable.
void TOptionForm::BuildOsdTab(QWidget* page) {
  auto* grid = new QGridLayout(page);
  OSDCheckBox = Check("OSDCheckBox", "Show OSD");
  auto* position = new QGroupBox("OSD Position");
  OsdPositionGroup = Radios(this, position, "OsdPositionGroup", {"for PC Monitor", "for TV or Projector"});
  RemoteOSDCheckBox = Check("RemoteOSDCheckBox", "Enlarge OSD by Remote");
  AdvancedOsdCheckBox = Check("AdvancedOsdCheckBox", "Advanced OSD");
  SignalStrengthCheckBox = Check("SignalStrengthCheckBox", "Show Signal Strength");
  grid->addWidget(OSDCheckBox, 0, 0, 1, 2);
  grid->addWidget(position, 1, 0, 1, 2);
  grid->addWidget(RemoteOSDCheckBox, 2, 0, 1, 2);
  grid->addWidget(AdvancedOsdCheckBox, 3, 0, 1, 2);
  grid->addWidget(SignalStrengthCheckBox, 4, 0, 1, 2);
  // The array holds the addresses of the members, so the loop can create each button and store it
  // in its own member. The three arrays must keep the same order.
  QPushButton** shapes[] = {&OsdChannelColorShape, &OsdStationColorShape};
  const char* names[] = {"OsdChannelColorShape", "OsdStationColorShape"};
  const char* captions[] = {"Channel", "Station"};
  for (int i = 0; i < 2; ++i) {
    auto* shape = new QPushButton;
    shape->setObjectName(names[i]);
    shape->setFixedSize(40, 20);
    *shapes[i] = shape;
    // The dialog starts from the colour now on the button, not from the stored one, so a second
    // visit continues from the last choice. Cancelling returns an invalid colour, and the button
    // then stays unchanged.
    connect(shape, &QPushButton::clicked, this, [this, shape] {
      const QColor chosen = QColorDialog::getColor(ToQColor(shape->property("colour").toInt()), this);
      if (chosen.isValid()) ShowColour(shape, FromQColor(chosen));
    });
    grid->addWidget(new QLabel(captions[i]), 5 + i, 0);
    grid->addWidget(shape, 5 + i, 1);
  }
  grid->setRowStretch(7, 1);
  // The OSD's options follow its check box.
  connect(OSDCheckBox, &QCheckBox::toggled, this, [this, position](bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{position, SignalStrengthCheckBox, RemoteOSDCheckBox, AdvancedOsdCheckBox})
      w->setEnabled(on);
  });
  Bind(OSDCheckBox, "ShowOSD");
  Bind(OsdPositionGroup, "OSDDisplayPos");
  Bind(RemoteOSDCheckBox, "RemoteOSD");
  Bind(AdvancedOsdCheckBox, "AdvancedOSD");
  Bind(SignalStrengthCheckBox, "ShowSignalStrength");
  Bind(OsdChannelColorShape, "OSDChannelColor");
  Bind(OsdStationColorShape, "OSDStationColor");
}

// Builds the Picture tab with its five picture bars, the crop fields and the aspect ratio. The
// setting names also form the object names, as in "HueScrollBar" and "HueLabel", and
// ApplyLanguageTexts finds the captions by the latter, so a renamed setting needs the same change
// there.
void TOptionForm::BuildPictureTab(QWidget* page) {
  auto* grid = new QGridLayout(page);
  auto* colour = new QGroupBox("Video Parameter");
  auto* colourGrid = new QGridLayout(colour);
  QScrollBar** bars[] = {&BrightnessScrollBar, &ContrastScrollBar, &HueScrollBar, &SaturationScrollBar, &GammaScrollBar};
  const char* settings[] = {"Brightness", "Contrast", "Hue", "Saturation", "Gamma"};
  for (int i = 0; i < 5; ++i) {
    auto* bar = new QScrollBar(Qt::Horizontal);
    bar->setObjectName(QString(settings[i]) + "ScrollBar");
    // The neutral position 0 lies in the middle of the range. setValue holds a stored number
    // outside -32 to 32 at the nearer end, so that end is what would be taken at OK.
    bar->setRange(-32, 32);
    auto* number = new QLabel("0");
    // The number label is the receiver as well as the captured pointer, so the connection ends
    // when the label is destroyed.
    connect(bar, &QScrollBar::valueChanged, number, [number](int v) { number->setNum(v); });
    *bars[i] = bar;
    auto* label = new QLabel(settings[i]);
    label->setObjectName(QString(settings[i]) + "Label");
    colourGrid->addWidget(label, i, 0);
    colourGrid->addWidget(bar, i, 1);
    colourGrid->addWidget(number, i, 2);
    Bind(bar, settings[i]);
  }
  PictureDefaultButton = new QPushButton("Default");
  // DefaultPicture deals with the settings in one call. The bars are then only brought into line
  // on screen, and filling_ keeps the five setValue calls from handing their changes to the engine
  // again through SetLive.
  connect(PictureDefaultButton, &QPushButton::clicked, this, [this] {
    core_->Pages.DefaultPicture();
    filling_ = true;
    for (QScrollBar* b : {BrightnessScrollBar, ContrastScrollBar, HueScrollBar, SaturationScrollBar, GammaScrollBar})
      b->setValue(0);
    filling_ = false;
  });
  colourGrid->addWidget(PictureDefaultButton, 5, 2);
  grid->addWidget(colour, 0, 0, 1, 2);

  auto* crop = new QGroupBox("Crop");
  auto* cropGrid = new QGridLayout(crop);
  CropTopEdit = Spin("CropTopEdit", 0, 400);
  CropBottomEdit = Spin("CropBottomEdit", 0, 400);
  CropLeftEdit = Spin("CropLeftEdit", 0, 600);
  CropRightEdit = Spin("CropRightEdit", 0, 600);
  const char* cropCaptions[] = {"Top", "Bottom", "Left", "Right"};
  QSpinBox* cropEdits[] = {CropTopEdit, CropBottomEdit, CropLeftEdit, CropRightEdit};
  for (int i = 0; i < 4; ++i) {
    // Two fields share a row, each with a caption and a spin box. For i = 2, "Left", this gives
    // row 1 with columns 0 and 1; for i = 3, "Right", row 1 with columns 2 and 3.
    cropGrid->addWidget(new QLabel(cropCaptions[i]), i / 2, (i % 2) * 2);
    cropGrid->addWidget(cropEdits[i], i / 2, (i % 2) * 2 + 1);
  }
  CropDefaultButton = new QPushButton("Default");
  // After DefaultCrop the four fields show 20, which fits both the 0 to 400 range of top and
  // bottom and the 0 to 600 range of left and right.
  connect(CropDefaultButton, &QPushButton::clicked, this, [this] {
    core_->Pages.DefaultCrop();
    for (QSpinBox* e : {CropTopEdit, CropBottomEdit, CropLeftEdit, CropRightEdit}) e->setValue(20);
  });
  cropGrid->addWidget(CropDefaultButton, 2, 3);
  grid->addWidget(crop, 1, 0, 1, 2);
  Bind(CropTopEdit, "CroppingTop");
  Bind(CropBottomEdit, "CroppingBottom");
  Bind(CropLeftEdit, "CroppingLeft");
  Bind(CropRightEdit, "CroppingRight");

  // Button ids are the aspect values; the pan-and-scan item is offered by devices that have it.
  auto* aspect = new QGroupBox("Aspect Ratio");
  // Built without Radios, which would number the buttons by their place in the list. With the
  // aspect value as id, the binding needs no values list, and other code can find a button by its
  // value, whatever the order on screen.
  AspectGroup = new QButtonGroup(this);
  AspectGroup->setObjectName("AspectGroup");
  auto* aspectLay = new QVBoxLayout(aspect);
  const std::pair<int, const char*> ratios[] = {{shell::ratioStretched, "Stretched"},   {shell::ratioOriginal, "Original"},
                                                {shell::ratio16x9Fixed, "16:9 Fixed"},  {shell::ratio4x3Fixed, "4:3 Fixed"},
                                                {shell::ratio4x3PanScan, "4:3 Pan && Scan"}, {shell::ratio16x10Fixed, "16:10 Fixed"}};
  for (const auto& [id, caption] : ratios) {
    // The doubled && in a caption shows as one ampersand, since Qt takes a single one as the mark
    // of a shortcut key.
    auto* r = new QRadioButton(caption);
    AspectGroup->addButton(r, id);
    aspectLay->addWidget(r);
  }
  grid->addWidget(aspect, 2, 0);
  Bind(AspectGroup, "AspectRatio");
}

// Builds the Audio page. The page must already be inside the form, because PlaceAnalogAudio looks
// up the groups and labels with findChild starting at the form. The analog controls get their
// group as parent by hand, as no layout does it for them.
void TOptionForm::BuildAudioPage(QWidget* page) {
  // The two groups are placed by the device's layout (PlaceAnalogAudio), not by a layout manager.
  auto* analog = new QGroupBox("Analog Audio", page);
  analog->setObjectName("AnalogAudioGroup");
  AudioSupport88xCheck = Check("AudioSupport88xCheck", "PCM Audio without Cable");
  AudioDirectSoundCheck = Check("AudioDirectSoundCheck", "DirectSound");
  AudioMultiSoundCombo = Combo("AudioMultiSoundCombo", {"Always MONO", "Auto (STEREO)"});
  AudioLanguageCombo = Combo("AudioLanguageCombo", {"Language A", "Language B", "Language A + B"});
  AudioMixerSourceCombo = Combo("AudioMixerSourceCombo", {"CD", "LINE-IN", "AUX1 (ANALOG)", "AUX2", "WAVE"});
  AudioMixerAttenuationEdit = Spin("AudioMixerAttenuationEdit", -15, 15);
  AnalogAudioDefaultAttenuationButton = new QPushButton("Default");
  AudioSoundMuteCheck = Check("AudioSoundMuteCheck", "Connected Internal Sound Cable");
  // These labels have no members of their own. The object name is how PlaceAnalogAudio and
  // AdaptPageControls find them again, so a name changed here has to change there too.
  const auto label = [](const char* name, const char* text) {
    auto* l = new QLabel(text);
    l->setObjectName(name);
    return l;
  };
  for (QWidget* w : std::initializer_list<QWidget*>{
           AudioSupport88xCheck, AudioDirectSoundCheck, label("AudioMultiSoundLabel", "TV Multi-Sound"),
           AudioMultiSoundCombo, label("AudioLanguageLabel", "Language"), AudioLanguageCombo,
           label("AudioMixerSourceLabel", "Select Internal Sound Cable Input"), AudioMixerSourceCombo,
           label("AudioMixerAttenuationLabel", "Attenuation"), AudioMixerAttenuationEdit,
           AnalogAudioDefaultAttenuationButton, AudioSoundMuteCheck})
    w->setParent(analog);
  connect(AnalogAudioDefaultAttenuationButton, &QPushButton::clicked, this,
          [this] { AudioMixerAttenuationEdit->setValue(0); });
  // Without the cable-less PCM audio the analog output controls and the DirectSound choice
  // rest, and the sound cable is taken as connected.
  connect(AudioSupport88xCheck, &QCheckBox::clicked, this, [this](bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{AudioMultiSoundCombo, AudioLanguageCombo, AudioSoundMuteCheck,
                                                      AudioDirectSoundCheck})
      w->setEnabled(on);
    if (!on) AudioSoundMuteCheck->setChecked(true);
  });
  Bind(AudioSupport88xCheck, "Audio88xSupport");
  Bind(AudioDirectSoundCheck, "AudioDirectSound");
  Bind(AudioMultiSoundCombo, "AudioMultiSound");
  // The stored numbers start at 2: "Language A" is 2, "Language B" is 3 and "Language A + B" is 4.
  Bind(AudioLanguageCombo, "AudioMultiLanguage", {2, 3, 4});
  Bind(AudioMixerSourceCombo, "AnalogAudioSource");
  Bind(AudioMixerAttenuationEdit, "AudioAttenuation");
  Bind(AudioSoundMuteCheck, "AudioSoundMute");

  auto* digital = new QGroupBox("Digital Audio", page);
  digital->setObjectName("DigitalAudioGroup");
  auto* dgrid = new QGridLayout(digital);
  AudioOutputCombo = Combo("AudioOutputCombo", {"2CH SPEAKERS", "5.1CH SPEAKERS", "S/PDIF + DirectSound", "S/PDIF + WaveOut"});
  AudioLanguageCheckBox = Check("AudioLanguageCheckBox", "Second Language");
  AudioAutoControlCheckBox = Check("AudioAutoControlCheckBox", "Automatic Audio Level");
  auto* outputLabel = new QLabel("Output");
  outputLabel->setObjectName("AudioOutputLabel");
  dgrid->addWidget(outputLabel, 0, 0);
  dgrid->addWidget(AudioOutputCombo, 0, 1);
  dgrid->addWidget(AudioLanguageCheckBox, 1, 0, 1, 2);
  dgrid->addWidget(AudioAutoControlCheckBox, 2, 0, 1, 2);
  // Gives a first arrangement before the device is considered; AdaptPageControls places the
  // controls again with the device's real flags. This has to follow the creation of both groups
  // and the digital grid, whose size hint sets the height of the digital group.
  PlaceAnalogAudio(AnalogAudioPlaces(true, true, false));
  Bind(AudioOutputCombo, "DigitalAuidoOutput");
  Bind(AudioLanguageCheckBox, "DigitalAudioLangauge");
  Bind(AudioAutoControlCheckBox, "AudioAutoControl");
}

// Sets the pixel positions of the analog audio controls and of both group boxes. Vertical
// positions come from the given layout, while the horizontal place of the lists is worked out from
// the label widths, so longer translated captions push the lists to the right. It must run again
// after such a change.
void TOptionForm::PlaceAnalogAudio(const AnalogAudioLayout& l) {
  constexpr int kLeft = 8, kTop = 8, kWidth = 490;
  auto* analog = findChild<QGroupBox*>("AnalogAudioGroup");
  auto* digital = findChild<QGroupBox*>("DigitalAudioGroup");
  QLabel* output = findChild<QLabel*>("AudioMultiSoundLabel");
  QLabel* language = findChild<QLabel*>("AudioLanguageLabel");
  QLabel* input = findChild<QLabel*>("AudioMixerSourceLabel");
  QLabel* attenuation = findChild<QLabel*>("AudioMixerAttenuationLabel");
  const std::pair<QWidget*, AudioSpot> spots[] = {
      {AudioSupport88xCheck, l.check88x}, {AudioDirectSoundCheck, l.directSound}, {output, l.outputLabel},
      {language, l.languageLabel},        {input, l.inputLabel},                   {attenuation, l.attenuationLabel}};
  // The lists stand right of the widest label; the mute check right of the input list.
  int column = 150;
  // The column starts at 150 and grows with the labels; check boxes are placed here but do not
  // count. A label at left 8 with a width of 170 moves it to 8 + 170 + 8 = 186.
  for (const auto& [w, p] : spots) {
    w->setGeometry(p.left, p.top, w->sizeHint().width(), 17);
    if (qobject_cast<QLabel*>(w)) column = std::max(column, p.left + w->sizeHint().width() + 8);
  }
  AudioMultiSoundCombo->setGeometry(column, l.outputComboTop, 100, 21);
  AudioLanguageCombo->setGeometry(column, l.languageComboTop, 130, 21);
  AudioMixerSourceCombo->setGeometry(column, l.inputComboTop, 110, 21);
  // The offset 118 is the 110 of the input list plus a gap of 8, so a column of 150 puts the mute
  // box at 268. The Default button below follows the same rule: 60 for the spin box plus 8 makes
  // 68.
  AudioSoundMuteCheck->setGeometry(column + 118, l.mute.top, AudioSoundMuteCheck->sizeHint().width(), 17);
  AudioMixerAttenuationEdit->setGeometry(column, l.attenuationEditTop, 60, 21);
  AnalogAudioDefaultAttenuationButton->setGeometry(column + 68, l.defaultTop, 75, 23);
  analog->setGeometry(kLeft, kTop, kWidth, l.groupHeight);
  digital->setGeometry(kLeft, l.digitalTop, kWidth, digital->sizeHint().height());
}

void TOptionForm::BuildEpgPage(QWidget* page) {
  auto* top = new QVBoxLayout(page);
  auto* guide = new QGroupBox("Channel Guide");
  ChannelGuideGroup = Radios(this, guide, "ChannelGuideGroup", {"Stream Guide", "Internet Guide"});
  top->addWidget(guide);
  EnableInternetCheck = Check("EnableInternetCheck", "Connect to Internet");
  top->addWidget(EnableInternetCheck);
  auto* row = new QHBoxLayout;
  // The items are not in numeric order: "Never" comes seventh and is stored as 0, and "1" comes
  // last. The values list bound below repeats this order, so both must be edited together.
  CheckIntervalCombo = Combo("CheckIntervalCombo", {"30", "45", "60", "90", "120", "240", "Never", "1"});
  row->addWidget(new QLabel("Check every (min.)"));
  row->addWidget(CheckIntervalCombo);
  top->addLayout(row);
  top->addStretch(1);
  // The stream guide is the first item.
  Bind(ChannelGuideGroup, "UseStreamingEpg", {1, 0});
  Bind(EnableInternetCheck, "EnableInternet");
  Bind(CheckIntervalCombo, "ReservationCheckInterval", {30, 45, 60, 90, 120, 240, 0, 1});
}

// Has no Bind calls. The button ids themselves are the position and size kept in Pages.Pip, so the
// order of the captions fixes their meaning; ShowPageControls and TakePageControls carry the
// values across.
void TOptionForm::BuildPipPage(QWidget* page) {
  auto* top = new QVBoxLayout(page);
  auto* pos = new QGroupBox("PIP Position");
  PipPosGroup = Radios(this, pos, "PipPosGroup", {"Right Bottom", "Left Bottom", "Left Top", "Right Top"});
  auto* size = new QGroupBox("PIP Size");
  PipSizeGroup = Radios(this, size, "PipSizeGroup", {"Large", "Normal", "Small"});
  top->addWidget(pos);
  top->addWidget(size);
  top->addStretch(1);
}

// Builds the encoder's Quality tab. The controls depend on each other through three handlers: a
// quality click loads a preset, a change of TV standard renames the resolutions and rebuilds the
// analog size list, and the VBR box governs the variance field.
void TOptionForm::BuildQualityTab(QWidget* page) {
  auto* grid = new QGridLayout(page);
  auto* standard = new QGroupBox("TV Standard");
  TvFormatRadios = Radios(this, standard, "TvFormatRadios", {"NTSC", "PAL", "SECAM"});
  auto* quality = new QGroupBox("Quality");
  QualityRadios = new QButtonGroup(this);
  QualityRadios->setObjectName("QualityRadios");
  auto* qualityLay = new QVBoxLayout(quality);
  // The quality items depend on whether the device offers DivX, so a button's id is not the preset
  // number. The loop collects the preset for each item, and the binding uses that list to
  // translate in both directions.
  const bool divx = core_->Caps.divx;
  const std::vector<std::string> items = QualityItems(divx);
  std::vector<int32_t> presets;
  for (size_t i = 0; i < items.size(); ++i) {
    auto* r = new QRadioButton(QString::fromStdString(items[i]));
    QualityRadios->addButton(r, static_cast<int>(i));
    qualityLay->addWidget(r);
    presets.push_back(QualityItemToPreset(static_cast<int>(i), divx));
  }
  // Four blank items reserve the places. ShowResolutionTexts replaces the texts later without
  // touching the index, so the selected resolution survives a change of TV standard.
  ResolutionCombo = Combo("ResolutionCombo", {"", "", "", ""});
  VideoKbpsEdit = Spin("VideoKbpsEdit", 0, 20000);
  VideoKbpsEdit->setSingleStep(100);
  VbrCheck = Check("VbrCheck", "VBR");
  VarianceEdit = Spin("VarianceEdit", 0, 50);
  AudioRateCombo = Combo("AudioRateCombo", {"192", "224", "384"});
  AudioSamplingCombo = Combo("AudioSamplingCombo", {"44.1 kHz", "48 kHz", "32 kHz"});
  AudioGainEdit = Spin("AudioGainEdit", -96, 12);
  grid->addWidget(standard, 0, 0);
  grid->addWidget(quality, 1, 0, 8, 1);
  const std::pair<const char*, QWidget*> rows[] = {
      {"Resolution", ResolutionCombo}, {"Video Rate (kbps)", VideoKbpsEdit}, {"", VbrCheck},
      {"Variance", VarianceEdit},      {"Audio Rate (kbps)", AudioRateCombo}, {"Audio Sampling", AudioSamplingCombo}};
  int row = 0;
  for (const auto& [caption, w] : rows) {
    grid->addWidget(new QLabel(caption), row, 1);
    grid->addWidget(w, row++, 2);
  }
  // The input gain: a scroll bar and its number in dB, kept together.
  auto* gainLabel = new QLabel("Audio Gain");
  gainLabel->setObjectName("AudioGainLabel");
  AudioGainScrollBar = new QScrollBar(Qt::Horizontal);
  AudioGainScrollBar->setObjectName("AudioGainScrollBar");
  AudioGainScrollBar->setRange(-96, 12);
  auto* db = new QLabel("dB");
  db->setObjectName("AudioGainDbLabel");
  auto* gainRow = new QHBoxLayout;
  gainRow->addWidget(AudioGainScrollBar, 1);
  gainRow->addWidget(AudioGainEdit);
  gainRow->addWidget(db);
  grid->addWidget(gainLabel, row, 1);
  grid->addLayout(gainRow, row++, 2);
  // The two controls set each other. This ends by itself, because setValue with the current value
  // sends no signal, and needs equal ranges, here -96 to 12, so that neither side cuts off the
  // other's number. Binding just the spin box is enough.
  connect(AudioGainScrollBar, &QScrollBar::valueChanged, AudioGainEdit, &QSpinBox::setValue);
  connect(AudioGainEdit, &QSpinBox::valueChanged, AudioGainScrollBar, &QScrollBar::setValue);
  grid->setRowStretch(9, 1);
  connect(QualityRadios, &QButtonGroup::idClicked, this, [this](int item) { QualityRadiosClick(item); });
  // The AnalogRecordProfileRadio group belongs to another tab but exists by the time of a click.
  // The false keeps the profile's other values, as only the picture sizes and the enabled state
  // depend on the new standard.
  connect(TvFormatRadios, &QButtonGroup::idClicked, this, [this](int tv) {
    ShowResolutionTexts(tv);
    ShowAnalogProfile(AnalogRecordProfileRadio->checkedId(), false);
  });
  // A checked VBR box alone does not open the variance field: the preset must allow VBR too, which
  // ShowQualityEnables expresses by enabling the box.
  connect(VbrCheck, &QCheckBox::toggled, VarianceEdit, [this](bool on) {
    VarianceEdit->setEnabled(on && VbrCheck->isEnabled());
  });
  Bind(TvFormatRadios, "VideoFormat");
  Bind(QualityRadios, "Quality", presets);
  Bind(ResolutionCombo, "EncodingResolution");
  Bind(VideoKbpsEdit, "VideoKbps");
  Bind(VbrCheck, "EncodingMode");
  Bind(VarianceEdit, "VideoVariance");
  Bind(AudioRateCombo, "AudioKbps", {shell::audioRate192KHz, shell::audioRate224Khz, shell::audioRate384KHz});
  Bind(AudioSamplingCombo, "AudioSamplingRate");
  Bind(AudioGainEdit, "AudioGain");
}

void TOptionForm::ShowResolutionTexts(int tvFormat) {
  const auto texts = ResolutionTexts(tvFormat);
  for (int i = 0; i < 4; ++i) ResolutionCombo->setItemText(i, texts[static_cast<size_t>(i)]);
}

// Decides which encoder fields the user may edit for a preset. Preset 2 opens the video rate and
// VBR but not the resolution; preset 4 opens resolution, audio rate and video rate without VBR;
// preset 5 opens all of these. Audio sampling also needs the device's capability.
void TOptionForm::ShowQualityEnables(int preset) {
  const bool sampling = core_->Pvr().HasRec(shell::cap1AudioSampling);
  ResolutionCombo->setEnabled(preset > 3);
  AudioRateCombo->setEnabled(preset > 3);
  AudioSamplingCombo->setEnabled(preset > 3 && sampling);
  VideoKbpsEdit->setEnabled(preset >= 1 && preset <= 5);
  VbrCheck->setEnabled(preset == 2 || preset == 5);
  // Must follow the line above, since it reads the enabled state that was just set there.
  VarianceEdit->setEnabled(VbrCheck->isEnabled() && VbrCheck->isChecked());
  // Remembers the preset now on show, so that QualityRadiosClick can tell a real change from a
  // click on the same button.
  QualityRadios->setProperty("preset", preset);
}

// Loads the engine's values for a newly picked preset into the fields. Nothing is stored yet; the
// fields are taken with the other bindings.
void TOptionForm::QualityRadiosClick(int item) {
  const int preset = QualityItemToPreset(item, core_->Caps.divx);
  const int old = QualityRadios->property("preset").toInt();
  // A click on the preset already shown must not overwrite numbers the user has typed in the
  // meantime.
  if (preset == old) return;
  // The engine's row for the preset (the TV standard stays).
  shell::TQualityPreset row;
  core_->Pvr().GetQualityPreset(static_cast<shell::TQuality>(preset), row);
  // The clamp keeps the index on one of the four items, whatever number the engine's row holds.
  // The sampling index below is held to its three items in the same way.
  ResolutionCombo->setCurrentIndex(std::clamp<int>(row.resolution, 0, 3));
  VideoKbpsEdit->setValue(row.videoKbps);
  VbrCheck->setChecked(false);
  VarianceEdit->setValue(0);
  const int rates[] = {shell::audioRate192KHz, shell::audioRate224Khz, shell::audioRate384KHz};
  // A rate outside the three listed ones matches nothing and leaves the combo box at its earlier
  // choice.
  for (int i = 0; i < 3; ++i)
    if (rates[i] == row.audioRate) AudioRateCombo->setCurrentIndex(i);
  AudioSamplingCombo->setCurrentIndex(std::clamp<int>(row.sampling, 0, 2));
  ShowQualityEnables(preset);
  // The DivX preset records in one file without a size limit.
  if (old == shell::qualDivx || preset == shell::qualDivx) {
    // Reached only when DivX is entered or left, so a change between other presets keeps the
    // user's size limit. Entering DivX checks and locks the box and disables the size field;
    // leaving it unchecks the box and opens both.
    LimitlessRecCheck->setChecked(preset == shell::qualDivx);
    LimitlessRecCheck->setEnabled(preset != shell::qualDivx);
    RecSizeEdit->setEnabled(preset != shell::qualDivx && !LimitlessRecCheck->isChecked());
  }
}

// Builds the analog recording tab. The profile group and the size, frame rate and bit rate
// controls must exist before BuildStreamLists runs, because selecting a list entry there calls
// ShowAnalogInfo, which reads them.
void TOptionForm::BuildAnalogTab(QWidget* page) {
  auto* grid = new QGridLayout(page);
  auto* profile = new QGroupBox("Profile");
  AnalogRecordProfileRadio = new QButtonGroup(this);
  AnalogRecordProfileRadio->setObjectName("AnalogRecordProfileRadio");
  auto* profileLay = new QVBoxLayout(profile);
  // The button id is the profile number itself, so checkedId() can be compared directly with
  // constants such as profMpeg1.
  for (int p = 0; p < kProfiles; ++p) {
    auto* r = new QRadioButton(AnalogProfileName(p));
    AnalogRecordProfileRadio->addButton(r, p);
    profileLay->addWidget(r);
  }
  AnalogRecordFrameComboBox = Combo("AnalogRecordFrameComboBox", {"23.97", "24.00", "25.00", "29.97", "30.00"});
  AnalogRecordSizeComboBox = Combo("AnalogRecordSizeComboBox", {});
  AnalogRecordQualityComboBox = Combo("AnalogRecordQualityComboBox", {"Lowest", "Low", "Normal", "High", "Highest"});
  AnalogRecordBitrateEdit = Spin("AnalogRecordBitrateEdit", 0, 6000);
  AnalogRecordBitrateEdit->setSingleStep(50);
  AnalogRecordAudioLevelEdit = Spin("AnalogRecordAudioLevelEdit", 0, 100);
  AnalogRecordAudioLevelEdit->setSingleStep(5);
  AnalogRecordAudioBitrateCombo = Combo("AnalogRecordAudioBitrateCombo", {});
  // The items come from the same function that defines the rates, in index order. The setting
  // stores the index, not the number of kbps.
  for (int i = 0; i < 8; ++i) AnalogRecordAudioBitrateCombo->addItem(QString::number(AudioBitrateKbps(i)));
  grid->addWidget(profile, 0, 0, 7, 1);
  const std::pair<const char*, QWidget*> rows[] = {
      {"Size", AnalogRecordSizeComboBox},           {"Frame Rate", AnalogRecordFrameComboBox},
      {"Quality", AnalogRecordQualityComboBox},     {"Bit Rate (kbps)", AnalogRecordBitrateEdit},
      {"Audio Level (%)", AnalogRecordAudioLevelEdit}, {"Audio Bit Rate (kbps)", AnalogRecordAudioBitrateCombo}};
  int row = 0;
  for (const auto& [caption, w] : rows) {
    grid->addWidget(new QLabel(caption), row, 1);
    grid->addWidget(w, row++, 2);
  }
  BuildStreamLists(grid, row);
  // BuildStreamLists gets the row by value, so it is still 6 here. The three combo boxes take rows
  // 6 to 8, the list boxes 7 to 9 and the memo row 10, which leaves row 11 to stretch.
  grid->setRowStretch(row + 5, 1);
  connect(AnalogRecordProfileRadio, &QButtonGroup::idClicked, this, [this](int p) {
    HideListBox();
    ShowAnalogProfile(p, true);
  });
  // The activated signal comes from the user's choice and not from setCurrentIndex, so showing a
  // stored quality does not overwrite the stored bit rate. The other profiles either have fixed
  // bit rates or record through a stream list.
  connect(AnalogRecordQualityComboBox, &QComboBox::activated, this, [this](int q) {
    const int p = AnalogRecordProfileRadio->checkedId();
    if (p == profMpeg1 || p == profMpeg2 || p == profDvd) AnalogRecordBitrateEdit->setValue(AnalogBitrate(p, q));
  });
  Bind(AnalogRecordProfileRadio, "AnalogRecProfile");
  Bind(AnalogRecordFrameComboBox, "AnalogRecFrame");
  Bind(AnalogRecordQualityComboBox, "AnalogRecQuality");
  Bind(AnalogRecordBitrateEdit, "AnalogRecBitrate");
  Bind(AnalogRecordAudioLevelEdit, "AnalogRecAudioLevel");
  Bind(AnalogRecordAudioBitrateCombo, "AnalogRecAudioBitrate");
  // The size list depends on the profile: it is filled and shown by ShowAnalogProfile.
  Bind(AnalogRecordSizeComboBox, "AnalogRecSize");
}

// Fills the WMV and AVI choices from the engine's own lists, read once here and kept in members
// because ShowAnalogInfo needs their details later. The stored setting is the position in such a
// list. Each round makes a combo box and a list box with identical rows.
void TOptionForm::BuildStreamLists(QGridLayout* grid, int row) {
  shell::TPvr& pvr = core_->Pvr();
  wmvProfiles_ = ReadWmvProfileBlock(pvr.WmvProfileInfoPtr());
  videoCompressors_ = ReadNameListBlock(pvr.VideoCompressorInfoPtr());
  audioCompressors_ = ReadNameListBlock(pvr.AudioCompressorInfoPtr());
  const std::pair<const char*, const char*> names[] = {{"WmvComboBox", "WmvListBox"},
                                                        {"AviVideoComboBox", "AviVideoListBox"},
                                                        {"AviAudioComboBox", "AviAudioListBox"}};
  const char* captions[] = {"WMV Profile", "AVI Video", "AVI Audio"};
  const char* stored[] = {"AnalogRecWmvProfile", "AnalogRecAviVideoCompressor", "AnalogRecAviAudioCompressor"};
  const EngineNameList* lists[] = {&wmvProfiles_, &videoCompressors_, &audioCompressors_};
  QComboBox** combos[] = {&WmvComboBox, &AviVideoComboBox, &AviAudioComboBox};
  QListWidget** boxes[] = {&WmvListBox, &AviVideoListBox, &AviAudioListBox};
  for (int i = 0; i < 3; ++i) {
    auto* combo = new ListDropCombo;
    combo->setObjectName(names[i].first);
    // Captures the number of the pair and not the box, so ToggleListBox can close the other lists
    // as well. The arrays there must keep the order used here: WMV, AVI video, AVI audio.
    combo->drop = [this, i] { ToggleListBox(i); };
    auto* box = new QListWidget;
    box->setObjectName(names[i].second);
    box->setVisible(false);
    for (const auto& n : lists[i]->names) {
      combo->addItem(QString::fromStdString(n));
      box->addItem(QString::fromStdString(n));
    }
    *combos[i] = combo;
    *boxes[i] = box;
    grid->addWidget(new QLabel(captions[i]), row, 1);
    // The row is advanced here, so the list box lands one row below its combo box, in the same
    // cell as the next combo box. It starts hidden and shares that place only while it is open.
    grid->addWidget(combo, row++, 2);
    // The list box lies under its combo.
    grid->addWidget(box, row, 2);
    // A release on an entry takes it into the combo.
    connect(box, &QListWidget::itemClicked, this, [this, i, box, combo] {
      // Works without a lookup because both widgets were filled from the same names in the same
      // order, so the row equals the index.
      combo->setCurrentIndex(box->currentRow());
      combo->setFocus();
      box->setVisible(false);
    });
    // Runs for changes by the user and by code. Long entries may not fit the box, so the tooltip
    // carries the full text, and the memo is rebuilt from the new selection.
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo] {
      combo->setToolTip(combo->currentText());
      ShowAnalogInfo();
    });
    Bind(combo, stored[i]);
  }
  AnalogRecordInfomationMemo = new QPlainTextEdit;
  AnalogRecordInfomationMemo->setObjectName("AnalogRecordInfomationMemo");
  AnalogRecordInfomationMemo->setReadOnly(true);
  AnalogRecordInfomationMemo->setMaximumHeight(90);
  grid->addWidget(AnalogRecordInfomationMemo, row + 1, 0, 1, 3);
  // The engine's current entries until the settings are shown.
  for (int i = 0; i < 3; ++i) SetStreamComboIndex(i, lists[i]->current);
}

// Opens the list that belongs to a combo box, or closes it if it is already open, so a second
// press on the arrow puts it away. A number outside 0 to 2 is ignored.
void TOptionForm::ToggleListBox(int which) {
  QListWidget* boxes[] = {WmvListBox, AviVideoListBox, AviAudioListBox};
  QComboBox* combos[] = {WmvComboBox, AviVideoComboBox, AviAudioComboBox};
  if (which < 0 || which > 2) return;
  QListWidget* box = boxes[which];
  // isHidden() tells whether the box itself was put away, while isVisible() would also be false if
  // just its page were not showing.
  if (!box->isHidden()) {
    box->setVisible(false);
    return;
  }
  // Closes the other lists first, so that no more than one is open at a time.
  HideListBox();
  box->setVisible(true);
  box->setFocus();
  box->setCurrentRow(combos[which]->currentIndex());
}

void TOptionForm::HideListBox() {
  // The null test lets this be called before the lists are built.
  for (QListWidget* b : {WmvListBox, AviVideoListBox, AviAudioListBox})
    if (b && !b->isHidden()) b->setVisible(false);
}

// Selects an entry if it exists; a negative index or one past the end, as with an empty list,
// changes nothing. The tooltip is set here as well, because an index equal to the current one
// sends no currentIndexChanged.
void TOptionForm::SetStreamComboIndex(int which, int index) {
  QComboBox* combos[] = {WmvComboBox, AviVideoComboBox, AviAudioComboBox};
  if (which < 0 || which > 2 || index < 0 || index >= combos[which]->count()) return;
  combos[which]->setCurrentIndex(index);
  combos[which]->setToolTip(combos[which]->currentText());
}

// Rebuilds the summary text from what the controls show, not from the stored settings. WMV and AVI
// take their lines from the engine's lists, the other profiles from the size, bit rate and frame
// rate fields. With no profile checked, the text is empty.
void TOptionForm::ShowAnalogInfo() {
  // The combo boxes are connected before the memo is created, so a change in between must end
  // here.
  if (!AnalogRecordInfomationMemo) return;
  const int profile = AnalogRecordProfileRadio->checkedId();
  std::vector<std::string> lines;
  if (profile == profWmv || profile == profAvi) {
    lines = StreamProfileInfo(profile, wmvProfiles_, WmvComboBox->currentIndex(), videoCompressors_,
                              AviVideoComboBox->currentIndex(), audioCompressors_, AviAudioComboBox->currentIndex());
  } else if (profile >= 0) {
    // The field holds kbps and the text shows bps, so 2500 becomes "CBR : 2500000 bps".
    lines = {AnalogProfileName(profile), "Size : " + AnalogRecordSizeComboBox->currentText().toStdString(),
             "CBR : " + std::to_string(AnalogRecordBitrateEdit->value() * 1000) + " bps",
             "Frame Rate : " + AnalogRecordFrameComboBox->currentText().toStdString() + " Frame"};
  }
  QStringList text;
  for (const auto& l : lines) text << QString::fromStdString(l);
  AnalogRecordInfomationMemo->setPlainText(text.join('\n'));
}

// Fits the analog recording controls to a profile. With reset, as after a click, the profile's own
// defaults replace the shown values; without it, just the size list, the selected size and the
// enabled states change. An unchecked group passes -1, which returns at once.
void TOptionForm::ShowAnalogProfile(int profile, bool reset) {
  if (profile < 0 || profile >= kProfiles) return;
  // With no standard checked yet, checkedId() is -1; raising it to 0 uses the first one.
  const int tv = std::max(0, TvFormatRadios->checkedId());
  const bool ntsc = tv == shell::formatNTSC;
  const bool selectable = profile == profMpeg1 || profile == profMpeg2;
  const bool fixed = profile == profVcd || profile == profSvcd || profile == profDvd;
  const bool stream = profile == profWmv || profile == profAvi;
  const int storedSize = core_->Pages.Value("AnalogRecSize");
  // The sizes depend on both profile and TV standard, so the list is rebuilt on each call.
  // Clearing it loses the selection, which is why the index is chosen anew below, from the stored
  // size or the default.
  AnalogRecordSizeComboBox->clear();
  if (selectable) {
    for (int i = 0; i < 3; ++i) {
      const auto [w, h] = AnalogPictureSize(profile, i, tv);
      AnalogRecordSizeComboBox->addItem(QString("%1x%2").arg(w).arg(h));
    }
    // MPEG-1 starts with its first size and MPEG-2 with its third. When not resetting, the stored
    // index is held to 0 to 2, since three sizes are listed.
    AnalogRecordSizeComboBox->setCurrentIndex(reset ? (profile == profMpeg1 ? 0 : 2) : std::clamp(storedSize, 0, 2));
  } else {
    // The other profiles have one size, shown for information in a disabled box. Its index 0 says
    // nothing about the user's MPEG choice, so TakePageControls leaves the stored size alone for
    // them.
    const auto [w, h] = AnalogPictureSize(profile, 0, tv);
    AnalogRecordSizeComboBox->addItem(QString("%1x%2").arg(w).arg(h));
    AnalogRecordSizeComboBox->setCurrentIndex(0);
  }
  if (reset) {
    // Index 3 is "29.97" for NTSC and index 2 is "25.00" for the other standards, counted in the
    // list given in BuildAnalogTab.
    AnalogRecordFrameComboBox->setCurrentIndex(ntsc ? 3 : 2);
    AnalogRecordAudioBitrateCombo->setCurrentIndex(5);
  }
  AnalogRecordSizeComboBox->setEnabled(selectable);
  // The frame rate is open just for MPEG-1 and MPEG-2 under NTSC; elsewhere the shown rate cannot
  // be changed.
  AnalogRecordFrameComboBox->setEnabled(selectable && ntsc);
  AnalogRecordAudioBitrateCombo->setEnabled(selectable);
  AnalogRecordBitrateEdit->setEnabled(selectable);
  AnalogRecordAudioLevelEdit->setEnabled(!stream);
  AnalogRecordQualityComboBox->setEnabled(!stream && profile != profVcd && profile != profSvcd);
  // The engine's lists only for the profiles recording through them.
  WmvComboBox->setEnabled(profile == profWmv);
  AviVideoComboBox->setEnabled(profile == profAvi);
  AviAudioComboBox->setEnabled(profile == profAvi);
  // The profile's own values replace the shown ones when the user picks it; a stored choice
  // shows as stored, so that OK without a change changes nothing.
  if (!reset) {
    ShowAnalogInfo();
    return;
  }
  if (fixed) {
    AnalogRecordFrameComboBox->setCurrentIndex(ntsc ? 3 : 2);
    // Replaces the index 5 set above where it differs: DVD keeps 5, while VCD and SVCD take 4.
    AnalogRecordAudioBitrateCombo->setCurrentIndex(profile == profDvd ? 5 : 4);
  }
  // These two have no quality choice. They show "Normal" and a fixed rate, 1500 kbps for VCD and
  // 2500 for SVCD, and both fields were disabled above.
  if (profile == profVcd || profile == profSvcd) {
    AnalogRecordQualityComboBox->setCurrentIndex(2);
    AnalogRecordBitrateEdit->setValue(profile == profVcd ? 1500 : 2500);
  } else if (stream) {
    for (QComboBox* c : {AnalogRecordFrameComboBox, AnalogRecordQualityComboBox}) c->setCurrentIndex(0);
    AnalogRecordBitrateEdit->setValue(0);
  } else {
    // For MPEG-1, MPEG-2 and DVD the bit rate follows from the quality. An empty quality box gives
    // -1, which counts as the lowest step.
    AnalogRecordBitrateEdit->setValue(AnalogBitrate(profile, std::max(0, AnalogRecordQualityComboBox->currentIndex())));
  }
  ShowAnalogInfo();
}

// Puts the texts of the string table on the controls. It needs the pages and button groups built
// already, because it asks the groups for their buttons. A null button is skipped, so a control
// that does not exist does no harm here.
void TOptionForm::ApplyLanguageTexts() {
  const auto text = [](uint32_t id) { return QString::fromStdString(SettingsText(id)); };
  // Buttons and check boxes by name, group titles by name.
  const std::pair<QAbstractButton*, uint32_t> buttons[] = {
      {side_[kGeneral], 59900}, {side_[kVideo], 55001},  {side_[kAudio], 55088},  {side_[kStore], 55050},
      {side_[kChannel], 55060}, {side_[kPip], 55780},    {side_[kEpg], 59931},    {side_[kDevice], 60101},
      {FileRepeatCheck, 55025}, {FullScreenRefreshCheck, 55523}, {MouseWheelCheck, 55115},
      {ShowAsHmsCheck, 55028},  {MagnaticControllerCheck, 60092}, {ShowOverlayWndCheck, 60061},
      {ShowChannelListCheck, 60062}, {OSDCheckBox, 55029}, {RemoteOSDCheckBox, 55559}, {AdvancedOsdCheckBox, 55562},
      {SignalStrengthCheckBox, 55049}, {PictureDefaultButton, 59903}, {CropDefaultButton, 59903},
      {AnalogAudioDefaultAttenuationButton, 59903}, {AudioSupport88xCheck, 55546}, {AudioSoundMuteCheck, 59965},
      {EnableInternetCheck, 55072}, {AutoTuneButton, 55066}, {AbortScanButton, 55067},
      {OkButton, 55080}, {CancelButton, 55081}, {LoadButton, 60069}, {SaveButton, 60070},
      {OsdPositionGroup->button(0), 55105}, {OsdPositionGroup->button(1), 55106},
      {AspectGroup->button(shell::ratioStretched), 55016}, {AspectGroup->button(shell::ratioOriginal), 55017},
      {AspectGroup->button(shell::ratio16x9Fixed), 55018}, {AspectGroup->button(shell::ratio4x3Fixed), 55019},
      {AspectGroup->button(shell::ratio4x3PanScan), 55535}, {AspectGroup->button(shell::ratio16x10Fixed), 60093},
      {SignalRadios->button(2), 60084}, {VMRRendererCheck, 55047}, {VMRRendererCheck2, 55047}, {DXVACheck, 59917},
      {SoftQualityGroup->button(0), 55525}, {SoftQualityGroup->button(1), 55526}, {SoftQualityGroup->button(2), 55527}};
  for (const auto& [b, id] : buttons)
    if (b) b->setText(text(id));
  SignalGroup->setTitle(text(55061));
  SoftQualityBox->setTitle(text(55524));
  DigitalDeinterlaceGroup->setTitle(text(59918));
  DigitalDeinterlaceLabel->setText(text(55104));
  if (auto* l = findChild<QLabel*>("AnalogDeinterlaceLabel")) l->setText(text(55104));
  setWindowTitle(text(59080) + QString::fromStdString(outer_.guideVersion));
  GeneralTabs->setTabText(0, text(55020));
  GeneralTabs->setTabText(1, text(59907));
  GeneralTabs->setTabText(2, text(59936));
  GeneralTabs->setTabText(3, text(55030));
  // Laying out the bar made the group box its parent, so the title is reached through the bar
  // without a member of its own.
  if (auto* colour = qobject_cast<QGroupBox*>(BrightnessScrollBar->parentWidget())) colour->setTitle(text(59902));
  const char* pictureLabels[] = {"Brightness", "Contrast", "Hue", "Saturation", "Gamma"};
  const uint32_t pictureIds[] = {55009, 55010, 55011, 55012, 60071};
  for (int i = 0; i < 5; ++i)
    if (auto* l = findChild<QLabel*>(QString(pictureLabels[i]) + "Label")) l->setText(text(pictureIds[i]));
}

// Sets the window's font according to the country code. Child widgets inherit it from the form
// unless they have a font of their own, which is how the two smaller captions below keep theirs.
void TOptionForm::ApplyUiFont() {
  const int country = core_->Settings().CountryCode;
  // The string table's face in 9 points; for Japan fontconfig's face covering Japanese.
  const QFont f = gui::make_font(SettingsText(55096), country == 81 ? gui::SHIFTJIS_CHARSET : gui::DEFAULT_CHARSET, 9);
  setFont(f);
  // German and French captions are longer: two controls take 8 points.
  if (country == 49 || country == 33) {
    // A copy of the form's font, so that face and character set stay the same and just the size
    // differs.
    QFont small = f;
    small.setPointSize(8);
    AutoTuneButton->setFont(small);
    if (auto* l = findChild<QLabel*>("AudioOutputLabel")) l->setFont(small);
  }
}

// Hides or disables what the device cannot do. It also sets digitalVideo_, which AdaptPageControls
// reads for the digital audio and record target groups, so this has to run before that.
void TOptionForm::AdaptToDevice() {
  const Capabilities& c = core_->Caps;
  if (!c.tunerExists) {
    // Nothing to tune: the tuning controls rest and the Channel page is not offered.
    for (QWidget* w : std::initializer_list<QWidget*>{SignalGroup, AutoTuneButton, AbortScanButton, EnableInternetCheck,
                                                      CheckIntervalCombo})
      w->setEnabled(false);
    // The suffix is added to the translated title. ApplyLanguageTexts writes the same title
    // without it, so that call has to come first or the note is lost.
    SignalGroup->setTitle(QString::fromStdString(SettingsText(55061) + " (No Tuner)"));
    SetPageButtonVisible(false, kChannel);
  }
  // The guide's choice only where a digital or T-DMB tuner receives a stream guide.
  if (!c.digitalTuner && !c.dmbTuner) ChannelGuideGroup->buttons().front()->parentWidget()->setVisible(false);
  // The Device page with two or more devices.
  if (core_->Devices.size() < 2) SetPageButtonVisible(false, kDevice);
  shell::TPvr& pvr = core_->Pvr();
  // The encoder's input gain where it has one.
  const bool gain = pvr.HasRec(shell::cap1AudioGain);
  // All four parts of the gain row are found by object name, since two of them are plain labels
  // without members; the spin box's name is the one given to Spin.
  for (const char* name : {"AudioGainLabel", "AudioGainScrollBar", "AudioGainEdit", "AudioGainDbLabel"})
    if (auto* w = findChild<QWidget*>(name)) w->setVisible(gain);
  // Without a sampling choice the first rate rests (each showing then shows the stored one).
  if (!pvr.HasRec(shell::cap1AudioSampling)) {
    AudioSamplingCombo->setCurrentIndex(0);
    AudioSamplingCombo->setEnabled(false);
  }
  // A device that records its own stream, or an analog-only one, decodes no digital video here:
  // the decoder, digital deinterlacing, record target and digital audio are not offered, the
  // analog deinterlacing comes first on the Decoder tab.
  digitalVideo_ = !pvr.HasPlay(shell::cap2PvrOrHdr) && !c.HasAtvOnly();
  for (QWidget* w : std::initializer_list<QWidget*>{HardwareSettingGroup, DigitalDeinterlaceGroup, SoftQualityBox,
                                                    MinimumCpuPanel})
    w->setVisible(digitalVideo_);
}

// Adapts the controls to capabilities and to the present state, such as the running PIP, the
// source and the channel, so its result holds for the moment of the call. It can be repeated: the
// loops that remove list items stop at a fixed count and find nothing more to remove the second
// time.
void TOptionForm::AdaptPageControls() {
  const Capabilities& c = core_->Caps;
  shell::TPvr& pvr = core_->Pvr();
  // The pan-and-scan aspect only where the device has it.
  if (auto* b = AspectGroup->button(shell::ratio4x3PanScan)) b->setVisible(pvr.HasPlay(shell::cap2PanAndScan));
  // Audio: the page where the device has S/PDIF or a sound card input; the cable-less audio
  // controls with that capability; the digital group with a digital or T-DMB tuner.
  SetPageButtonVisible(pvr.HasPlay(shell::cap2Spdif) || c.audioMixer, kAudio);
  const auto named = [this](const char* name) { return findChild<QLabel*>(name); };
  QWidget* multiSound[] = {named("AudioMultiSoundLabel"), AudioMultiSoundCombo};
  QWidget* language[] = {named("AudioLanguageLabel"), AudioLanguageCombo};
  QWidget* input[] = {named("AudioMixerSourceLabel"), AudioMixerSourceCombo};
  for (QWidget* w : std::initializer_list<QWidget*>{AudioSupport88xCheck, multiSound[0], multiSound[1], language[0],
                                                    language[1], AudioSoundMuteCheck, AudioDirectSoundCheck})
    w->setVisible(c.has88x);
  // Stereo sound is offered in Korea and on the stereo models only; elsewhere the analog output
  // and language choices are not.
  const int32_t p = c.productId;
  const bool stereo = core_->Settings().CountryCode == 82 || p == 10551 || p == 10555 || p == 10593 || p == 10595;
  if (!stereo) {
    while (AudioMultiSoundCombo->count() > 1) AudioMultiSoundCombo->removeItem(1);
    // Comes after the block that shows these controls for has88x, because it must have the last
    // word for devices without stereo.
    for (QWidget* w : {multiSound[0], multiSound[1], language[0], language[1]}) w->setVisible(false);
  }
  // A device whose sound comes without the cable (or says its input needs none) has no cable
  // choice, mute or input.
  if ((c.has88x && c.cablelessAudioOff) || (c.extCaps >> 1 & 1))
    for (QWidget* w : {static_cast<QWidget*>(AudioSupport88xCheck), static_cast<QWidget*>(AudioSoundMuteCheck), input[0], input[1]})
      w->setVisible(false);
  // The three flags repeat the conditions that showed or hid controls above, so the arrangement
  // matches what is visible; a change to one of those conditions belongs here too. In extCaps >> 1
  // & 1 the shift comes first, so the value 2 gives 1 and the value 1 gives 0.
  PlaceAnalogAudio(AnalogAudioPlaces(c.has88x, stereo, (c.has88x && c.cablelessAudioOff) || (c.extCaps >> 1 & 1)));
  // Bit 0 of extCaps locks the choice, apart from bit 1, which hides it. A value of 1 leaves the
  // box visible but disabled.
  AudioSupport88xCheck->setEnabled(!(c.extCaps & 1));
  AudioMixerSourceCombo->setEnabled(c.audioMixer);
  // The parent of the output list is the whole digital group, so this shows or hides its three
  // controls together.
  AudioOutputCombo->parentWidget()->setVisible((c.digitalTuner || c.dmbTuner) && digitalVideo_);
  // Without S/PDIF the two S/PDIF outputs are not offered.
  const bool spdif = pvr.SpdifExists();
  while (!spdif && AudioOutputCombo->count() > 2) AudioOutputCombo->removeItem(AudioOutputCombo->count() - 1);
  AudioAutoControlCheckBox->setVisible(core_->Settings().CountryCode == 82);
  AudioLanguageCheckBox->setEnabled(pvr.NumOfAudioLanguages() > 1);
  // On a digital-only device the analog audio input rests.
  if (c.DigitalOnly() && !c.DmbOnly()) {
    // Has to follow the setEnabled above, which may have just opened the same box.
    AudioSupport88xCheck->setEnabled(false);
    AudioSoundMuteCheck->setEnabled(false);
  }
  // The guide's choice where a digital tuner receives one.
  EnableInternetCheck->setEnabled(c.tunerExists);
  CheckIntervalCombo->setEnabled(c.tunerExists);
  // The PIP groups act only while picture-in-picture runs.
  const bool pip = core_->Pages.PipActive();
  // The groups stay visible with their stored choice checked, and the buttons are disabled one by
  // one because a QButtonGroup has no enabled state of its own.
  for (auto* g : {PipPosGroup, PipSizeGroup})
    for (auto* b : g->buttons()) b->setEnabled(pip);
  SignalStrengthCheckBox->setVisible(c.digitalTuner || c.dmbTuner);
  // The record target: digital recordings of a device that is no DVB device; a choice only
  // while the tuner plays a digital channel with a D-VHS deck attached.
  RecordTargetRadios->buttons().front()->parentWidget()->setVisible(c.digitalTuner && !c.isDvb && digitalVideo_);
  // Both, and the renderer choice, need a system new enough for them.
  const bool target = NewerSystem() && pvr.DvhsExists() && pvr.Source() == shell::sourceTuner &&
                      settings::IsDigitalChannel(pvr.Channel2Go());
  // The choice opens when all four conditions hold. On an analog channel or without the deck, the
  // buttons still show the stored target but cannot be changed.
  for (auto* b : RecordTargetRadios->buttons()) b->setEnabled(target);
  VMRRendererCheck->setVisible(NewerSystem());
  VMRRendererCheck2->setVisible(NewerSystem());
  // The encoder tabs where the device encodes analog video.
  GeneralTabs->setTabVisible(3, c.hwEncoder);
  StoreTabs->setTabVisible(1, c.swEncoder && !c.DmbOnly() && (c.analogTuner || c.externalInputs));
  // Sends the signal by hand. setChecked stays silent when the state does not change, so without
  // this the controls that depend on the OSD box could keep an enabled state that does not match
  // it.
  OSDCheckBox->toggled(OSDCheckBox->isChecked());
}

}  // namespace vantra::optionform
