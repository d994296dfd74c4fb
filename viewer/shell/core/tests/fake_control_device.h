// A small stand-in for the controller's device and windows: it keeps the state the logic
// reads and logs what was asked of it, in order.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/controls.h"

namespace vantra::shell::fakes {

// Stands in for the controller's device and windows so that control logic can run without
// hardware. FakeDevice answers queries from plain fields that a test may set beforehand, and its
// commands change those fields and mostly add a line to one ordered log. Recording and still
// capture also write real files. FakeHost keeps what it was asked to show and returns a prepared
// answer for the record dialog.
struct FakeDevice : IControlDevice {
  TMotion motion = motionPlaying;
  bool live = true, digital = true, preview = false, scrub = false;
  TSource source = sourceTuner;
  // Each capability is a bit at its enum's position, and HasRec shifts it down to test it; clear a
  // bit here to take the feature away.
  uint32_t rec = (1u << cap1TimeShift) | (1u << cap1Still) | (1u << cap1SwEncoder) | (1u << cap1MarkInOut);
  uint32_t play = (1u << cap2DtvTuner) | (1u << cap2MultiFiles), play2 = 0;
  int32_t dll = 2, length = 600, position = 0, abs = 0, rate = 1000, pauseBuffer = 0, modulation = 0;
  uint32_t win = 0x200600;
  int64_t capacity = 0;
  std::string stillExt = ".jpg";
  // What was asked of the device, in order.
  std::vector<std::string> log;
  std::vector<std::string> multi;

  void Say(const std::string& s) { log.push_back(s); }
  TMotion Motion() override { return motion; }
  bool IsLive() override { return live; }
  bool IsRecording() override { return motion == motionRecording || motion == motionPlayingAndRecording; }
  bool IsRecordingOnly() override { return motion == motionRecording; }
  // Needs the live flag as well as a playing motion, so Play() after a file has been opened still
  // gives false.
  bool IsLivePlaying() override { return live && (motion == motionPlaying || motion == motionPlayingAndRecording); }
  bool IsDigitalMode() override { return digital; }
  TSource Source() override { return source; }
  bool HasRec(TRecCapability c) override { return rec >> c & 1; }
  bool HasPlay(TPlayCapability c) override { return play >> c & 1; }
  bool HasPlay2(TPlayCapability2 c) override { return play2 >> c & 1; }
  int32_t DllVersion() override { return dll; }
  uint32_t WinVersion() override { return win; }
  int32_t DtvModulation() override { return modulation; }
  TQuality MasterQuality() override { return qualStandard; }
  bool IsPreview() override { return preview; }
  void SetIsPreview(bool on) override { preview = on, Say(on ? "preview on" : "preview off"); }
  int32_t StreamLength() override { return length; }
  int32_t StreamPosition() override { return position; }
  // The value is stored as given, not clamped to length, so a test sees exactly what the logic
  // asked for.
  void SetStreamPosition(int32_t s) override { position = s, Say("pos " + std::to_string(s)); }
  int32_t AbsStreamPosition() override { return abs; }
  void SetAbsStreamPosition(int32_t s) override { abs = s, Say("abs " + std::to_string(s)); }
  // Only logged: position keeps its old value.
  void SetPausedStreamPosition(int32_t s) override { Say("paused pos " + std::to_string(s)); }
  bool IsScrubMode() override { return scrub; }
  void SetIsScrubMode(bool on) override { scrub = on; }
  int32_t PauseBufferSeconds() override { return pauseBuffer; }
  int64_t RecordCapacitySeconds() override { return capacity; }
  int32_t Rate() override { return rate; }
  void SetRate(int32_t r) override { rate = r, Say("rate " + std::to_string(r)); }
  void Play() override { motion = motionPlaying, Say("play"); }
  void Stop() override { motion = motionStop, Say("stop"); }
  void Pause() override {
    // A second pause resumes to live or file playing according to the live flag. A recording isn't
    // remembered: pausing motionPlayingAndRecording and resuming gives motionPlaying.
    motion = motion == motionPause ? (live ? motionPlaying : motionFilePlaying) : motionPause;
    Say("pause");
  }
  bool StartRecord(const std::string& f) override { return Record(f, motionRecording); }
  bool PlayAndRecord(const std::string& f) override { return Record(f, motionPlayingAndRecording); }
  bool Record(const std::string& f, TMotion m) {
    // Writes a real file of 614,400 bytes, replacing any earlier content, for logic that looks at
    // the recording on disk. The temporary stream is closed at the end of this statement, before
    // the motion changes.
    std::ofstream(f) << std::string(600 * 1024, 'r');
    motion = m;
    Say("record " + f);
    return true;
  }
  void StopLiveRecord() override {
    // Keeps playback going only if it ran beside the recording; from any other motion the device
    // ends up stopped.
    motion = motion == motionPlayingAndRecording ? motionPlaying : motionStop;
    Say("stop record");
  }
  bool PlayFile(const std::string& f) override { return File("file " + f); }
  bool PlayTypedFile(FileKind k, const std::string& f) override {
    // Any kind other than Mpeg and Avi is logged as wmv.
    return File((k == FileKind::Mpeg ? "mpeg " : k == FileKind::Avi ? "avi " : "wmv ") + f);
  }
  bool PlaybackMultiFiles(const std::vector<std::string>& files) override {
    // The log line holds only the number of files, so the list itself is kept for checks on names
    // and order.
    multi = files;
    return File("multi " + std::to_string(files.size()));
  }
  // Common end of the file playing calls. It clears live and switches the source to file, and no
  // method here sets them back, so a test that wants live again must do so itself.
  bool File(const std::string& what) {
    motion = motionFilePlaying;
    live = preview = false;
    source = sourceFile;
    Say(what);
    return true;
  }
  bool StillCapture(const std::string& f) override {
    std::ofstream(f) << "still";
    Say("still " + f);
    return true;
  }
  std::string StillExtension() override { return stillExt; }
  std::string LstExtension() override { return ".tpl"; }
  std::string RecExtension() override { return ".tp"; }
  int32_t volume = 7;
  bool mute = false;
  // Muting hides the level without losing it: 7 reads as 0 while muted and as 7 again afterwards.
  // SetVolume while muted changes the stored level but doesn't unmute.
  int32_t Volume() override { return mute ? 0 : volume; }
  void SetVolume(int32_t v) override { volume = v; }
  bool Mute() override { return mute; }
  void SetMute(bool on) override { mute = on; }
};

struct FakeHost : IControlsHost {
  std::vector<std::string> osd, boxes, snapshots;
  std::vector<CurrentRecording> rows;
  // Empty by default, so RecordDialog returns no result until a test fills this in; the request is
  // stored in asked either way.
  std::optional<RecordDialogResult> answer;
  std::vector<RecordDialogRequest> asked;
  void ShowStatusOsd(const std::string& t) override { osd.push_back(t); }
  void ShowInfoBox(const std::string& t, const std::string& c, int s) override {
    // The three values are joined with bars so that a test can compare one string.
    boxes.push_back(t + "|" + c + "|" + std::to_string(s));
  }
  void ShowSnapshotName(const std::string& n) override { snapshots.push_back(n); }
  std::optional<RecordDialogResult> RecordDialog(const RecordDialogRequest& r) override {
    asked.push_back(r);
    return answer;
  }
  void AddRecordedRow(const CurrentRecording& r) override { rows.push_back(r); }
  std::vector<KeyAction> actions;
  std::vector<std::string> volumes;
  // Reports success for each action, so the caller sees it as handled.
  bool RunKeyAction(KeyAction a) override {
    actions.push_back(a);
    return true;
  }
  void ShowVolume(const std::string& t, int) override { volumes.push_back(t); }
};

}  // namespace vantra::shell::fakes
