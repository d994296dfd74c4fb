// The main window's logic without its widgets: the watchdog that carries out requested work on
// later ticks, typed channel numbers, channel navigation (zapping, requests, immediate changes,
// the tray's programme-view request). Timers run on the platform clock; the window (or a test)
// calls Pump() from its event loop and the due timers fire in it.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "shell/ch_manager.h"
#include "shell/messages.h"
#include "shell/pvr.h"

namespace vantra::shell {

// A timer on the platform clock: fires when enabled and its interval has passed.
class ClockTimer {
 public:
  explicit ClockTimer(uint32_t interval_ms = 1000) : interval_(interval_ms) {}
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  // A new interval restarts the count, as the window timers do.
  void SetInterval(uint32_t ms);
  uint32_t Interval() const { return interval_; }
  // True (and re-armed) when due at the clock's now.
  bool Due();

 private:
  uint32_t interval_;
  bool enabled_ = false;
  int64_t due_ = 0;
};

// Work the watchdog carries out on a later tick for other parts of the viewer (the tick it
// runs on is in brackets): full screen again after a display change (2nd), minimise after a
// tray stop (1st), the controller's first showing (1st), the rate text (2nd), the channel
// scan question (1st), the file list's start (1st), full screen (1st), the analog
// deinterlace choice (1st), the manual reservation (1st), the end-of-recording check (1st)
// and the aspect text (1st).
enum class Deferred {
  kRestoreFullScreen, kMinimizeOnStop, kStartup, kRateOsd, kAskChannelScan, kStartPlaylist, kFullScreen,
  kDeinterlace, kManualRec, kTerminate, kAspectOsd, kCount
};

// The multi-sound choice for an analog channel: the availability word of the device and the
// stored language and sound choices.
int ChooseMultiSound(int32_t available, int32_t multiLanguage, int32_t multiSound);
// The aspect menu caption shortened for the picture's text box.
std::string AspectOsdText(std::string caption, bool englishImages);

// What the logic asks of the windows around it; every call has a harmless default.
class IShellHost {
 public:
  virtual ~IShellHost() = default;
  virtual void ShowOsdText(const std::string&) {}
  virtual void ShowChannelNumber(int32_t) {}
  virtual void PlayButton() {}
  virtual void PauseButton() {}
  virtual void ShowSignal(int32_t) {}
  virtual void ShowMessage(const std::string&) {}
  virtual void SetInputSource(int) {}
  virtual void ShowErrorBox(const std::string&, int /*seconds*/) {}
  virtual void ShowOverlayFailure() {}
  virtual void TerminateApp() {}
  virtual void OnMotionChanged(TMotion) {}
  virtual void OnStreamPosition(int32_t /*length*/, int32_t /*position*/) {}
  virtual void OnEncoderChanged(TEncEventCode) {}
  virtual void OnEndOfStream() {}
  virtual void OnDiskFull() {}
  // Engine reactions that belong to the controller's windows.
  virtual void StopMainRecording() {}
  virtual void ReturnToLive() {}
  virtual void OnRateChanged(int32_t /*rate*/) {}
  virtual void OnTimeShiftStart(int64_t /*absStart*/) {}
  virtual void OnAspectChanged(uint8_t /*ratio*/) {}
  virtual void OnDtvModeChanged(bool /*isDtv*/) {}
  // The video window may sit on a second monitor: its decoder or picture is set again there.
  virtual void RefreshForMonitor() {}
  // The settings' picture values to the engine again once the picture plays again after a
  // restart (colour steps given while the engine had no video path are not kept).
  virtual void ApplyPictureSettings() {}
  // Frames of the audio-type and resolution buttons.
  virtual void ShowAudioTypeFrame(int) {}
  virtual void ShowResolutionFrame(int) {}
  // Decoder events for the settings' decoder page (0x83EA aspect or crop, 0x83EB connection
  // failed, 0xBAE5 fallback, 0xBAE7 stream type) and guide, teletext and picture-in-picture
  // events (0xBAD7, 0xBAD9, 0xBADA, 0xBADF, 0xBAE3, 0x8190) for their windows.
  virtual void OnDecoderEvent(int32_t /*code*/, int32_t /*value*/) {}
  virtual void OnWindowEvent(int32_t /*code*/, intptr_t /*value*/) {}
  // The played file's or tape's programmes changed (InputProgrammes): the programme menu and
  // indicator are built again.
  virtual void OnInputProgrammes() {}
  // The pause folder and the record folder (the disk-full decision compares their file systems).
  virtual std::pair<std::string, std::string> PauseAndRecordFolders() { return {}; }
  // Whether the second-language menu item is checked (PIDs are then always applied).
  virtual bool SecondLanguage() { return false; }
  // Message 6045 from the tray: the program-terminate handler with the tray's mode.
  virtual void OnProgramTerminate(bool /*fromTray*/, int /*mode*/) {}
  // Whether the last command came from the mouse or keyboard (else the remote, whose OSD
  // text may be larger).
  virtual void SetLocalInput(bool) {}
  // The options' tuning signal type: 0 air, 1 cable, 2 T-DMB.
  virtual int TuningSignalType() { return 0; }
  // A deferred request has come due.
  virtual void RunDeferred(Deferred) {}
  // The digital audio goes out as S/PDIF.
  virtual bool SpdifOutput() { return false; }
  // The stored "AudioMultiSound" and "AudioMultiLanguage" choices.
  virtual std::pair<int32_t, int32_t> MultiSoundSettings() { return {1, 0}; }
  // The multi-sound menu filled for the availability word, with the choice checked.
  virtual void FillMultiSoundMenu(int32_t /*available*/, int /*choice*/) {}
  virtual void ReloadReservations() {}
  // The screen saver and monitor power saving held off until the program ends.
  virtual void InhibitScreenSaver() {}
  // "Please close this application before entering the suspend mode."
  virtual void SuspendRefused() {}
  virtual void OnDisplayChange() {}
  // Time-shift preview (the menu action) and whether it runs.
  virtual void StartTimeShift() {}
  virtual bool TimeShiftPreview() { return false; }
  // A file handed over by a second start (already checked).
  virtual void OpenFile(const std::string&) {}
  // The name of a global atom, deleting it; empty when there is none.
  virtual std::string TakeAtomName(uint32_t) { return {}; }
  // Posts (or sends) a message to the first window of that class and caption; false when none.
  virtual bool MessagePeer(const char* /*cls*/, const char* /*caption*/, uint32_t, uintptr_t, intptr_t, bool /*send*/) {
    return false;
  }
  // Remote-control codes the logic does not carry out itself (buttons, menus, windows).
  virtual void RemoteAction(int /*code*/, int /*argument*/) {}
  virtual void Log(const std::string&) {}
  // The state the outside control program asks about, as the windows know it.
  virtual RemoteState State() { return {}; }
};

class TShellCore {
 public:
  TShellCore(TPvr& pvr, TChManager& tv, IShellHost& host);

  // Runs every timer that is due (watchdog, typed-number timer, the engine binding's poll).
  void Pump();

  // ---- Navigation ----
  void SetNextChannel(int direction);  // 0 up, 1 down
  void RequestChannelChange(int32_t code);
  void SetRfChannelNow(int32_t code);
  void ChangeToChannel(int32_t code);
  void SetProgramNumber(int32_t value);
  void StoreProgramNumber(int32_t prog) { preProgram2Go_ = prog; }
  void ShowProgramView(const std::string& text);
  // The last channel of each kind (digital or analog, TV or radio on T-DMB) per signal, packed
  // (code << 16) | programme; a fresh install gives channel 9 programme 8191 (air and cable)
  // or channel 5006 programme 4 (T-DMB).
  void RememberLastChannel(int32_t code, int32_t prog);
  int32_t GetLastChannel(int signalType) const;
  int32_t GetLastChannelOfKind(bool digitalOrTv, int signalType) const;
  // Live TV pressed again while live: over to the last channel of the other kind.
  void ToggleChannelKind();
  // A channel chosen from the channel menu: tag = (code << 16) | programme; tuned at once.
  void SelectChannelFromMenu(int32_t tag);
  // A favourite chosen from the favourites menu (its stored code and programme; minor <= 0
  // marks an analog channel). Digital favourites, and every favourite on a DVB device without
  // an analog tuner, take the form of the current signal.
  void ChooseFavourite(const TSubChannel& favourite, bool dvbWithoutAnalog);
  // Prepares the main device for a scan of the settings window and starts it (or, called
  // again, stops it): stopped, the tuner as source, the tuner mode and signal type given.
  void StartChannelScan(TTunerMode mode, TSignalType signal, TPvr::Handler onScanEvent);
  // The signal button's frame for a strength (0 below 20 .. 6 from 90).
  static int SignalFrame(int32_t strength);
  // Back to the channel watched before the current one (key O, remote 5175).
  void RecallPreviousChannel();
  int32_t PreviousChannel() const { return prevChannel_; }
  // The index-th programme of the current channel: on the tuner of the tuned channel in the
  // main table, for a file or tape of the input programme table.
  bool SelectSubChannelIndex(int index);
  // The programmes of the played file or tape (channel 0 of their own table), from the
  // engine's channel block of the stream; the current position is the engine's programme's.
  void SetInputProgrammes(const VirtualChannelBlock& block);
  const TChManager& InputProgrammes() const { return fileChannels_; }
  std::vector<TSubChannel> InputProgrammeList() const;
  int InputProgrammeIndex() const { return inputProgramIndex_; }
  static int Wrap(int direction, int i, int n);
  bool StepRfChannel(int direction, int32_t& code) const { return tv_.NextChannelCode(direction == 1, true, code); }
  bool StepSubChannel(int direction, int32_t& code, int32_t& prog);

  // ---- Typed numbers ----
  void RemoteDigit(int d);
  bool ChannelDigitKey(char c);
  void ExecuteChannelWithKey(int32_t n);
  int32_t ChannelKeyNumber() const { return keyNumber_; }
  char ChannelKeyKind = ' ';

  // ---- Messages (the main window's procedure hands them here) ----
  // True when the message is fully handled (the window's own handling is skipped); `result`
  // then holds the answer.
  bool HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t* result = nullptr);
  void OnCopyData(uint32_t dwData, const void* data, uint32_t cbData);
  void OnRemoteCommand(int code, int argument);
  void OnRemoteStateQuery(int item, int kind);
  bool ListingService = false;  // the device's listing-service feature with country code 1

  // ---- Engine events ----
  void DrainPvrEvents();
  void OnPvrDllEvent(uintptr_t wParam, intptr_t lParam);
  void OnPvrEvent(TPvr& sender);
  void OnPvrError(TPvr& sender);
  int32_t MainDeviceIndex = 0;
  bool HaveVirtualChannels() const { return haveVirtualChannels_; }
  // A recording stopped or playback ended for lack of disk space.
  void OnDiskFull();
  int AudioOnlyState() const { return audioOnlyState_; }
  // Failures of the chosen picture path the engine reported since the start, each code once in
  // the order first seen: 0xBAE5 (it fell back to its software decoders) and 0x83EB (the
  // decoder could not connect to the renderer). A check of the default path reads them.
  const std::vector<int32_t>& DecoderFailures() const { return decoderFailures_; }
  int AudioDecoderType() const { return audioDecoderType_; }
  bool AudioTypeRefreshRequested() const { return audioTypeRefresh_; }
  // The audio-type button's frame for an audio status (0 for values without one).
  static int AudioStatusFrame(int32_t status);

  // ---- Watchdog ----
  void WatchDogTick();
  void CompleteStartup() {
    appRunning_ = true;
    channelChangePending_ = true;
    watchdog_.SetInterval(200);
    watchdog_.SetEnabled(true);
  }
  bool AppRunning() const { return appRunning_; }
  // Asks for `r` on its tick (a request already pending stays as it is).
  void Request(Deferred r);
  bool Pending(Deferred r) const { return deferred_[static_cast<size_t>(r)].pending; }
  // The looping demonstration restarts its list every 210 ticks.
  bool DemoLoop = false;
  // Multiview pages on by itself every tenth tick.
  bool MultiviewAutoPage = false;
  // The audio type and S/PDIF output are refreshed on the 2nd and 5th tick after this.
  void RequestAudioRefresh() { audioTypeRefresh_ = spdifRefresh_ = true, audioTypeCount_ = spdifCount_ = 0; }
  void RefreshAudioType();
  // The exit: no timer of the logic fires again.
  void StopAllTimers() {
    watchdog_.SetEnabled(false);
    keyTimer_.SetEnabled(false);
    poll_.SetEnabled(false);
  }
  // Restarts playback on the second tick after the device has stopped (after a graph rebuild).
  void RequestRestart() {
    restartPending_ = true;
    restartCountdown_ = 2;
  }
  // The source of the random re-tune offset (0..5); replaceable for tests.
  std::function<int(int)> Random = [](int n) { return static_cast<int>(static_cast<uint32_t>(std::rand()) % n); };
  bool SignalMonitor = true;

  int32_t RfChannel2Go() const { return rf2Go_; }
  // The channel to go to, without tuning it (a deleted channel's neighbour).
  void SetRfChannel2Go(int32_t code) { rf2Go_ = code; }
  int32_t PreProgramNumber2Go() const { return preProgram2Go_; }
  int32_t RfChannel() const { return rfChannel_; }
  void SetStartChannel(int32_t code, int32_t prog) { rf2Go_ = rfChannel_ = code, preProgram2Go_ = prog; }
  bool ChannelChangePending() const { return channelChangePending_; }
  ClockTimer& WatchDog() { return watchdog_; }
  ClockTimer& ChannelKeyTimer() { return keyTimer_; }
  TChManager* Favourites = nullptr;
  bool IsRecording() { return pvr_.IsRecording(); }

 private:
  void SetDeviceMinorChannel(int32_t code, int32_t prog);
  void ChannelKeyTimerTick();
  void ShowTyped();
  void OnVirtualChannelChanged();
  void OnProgramNumberChanged(int32_t v);
  void HandleRestart();
  void GoToChannel(int32_t packed);
  void SelectProgramme(int32_t code, int32_t prog);
  void ChangePid(int32_t v);
  void OnAudioDecoderType(int32_t t);
  void OnRecordLimit();
  void RemotePlayPause(int argument);
  void NoteDecoderFailure(int32_t code);

  TPvr& pvr_;
  TChManager& tv_;
  IShellHost& host_;
  TChManager fileChannels_;
  int inputProgramIndex_ = 0;
  ClockTimer watchdog_{1000}, keyTimer_{2000}, poll_{1000};
  bool appRunning_ = false, channelChangePending_ = false;
  int32_t rf2Go_ = 0, preProgram2Go_ = 0, rfChannel_ = 0;
  int64_t lastZapMs_ = INT64_MIN / 2;
  int favIndex_ = 0;
  int32_t keyNumber_ = -1;
  int32_t curChannel_ = 0, prevChannel_ = 0;  // (code << 16) | programme
  // Watchdog requests.
  int signalCheckCountdown_ = 0, signalPollCountdown_ = 2;
  bool showSignalOsd_ = false, stereoCheckPending_ = false, haveVirtualChannels_ = false;
  bool reserveReloadPending_ = false, pauseAfterTimeShift_ = false, restartPending_ = false;
  int restartCountdown_ = 0;
  int reserveReloadCount_ = 0, pauseAfterTimeShiftCount_ = 0;
  int stereoCount_ = 0;
  int32_t lastSignal_ = 1;
  int audioOnlyState_ = -1, audioDecoderType_ = 0;
  bool audioTypeRefresh_ = false, spdifRefresh_ = false, mtsCheckActive_ = false;
  int audioTypeCount_ = 0, spdifCount_ = 0, mtsCount_ = 0, demoSeconds_ = 0, multiviewCount_ = 0;
  int32_t mtsAvailable_ = -1;
  std::vector<int32_t> decoderFailures_;
  // Last channels: air digital, air analog, cable digital, cable analog, T-DMB TV, T-DMB radio;
  // and which kind each signal had last (digital, or TV on T-DMB).
  std::array<int32_t, 6> lastChannels_{};
  std::array<bool, 3> lastWasDigital_{};
  int mtsMenuChoice_ = -1;
  struct DeferredState {
    bool pending = false;
    int count = 0;
  };
  std::array<DeferredState, static_cast<size_t>(Deferred::kCount)> deferred_{};
  void RunDueRequests(std::initializer_list<Deferred> which);
  void MultiSoundCheck();
};

}  // namespace vantra::shell
