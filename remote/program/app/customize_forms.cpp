/*
 * Lets the user assign keystrokes, programs or profiles to the buttons of a remote control,
 * through an on-screen picture of it and a key configuration window. A click on the picture, or a
 * key code passed to FlashKeyButton, goes through Edit to KeyMapForm::EditKey, which asks the
 * shared KeyConfigSession what kind of row the key has and sets up its fields to match. Edits
 * collect in the session and reach the ProfileStore on Save All, except a profile choice, which is
 * written at once. Open must begin the session before customising, and closing the key window
 * closes the picture too.
 */
#include "customize_forms.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "controls/picture.h"
#include "gui/vcl.h"
#include "input/hotkeys.h"
#include "win/debug.h"
#include "win/module.h"

namespace vantra::remote {

namespace {

// The remote pictures' pack, in the program's folder.
HMODULE ImagePack() {
  // Loaded on the first call and kept for the life of the process; a failed load is remembered as
  // null and not tried again.
  static HMODULE pack = LoadLibrary("Image2Eng.dll");
  return pack;
}

// Gives a null image when the pack is absent or the picture cannot be decoded; callers test isNull
// and fall back to text or a plain background.
QImage Picture(const std::string& name) {
  HMODULE pack = ImagePack();
  if (!pack) return {};
  try {
    return controls::DecodePicture(controls::ResourceBytes(pack, name, RT_BITMAP), name);
  } catch (const controls::PictureError&) {
    return {};
  }
}

}  // namespace

// ---- key configuration ----

KeyMapForm::KeyMapForm(ProfileStore& store, KeyConfigSession& session)
    : gui::Form("TKeyMapForm", "Key Configuration"), store_(store), session_(session) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Customize Remote transceiver Key", this));
  keyboard_ = new QRadioButton("Simulate Keyboard", this);
  keyboard_->setObjectName("RB_KeyboardMapping");
  keyboard_->setChecked(true);
  hotkey_ = new QLineEdit(this);
  hotkey_->setObjectName("Hotkey");
  // Routes the field's keys through eventFilter, so it shows a description of the keystroke
  // instead of typed characters.
  hotkey_->installEventFilter(this);
  run_ = new QRadioButton("Run Program", this);
  run_->setObjectName("RB_ExecuteProgram");
  program_ = new QLineEdit(this);
  program_->setObjectName("E_Program");
  program_->setReadOnly(true);
  program_->setEnabled(false);
  browse_ = new QPushButton("Browse...", this);
  profiles_ = new QComboBox(this);
  profiles_->setObjectName("SelectProfCombo");
  profiles_->hide();
  save_ = new QPushButton("Save All", this);
  cancel_ = new QPushButton("Cancel", this);
  clear_ = new QPushButton("Clear", this);
  for (QWidget* w : std::initializer_list<QWidget*>{keyboard_, hotkey_, run_, program_, browse_, profiles_, save_,
                                                     cancel_, clear_})
    layout->addWidget(w);
  // clicked comes from the user, not from setChecked, so code that switches the mode itself must
  // also call KeyboardChosen or ProgramChosen.
  QObject::connect(keyboard_, &QRadioButton::clicked, this, [this] { KeyboardChosen(); });
  QObject::connect(run_, &QRadioButton::clicked, this, [this] { ProgramChosen(); });
  QObject::connect(browse_, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, QString(), QString(), "Execute Files (*.exe);;All Files (*)");
    if (!file.isEmpty()) ChooseProgram(file.toStdString());
  });
  QObject::connect(clear_, &QPushButton::clicked, this, [this] {
    // A key that chooses a profile has no keystroke to go back to, so the form stays in its
    // present mode and only the program text and the session's row are cleared.
    if (!session_.ProfileChoiceMode()) {
      keyboard_->setChecked(true);
      KeyboardChosen();
      hotkey_->clear();
    }
    program_->clear();
    session_.Clear();
  });
  QObject::connect(save_, &QPushButton::clicked, this, [this] {
    session_.Save(store_);
    cancel_->setEnabled(true);
    clear_->setEnabled(true);
    close();
  });
  QObject::connect(cancel_, &QPushButton::clicked, this, [this] { close(); });
  QObject::connect(profiles_, &QComboBox::activated, this, [this](int index) {
    // The choice is stored immediately, not with Save All, so Cancel could not take it back; Clear
    // and Cancel stay disabled until the window is saved or closed.
    store_.WriteGeneral(session_.Choice() == 1 ? "UserMP3" : "UserDVD", index);
    clear_->setEnabled(false);
    cancel_->setEnabled(false);
  });
  SetMessageHandler(WM_HOTKEY, [this](WPARAM, LPARAM lparam) -> LRESULT {
    OnHotKey(lparam);
    return 0;
  });
}

// Covers destruction without a close; after a normal close the call returns at once.
KeyMapForm::~KeyMapForm() { UnregisterCaptureHotKeys(); }

namespace {

// The capture hot keys' identifiers, in the range of global atoms.
constexpr int kHotKeyIdBase = 0xC000;

// Table rows and the hot-key call use separate flag sets, so each bit is translated: a row with
// kModAlt and kModCtrl gives kHotKeyAlt | kHotKeyControl.
unsigned HotKeyModifiers(uint8_t rowModifier) {
  return (rowModifier & kModAlt ? input::kHotKeyAlt : 0) | (rowModifier & kModCtrl ? input::kHotKeyControl : 0) |
         (rowModifier & kModShift ? input::kHotKeyShift : 0);
}

}  // namespace

// Activation comes again each time the window regains focus; the flag keeps the keys from being
// registered twice.
bool KeyMapForm::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate && !hotKeysRegistered_) RegisterCaptureHotKeys();
  return gui::Form::event(e);
}

// While the window is open the keys the desktop or the focus would take (Tab, Esc, Alt+Tab...)
// come to it as hot keys, so that they can be captured too. A key the desktop refuses only
// leaves a line in the log; the capture field then takes it when it reaches the field.
void KeyMapForm::RegisterCaptureHotKeys() {
  // Set before the loop and whatever its outcome, so refused keys are not retried at every
  // activation. hotKeyHeld_ records which ones were granted.
  hotKeysRegistered_ = true;
  for (size_t i = 0; i < kCaptureHotKeys.size(); ++i) {
    const CaptureHotKey& h = kCaptureHotKeys[i];
    // The identifier is the base plus the table index, so entry 3 is 0xC003;
    // UnregisterCaptureHotKeys computes it the same way, and the two must stay in step.
    hotKeyHeld_[i] = input::RegisterHotKey(Handle(), kHotKeyIdBase + int(i), HotKeyModifiers(h.modifier), h.vk);
    if (!hotKeyHeld_[i]) OutputDebugString((std::string("Fail : RegisterHotKey()- ") + h.name + "\n").c_str());
  }
}

// Releases only the keys that were granted, then resets both records so that the next activation
// registers afresh.
void KeyMapForm::UnregisterCaptureHotKeys() {
  if (!hotKeysRegistered_) return;
  for (size_t i = 0; i < kCaptureHotKeys.size(); ++i)
    if (hotKeyHeld_[i]) input::UnregisterHotKey(Handle(), kHotKeyIdBase + int(i));
  hotKeyHeld_.fill(false);
  hotKeysRegistered_ = false;
}

int KeyMapForm::HotKeysHeld() const {
  int n = 0;
  for (bool held : hotKeyHeld_) n += held;
  return n;
}

// WM_HOTKEY: modifiers in the low word (1 Alt, 2 Ctrl, 4 Shift), the key in the high word.
void KeyMapForm::OnHotKey(LPARAM lparam) {
  OutputDebugString("WM_HOTKEY\n");
  // Alt+Tab arrives as 0x00090001: the low word gives modifier 1, the high word key 9.
  const std::string text = session_.HotKey(uint16_t(lparam & 0xFFFF), uint8_t((lparam >> 16) & 0xFF));
  hotkey_->setText(QString::fromStdString(text));
}

void KeyMapForm::SetProfileCaption(const std::string& title) {
  setWindowTitle(QString::fromStdString("Key Configuration [" + title + "]"));
}

// The session decides first, and a fixed key or one without a row returns before the window is
// moved or shown. Otherwise the window opens 50 pixels left of the given x, so 400 becomes 350,
// and keeps its own height on the screen.
void KeyMapForm::EditKey(uint8_t code, int left) {
  switch (session_.EditKey(code)) {
    case KeyConfigSession::Edit::Fixed:
      MessageBox(nullptr, "Can't change this key.", "Vantra Remote", MB_OK);
      return;
    case KeyConfigSession::Edit::NoRow: return;
    case KeyConfigSession::Edit::ProfileChoice:
      move(left - 50, y());
      show();
      hotkey_->clear();
      run_->setChecked(true);
      ProgramChosen();
      FillProfileChoices();
      return;
    case KeyConfigSession::Edit::Program:
      move(left - 50, y());
      show();
      run_->setChecked(true);
      ProgramChosen();
      program_->setText(QString::fromStdString(session_.Working()[size_t(session_.Row())].path()));
      hotkey_->clear();
      return;
    case KeyConfigSession::Edit::Keystroke:
      move(left - 50, y());
      show();
      keyboard_->setChecked(true);
      KeyboardChosen();
      program_->clear();
      hotkey_->setText(QString::fromStdString(session_.Describe()));
      return;
  }
}

void KeyMapForm::KeyboardChosen() {
  run_->setChecked(false);
  program_->setEnabled(false);
  browse_->setEnabled(false);
  hotkey_->setEnabled(true);
}

// In profile-choice mode the list of profiles replaces browsing, so it is shown while Browse and
// the keyboard option are disabled.
void KeyMapForm::ProgramChosen() {
  const bool choice = session_.ProfileChoiceMode();
  profiles_->setVisible(choice);
  keyboard_->setChecked(false);
  keyboard_->setEnabled(!choice);
  program_->setEnabled(true);
  browse_->setEnabled(!choice);
  hotkey_->setEnabled(false);
}

void KeyMapForm::ChooseProgram(const std::string& path) {
  // On refusal the session's text and the field both stay as they were; only the log tells.
  if (!session_.ChooseProgram(path)) {
    OutputDebugString("the program path does not fit the key's 127 characters\n");
    return;
  }
  program_->setText(QString::fromStdString(path));
}

void KeyMapForm::FillProfileChoices() {
  profiles_->clear();
  const auto& enabled = store_.programList();
  for (const auto& title : enabled) profiles_->addItem(QString::fromStdString(title));
  // Must pair choices and settings as the profiles_ handler in the constructor does: 1 is the MP3
  // setting, anything else the DVD one.
  const int32_t stored = session_.Choice() == 1 ? store_.general().userMp3 : store_.general().userDvd;
  // Selecting from code does not emit activated, so filling the list writes nothing to the store.
  profiles_->setCurrentIndex(KeyConfigSession::PreselectedChoice(enabled, session_.Choice(), stored));
}

// The capture field takes every keystroke that reaches it, those that would otherwise move the
// focus or act included: a capture hot key the desktop did not let us register (or, with no
// desktop, all of them) is taken here as its WM_HOTKEY would be.
bool KeyMapForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched != hotkey_ || (e->type() != QEvent::KeyPress && e->type() != QEvent::ShortcutOverride)) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  // Accepting the override tells Qt not to run a shortcut; the key then comes back as an ordinary
  // KeyPress and is captured below.
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();
    return true;
  }
  // A key pressed before the last hot key (the Alt of Alt+Tab) may come after it: it must not
  // overwrite the hot key's description. The times are the server's, wrapping at 2^32 ms.
  if (const uint32_t hot = input::LastHotKeyTime(); hot && k->timestamp() && int32_t(uint32_t(k->timestamp()) - hot) < 0)
    return true;
  const uint8_t vk = uint8_t(gui::virtual_key_of(*k));
  const bool shift = k->modifiers() & Qt::ShiftModifier, ctrl = k->modifiers() & Qt::ControlModifier,
             alt = k->modifiers() & Qt::AltModifier;
  const uint8_t mods = uint8_t((shift ? kModShift : 0) | (ctrl ? kModCtrl : 0) | (alt ? kModAlt : 0));
  std::string text;
  // Keys from the capture table must be described alike by either route, so Alt+Tab becomes
  // HotKey(1, 9) here too.
  if (FindCaptureHotKey(mods, vk)) {
    OutputDebugString("WM_HOTKEY\n");
    text = session_.HotKey(uint16_t(alt ? 1 : ctrl ? 2 : shift ? 4 : 0), vk);
  } else {
    text = session_.KeyDown(vk, shift, ctrl, alt);
  }
  hotkey_->setText(QString::fromStdString(text));
  // Consuming the event keeps the line edit from adding the character to the description.
  return true;
}

void KeyMapForm::closeEvent(QCloseEvent* e) {
  // The desktop gets its keys back as soon as the window closes, not only when the form is
  // destroyed.
  UnregisterCaptureHotKeys();
  clear_->setEnabled(true);
  cancel_->setEnabled(true);
  gui::Form::closeEvent(e);
  // Called last, once the keys are released and the buttons restored, because the listener closes
  // the on-screen remote.
  if (OnClosed) OnClosed();
}

// ---- the on-screen remote ----

VirtualRemokeyForm::VirtualRemokeyForm(ProfileStore& store, KeyConfigSession& session, KeyMapForm& keyMap)
    : gui::Form("TVirtualRemokeyForm", "Customize"), store_(store), session_(session), keyMap_(keyMap) {
  SetBorderless(true);
  group_.setExclusive(true);
  for (int i = 0; i < kRemoteButtons; ++i) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString("SpeedButton%1").arg(i + 1));
    b->setCheckable(true);
    b->setAutoRaise(true);
    group_.addButton(b, i);
    // Each handler captures its own copy of the code, so it does not depend on the loop variable.
    const uint8_t code = kRemoteButtonTable[size_t(i)].code;
    QObject::connect(b, &QToolButton::clicked, this, [this, code] {
      if (mode_ == kCustomise) Edit(code);
    });
    buttons_.push_back(b);
  }
  // A hidden member of the exclusive group. Such a group keeps one button checked, so checking
  // this one is how a visible button is released. Its identifier, kRemoteButtons, is one past the
  // real ones.
  temp_ = new QToolButton(this);
  temp_->setCheckable(true);
  temp_->hide();
  group_.addButton(temp_, kRemoteButtons);
  exit_ = new QPushButton(this);
  exit_->setObjectName("BitBtn_Exit");
  QObject::connect(exit_, &QPushButton::clicked, this, [this] {
    keyMap_.close();
    close();
  });
  delay_.setInterval(100);
  // Starting the timer again restarts the 100 ms, so quick repeated keys keep the last button
  // pressed until the timer runs out.
  delay_.setSingleShot(true);
  QObject::connect(&delay_, &QTimer::timeout, this, [this] { temp_->setChecked(true); });
  keyMap_.OnClosed = [this] { close(); };
  LoadRemoteSkin(0);
}

VirtualRemokeyForm::~VirtualRemokeyForm() {
  // closeEvent has already set kClosed after a normal close, so the listener hears of it here only
  // if the form is destroyed while open.
  if (mode_ != kClosed && OnOpenChanged) OnOpenChanged(false);
}

void VirtualRemokeyForm::LoadRemoteSkin(int model) {
  model_ = model;
  for (int i = 0; i < kRemoteButtons; ++i) {
    QToolButton* b = buttons_[size_t(i)];
    const ButtonRect r = ButtonPlace(model, i);
    b->setGeometry(r.left, r.top, r.width, r.height);
    // A zero width in the layout marks a button that this model does not have.
    b->setVisible(r.width > 0);
    const QImage glyph = Picture(ButtonPicture(model, i));
    if (!glyph.isNull()) {
      b->setIcon(QPixmap::fromImage(glyph));
      b->setIconSize(glyph.size());
    } else {
      const RemoteButton& rb = kRemoteButtonTable[size_t(i)];
      b->setText(QString::fromUtf8(model >= kModelMce ? rb.second : rb.first));
    }
  }
  const QImage close = Picture("btn_exit");
  if (!close.isNull()) exit_->setIcon(QPixmap::fromImage(close));
  const RemoteModelArt& art = ModelArt(model);
  background_ = Picture(art.background);
  exit_->setGeometry(art.exitLeft, art.exitTop, 20, 20);
  resize(art.width, art.height);
}

bool VirtualRemokeyForm::Open(Mode mode, QWidget* main) {
  // A session that cannot begin leaves the window, the mode and the listener untouched.
  if (mode == kCustomise && !session_.Begin(store_)) return false;
  LoadRemoteSkin(store_.general().selectRemote);
  mode_ = mode;
  // Needs the width that LoadRemoteSkin has just set. With the main window at x 100 and 800 wide
  // and a remote 300 wide, x is 650, so the remote reaches 50 pixels past the main window's right
  // edge.
  if (main) move(main->x() + main->width() - width() + 50, main->y());
  show();
  if (OnOpenChanged) OnOpenChanged(true);
  return true;
}

// Null when no button is checked or when the hidden one is, as after a flash has ended.
QToolButton* VirtualRemokeyForm::PushedButton() const {
  auto* b = group_.checkedButton();
  return b == temp_ ? nullptr : static_cast<QToolButton*>(b);
}

void VirtualRemokeyForm::FlashKeyButton(uint8_t code) {
  if (mode_ == kClosed) return;
  for (QToolButton* b : buttons_)
    if (kRemoteButtonTable[size_t(group_.id(b))].code == code) {
      // setChecked does not emit clicked, so the button's handler stays quiet and Edit is called
      // once, below, even for a code that no button carries.
      b->setChecked(true);
      delay_.start();
      break;
    }
  if (mode_ == kCustomise) Edit(code);
}

void VirtualRemokeyForm::Edit(uint8_t code) {
  keyMap_.SetProfileCaption(store_.currentTitle());
  keyMap_.EditKey(code, x());
}

void VirtualRemokeyForm::closeEvent(QCloseEvent* e) {
  // Set before the listener runs, so FlashKeyButton already ignores keys by then.
  mode_ = kClosed;
  gui::Form::closeEvent(e);
  if (OnOpenChanged) OnOpenChanged(false);
}

void VirtualRemokeyForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!background_.isNull())
    p.drawImage(0, 0, background_);
  else
    p.fillRect(rect(), QColor(0x30, 0x34, 0x3C));
}

// The picture drags the window.
void VirtualRemokeyForm::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = true;
  // The grip is kept in window coordinates. If the window is at x 500, was gripped at 30 and the
  // pointer is now at 42, it moves to 512, which puts the grip back under the pointer.
  grab_ = e->position().toPoint();
}
void VirtualRemokeyForm::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_) move(pos() + e->position().toPoint() - grab_);
}
void VirtualRemokeyForm::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

}  // namespace vantra::remote
