/*
 * Watches the next reservation and carries it through to a finished recording, driven by two
 * timers that Pump polls. The alarm timer's mode is the state: idle (-1) leads to pre-alarm (0),
 * prepare (1) and start (2), and each handler arms the timer for the step that follows. A started
 * recording is followed by the progress timer until its end, and the stop comes back through the
 * controls' callback into AfterStop, which returns to idle or goes straight to a reservation that
 * is due. Everything shares next_, where a Start_Time of 0 or less means that nothing is waiting.
 */
#include "shell/alarm.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "schedule/codes.h"
#include "schedule/datetime.h"
#include "shell/record_files.h"
#include "shell/strings.h"
#include "win/clock.h"
#include "win/messages.h"

namespace vantra::shell {

namespace {
// Times here are counted in days, so one second is 1/86400; spans and leads are multiplied by this
// before they are compared.
constexpr double kSecond = 1.0 / 86400.0;

// The format may use up to three %s; arguments it does not use are ignored, and the result is cut
// at 1023 bytes.
std::string Fill(const std::string& format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format.c_str(), a.c_str(), b.c_str(), c.c_str());
  return buf;
}

std::string HourMinute(double t) {
  const auto c = schedule::DecodeDateTime(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}
}  // namespace

// Characters 4 to 7 are the channel in decimal and 8 to 11 the programme in hex, so a code ending
// in "0011000A" after its first four characters gives channel 11, programme 10. A short code or a
// wrong digit gives nullopt.
std::optional<CodeChannel> ChannelOfCode(const std::string& gcode) {
  if (gcode.size() < 12) return std::nullopt;
  CodeChannel c;
  for (size_t i = 4; i < 8; ++i) {
    if (gcode[i] < '0' || gcode[i] > '9') return std::nullopt;
    c.channel = c.channel * 10 + (gcode[i] - '0');
  }
  for (size_t i = 8; i < 12; ++i) {
    const char h = gcode[i];
    const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    c.programme = c.programme * 16 + v;
  }
  return c;
}

TRecAlarm::TRecAlarm(IControlDevice& dev, TControls& controls, IAlarmPeers& peers, AlarmOptions options)
    : dev_(dev), controls_(controls), peers_(peers), options_(options) {
  // The callback holds a bare pointer to this object, so it must outlive the recordings that
  // controls_ can still report. Stops of manual recordings are passed over unless a scheduled one
  // is marked as running.
  controls_.OnRecordingStopped = [this](bool store, bool scheduled, bool was) {
    if (scheduled || scheduledRecording_) AfterStop(store, was);
  };
}

double TRecAlarm::Now() const { return schedule::NowLocal(); }

void TRecAlarm::SetNextReservation(const schedule::TReserveItem& item) {
  next_ = item;
  SetAlarmTimerMode(-1, true);
}

void TRecAlarm::GetNextReserved(const std::string& gcode) {
  if (next_.GCode == gcode) {
    alarm_.SetEnabled(false);
    next_ = {};
    SetAlarmTimerMode(-1, true);
  }
  peers_.GetLatestReserved();
}

// Sets the tick to the step: 200 ms for modes 0 and 2, 1 s for mode 1, 10 s for idle. The mode is
// stored even when the timer stays off.
void TRecAlarm::SetAlarmTimerMode(int mode, bool enable) {
  alarm_.SetEnabled(false);
  mode_ = mode;
  alarm_.SetInterval(mode == 0 || mode == 2 ? 200 : mode == 1 ? 1000 : 10000);
  alarm_.SetEnabled(enable);
}

void TRecAlarm::Pump() {
  if (alarm_.Due()) {
    switch (mode_) {
      case 0: AlarmPreAlarm(); break;
      case 1: PrepareScheduledRecording(); break;
      case 2: StartScheduledRecording(); break;
      default: AlarmIdle(); break;
    }
  }
  if (progress_.Due()) RecProgressTick();
}

void TRecAlarm::Skip() {
  peers_.AdvanceReservation(next_, Now());
  // Cleared before the peers are asked for the next one; clearing afterwards would wipe a
  // reservation which that call hands to SetNextReservation.
  next_ = {};
  SetAlarmTimerMode(-1, true);
  peers_.GetLatestReserved();
}

void TRecAlarm::AlarmIdle() {
  if (peers_.GetReservationCount() <= 0 || next_.Start_Time <= 0) return;
  // With 10 s between idle ticks, the 20 s lead leaves time for the steps before the start: a tick
  // 23 s ahead still waits, the next at about 13 s goes on.
  if (Now() < next_.Start_Time - 20 * kSecond) return;
  alarm_.SetEnabled(false);
  if (dev_.IsRecording()) {
    const std::string text = Fill(Text(59053), next_.ReservePgName);
    // Nobody there to answer: the recording that runs goes on and the new one is skipped.
    if (peers_.Ask(text, Text(59054), 5, false)) {
      StopCurrentRecording();
    } else {
      Skip();
      return;
    }
  }
  SetAlarmTimerMode(0, true);
}

void TRecAlarm::AlarmPreAlarm() {
  alarm_.SetEnabled(false);
  // The lead is tested again, so a reservation that has been cleared or is now further off drops
  // back to idle.
  if (next_.Start_Time <= 0 || next_.Start_Time - Now() > 20 * kSecond) {
    SetAlarmTimerMode(-1, true);
    return;
  }
  if (!dev_.IsRecording() && next_.IsRecord) peers_.ShowCountdown(next_.Start_Time);
  SetAlarmTimerMode(1, true);
}

// Returns false only when the user refuses. `changed` tells the caller that a switch was really
// made and needs time to settle; a stopped device is switched without a question.
bool TRecAlarm::ChangeChannelForRecord(const schedule::TReserveItem& item, int channel, int programme, bool* changed) {
  *changed = false;
  if (!peers_.NeedsChannelChange(channel, programme)) return true;
  const bool stopped = dev_.Motion() == motionStop;
  const std::string format = Text(item.IsRecord ? 59055 : 60111);
  // Nobody there to answer: the reservation goes ahead.
  if (!stopped && !peers_.Ask(Fill(format, item.ReserveFName, "", peers_.ChannelText(channel)), Text(59059), 6, true))
    return false;
  peers_.ChangeChannel(channel, programme);
  *changed = true;
  return true;
}

void TRecAlarm::PrepareScheduledRecording() {
  controls_.Options().SubChannelRecord = true;
  alarm_.SetEnabled(false);
  // The pre-roll moves the start forward: with 10 s, a 20:00:00 reservation begins at 19:59:50,
  // and the countdown runs to that moment.
  const double start = next_.Start_Time - options_.RecPrerollSeconds * kSecond;
  const std::optional<CodeChannel> cc = ChannelOfCode(next_.GCode);
  if (next_.Start_Time <= 0 || !cc) {
    SetAlarmTimerMode(-1, true);
    return;
  }
  int programme = cc->programme;
  if (options_.CountryCode == 82 && schedule::IsReservationCode(next_.GCode) && cc->channel >= 5000 && programme == 0)
    programme = 1;
  const bool sourceChanged = peers_.SwitchSourceForRecord(cc->channel, !next_.GCode.empty() && next_.GCode[0] == 'D');
  bool changed = false;
  if (!ChangeChannelForRecord(next_, cc->channel, programme, &changed)) {
    suppressEndQuestion_ = true;
    Skip();
    peers_.HideAlarm();
    return;
  }
  // After a switch, wait a tick and run the whole step again. The countdown and start are reached
  // only on a pass that needed no change.
  if (sourceChanged || changed) {
    SetAlarmTimerMode(1, true);
    return;
  }
  peers_.ShowCountdown(start);
  if (Now() >= start) {
    SetAlarmTimerMode(2, true);
  } else {
    SetAlarmTimerMode(1, true);
  }
}

void TRecAlarm::StartScheduledRecording() {
  // The timer is off while the start is worked through; each way out below arms idle again.
  SetAlarmTimerMode(-1, false);
  const bool wasLive = dev_.IsLivePlaying();
  if (next_.Start_Time <= 0) {
    SetAlarmTimerMode(-1, true);
    return;
  }
  std::string name = next_.ReserveFName.empty() ? next_.ReservePgName : next_.ReserveFName;
  if (options_.AutoNamed) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    // SYSTEMTIME counts weekdays from Sunday as 0, so the title gets 1 for Sunday to 7 for
    // Saturday.
    name = MakeRecordTitle(st.wYear, st.wMonth, st.wDay, st.wDayOfWeek + 1, st.wHour, st.wMinute, st.wSecond, "", "") + name;
  }
  // The copy is what the rest of the method works from, because next_ is cleared before the
  // recording starts.
  const schedule::TReserveItem item = next_;
  peers_.AdvanceReservation(item, Now());
  next_ = {};
  if (!item.IsRecord) {
    // A watch reminder ends at its channel.
    peers_.GetLatestReserved();
    SetAlarmTimerMode(-1, true);
    return;
  }
  RecordNameRequest req;
  req.name = name;
  req.folder = controls_.Options().RecordPath.empty() ? RecordFolder().string() : controls_.Options().RecordPath;
  req.defaultExt = controls_.DefaultRecordExt;
  std::error_code ec;
  std::filesystem::create_directories(req.folder, ec);
  // The callback lets the builder pass over names already on disk. Without a free name the
  // recording is given up, as next_ has already been cleared.
  const std::optional<std::string> file =
      BuildRecordFileName(req, [](const std::string& f) { return RecordFileExists(f, LowerExtension(f)); });
  if (!file) {
    peers_.Message("no free recording name for " + name, Text(59059), 5);
    SetAlarmTimerMode(-1, true);
    return;
  }
  CurrentRecording rec;
  rec.gcode = item.GCode;
  rec.devId = item.DevId;
  rec.name = item.ReservePgName;
  rec.channelName = item.ReserveChName;
  rec.file = *file;
  rec.start = item.Start_Time;
  rec.end = item.End_Time;
  rec.attribute = item.Attribute;
  rec.etc = item.etcStr;
  peers_.SetScheduledInfo(*file, item.Start_Time, item.End_Time);
  scheduledRecording_ = controls_.StartScheduledFile(rec, wasLive || resumeLive_);
  resumeLive_ = false;
  progress_.SetEnabled(scheduledRecording_);
  SetAlarmTimerMode(-1, true);
}

void TRecAlarm::RecProgressTick() {
  const CurrentRecording& rec = controls_.CurRec();
  peers_.UpdateProgress(rec.end - rec.start, Now() - rec.start);
  if (Now() >= rec.end) {
    progress_.SetEnabled(false);
    StopCurrentRecording();
  } else if (!alarm_.Enabled()) {
    SetAlarmTimerMode(-1, true);
  }
}

// `span` is in days, so 30 minutes is 30/1440. Only the added stretch, from the old end to the new
// one, is checked against other reservations; an overlap leaves the end as it was.
void TRecAlarm::ExtendRecording(double span) {
  const CurrentRecording& rec = controls_.CurRec();
  const double newEnd = rec.end + span;
  const std::string other = peers_.FindOverlap(rec.gcode, rec.end, newEnd);
  if (!other.empty()) {
    peers_.Message("Overlapping reservation: " + other, Text(59059), 5);
    return;
  }
  controls_.SetRecordingEnd(newEnd);
  peers_.SetDurationLabel("(Duration: " + HourMinute(rec.start) + "~" + HourMinute(newEnd) + ")");
}

void TRecAlarm::StopCurrentRecording() {
  progress_.SetEnabled(false);
  // Copied by value so that the file name for the message does not depend on what the stop does to
  // the controls' record.
  const CurrentRecording rec = controls_.CurRec();
  const bool scheduled = scheduledRecording_;
  controls_.StopMainRecording(true, scheduled);
  peers_.Message(Fill(Text(59071), std::filesystem::path(rec.file).filename().string()), Text(59059), 5);
}

void TRecAlarm::AfterStop(bool store, bool wasRecording) {
  scheduledRecording_ = false;
  progress_.SetEnabled(false);
  peers_.HideAlarm();
  // The next reservation within 30 s of now starts at once.
  if (store && peers_.GetReservationCount() > 0 && next_.Start_Time > 0 &&
      std::fabs(next_.Start_Time - Now()) <= 30 * kSecond) {
    // The timer stays off because the preparation is called directly, without waiting for a tick;
    // it arms the timer itself on every path.
    SetAlarmTimerMode(1, false);
    PrepareScheduledRecording();
    return;
  }
  SetAlarmTimerMode(-1, true);
  if (wasRecording && store && !suppressEndQuestion_) endCheckPending_ = true;
  // The suppression counts for one stop only; a refused channel change sets it.
  suppressEndQuestion_ = false;
}

// A reservation must be more than 5 minutes away, or absent. The flag skips the alarm window's
// test only, so other recording windows still block the end.
bool TRecAlarm::CanProgramBeTerminated(bool ignoreAlarmWindow) {
  if ((!ignoreAlarmWindow && peers_.AlarmVisible()) || peers_.OtherRecordingWindows()) return false;
  return next_.Start_Time <= 0 || next_.Start_Time - Now() > 5 * 60 * kSecond;
}

void TRecAlarm::TrayToHdtvTerminateProgram(bool fromTray, bool force) {
  endCheckPending_ = false;
  // A forced request during a recording keeps the recording (stopped and stored) and ends.
  if (!CanProgramBeTerminated(force) || !peers_.TrayExists()) return;
  if (force) {
    if (dev_.IsRecording()) StopCurrentRecording();
  } else if (dev_.IsRecording()) {
    return;
  }
  const double next = next_.Start_Time;
  // With no reservation the lead is a huge number of days, which passes the limits below.
  const double ahead = next > 0 ? next - Now() : 1e9;
  if (!fromTray && options_.SystemShutdowmMode == 4) {
    if (ahead <= 6 * 60 * kSecond) return;
    if (peers_.Ask(Text(59118), Text(55531), 10, true)) {
      peers_.Terminate();
      peers_.SendTray(WM_TRAY_PROGRAM_RESTART, 4, 1);
    }
    return;
  }
  if (ahead <= 60 * kSecond) return;
  // An unforced request from the tray uses mode 4 whatever the option says; otherwise the option
  // decides, and a value outside 1 to 4 ends nothing.
  const int mode = fromTray && !force ? 4 : options_.ProgramTerminateMode;
  uint32_t text = 0;
  switch (mode) {
    case 1: text = 59114; break;
    case 2: text = 59116; break;
    case 3: text = 59117; break;
    case 4: text = 59115; break;
    default: return;
  }
  if (!peers_.Ask(Text(text), Text(55531), 10, true)) return;
  peers_.Terminate();
  if (mode == 2 || mode == 3) peers_.SendTray(WM_TRAY_PROGRAM_RESTART, static_cast<uintptr_t>(mode), 0);
}

void TRecAlarm::RecordLimitReached() {
  // Read before the stop, which can change the motion state. Live playing goes on after the limit;
  // in other states the device is stopped too.
  const bool wasLive = dev_.Motion() == motionPlayingAndRecording;
  StopCurrentRecording();
  peers_.Message(Text(59073), Text(59059), 5);
  if (!wasLive) dev_.Stop();
}

}  // namespace vantra::shell
