/*
 * Runs recordings in two ways: one the user starts on the PIP's device, and slots of a scheduler
 * that can use several devices. The scheduler is given the second link itself, whose methods tune
 * a device, start its recording and stop it again. The two ways meet on the second device, where a
 * slot ends the user's recording, and keeps it, before it takes the engine. A set of busy devices
 * and the remembered tunings join the steps: a request for a device that still records waits until
 * that device's next start.
 */
#include "shell/sub_record_link.h"

#include <algorithm>
#include <filesystem>

#include "schedule/codes.h"
#include "shell/control_files.h"
#include "shell/record_files.h"
#include "shell/strings.h"

namespace vantra::shell {

namespace {

// Stops the second device's recording; a live picture keeps playing.
void StopSecondRecording(TPvr& sub) {
  // The state has to be read before Stop, because afterwards it no longer tells that a picture was
  // running beside the recording.
  const TMotion was = sub.Motion();
  sub.Stop();
  if (was == motionPlayingAndRecording) sub.Play();
}

// A recording not kept is deleted, and only inside the record folder.
void DeleteUnkept(const std::string& file, const std::filesystem::path& folder) {
  const std::string ext = std::filesystem::path(file).extension().string();
  DeleteRecordFiles(file, folder.string(), ext, folder, ext);
}

int StartedSlots(const reserve::ReserveRecScheduler& s) {
  int n = 0;
  for (const reserve::Slot& slot : s.slot_list()) n += slot.started;
  return n;
}

}  // namespace

TSubRecordLink::TSubRecordLink(TPipLink& pip, TControllerPanel& panel, TAlarmLink& alarm, QWidget* owner)
    : pip_(pip), panel_(panel), alarm_(alarm) {
  // The window gets a reference to this link, so it is made in the body, once the other references
  // are bound.
  window_ = std::make_unique<reserve::TMultiRecForm>(*this, [] { return schedule::NowLocal(); }, owner);
}

TSubRecordLink::~TSubRecordLink() {
  // Stopping uses the window's progress display, so the recording ends before the window is
  // destroyed.
  if (recording_) StopSubRecording(true);
  window_.reset();
}

// Each refusal returns before recording_ is set, so after false no recording is marked as running
// and rec_ keeps its old content.
bool TSubRecordLink::StartSubRecording(const std::string& name, int minutes) {
  TPvr* sub = pip_.Sub();
  if (recording_ || !sub || !pip_.IsPipOn()) return false;
  // Keeps the length between 1 minute and 1439, just under a day: 0 becomes 1 and 2000 becomes
  // 1439.
  minutes = std::clamp(minutes, 1, 24 * 60 - 1);
  TControls& c = panel_.Controls();
  RecordNameRequest req;
  req.name = name;
  req.folder = RecordFolderOf(c.Options()).string();
  req.defaultExt = c.DefaultRecordExt;
  std::error_code ec;
  // With the error code the call reports a failure without throwing, and a folder that already
  // exists is no error.
  std::filesystem::create_directories(req.folder, ec);
  // The lambda tells the name builder which candidates are taken. An empty result means that no
  // free name was found.
  const std::optional<std::string> file =
      BuildRecordFileName(req, [](const std::string& f) { return RecordFileExists(f, LowerExtension(f)); });
  if (!file) {
    alarm_.TimedMessageBox("no free recording name for " + name, Text(59059), 5);
    return false;
  }
  if (!sub->PlayAndRecord(*file)) return false;
  // The code carries the channel the second device records (the PIP channel).
  const TPipToggle::Channel ch = pip_.PipChannel();
  const double now = schedule::NowLocal();
  rec_ = {};
  rec_.start = now;
  // Times are counted in days, so minutes are divided by 1440: 90 minutes add 0.0625.
  rec_.end = now + minutes / 1440.0;
  rec_.gcode = schedule::MakeGCode(schedule::GuidePrefix(c.Country, 'M'), 'M', ch.code, rec_.start, rec_.end, ch.program);
  rec_.devId = pip_.SubDeviceIndex;
  // Taken from the file name as built, so the title matches the disk: "/rec/news.tp" gives "news".
  rec_.name = std::filesystem::path(*file).stem().string();
  rec_.file = *file;
  rec_.isRecord = true;
  rec_.attribute = schedule::PackAttribute({6, 0, 0});
  recording_ = true;
  window_->SetRecordInfo(*file, minutes, true, false);
  window_->StartProgress(rec_.start, rec_.end - rec_.start);
  return true;
}

// Does nothing when no recording runs. With store false the file is deleted, and neither the
// message nor the recorded list hears of it.
void TSubRecordLink::StopSubRecording(bool store) {
  if (!recording_) return;
  // Cleared first, so a call that arrives while the device is being stopped returns at once.
  recording_ = false;
  if (TPvr* sub = pip_.Sub()) StopSecondRecording(*sub);
  window_->StopProgress();
  if (!store) {
    DeleteUnkept(rec_.file, RecordFolderOf(panel_.Controls().Options()));
    return;
  }
  std::string done = Text(59071);
  // The first "%s" becomes, for example, "(PIP) news.tp"; a text without the mark is shown
  // unchanged.
  if (const size_t at = done.find("%s"); at != std::string::npos)
    done.replace(at, 2, "(PIP) " + std::filesystem::path(rec_.file).filename().string());
  alarm_.TimedMessageBox(done, Text(59059), 5);
  // Filed as the main device's recordings are, whether or not the stream guide is in use.
  CurrentRecording kept = rec_;
  // The planned end gives way to the real one: an hour's recording stopped after ten minutes is
  // filed as ten minutes long.
  kept.end = schedule::NowLocal();
  alarm_.AddRecordedRow(kept);
}

// The window lengthens its own count; the recording's end follows.
void TSubRecordLink::ExtendRecording(schedule::TDateTime span) { rec_.end += span; }

// ---- The multi-device scheduler ----

TReserveRecLink::TReserveRecLink(TAlarmLink& alarm, TSubRecordLink& sub, TPipLink& pip, TPvr& main, QWidget* owner)
    : alarm_(alarm), sub_(sub), pip_(pip), main_(main), recorded_(alarm.Database()) {
  // The scheduler comes first because the window below is built on a reference to it.
  scheduler_ = std::make_unique<reserve::ReserveRecScheduler>(alarm_.Store(), recorded_, *this);
  window_ = std::make_unique<reserve::TReserveRecForm>(*scheduler_, [] { return schedule::NowLocal(); }, owner);
}

// A recording still running when the viewer closes is stopped and filed, as the second
// device's own recording is.
TReserveRecLink::~TReserveRecLink() {
  // StopAll still needs the scheduler and the window, which it syncs. The timers go off next, and
  // the window is destroyed while the scheduler it refers to exists.
  StopAll();
  window_->AlarmTimer.SetEnabled(false);
  window_->SecondTimer.SetEnabled(false);
  window_.reset();
}

bool TReserveRecLink::Recording() const { return StartedSlots(*scheduler_) > 0; }

// Also true shortly before a start: with one due at 20:00 the answer is yes at 19:56 and no at
// 19:54. With fewer than two devices just a running recording counts.
bool TReserveRecLink::Busy() {
  if (Recording()) return true;
  if (DeviceCount() < 2) return false;
  const schedule::TDateTime now = schedule::NowLocal(), next = scheduler_->GetNextStartToday(now);
  return next > 0 && next - now <= 5 * schedule::kOneMinute;
}

// The slots are read afresh on each turn, so one that ended as a result of an earlier stop is not
// stopped twice. The window is synced once, after the last stop.
void TReserveRecLink::StopSlotsWhere(const std::function<bool(const reserve::Slot&)>& which) {
  for (int i = 0; i < reserve::kSlotCount; ++i)
    if (const reserve::Slot& s = scheduler_->slot_list()[static_cast<size_t>(i)]; s.started && which(s))
      scheduler_->StopNow(i, true);
  window_->Sync();
}

void TReserveRecLink::StopAll() {
  StopSlotsWhere([](const reserve::Slot&) { return true; });
}

void TReserveRecLink::StopSecondDevice() {
  // Looked up once, so that every slot is compared with the same device even if stopping one
  // changes the PIP.
  const int second = SecondDevice();
  StopSlotsWhere([second](const reserve::Slot& s) { return s.DeviceIndex == second; });
}

// The PIP's own device wins when it is set and is not the main one; otherwise the lowest other
// index is taken. With main device 0 of three that is 1, with main device 1 it is 0, and with a
// single device 0 the result is -1.
int TReserveRecLink::SecondDevice() {
  if (pip_.SubDeviceIndex >= 0 && pip_.SubDeviceIndex != pip_.MainDevice) return pip_.SubDeviceIndex;
  for (int i = 0, n = DeviceCount(); i < n; ++i)
    if (i != pip_.MainDevice) return i;
  return -1;
}

std::string TReserveRecLink::GetDeviceModelName(int device) {
  return DeviceModelName(device != pip_.MainDevice);
}

// True can also mean that the tuning is put off: a device still recording keeps its channel, and
// StartDeviceRecording tunes it later. One request is held per device, and a newer one replaces
// it.
bool TReserveRecLink::TuneDeviceForRecord(const schedule::TReserveItem& item, int device, int channel, int program) {
  if (device < 0 || device >= DeviceCount()) return false;
  if (busy_.count(device)) {
    deferred_[device] = {item, channel, program};
    return true;
  }
  return Tune(item, device, channel, program);
}

// The main device: a recording the alarm window shows ends first, then its own channel
// change. The second device: the user's recording on it ends (kept), its engine is the PIP's
// (started when the PIP is off) and takes the channel. Any other device records on a binding
// of its own, made when missing.
bool TReserveRecLink::Tune(const schedule::TReserveItem& item, int device, int channel, int program) {
  if (device == pip_.MainDevice) {
    if (main_.IsRecording() && alarm_.AlarmVisible()) alarm_.FinishCurrentReservation();
    // The alarm link is given 0 for the main device, whatever index the device has here.
    return alarm_.TuneDeviceForRecord(item, 0, channel, program);
  }
  if (device != SecondDevice()) {
    if (!pip_.CreateMultiCard(device)) return false;
    pip_.TuneMultiCard(device, channel, program);
    // StartDeviceRecording tunes again from this entry and refuses to start without one.
    otherTuning_[device] = Tuning{item, channel, program};
    return true;
  }
  // Stored before the PIP is started, so StartDeviceRecording can repeat the tuning even if
  // StartPip fails here.
  secondTuning_ = Tuning{item, channel, program};
  if (sub_.Recording()) sub_.StopSubRecording(true);
  if (!pip_.Sub()) {
    pip_.SubDeviceIndex = device;
    if (!pip_.StartPip()) return false;
  }
  pip_.SetPipChannel(channel, program);
  return true;
}

std::string TReserveRecLink::RecordExtension(int device, int channel, int program) {
  // For the main device, or an engine that is missing, not alive or without an extension, the
  // alarm link's answer is used.
  TPvr* sub = device == pip_.MainDevice ? nullptr : device == SecondDevice() ? pip_.Sub() : pip_.MultiCard(device);
  const std::string e = sub && sub->IsAlive() ? sub->RecExtension() : std::string{};
  return e.empty() ? alarm_.RecordExtension(0, channel, program) : e;
}

bool TReserveRecLink::StartDeviceRecording(int device, const std::filesystem::path& path) {
  if (const auto d = deferred_.find(device); d != deferred_.end()) {
    // Copied because the erase that follows destroys the map entry.
    const Tuning t = d->second;
    deferred_.erase(d);
    if (!Tune(t.item, device, t.channel, t.program)) return false;
  } else if (device != pip_.MainDevice && device != SecondDevice()) {
    // Made again when missing, then tuned again to the reservation's channel.
    const auto t = otherTuning_.find(device);
    if (t == otherTuning_.end()) return false;
    // A copy, since Tune assigns to this same map entry while it still reads its arguments.
    const Tuning tuning = t->second;
    if (!Tune(tuning.item, device, tuning.channel, tuning.program)) return false;
  } else if (device != pip_.MainDevice && !pip_.Sub() && secondTuning_) {
    const Tuning t = *secondTuning_;
    if (!Tune(t.item, device, t.channel, t.program)) return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  bool ok = false;
  if (device == pip_.MainDevice) {
    // A running recording must end before the next starts: through the alarm window's reservation
    // while that is visible, otherwise directly.
    if (main_.IsRecording()) {
      if (alarm_.AlarmVisible())
        alarm_.FinishCurrentReservation();
      else
        alarm_.StopMainRecording(true, false);
    }
    ok = alarm_.StartDeviceRecording(0, path);
  } else if (device != SecondDevice()) {
    if (TPvr* other = pip_.MultiCard(device)) {
      other->SetSubChannelRecord(pip_.MultiCardQamChannel(device, otherTuning_[device].channel, otherTuning_[device].program));
      // The callback may be unset, and a negative index leaves the engine's mixer as it is.
      if (pip_.DeviceMixerIndex)
        if (const int mixer = pip_.DeviceMixerIndex(device); mixer >= 0) other->SetAudioMixerIndex(mixer);
      ok = other->StartRecord(path.string());
    }
  } else if (TPvr* sub = pip_.Sub()) {
    if (sub_.Recording()) sub_.StopSubRecording(true);
    if (sub->IsRecording()) sub->StopRecord();
    // A playing picture goes on beside the recording; in other states the engine is asked to
    // record alone.
    ok = sub->Motion() == motionPlaying ? sub->PlayAndRecord(path.string()) : sub->StartRecord(path.string());
  }
  if (!ok) return false;
  // Marked after a successful start, so a failed one does not make later tunings wait.
  busy_.insert(device);
  // The slot advances its reservation next: the guide follows once that is done.
  if (OnReservationsChanged) OnReservationsChanged();
  return true;
}

void TReserveRecLink::StopDeviceRecording(int device, bool store, bool lastNormal, const std::string& path) {
  // Released before the listener is called, so a tuning made from there is carried out at once and
  // not put off.
  busy_.erase(device);
  if (OnReservationsChanged) OnReservationsChanged();
  if (device == pip_.MainDevice) {
    alarm_.StopDeviceRecording(0, store, lastNormal, path);
    return;
  }
  if (device != SecondDevice()) {
    if (TPvr* other = pip_.MultiCard(device)) other->Stop();
  } else if (TPvr* sub = pip_.Sub()) {
    StopSecondRecording(*sub);
  }
  // The file is deleted after the device has stopped writing to it. The main device returned
  // earlier, with its file left to the alarm link.
  if (!store && !path.empty()) DeleteUnkept(path, DeviceRecordPath(device));
}

}  // namespace vantra::shell
