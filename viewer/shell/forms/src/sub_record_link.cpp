#include "shell/sub_record_link.h"

#include <algorithm>
#include <filesystem>

#include "schedule/codes.h"
#include "shell/control_files.h"
#include "shell/record_files.h"
#include "shell/strings.h"

namespace vantra::shell {

TSubRecordLink::TSubRecordLink(TPipLink& pip, TControllerPanel& panel, TAlarmLink& alarm, QWidget* owner)
    : pip_(pip), panel_(panel), alarm_(alarm) {
  window_ = std::make_unique<reserve::TMultiRecForm>(*this, [] { return schedule::NowLocal(); }, owner);
}

TSubRecordLink::~TSubRecordLink() {
  if (recording_) StopSubRecording(true);
  window_.reset();
}

bool TSubRecordLink::StartSubRecording(const std::string& name, int minutes) {
  TPvr* sub = pip_.Sub();
  if (recording_ || !sub || !pip_.IsPipOn()) return false;
  minutes = std::clamp(minutes, 1, 24 * 60 - 1);
  TControls& c = panel_.Controls();
  RecordNameRequest req;
  req.name = name;
  req.folder = RecordFolderOf(c.Options()).string();
  req.defaultExt = c.DefaultRecordExt;
  std::error_code ec;
  std::filesystem::create_directories(req.folder, ec);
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
  rec_.end = now + minutes / 1440.0;
  rec_.gcode = schedule::MakeGCode(schedule::GuidePrefix(c.Country, 'M'), 'M', ch.code, rec_.start, rec_.end, ch.program);
  rec_.devId = pip_.SubDeviceIndex;
  rec_.name = std::filesystem::path(*file).stem().string();
  rec_.file = *file;
  rec_.isRecord = true;
  rec_.attribute = schedule::PackAttribute({6, 0, 0});
  recording_ = true;
  window_->SetRecordInfo(*file, minutes, true, false);
  window_->StartProgress(rec_.start, rec_.end - rec_.start);
  return true;
}

void TSubRecordLink::StopSubRecording(bool store) {
  if (!recording_) return;
  recording_ = false;
  if (TPvr* sub = pip_.Sub()) {
    const TMotion was = sub->Motion();
    sub->Stop();
    if (was == motionPlayingAndRecording) sub->Play();
  }
  window_->StopProgress();
  if (!store) {
    const std::filesystem::path folder = RecordFolderOf(panel_.Controls().Options());
    const std::string ext = std::filesystem::path(rec_.file).extension().string();
    DeleteRecordFiles(rec_.file, folder.string(), ext, folder, ext);
    return;
  }
  std::string done = Text(59071);
  if (const size_t at = done.find("%s"); at != std::string::npos)
    done.replace(at, 2, "(PIP) " + std::filesystem::path(rec_.file).filename().string());
  alarm_.TimedMessageBox(done, Text(59059), 5);
  // Filed as the main device's recordings are, whether or not the stream guide is in use.
  CurrentRecording kept = rec_;
  kept.end = schedule::NowLocal();
  alarm_.AddRecordedRow(kept);
}

// The window lengthens its own count; the recording's end follows.
void TSubRecordLink::ExtendRecording(schedule::TDateTime span) { rec_.end += span; }

}  // namespace vantra::shell
