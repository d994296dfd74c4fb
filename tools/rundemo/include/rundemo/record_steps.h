// The recording steps of the main job: a manual recording by the remote's record key (direct
// recording, no dialog), time-shift paused and resumed by the remote's play/pause key, and a
// one-time reservation written to the schedule database and run by the viewer. Each file made
// is checked with ffprobe.
#pragma once

#include <optional>
#include <string>

#include "rundemo/steps.h"

namespace vantra::rundemo {

// "DirectRecord" of the viewer's settings set to 1 before the viewer starts and put back as it
// was (a missing value stays missing) when the guard goes.
class DirectRecordGuard {
 public:
  DirectRecordGuard();
  ~DirectRecordGuard();
  DirectRecordGuard(const DirectRecordGuard&) = delete;
  DirectRecordGuard& operator=(const DirectRecordGuard&) = delete;

 private:
  std::optional<int32_t> saved_;
};

StepResult ManualRecordingStep(Session& s);
StepResult TimeShiftPauseResumeStep(Session& s);
StepResult ScheduledRecordingStep(Session& s);

// The position text and stream position a harness record carries; nullopt when absent.
struct ShotPosition {
  std::string positionLed;
  int32_t streamPosition = 0;
  std::string nextReservation;
};
std::optional<ShotPosition> ParseShotPosition(const std::string& json);
// What ffprobe says of a recording: its duration and stream count; nullopt when it cannot read it.
struct ProbeResult {
  double duration = 0;
  int streams = 0;
};
std::optional<ProbeResult> ProbeRecording(const std::string& file);

}  // namespace vantra::rundemo
