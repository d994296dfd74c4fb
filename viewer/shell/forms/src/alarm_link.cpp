#include "shell/alarm_link.h"

#include <cstdio>

#include "gui/message_box.h"
#include "settings/channel_codes.h"
#include "settings/shared_values.h"
#include "win/messages.h"
#include "win/window.h"

namespace vantra::shell {

TAlarmLink::TAlarmLink(TPvr& pvr, TControllerPanel& panel, TShellCore& core, std::function<void()> terminate)
    : pvr_(pvr), panel_(panel), core_(core), terminate_(std::move(terminate)), dev_(pvr) {
  alarm_ = std::make_unique<TRecAlarm>(dev_, panel_.Controls(), *this);
  panel_.OnRecorded = [this](const CurrentRecording& rec) { AddRecordedRow(rec); };
}

TAlarmLink::~TAlarmLink() { panel_.OnRecorded = nullptr; }

// The database opens on first use, so a viewer without reservations never creates it.
schedule::ScheduleDb& TAlarmLink::Db() {
  if (!db_) {
    db_ = std::make_unique<schedule::ScheduleDb>();
    store_ = std::make_unique<schedule::ReservationStore>(*db_, *this);
    store_->SetGuideCode(pvr_.CountryCode());
  }
  return *db_;
}

void TAlarmLink::Pump() {
  alarm_->Pump();
  if (!alarm_->EndCheckPending()) return;
  const settings::shared::PowerSettings p = settings::shared::ReadPowerSettings();
  alarm_->Options().ProgramTerminateMode = p.ProgramTerminateMode;
  alarm_->Options().SystemShutdowmMode = p.SystemShutdowmMode;
  alarm_->TrayToHdtvTerminateProgram(false, false);
}

void TAlarmLink::Reload() {
  panel_.Controls().Options() = ControlOptions::Read();
  try {
    Db();
    store_->LoadReservations();
    store_->GetLatestReserved();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VantraHDTV: reservations not read: %s\n", e.what());
  }
}

std::string TAlarmLink::RunningCode() {
  const CurrentRecording& r = panel_.Controls().CurRec();
  return r.isRecord ? r.gcode : std::string{};
}

int TAlarmLink::GetReservationCount() { return store_ ? store_->GetReservationCount() : 0; }

void TAlarmLink::AdvanceReservation(const schedule::TReserveItem& item, double now) {
  if (store_) store_->AdvanceReservation(item, false, now);
}

void TAlarmLink::GetLatestReserved() {
  if (store_) store_->GetLatestReserved();
}

std::string TAlarmLink::FindOverlap(const std::string& code, double start, double end) {
  int index = -1;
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
    schedule::RecordedStore(Db()).AddRecordedRow(item, schedule::NowLocal());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VantraHDTV: recorded list not written: %s\n", e.what());
  }
}

bool TAlarmLink::Ask(const std::string& text, const std::string& caption, int seconds, bool unanswered) {
  return gui::TimedMessageBox(nullptr, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION,
                              static_cast<DWORD>(seconds) * 1000, unanswered ? IDYES : IDNO) == IDYES;
}

void TAlarmLink::Message(const std::string& text, const std::string& caption, int seconds) {
  panel_.ShowInfoBox(text, caption, seconds);
}

bool TAlarmLink::SwitchSourceForRecord(int channel, bool) {
  const TSource want = channel == 0 ? sourceVideo : channel == 9999 ? sourceSvhs : sourceTuner;
  if (pvr_.Source() == want) return false;
  pvr_.SetSource(want);
  return true;
}

bool TAlarmLink::NeedsChannelChange(int channel, int programme) {
  if (channel == 0 || channel == 9999) return false;
  return core_.RfChannel2Go() != channel || (programme > 0 && core_.PreProgramNumber2Go() != programme);
}

void TAlarmLink::ChangeChannel(int channel, int programme) {
  if (programme > 0) core_.StoreProgramNumber(programme);
  core_.RequestChannelChange(channel);
}

bool TAlarmLink::TrayExists() { return FindWindow(kTrayWindow.class_name, kTrayWindow.caption) != nullptr; }

void TAlarmLink::SendTray(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (HWND tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption)) SendMessage(tray, msg, wParam, lParam);
}

}  // namespace vantra::shell
