// VantraRc: the remote-control program in the notification area. One copy per user; it loads
// the receiver library for the receiver chosen on its Port tab, hands it its main window
// ("TVantraRC") and turns every WM_REMOTE_KEY into a viewer command, a keystroke or a program
// start through its plain classes. Its configuration window shows the General and Port tabs.
#include <dlfcn.h>

#include <QApplication>
#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "gui/application.h"
#include "gui/form.h"
#include "gui/tray_icon.h"
#include "ipc/ipc.h"
#include "power/power.h"
#include "receivers/remokey.h"
#include "registry/reg_key.h"
#include "customize_forms.h"
#include "osd_form.h"
#include "remote/controller.h"
#include "remote/device_watch.h"
#include "remote/osd.h"
#include "remote/profiles.h"
#include "remote/system_desktop.h"
#include "rtc/rtc_control.h"
#include "win/clock.h"
#include "win/debug.h"
#include "win/error.h"
#include "win/named.h"
#include "win/seams.h"
#include "win/shell.h"
#include "win/window.h"

using namespace vantra::remote;

namespace {

// Claims the single-copy mutex, builds the settings store, the windows and the tray icon as locals
// of main, then runs the event loop until the window is told to close. Messages reach the main
// window, where the controller sees each one first; device changes go on to the receiver library,
// and closing unloads it and quits. The tabs write their choices to the shared store, which the
// on-screen display and the controller use too. The slots capture these locals by reference, so
// the locals have to outlive the event loop. The receiver comes after the window, whose handle it
// needs.
constexpr const char* kTitle = "Vantra Remote";
constexpr UINT WM_DEVICECHANGE = 537, WM_QUERYENDSESSION = 17, WM_ENDSESSION = 22;
// WndProc passes on just these three kinds of device change; others are answered without reaching
// the receiver.
constexpr WPARAM DBT_DEVNODES_CHANGED = 7, DBT_DEVICEARRIVAL = 0x8000, DBT_DEVICEREMOVECOMPLETE = 0x8004;
// The ids start at 1 because the popup menu uses 0 for its entry without a label, and the switch
// on the chosen id ignores 0.
enum MenuId : UINT { kConfigure = 1, kEnable, kAutoRun, kAbout, kExit };

// Follows the link to the running binary, so the result doesn't depend on the working directory. A
// failed read gives an empty path, not an exception.
std::filesystem::path OwnFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}


// The desktop with the power action through logind and the on-screen display.
class ProgramDesktop : public SystemDesktop {
 public:
  // Keeps only a reference, so the form must live longer than the desktop; main declares it first.
  explicit ProgramDesktop(OsdForm& osd) : osd_(osd) {}
  // 1 hibernates, 2 suspends and every other value, 0 included, powers off. This is the order of
  // the radio buttons on the General tab. A refusal is only logged.
  void PowerAction(int action) override {
    power::Logind logind(QDBusConnection::systemBus(), kTitle);
    const bool ok = action == 1 ? logind.Hibernate() : action == 2 ? logind.Suspend() : logind.PowerOff();
    if (!ok) OutputDebugStringA("VantraRc: the power request was refused\n");
  }
  // The text is logged whatever the mode, although the form drops it in mode 1 and paints itself
  // in the key colour.
  void ShowOsdText(const std::string& text, int mode) override {
    OutputDebugStringA(("VantraRc OSD: " + text + "\n").c_str());
    osd_.Show(text, mode);
  }
  void HideOsd() override { osd_.hide(); }
  // The form reads the interval when it starts its timer, so a text already showing keeps its old
  // time and the next one gets the new.
  void SetOsdInterval(uint32_t ms) override { osd_.SetInterval(ms); }
  bool OsdTimerRunning() override { return osd_.TimerRunning(); }

 private:
  OsdForm& osd_;
};

// The receiver library, bound by its three exports.
class Receiver {
 public:
  // RTLD_NOW resolves the library's symbols here, so an unresolved function shows up as a failed
  // load and not at some later call. An export that isn't found stays null for bound() and Unload
  // to test.
  explicit Receiver(const std::filesystem::path& folder) {
    lib_ = dlopen((folder / "Remokey.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    load_ = reinterpret_cast<decltype(load_)>(dlsym(lib_, "Load_Remokey"));
    unload_ = reinterpret_cast<decltype(unload_)>(dlsym(lib_, "Unload_Remokey"));
    stop_ = reinterpret_cast<decltype(stop_)>(dlsym(lib_, "Stop_Remokey"));
  }
  // The receiver's code lives in the library, so it has to be gone before dlclose unmaps it.
  ~Receiver() {
    Unload();
    if (lib_) dlclose(lib_);
  }
  bool loaded() const { return lib_ != nullptr; }
  // Stop_Remokey isn't required: Unload skips it when it is absent, but can't do without the other
  // two.
  bool bound() const { return load_ && unload_; }
  // Lets the former receiver go first, so changing ports never holds two at once. Call it only
  // when bound() is true, because Unload later calls unload_ without testing it.
  bool Load(HWND window, int32_t type) {
    Unload();
    receiver_ = load_ ? load_(window, type) : nullptr;
    return receiver_ != nullptr;
  }
  // Does nothing without a receiver, so it can be called repeatedly, as closing, main's end and
  // the destructor do. The order matters: stop, give the library 300 ms, clear its windows, and
  // only then unload.
  void Unload() {
    if (!receiver_) return;
    if (stop_) stop_();
    Sleep(300);
    // Looks again after each message, so several windows of this class are dealt with in turn. The
    // caller is blocked until none is found.
    while (HWND w = FindWindow("RemoteProc", "RemoteProc")) {
      SendMessage(w, 2 /* WM_DESTROY */, 0, 0);
      Sleep(100);
    }
    unload_();
    receiver_ = nullptr;
  }
  // Without a receiver, as after a failed load, the notice is dropped.
  void DeviceChange() {
    if (receiver_) receiver_->DeviceChangeEvent();
  }

 private:
  void* lib_ = nullptr;
  remokey::IRemoteReceiver* (*load_)(HWND, int32_t) = nullptr;
  int32_t (*unload_)() = nullptr;
  int32_t (*stop_)() = nullptr;
  remokey::IRemoteReceiver* receiver_ = nullptr;
};

// Whether the board has the wake-up clock, asked once at start.
bool ReadClockFlag(const std::filesystem::path& folder) {
  // A missing library or function shows a box and counts as no clock; the program still starts.
  void* lib = dlopen((folder / "OskaRtc.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    MessageBox(nullptr, "Failed to load a library(OskaRtc.so).", "VantraHDTV Tray Error...", MB_OK);
    return false;
  }
  auto handler = reinterpret_cast<int32_t (*)(int32_t, void*)>(dlsym(lib, "IRtcControlHandler"));
  if (!handler) {
    MessageBox(nullptr, "Failed to load a function from OskaRtc.so.", "VantraHDTV Tray Error..", MB_OK);
    dlclose(lib);
    return false;
  }
  // Create, query and destroy go through the one handler and must all happen before dlclose. Their
  // return values aren't used.
  uint8_t zero[16] = {};
  handler(rtc::kRtcCreate, zero);
  // Starts at 0, so a query that writes nothing reads as no clock.
  int32_t has = 0;
  handler(rtc::kRtcHasRtc, &has);
  uint8_t zero2[16] = {};
  handler(rtc::kRtcDestroy, zero2);
  dlclose(lib);
  return has == 1;
}

// The hidden or shown configuration window, which also receives the program's messages. Its Form
// base is built before controller_, so Handle() can already be passed to the controller.
class MainWindow : public gui::Form {
 public:
  MainWindow(ProfileStore& store, Desktop& desktop)
      : gui::Form("TVantraRC", "Configurations"), controller_(store, desktop, Handle()) {}
  RemoteController& controller() { return controller_; }
  // Both callbacks are empty until main sets them; WndProc tests them and answers the message all
  // the same.
  std::function<void(WPARAM)> onDeviceChange;
  std::function<void()> onClose;
  // The controller has first refusal, and what it handles goes no further. Device changes and
  // closing are answered here without the base class; the rest goes to Form.
  LRESULT WndProc(UINT msg, WPARAM w, LPARAM l) override {
    if (controller_.HandleMessage(msg, w, l)) return 0;
    if (msg == WM_DEVICECHANGE) {
      if (onDeviceChange && (w == DBT_DEVNODES_CHANGED || w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE))
        onDeviceChange(w);
      return 0;
    }
    if (msg == WM_CLOSE || msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION) {
      if (onClose) onClose();
      // A close is answered with 0, so the base class doesn't act on it too; for the session
      // messages 1 agrees to the end of the session.
      return msg == WM_CLOSE ? 0 : 1;
    }
    return gui::Form::WndProc(msg, w, l);
  }

 private:
  RemoteController controller_;
};

// The file itself is the setting. Nothing is cached, so the menu's tick follows a file added or
// removed elsewhere. Its name must match the one given to set_autostart.
bool AutoRunOn() { return std::filesystem::exists(win::autostart_folder() / "VantraRemote.desktop"); }

}  // namespace

int main(int argc, char** argv) {
  // One copy per user: a second start brings the first one's window forward and ends.
  HANDLE mutex = CreateMutex(nullptr, TRUE, "VantraRemote");
  // GetLastError has to be read before another call can change it, so it directly follows the
  // mutex test. The title test finds the hidden application window of a running copy.
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS || FindWindow(nullptr, kTitle)) {
    // Imitates a double click on the first copy's tray icon, which its tray handler answers by
    // showing the window.
    if (HWND first = FindWindow("TVantraRC", nullptr)) PostMessage(first, gui::kTrayCallbackMessage, 0, gui::WM_LBUTTONDBLCLK);
    return 0;
  }
  // Diagnostics (the keys dispatched, the receiver's notes) go to standard error.
  win::set_debug_sink([](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
  // Set before the first form is created, so that the windows made below are published.
  gui::set_window_publisher({[](HWND h, const std::string&, const std::string&) { ipc::Publish(h); },
                             [](HWND h) { ipc::Unpublish(h); }});
  gui::Application app(argc, argv);
  const auto folder = OwnFolder();

  // Comes after the application object because a failure shows a message box.
  const bool hasClock = ReadClockFlag(folder);
  ProfileStore store;
  store.LoadSettings();
  gui::Form application("TApplication", kTitle);  // hidden, as the program's application window
  OsdForm osd(store);
  // The setting is in seconds and the timer in milliseconds: 3 becomes 3000.
  osd.SetInterval(uint32_t(store.general().osdTime) * 1000);
  ProgramDesktop desktop(osd);
  MainWindow window(store, desktop);
  RemoteController& controller = window.controller();
  controller.SetHasClock(hasClock);
  controller.SetEnabled(store.general().activate);
  {
    // A missing key leaves the controller's value as it was; a key without the value passes an
    // empty string. The braces close the key at once.
    vantra::registry::RegKey g(HKEY_CURRENT_USER);
    if (g.OpenKeyReadOnly(kGeneralKey)) controller.SetMceStart(g.ReadString("MceStart", ""));
  }

  // The configuration window: the General and Port tabs.
  auto* tabs = new QTabWidget(&window);
  auto* general = new QWidget;
  auto* generalLayout = new QVBoxLayout(general);
  auto* pcOff = new QGroupBox("Power Off Button is..");
  auto* pcOffLayout = new QVBoxLayout(pcOff);
  auto* pcOffGroup = new QButtonGroup(&window);
  const char* pcOffItems[3] = {"Go to Shutdown", "Go to Hibernation", "Go to Stand By"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QRadioButton(pcOffItems[i]);
    b->setChecked(i == store.general().pcOffBtn);
    pcOffGroup->addButton(b, i);
    pcOffLayout->addWidget(b);
  }
  generalLayout->addWidget(pcOff);
  // idClicked reports clicks only, so the setChecked calls above don't write the setting back.
  QObject::connect(pcOffGroup, &QButtonGroup::idClicked, [&](int id) { store.WriteGeneral("PcOffBtn", id); });
  auto* port = new QWidget;
  auto* portLayout = new QVBoxLayout(port);
  auto* portBox = new QGroupBox("Remokey device");
  auto* portBoxLayout = new QVBoxLayout(portBox);
  auto* portGroup = new QButtonGroup(&window);
  // The index in this list is what is stored as the port; the receiver type is one more, so COM2
  // is stored as 1 and loaded as type 2.
  const char* portItems[6] = {"COM&1", "COM&2", "COM&3", "COM&4", "U&SB / RTC", "Vantra&HDTV board"};
  for (int i = 0; i < 6; ++i) {
    auto* b = new QRadioButton(portItems[i]);
    b->setChecked(i == store.general().port);
    portGroup->addButton(b, i);
    portBoxLayout->addWidget(b);
  }
  auto* status = new QLabel;
  status->setStyleSheet("color: red; font-weight: bold");
  portLayout->addWidget(new QLabel("Select COM Port or remokey device"));
  portLayout->addWidget(portBox);
  portLayout->addWidget(status);
  // The on-screen remote: "Test..." shows received keys on it; the Customize tab's button
  // edits the current user profile's keys through it. While it is open keys are not
  // dispatched.
  KeyConfigSession keySession;
  // Both windows work on the same session, so a key picked on the remote is the one the key window
  // edits.
  KeyMapForm keyMap(store, keySession);
  VirtualRemokeyForm onScreen(store, keySession, keyMap);
  // Opening hands the controller a callback that receives the key codes; closing takes it away
  // again.
  onScreen.OnOpenChanged = [&](bool open) {
    if (open)
      controller.SetOnScreenRemote(true, [&](uint8_t code) { onScreen.FlashKeyButton(code); });
    else
      controller.SetOnScreenRemote(false, nullptr);
  };
  auto* testRemote = new QPushButton("&Test...");
  portLayout->addWidget(testRemote);
  QObject::connect(testRemote, &QPushButton::clicked, [&] { onScreen.Open(VirtualRemokeyForm::kTest, &window); });
  auto* customizeTab = new QWidget;
  auto* customizeLayout = new QVBoxLayout(customizeTab);
  auto* customize = new QPushButton("Cus&tomize...");
  customizeLayout->addWidget(new QLabel("Customize the keys of the current profile"));
  customizeLayout->addWidget(customize);
  customizeLayout->addStretch(1);
  // Open refuses a built-in profile by returning false, which is ignored here because fillProfiles
  // has already disabled the button for one.
  QObject::connect(customize, &QPushButton::clicked, [&] { onScreen.Open(VirtualRemokeyForm::kCustomise, &window); });
  // The OSD tab: size, time, colour, place and a test text.
  auto* osdTab = new QWidget;
  auto* osdLayout = new QVBoxLayout(osdTab);
  osdLayout->addWidget(new QLabel("Options for OSD (On Screen Display)"));
  auto* osdSize = new QComboBox;
  osdSize->addItems({"Small", "Normal", "Large"});
  osdSize->setCurrentIndex(store.general().osdSize);
  auto* osdTime = new QComboBox;
  for (int i = 1; i <= 5; ++i) osdTime->addItem(QString("%1 sec").arg(i));
  // The list counts from 0 and the setting from 1: 3 seconds is index 2, and the slot below adds
  // the 1 back.
  osdTime->setCurrentIndex(store.general().osdTime - 1);
  osdLayout->addWidget(new QLabel("OSD Size"));
  osdLayout->addWidget(osdSize);
  osdLayout->addWidget(new QLabel("OSD Time"));
  osdLayout->addWidget(osdTime);
  osdLayout->addWidget(new QLabel("OSD Position"));
  auto* placeGroup = new QButtonGroup(&window);
  const char* places[5] = {"Left Top", "Right Top", "Center", "Left Bottom", "Right Bottom"};
  for (int i = 0; i < 5; ++i) {
    auto* b = new QRadioButton(places[i]);
    b->setChecked(i == store.general().osdPosition);
    placeGroup->addButton(b, i);
    osdLayout->addWidget(b);
  }
  auto* osdColour = new QPushButton("OSD Color...");
  auto* osdTest = new QPushButton("OSD TEST");
  osdLayout->addWidget(osdColour);
  osdLayout->addWidget(osdTest);
  // currentIndexChanged also fires for changes made by code, so these connections come after the
  // stored values are set; otherwise starting up would write them back.
  QObject::connect(osdSize, &QComboBox::currentIndexChanged, [&](int i) { store.WriteGeneral("OSDSize", i); });
  QObject::connect(osdTime, &QComboBox::currentIndexChanged, [&](int i) {
    store.WriteGeneral("OSDTime", i + 1);
    // Reads the value back from the store, so the write has to come first.
    osd.SetInterval(uint32_t(store.general().osdTime) * 1000);
  });
  QObject::connect(placeGroup, &QButtonGroup::idClicked, [&](int id) { store.WriteGeneral("OSDPosition", id); });
  QObject::connect(osdColour, &QPushButton::clicked, [&] {
    // Red is in the lowest byte, then green, then blue: 0x00FFFF is red 255, green 255, blue 0,
    // which is yellow. The write below packs it the same way.
    const uint32_t c = store.general().osdColor;
    const QColor chosen =
        QColorDialog::getColor(QColor(int(c & 0xFF), int(c >> 8 & 0xFF), int(c >> 16 & 0xFF)), &window);
    // A cancelled dialog returns an invalid colour, and the stored one stays.
    if (chosen.isValid())
      store.WriteGeneral("OSDColor", int32_t(uint32_t(chosen.red()) | uint32_t(chosen.green()) << 8 |
                                             uint32_t(chosen.blue()) << 16));
  });
  QObject::connect(osdTest, &QPushButton::clicked, [&] { desktop.ShowOsdText("Vantra Remote OSD", 0); });
  // The Profile tab: the profile in use, the enabled profiles the Profile key cycles through,
  // the others, and the profile dialog.
  auto* profileTab = new QWidget;
  auto* profileLayout = new QVBoxLayout(profileTab);
  profileLayout->addWidget(new QLabel("Select Profile :"));
  auto* selectProgram = new QComboBox;
  auto* programList = new QListWidget;
  auto* keyMapList = new QListWidget;
  auto* add = new QPushButton(">>");
  auto* remove = new QPushButton("<<");
  auto* newProfile = new QPushButton("&New...");
  auto* editProfile = new QPushButton("&Edit...");
  auto* deleteProfile = new QPushButton("De&lete");
  auto* reset = new QPushButton("&Reset...");
  profileLayout->addWidget(selectProgram);
  auto* lists = new QHBoxLayout;
  lists->addWidget(keyMapList);
  auto* moves = new QVBoxLayout;
  moves->addWidget(add);
  moves->addWidget(remove);
  lists->addLayout(moves);
  lists->addWidget(programList);
  profileLayout->addLayout(lists);
  auto* buttons = new QHBoxLayout;
  for (auto* b : {newProfile, editProfile, deleteProfile, reset}) buttons->addWidget(b);
  profileLayout->addLayout(buttons);
  // Rebuilds the lists from the store, and the buttons that depend on the current profile. It
  // captures widgets by reference, so run it only once they exist.
  std::function<void()> fillProfiles = [&] {
    // Clearing and filling the box changes its current text. Unblocked, that would run the slot
    // that selects a profile, so a mere refresh could switch profiles and start another refresh.
    const QSignalBlocker block(selectProgram);
    selectProgram->clear();
    programList->clear();
    keyMapList->clear();
    for (const auto& t : store.programList()) {
      selectProgram->addItem(QString::fromStdString(t));
      programList->addItem(QString::fromStdString(t));
    }
    for (const auto& t : store.keyMapList()) keyMapList->addItem(QString::fromStdString(t));
    selectProgram->setCurrentText(QString::fromStdString(store.comboText()));
    // Reset and Customize need a user profile in use; a built-in one, or none, disables both.
    reset->setEnabled(!store.builtInCurrent() && store.currentSlot() != kNoProfileSlot);
    customize->setEnabled(!store.builtInCurrent() && store.currentSlot() != kNoProfileSlot);
  };
  // Gives an empty title when no row is current, so the callers don't have to test for a null
  // item.
  auto selected = [](QListWidget* list) {
    return list->currentItem() ? list->currentItem()->text().toStdString() : std::string();
  };
  // Adds a profile when editing is empty, otherwise changes the one with that title. A name
  // already taken brings the dialog back with the typed text, since title and path are overwritten
  // before saving, while editing keeps the old title. Cancel leaves without touching the store;
  // any other save result ends the loop and refreshes the lists.
  auto profileDialog = [&](const std::optional<std::string>& editing, std::string title, std::string path) {
    for (;;) {
      QDialog d(&window);
      d.setWindowTitle(editing ? "Profile Edit" : "Adding a profile");
      auto* form = new QFormLayout(&d);
      auto* t = new QLineEdit(QString::fromStdString(title));
      t->setMaxLength(19);
      auto* p = new QLineEdit(QString::fromStdString(path));
      p->setMaxLength(254);
      form->addRow("Profile Name :", t);
      form->addRow("Execution File :", p);
      auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
      form->addRow(box);
      auto enableOk = [=] { box->button(QDialogButtonBox::Ok)->setEnabled(!t->text().isEmpty() && !p->text().isEmpty()); };
      QObject::connect(t, &QLineEdit::textChanged, enableOk);
      QObject::connect(p, &QLineEdit::textChanged, enableOk);
      // Called once by hand because textChanged doesn't fire for the text given to the
      // constructors; a new profile thus starts with OK disabled.
      enableOk();
      QObject::connect(box, &QDialogButtonBox::accepted, &d, &QDialog::accept);
      QObject::connect(box, &QDialogButtonBox::rejected, &d, &QDialog::reject);
      if (d.exec() != QDialog::Accepted) return;
      title = t->text().toStdString();
      path = p->text().toStdString();
      if (store.SaveUserProfile(editing, title, path) != ProfileStore::SaveResult::kSameName) break;
      MessageBox(window.Handle(), "Exist same profile name.", kTitle, MB_OK);
    }
    fillProfiles();
  };
  // Titles are what the box holds, so the slot is looked up by title; an unknown one changes
  // nothing. The selection must be made before the notice, whose handler reads the current title
  // from the store.
  QObject::connect(selectProgram, &QComboBox::currentTextChanged, [&](const QString& text) {
    if (auto f = store.FindProfileByTitle(text.toStdString())) {
      store.Select(f->slot);
      controller.NotifyProfileChanged();
    }
  });
  QObject::connect(add, &QPushButton::clicked, [&] {
    if (store.Enable(selected(keyMapList))) fillProfiles();
  });
  QObject::connect(remove, &QPushButton::clicked, [&] {
    if (store.Disable(selected(programList))) {
      fillProfiles();
      controller.NotifyProfileChanged();
    }
  });
  QObject::connect(newProfile, &QPushButton::clicked, [&] {
    // A negative slot means there is no room, so the user hears a beep before typing anything.
    if (store.FirstFreeUserSlot() < 0) {
      QApplication::beep();
      return;
    }
    profileDialog(std::nullopt, "", "");
  });
  QObject::connect(editProfile, &QPushButton::clicked, [&] {
    const std::string title = selected(keyMapList);
    auto f = store.FindProfileByTitle(title);
    // Slots below kFirstUserSlot hold built-in profiles, which can't be edited; having nothing
    // selected ends here too.
    if (!f || f->slot < kFirstUserSlot) {
      QApplication::beep();
      return;
    }
    // The title goes in twice: as the profile to replace and as the text to start from.
    profileDialog(title, title, store.profile(f->slot).Path());
  });
  QObject::connect(deleteProfile, &QPushButton::clicked, [&] {
    if (!store.DeleteUserProfile(selected(keyMapList))) QApplication::beep();
    fillProfiles();
  });
  // No test of the slot is needed, because the button is enabled only while a user profile is
  // current.
  QObject::connect(reset, &QPushButton::clicked, [&] {
    if (MessageBox(window.Handle(), "Do you want to reset the profile?", kTitle, MB_OKCANCEL) == IDOK)
      store.CreateProfile(store.currentSlot(), 0);
  });
  // The first fill has to wait until here, when the widgets it touches have been created.
  fillProfiles();
  tabs->addTab(general, "&General");
  tabs->addTab(profileTab, "&Profile");
  tabs->addTab(osdTab, "OS&D");
  tabs->addTab(port, "P&ort");
  tabs->addTab(customizeTab, "C&ustomize");
  auto* close = new QPushButton("&Close");
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(tabs);
  layout->addWidget(close);
  window.setWindowTitle(QString::fromStdString("Configurations [" + store.currentTitle() + "]"));
  // Only hides the window; the program goes on in the notification area until Exit is chosen
  // there.
  QObject::connect(close, &QPushButton::clicked, [&] { window.hide(); });

  Receiver receiver(folder);
  // Without the library there is nothing to receive keys from, so the program ends. A library that
  // lacks its exports only disables the port choice below.
  if (!receiver.loaded()) {
    MessageBox(nullptr, "Can't load Remokey.dll", kTitle, MB_OK);
    return 1;
  }
  int32_t type = store.general().port + 1;
  // Uses type as it stands at the time of the call, so callers set it first. Each failure is
  // logged, but only the board type gets the red warning; an earlier warning is cleared either
  // way.
  auto loadReceiver = [&] {
    status->clear();
    if (!receiver.Load(window.Handle(), type)) {
      OutputDebugStringA("Can't operate this device.\n");
      if (type == remokey::kTypeBoard) status->setText(" Warning : Can't operate this device.");
    }
  };
  if (!receiver.bound()) {
    MessageBox(nullptr, "Can't get the Load or Unload Point", kTitle, MB_OK);
    // Disabling the box also keeps a click from reaching Load without a usable library.
    portBox->setEnabled(false);
  } else {
    loadReceiver();
  }
  // The new port takes effect at once. Clicking the port already chosen also counts as a click and
  // loads its receiver afresh.
  QObject::connect(portGroup, &QButtonGroup::idClicked, [&](int id) {
    type = id + 1;
    store.WriteGeneral("Port", id);
    loadReceiver();
  });
  // Set before the watch starts, so its first notices already find a handler.
  window.onDeviceChange = [&](WPARAM) { receiver.DeviceChange(); };
  // Receivers plugged in or pulled out, and the device host's boards, reach the window as
  // device changes.
  DeviceWatch devices;
  std::string why;
  devices.Start(window.Handle(), -1, &why);
  // A watch that can't start is only logged; the receiver already loaded goes on working.
  if (!why.empty()) OutputDebugStringA(("VantraRc: " + why + "\n").c_str());

  gui::NotifyIcon icon(window.Handle());
  icon.SetIcon((folder / "VantraRc.ico").string());  // a built-in icon when it is missing
  icon.SetTip(std::string(kTitle) + " [" + store.currentTitle() + "]");
  icon.Show();
  // Keeps the tip, the caption and the Profile tab in step when the profile changes outside the
  // tab, as with the Profile key. The refresh blocks the box's signals, so it doesn't lead back
  // here.
  controller.OnProfileChanged([&] {
    icon.SetTip(std::string(kTitle) + " [" + store.currentTitle() + "]");
    window.setWindowTitle(QString::fromStdString("Configurations [" + store.currentTitle() + "]"));
    fillProfiles();
  });

  // One shutdown can bring several messages, such as WM_QUERYENDSESSION followed by WM_ENDSESSION;
  // the flag lets only the first do the work. It is set before Unload, which sends messages and
  // waits.
  bool closing = false;
  window.onClose = [&] {
    if (closing) return;
    closing = true;
    receiver.Unload();
    icon.Hide();
    QApplication::quit();
  };
  // The mouse action arrives in the second parameter. The double click may come from the icon or
  // from a second start of the program.
  window.SetMessageHandler(gui::kTrayCallbackMessage, [&](WPARAM, LPARAM l) -> LRESULT {
    if (l == gui::WM_LBUTTONDBLCLK) {
      window.show();
      window.raise();
    } else if (l == gui::WM_RBUTTONUP) {
      // The value before any change: it sets the tick, and the Enable entry writes its opposite.
      const bool enabled = store.general().activate;
      switch (gui::NotifyIcon::TrackPopupMenu({{kConfigure, "&Configurations..."},
                                               {kEnable, "&Enable Remote", enabled},
                                               {kAutoRun, "Enable Auto-&Run", AutoRunOn()},
                                               {kAbout, "&About Vantra Remote..."},
                                               {0, ""},
                                               {kExit, "E&xit"}},
                                              QCursor::pos())) {
        case kConfigure:
          window.show();
          window.raise();
          break;
        case kEnable: {
          vantra::registry::RegKey g(HKEY_CURRENT_USER);
          // With the remote enabled this writes 0. The settings are then loaded again, so that the
          // next menu shows the new tick, and the controller is told separately.
          if (g.OpenKey(kGeneralKey, true)) g.WriteDword("Activate", enabled ? 0 : 1);
          store.LoadSettings();
          controller.SetEnabled(!enabled);
          break;
        }
        case kAutoRun:
          // Looks at the file again instead of relying on the tick, which was set when the menu
          // opened.
          if (AutoRunOn())
            win::remove_autostart("VantraRemote");
          else
            win::set_autostart("VantraRemote", (folder / "VantraRc").string(), {});
          break;
        case kAbout:
          MessageBox(window.Handle(), "Vantra Remote\nVersion 4", "About Vantra Remote", MB_OK);
          break;
        // Posted, not sent, so this handler returns before the window's close handling unloads the
        // receiver.
        case kExit: PostMessage(window.Handle(), WM_CLOSE, 0, 0); break;
        default: break;
      }
    }
    return 0;
  });
  // Keys count only once every window exists.
  controller.SetStarting(false);
  (void)application;
  const int rc = app.exec();
  // Does nothing after a normal close, where onClose has already unloaded; it covers an event loop
  // that ended another way.
  receiver.Unload();
  // Released after the receiver, so a new copy can't get past the mutex while this one still holds
  // the device.
  if (mutex) CloseHandle(mutex);
  return rc;
}
