/*
 * Lays out the option window by hand at fixed pixel places and ties its widgets to logic_, which
 * holds the choices and the rules between them. A click goes into logic_ first; where it can
 * change other controls, Show() then copies logic_.Controls() back over the widgets, so the
 * widgets never decide anything themselves. The owner hears of choices through changed_, on OK and
 * on a terminate choice. LoadSkin() adds the pictures, and Open() refreshes the state before the
 * window appears.
 */
#include "option_form.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QRadioButton>
#include <QSignalBlocker>

#include "controls/picture.h"
#include "cvtprogram/skin_pictures.h"
#include "win/debug.h"
#include "window_drag.h"

namespace cvtprogram {

namespace {

// Read once, while the constructor builds logic_; a German default locale gives ','. An empty
// separator falls back to '.'.
char DecimalSeparator() {
  const QString s = QLocale().decimalPoint();
  return s.isEmpty() ? '.' : s.front().toLatin1();
}

// Sized in pixels, not points, so the text keeps its fit in the fixed pixel rectangles at other
// screen resolutions.
QFont Arial() {
  QFont f("Arial");
  f.setPixelSize(11);
  return f;
}

}  // namespace

OptionForm::OptionForm(const OptionFields& fields, std::function<void(const OptionFields&)> changed)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool),
      logic_(fields, DecimalSeparator()),
      changed_(std::move(changed)) {
  setObjectName("OptionForm");
  setWindowModality(Qt::ApplicationModal);
  setStyleSheet("OptionForm { background: rgb(192, 192, 192); }");
  setFixedSize(skin::kOptionWidth, skin::kOptionHeight);
  // Created first: later siblings stack above it, so the picture stays behind the controls.
  optionImage = new QLabel(this);
  optionImage->setGeometry(0, 0, skin::kOptionWidth, skin::kOptionHeight);
  // The form has no title bar, so the picture is the handle that moves it. The picture owns the
  // filter.
  new WindowDrag(this, optionImage);
  native = new QCheckBox("Capture Native MPEG", this);
  native->setGeometry(26, 42, 150, 17);
  tvOut = Group(&tvOutBox, "TV Standard", {296, 36, 157, 30}, {"NTSC", "PAL"});
  format = Group(&formatBox, "Video Format", {17, 60, 270, 32}, {"Xvid", "MPEG2", "DVD", "DivX"});
  quality = Group(&qualityBox, "Quality", {17, 94, 270, 32}, {"Normal", "Good", "Best"});
  encodeMode = Group(&encodeModeBox, "Encode Mode", {17, 127, 270, 32}, {"Interlaced", "Progressive"});
  audio = Group(&audioBox, "Audio Format", {18, 173, 269, 29}, {"AC3", "MPEG"});
  terminate = Group(&terminateBox, "Terminate Mode (After Converting)", {18, 213, 434, 29},
                    {"Disabled", "Program Terminate", "System Shutdown"});
  Label("Size", 301, 78);
  // Only the position in the list reaches logic_, so reordering the items would change what a
  // choice means: 720 x 480 is index 1.
  size = Combo({368, 72, 85, 22}, {"640  x  480", "720  x  480", "720  x  576", "800  x  600", "960  x  720", "1280 x  960 "});
  Label("Aspect Ratio", 301, 108);
  aspect = Combo({368, 102, 85, 22}, {"1 : 1", "4 : 3", "16 : 9", "2.21 : 1"});
  Label("Bitrate", 301, 140);
  bitRate = new QLineEdit(this);
  bitRate->setGeometry(368, 134, 32, 22);
  bitRate->setReadOnly(true);
  bitRate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  bitRate->setFont(Arial());
  bitRateUp = new QToolButton(this);
  bitRateUp->setArrowType(Qt::UpArrow);
  bitRateUp->setGeometry(437, 134, 14, 11);
  bitRateDown = new QToolButton(this);
  bitRateDown->setArrowType(Qt::DownArrow);
  bitRateDown->setGeometry(437, 145, 14, 11);
  Label("Mbps", 405, 140);
  Label("Bitrate", 301, 184);
  mp2 = Combo({369, 180, 52, 22}, {"128", "160", "192", "224", "256"});
  Label("kbps", 424, 184);
  ok = new TBmButton(this);
  cancel = new TBmButton(this);
  for (auto* b : {ok, cancel}) b->SetTotalFrames(3);

  // Qt emits clicked, idClicked and activated for user actions only, so the Show() inside these
  // handlers does not set them off again.
  QObject::connect(native, &QCheckBox::clicked, [this](bool on) {
    logic_.NativeClick(on);
    Show();
  });
  QObject::connect(format, &QButtonGroup::idClicked, [this](int i) {
    logic_.FormatClick(i);
    Show();
  });
  QObject::connect(tvOut, &QButtonGroup::idClicked, [this](int i) {
    logic_.TvOutClick(i);
    Show();
  });
  QObject::connect(audio, &QButtonGroup::idClicked, [this](int i) {
    logic_.AudioFormatClick(i);
    Show();
  });
  // Reported at once, without waiting for OK.
  QObject::connect(terminate, &QButtonGroup::idClicked, [this](int i) {
    logic_.TerminateClick(i);
    if (changed_) changed_(logic_.Fields());
  });
  QObject::connect(quality, &QButtonGroup::idClicked, [this](int i) { logic_.Edit().quality = i; });
  QObject::connect(encodeMode, &QButtonGroup::idClicked, [this](int i) { logic_.Edit().encodeMode = i; });
  QObject::connect(size, &QComboBox::activated, [this](int i) {
    logic_.SizeChange(i);
    Show();
  });
  QObject::connect(aspect, &QComboBox::activated, [this](int i) { logic_.Edit().aspect = i; });
  QObject::connect(mp2, &QComboBox::activated, [this](int i) { logic_.Edit().mp2 = i; });
  for (auto [button, up] : {std::pair{bitRateUp, true}, {bitRateDown, false}}) {
    // Example: from DivX's 3.0 one press of the up arrow makes the stored rate 31, that is 3.1
    // Mbps.
    QObject::connect(button, &QToolButton::clicked, [this, up = up] {
      logic_.BitRateArrow(up);
      Show();
    });
  }
  ok->OnClick = [this](QWidget*) {
    hide();
    const OptionFields& f = logic_.Ok();
    if (changed_) changed_(f);
  };
  // Show() is needed although the form is hidden: it puts the widgets back to the choices logic_
  // restored. changed_ is not called.
  cancel->OnClick = [this](QWidget*) {
    hide();
    logic_.Cancel();
    Show();
  };
  Show();
}

// Returns the button group, which gives the checked id, and hands the frame back through `box`,
// which Show() needs to enable or disable the whole set.
QButtonGroup* OptionForm::Group(QGroupBox** box, const char* title, QRect place, std::initializer_list<const char*> items) {
  *box = new QGroupBox(title, this);
  (*box)->setGeometry(place);
  (*box)->setFont(Arial());
  auto* row = new QHBoxLayout(*box);
  row->setContentsMargins(4, 0, 4, 0);
  auto* group = new QButtonGroup(*box);
  // Ids count from 0 in list order and are the values logic_ receives: "Best" under Quality is 2.
  int id = 0;
  for (const char* item : items) {
    auto* r = new QRadioButton(item, *box);
    r->setFont(Arial());
    row->addWidget(r);
    group->addButton(r, id++);
  }
  return group;
}

QComboBox* OptionForm::Combo(QRect place, std::initializer_list<const char*> items) {
  auto* c = new QComboBox(this);
  c->setGeometry(place);
  c->setFont(Arial());
  for (const char* item : items) c->addItem(item);
  return c;
}

void OptionForm::Label(const char* text, int left, int top) {
  auto* l = new QLabel(text, this);
  l->setFont(Arial());
  l->move(left, top);
}

void OptionForm::LoadSkin(HMODULE skin) {
  if (!skin) return;
  try {
    optionImage->setPixmap(QPixmap::fromImage(
        controls::DecodePicture(controls::ResourceBytes(skin, skin::kOptionBackground, RT_BITMAP), skin::kOptionBackground)));
  } catch (const controls::PictureError& e) {
    OutputDebugStringA((std::string("VantraConverter: ") + e.what()).c_str());
  }
  // Paired by position with skin::kOptionButtons, so both must keep the same order.
  TBmButton* buttons[] = {ok, cancel};
  for (size_t i = 0; i < std::size(skin::kOptionButtons); ++i) {
    const skin::Button& b = skin::kOptionButtons[i];
    // Caught per button, so one missing picture is logged while the other button still loads and
    // both get their places.
    try {
      buttons[i]->Load(skin, b.picture);
    } catch (const controls::PictureError& e) {
      OutputDebugStringA((std::string("VantraConverter: ") + e.what()).c_str());
    }
    buttons[i]->setGeometry(b.place.left, b.place.top, b.place.width, b.place.height);
  }
}

void OptionForm::Open(const QWidget& main) {
  // State first, then place, then visibility, so the window never appears with old choices or in
  // its old place.
  logic_.FormShow();
  Show();
  move(main.x(), main.y() - height());
  show();
  raise();
}

// Not QWidget::show(): this only refreshes the widgets and leaves the form's visibility alone.
void OptionForm::Show() {
  const OptionControls& c = logic_.Controls();
  const QSignalBlocker b1(native), b2(size), b3(aspect), b4(mp2);
  native->setChecked(c.native);
  const std::pair<QButtonGroup*, int32_t> groups[] = {{format, c.format},   {quality, c.quality},     {encodeMode, c.encodeMode},
                                                      {audio, c.audioFormat}, {tvOut, c.tvOut},       {terminate, c.terminate}};
  // An index without a radio button finds null and leaves that group's selection as it was.
  // Checking one button unchecks the others, as the groups are exclusive.
  for (const auto& [group, index] : groups)
    if (QAbstractButton* r = group->button(index)) r->setChecked(true);
  size->setCurrentIndex(c.size);
  aspect->setCurrentIndex(c.aspect);
  mp2->setCurrentIndex(c.mp2);
  bitRate->setText(QString::fromStdString(c.bitRate));
  // Disabling a group box disables the radio buttons inside it. The native check box and the
  // terminate box are not listed, so they stay enabled.
  const std::pair<QWidget*, bool> enabled[] = {
      {formatBox, c.formatEnabled}, {qualityBox, c.qualityEnabled}, {encodeModeBox, c.encodeModeEnabled},
      {tvOutBox, c.tvOutEnabled},   {audioBox, c.audioEnabled},     {size, c.sizeEnabled},
      {aspect, c.aspectEnabled},    {mp2, c.mp2Enabled},            {bitRate, c.bitRateEnabled},
      {bitRateUp, c.bitRateEnabled}, {bitRateDown, c.bitRateEnabled}};
  for (const auto& [w, on] : enabled) w->setEnabled(on);
}

}  // namespace cvtprogram
