// The recording steps of the main job: a manual recording by the remote's record key (direct
// recording, no dialog), time-shift paused and resumed by the remote's play/pause key, and a
// one-time reservation written to the schedule database and run by the viewer. Each file made
// is checked with ffprobe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "rundemo/power.h"
#include "rundemo/steps.h"

namespace vantra::rundemo {

// The recording settings the steps rely on, held for the run: "DirectRecord" on (the record
// key records at once, without its dialog) and "PreviewOnly" off (the viewer starts on live TV,
// whatever time-shift state an earlier run left stored). The tray's "StartProgramMode" is left
// as stored, so that the viewer the tray starts for a reservation starts as users have it
// (by default stopped and minimised) and records without playing first.
class RecordSettingsGuard : public HeldValues {
 public:
  RecordSettingsGuard();
};

StepResult ManualRecordingStep(Session& s);
// A viewer without the controller writes no position fields in its harness records (or has no
// harness): its recording steps are not built yet.
bool ViewerHasControls(Session& s);
// Records with the remote's record key (5194) for `seconds` and waits until the file no longer
// grows; nullopt with the reason when no recording was made.
std::optional<std::filesystem::path> RecordByKey(Session& s, int seconds, std::string* why);
StepResult TimeShiftPauseResumeStep(Session& s);
StepResult ScheduledRecordingStep(Session& s);
// Plays the manual step's recording through a second start of the viewer and seeks in it with
// a bar drag; the viewer is left playing the file.
StepResult PlaybackBarDragStep(Session& s);

// The position text and stream position a harness record carries; nullopt when absent.
struct ShotPosition {
  std::string positionLed;
  int32_t streamPosition = 0;
  std::optional<int32_t> streamLength;  // seconds time-shift holds up to live, when the record says
  std::string nextReservation;
  bool picture = false;  // the video panel held a picture
};
std::optional<ShotPosition> ParseShotPosition(const std::string& json);
// Why the offset behind live did not hold over `window` seconds of playing after a resume
// (the shots of the pause, then of the playing); nullopt when it held.
std::optional<std::string> ResumedOffsetFault(const ShotPosition& paused1, const ShotPosition& paused2,
                                              const ShotPosition& resumed, const ShotPosition& later, double window);
// What ffprobe says of a recording: its duration and stream count; nullopt when it cannot read it.
struct ProbeResult {
  double duration = 0;
  int streams = 0;
};
std::optional<ProbeResult> ProbeRecording(const std::string& file);
// A shell word of `s`, and the standard output of a shell command.
std::string ShellQuote(const std::string& s);
std::string CommandOutput(const std::string& command);

}  // namespace vantra::rundemo
