/*
 * Joins the reservation alarm to the viewer. Pump() drives the alarm from outside, and the alarm,
 * its window and the reserved list call back into this object for questions, tuning, tray messages
 * and window changes. The running recording lives in the panel's controls, while reservations live
 * in a store that is made with its database on first use; a method either opens them through Db()
 * or does nothing while the store is absent. Changes go out through Changed() and messages to the
 * tray window. The device methods near the end serve the multi-device scheduler, where tuning,
 * starting and stopping accept device 0 alone.
 */
#include "shell/alarm_link.h"

#include <cstdio>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "gui/message_box.h"
#include "shell/control_files.h"
#include "shell/record_files.h"
#include "settings/channel_codes.h"
#include "settings/shared_values.h"
#include "win/messages.h"
#include "win/window.h"

namespace vantra::shell {

TAlarmLink::TAlarmLink(TPvr& pvr, TControllerPanel& panel, TShellCore& core, std::function<void()> terminate,
                       QWidget* owner)
    : pvr_(pvr), panel_(panel), core_(core), terminate_(std::move(terminate)), dev_(pvr), owner_(owner) {
  // The alarm is handed the device wrapper, the panel's controls and this object as its host, so
  // those members have to be set up before it is made.
  alarm_ = std::make_unique<TRecAlarm>(dev_, panel_.Controls(), *this);
  // The callback captures this object while the panel is held by reference, which is why the
  // destructor has to clear it.
  panel_.OnRecorded = [this](const CurrentRecording& rec) { AddRecordedRow(rec); };
  window_ = std::make_unique<reserve::TAlarmForm>(*this, [] { return schedule::NowLocal(); }, owner);
}

// The panel's callback goes first, so that a recording filed during the teardown cannot reach a
// half-destroyed object. The list was given the store and the window was given this object, so
// both are dropped while those still exist.
TAlarmLink::~TAlarmLink() {
  panel_.OnRecorded = nullptr;
  list_.reset();
  window_.reset();
}

// The database opens on first use, so a viewer without reservations never creates it.
schedule::ScheduleDb& TAlarmLink::Db() {
  // The store is built on the open database, so the two are made in this order and together. The
  // country code is handed over once, at that moment.
  if (!db_) {
    db_ = std::make_unique<schedule::ScheduleDb>();
    store_ = std::make_unique<schedule::ReservationStore>(*db_, *this);
    store_->SetGuideCode(pvr_.CountryCode());
  }
  return *db_;
}

// The alarm runs first, then the window follows a manual recording, and last comes the check that
// may end the program.
void TAlarmLink::Pump() {
  alarm_->Pump();
  // A manual recording shows in the window while it runs; the window goes when it ends.
  const TControls& c = panel_.Controls();
  // Comparing the file name makes this branch run once per recording, and again when a second
  // manual recording starts with another file.
  if (c.ManualRecording() && c.CurRec().isRecord && shownManual_ != c.CurRec().file) {
    shownManual_ = c.CurRec().file;
    // Times count in days, so the span is multiplied by 1440 minutes: 0.0625 of a day gives 90.
    // Rounding keeps a value such as 89.9999 from becoming 89.
    const auto minutes = static_cast<int>(std::lround((c.CurRec().end - c.CurRec().start) * 1440.0));
    window_->SetRecordingInfo(shownManual_, minutes);
    PlaceWindow();
  } else if (!c.ManualRecording() && !shownManual_.empty()) {
    // The remembered name is cleared even if the window stays, so the next manual recording counts
    // as new. The window is hidden only while it is still in its instant state.
    shownManual_.clear();
    if (window_->logic.instant) HideAlarm();
  }
  if (c.ManualRecording() && window_->logic.instant)
    window_->UpdateProgress(true, schedule::NowLocal() - c.CurRec().start, c.CurRec().end - c.CurRec().start);
  // The power settings are read at the moment an end check is due, so a choice changed while the
  // viewer runs is the one that counts.
  if (!alarm_->EndCheckPending()) return;
  const settings::shared::PowerSettings p = settings::shared::ReadPowerSettings();
  alarm_->Options().ProgramTerminateMode = p.ProgramTerminateMode;
  alarm_->Options().SystemShutdowmMode = p.SystemShutdowmMode;
  alarm_->TrayToHdtvTerminateProgram(false, false);
}

// A failed read is logged and the rest still runs: the options are already taken over, an open
// list is redrawn from what the store holds, and Changed() is called.
void TAlarmLink::Reload() {
  panel_.Controls().Options() = ControlOptions::Read();
  try {
    Db();
    store_->LoadReservations();
    store_->GetLatestReserved();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VantraHDTV: reservations not read: %s\n", e.what());
  }
  RefreshOpenList();
  Changed();
}

// An open reserved list shows the list as read now.
void TAlarmLink::RefreshOpenList() {
  // A hidden list is left alone, because ShowReservedList fills it again when it is next shown.
  if (list_ && list_->isVisible()) list_->RefreshReserveList();
}

// Opens the database when needed, so the reference is valid even on the first call, unlike the
// methods that test the store and return.
schedule::ReservationStore& TAlarmLink::Store() {
  Db();
  return *store_;
}

// The tray is told before the reload, so it hears of the change even when reading fails here.
// Unlike PostTrayReserveChanged, this does not call Changed().
void TAlarmLink::GuideChangedReservations() {
  TellTrayReserveChanged();
  try {
    Store().LoadReservations();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VantraHDTV: reservations not read: %s\n", e.what());
  }
  RefreshOpenList();
}

std::string TAlarmLink::RunningCode() {
  const CurrentRecording& r = panel_.Controls().CurRec();
  return r.isRecord ? r.gcode : std::string{};
}

// Counting does not open the database: without a store the answer is simply 0.
int TAlarmLink::GetReservationCount() { return store_ ? store_->GetReservationCount() : 0; }

void TAlarmLink::AdvanceReservation(const schedule::TReserveItem& item, double now) {
  if (!store_) return;
  store_->AdvanceReservation(item, false, now);
  Changed();
}

void TAlarmLink::GetLatestReserved() {
  if (store_) store_->GetLatestReserved();
}

std::string TAlarmLink::FindOverlap(const std::string& code, double start, double end) {
  int index = -1;
  // No store, no overlap and an overlap without a usable index all give an empty name, so the
  // caller needs one test.
  if (!store_ || !store_->FindOverlap(true, code, start, end, &index) || index < 0) return {};
  return store_->GetReservationName(index);
}

void TAlarmLink::AddRecordedRow(const CurrentRecording& rec) {
  schedule::TReserveItem item;
  item.GCode = rec.gcode;
  item.DevId = rec.devId;
  item.IsRecord = true;
  item.ReservePgName = rec.name;
  item.ReserveChName = rec.channelName;
  item.Start_Time = rec.start;
  item.End_Time = rec.end;
  item.Attribute = rec.attribute;
  item.ReserveFName = rec.file;
  item.etcStr = rec.etc;
  try {
    // Db() opens the database if nothing has yet, so a finished manual recording can be what
    // creates it. A failed write is logged and Changed() still runs.
    schedule::RecordedStore(Db()).AddRecordedRow(item, schedule::NowLocal());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VantraHDTV: recorded list not written: %s\n", e.what());
  }
  Changed();
}

bool TAlarmLink::Ask(const std::string& text, const std::string& caption, int seconds, bool unanswered) {
  // A set AskAnswer replaces the message box altogether.
  if (AskAnswer) return AskAnswer(text, seconds, unanswered);
  // The time goes over in milliseconds, so 30 seconds become 30000. The last argument is the
  // answer taken when the time runs out, yes or no by `unanswered`.
  return gui::TimedMessageBox(nullptr, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION,
                              static_cast<DWORD>(seconds) * 1000, unanswered ? IDYES : IDNO) == IDYES;
}

void TAlarmLink::Message(const std::string& text, const std::string& caption, int seconds) {
  if (OnMessage) return OnMessage(text);
  panel_.ShowInfoBox(text, caption, seconds);
}

// Channel 0 stands for the video input, 9999 for S-VHS and other numbers for the tuner. True means
// that the source was really switched.
bool TAlarmLink::SwitchSourceForRecord(int channel, bool) {
  const TSource want = channel == 0 ? sourceVideo : channel == 9999 ? sourceSvhs : sourceTuner;
  if (pvr_.Source() == want) return false;
  pvr_.SetSource(want);
  return true;
}

// The two external inputs have no channel to tune. A programme of 0 or less matches whatever is
// tuned: on channel 12 programme 3, a wish for 12 and 0 needs no change, but 12 and 4 does.
bool TAlarmLink::NeedsChannelChange(int channel, int programme) {
  if (channel == 0 || channel == 9999) return false;
  return core_.RfChannel2Go() != channel || (programme > 0 && core_.PreProgramNumber2Go() != programme);
}

void TAlarmLink::ChangeChannel(int channel, int programme) {
  // The request carries the channel alone, so the programme has to be stored before it. With 0 the
  // number stored earlier stays.
  if (programme > 0) core_.StoreProgramNumber(programme);
  core_.RequestChannelChange(channel);
}

bool TAlarmLink::TrayExists() { return FindWindow(kTrayWindow.class_name, kTrayWindow.caption) != nullptr; }

// The tray is looked up at each call, since it can start or end while the viewer runs. SendMessage
// waits until the tray has handled the message; the posted messages below do not wait.
void TAlarmLink::SendTray(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (HWND tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) SendMessage(tray, msg, wParam, lParam);
}

// ---- The alarm window ----

// Beside the main window, or at the screen's bottom-left while the video is full screen.
void TAlarmLink::PlaceWindow() {
  const QWidget* main = owner_ ? owner_->window() : nullptr;
  const QScreen* screen = main && main->screen() ? main->screen() : QGuiApplication::primaryScreen();
  const QRect g = main ? main->frameGeometry() : QRect();
  // Full screen is judged by the window that has the focus, not by the owner; with no focused
  // window the place beside the main window is used.
  const bool full = QGuiApplication::focusWindow() && QGuiApplication::focusWindow()->visibility() == QWindow::FullScreen;
  window_->Place(full, screen ? screen->geometry().height() : 0, {g.left(), g.top(), g.width(), g.height()});
}

void TAlarmLink::ShowCountdown(double start) {
  // The window is placed when it appears or comes from another layout. Later calls of the same
  // countdown leave it where it is, so a window that was moved is not pulled back.
  const bool first = !window_->isVisible() || window_->logic.layout != reserve::AlarmLogic::Layout::Countdown;
  window_->ShowCountdown(first, start);
  if (first) PlaceWindow();
}

void TAlarmLink::SetScheduledInfo(const std::string& file, double start, double end) {
  window_->SetScheduledInfo(file, start, end);
  PlaceWindow();
}

// Clearing the instant flag as well stops Pump() from updating the progress of a window that is no
// longer shown.
void TAlarmLink::HideAlarm() {
  window_->logic.layout = reserve::AlarmLogic::Layout::Hidden;
  window_->logic.instant = false;
  window_->hide();
}

// The arguments change places here: the alarm gives the duration first, the window takes the
// elapsed time first.
void TAlarmLink::UpdateProgress(double duration, double elapsed) { window_->UpdateProgress(true, elapsed, duration); }

void TAlarmLink::SetDurationLabel(const std::string& text) {
  window_->logic.duration_label = text;
  window_->DurationLabel->setText(QString::fromStdString(text));
}

// The window's CANCEL passes a mode no step has: the alarm waits idle.
void TAlarmLink::SetAlarmTimerMode(int mode, bool enable) { alarm_->SetAlarmTimerMode(mode >= -1 && mode <= 2 ? mode : -1, enable); }

// ---- The reserved list ----

reserve::TRecordListForm& TAlarmLink::ShowReservedList(bool listMode) {
  // The store is dereferenced below, so the database must be open before the list is made. The
  // list is made once and kept, while devices, channels and mode are set anew at each showing.
  Db();
  if (!list_) {
    list_ = std::make_unique<reserve::TRecordListForm>(*store_, *this, owner_);
    list_->LoadSkin(SkinModule);
  }
  // The main device and its channels as they are now, the tuned one chosen.
  reserve::ListDevice device;
  device.id = panel_.Controls().DeviceId;
  device.model = GetDeviceModelName(0);
  device.signal_type = pvr_.IsAirSignal() ? 1 : 0;
  device.main = true;
  list_->context.air = pvr_.IsAirSignal();
  list_->context.country = pvr_.CountryCode();
  list_->current_code = core_.RfChannel2Go();
  list_->current_program = core_.PreProgramNumber2Go();
  // The channels are read when the list asks for them, not now. Without a channel list the answer
  // is empty, and the loop also ends at the first entry that cannot be read.
  list_->ChannelsOf = [this](int) {
    std::vector<reserve::ListSubChannel> out;
    if (!channels_) return out;
    TSubChannel s;
    for (int i = 0; i < channels_->GetSubChannelCount() && channels_->GetSortedSubChannel(i, 4, s); ++i)
      out.push_back({s.name, s.major, s.minor, s.programNumber, s.code, 0, s.modulation});
    return out;
  };
  std::vector<reserve::ListDevice> devices{device};
  // With two or more devices the second one (the picture in picture's) is offered too; the
  // multi-device scheduler records on it.
  if (DeviceCount() >= 2) {
    // The second device starts as a copy of the main one, so it shares the signal type, and takes
    // the other of the ids 0 and 1: a main id of 0 gives 1, a different one gives 0.
    reserve::ListDevice second = device;
    second.id = device.id == 0 ? 1 : 0;
    second.model = DeviceModelName(true);
    second.main = false;
    second.pip = true;
    devices.push_back(second);
  }
  list_->SetDevices(devices);
  list_->list_mode = listMode;
  list_->ShowEntries();
  list_->show();
  list_->raise();
  return *list_;
}

void TAlarmLink::PlayRecordings(const std::vector<std::string>& paths) {
  TControls& c = panel_.Controls();
  c.PlayList().ClearPlaybackFiles();
  for (const auto& p : paths) c.PlayList().AddPlaybackFile(p);
  // The count is taken from the play list and not from `paths`. With nothing in it, playback does
  // not start, but the old play list is already cleared.
  if (c.PlayList().GetPlaybackFileCount() == 0) return;
  c.PlayList().index = 0;
  c.StartPlaybackFiles();
}

void TAlarmLink::PostTrayListCommand(int command) {
  if (HWND tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption))
    PostMessage(tray, WM_TRAY_LAUNCH_LIST, static_cast<WPARAM>(command), 0);
}

// The reserved list's edits: the tray and the guide follow.
void TAlarmLink::PostTrayReserveChanged() {
  TellTrayReserveChanged();
  Changed();
}

void TAlarmLink::TellTrayReserveChanged() {
  if (HWND tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) PostMessage(tray, WM_TRAY_SYSTEM_MODE, 0, 0);
}

std::string TAlarmLink::CleanProgramName(const std::string& title) { return shell::CleanProgramName(title); }

// ---- The device side of the multi-device scheduler ----

bool TAlarmLink::TuneDeviceForRecord(const schedule::TReserveItem& item, int device, int channel, int program) {
  if (device != 0) return false;
  // The source is switched before the channel, since a channel can be tuned only once the tuner is
  // the source.
  SwitchSourceForRecord(channel, !item.GCode.empty() && item.GCode[0] == 'D');
  bool changed = false;
  return alarm_->ChangeChannelForRecord(item, channel, program, &changed);
}

std::string TAlarmLink::RecordExtension(int, int, int) {
  // The engine's own extension counts while it is alive; otherwise the panel's default fills in.
  const std::string e = pvr_.IsAlive() ? pvr_.RecExtension() : std::string{};
  return e.empty() ? panel_.Controls().DefaultRecordExt : e;
}

std::string DeviceModelName(bool second) { return second ? "VantraHDTV (PIP)" : "VantraHDTV"; }

std::filesystem::path RecordFolderOf(const ControlOptions& o) {
  return o.RecordPath.empty() ? RecordFolder() : std::filesystem::path(o.RecordPath);
}

std::filesystem::path TAlarmLink::DeviceRecordPath(int) { return RecordFolderOf(panel_.Controls().Options()); }

bool TAlarmLink::StartDeviceRecording(int device, const std::filesystem::path& path) {
  if (device != 0) return false;
  // With live television playing, the recording is started together with the playback; otherwise
  // it is started alone. The panel is synchronised afterwards, also when the start failed.
  const bool ok = pvr_.IsLivePlaying() ? dev_.PlayAndRecord(path.string()) : dev_.StartRecord(path.string());
  panel_.Sync();
  return ok;
}

// A recording not kept is deleted, and only inside the device's record folder.
void TAlarmLink::StopDeviceRecording(int device, bool store, bool, const std::string& path) {
  if (device != 0) return;
  // The recording is stopped before its files are deleted. A kept recording or an empty path ends
  // the work after the panel has been synchronised.
  dev_.StopLiveRecord();
  panel_.Sync();
  if (store || path.empty()) return;
  const std::filesystem::path folder = DeviceRecordPath(device);
  const std::string ext = std::filesystem::path(path).extension().string();
  // A negative result is logged and the file is left where it is.
  if (DeleteRecordFiles(path, folder.string(), ext, folder, ext) < 0) Log("not deleted outside the record folder: " + path);
}

void TAlarmLink::Log(const std::string& text) { std::fprintf(stderr, "VantraHDTV: %s\n", text.c_str()); }

}  // namespace vantra::shell
