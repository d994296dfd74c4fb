// What the guide's windows ask of the viewer's main window: the stream guide's present and
// next events of the tuned service, the tuner's state, tuning, recording now, messages and
// the tray notice after a reservation change. The viewer shell implements it; tests use a
// recording fake.
#pragma once

#include <string>
#include <vector>

#include "schedule/datetime.h"
#include "stream/dvb_epg.h"
#include "win/types.h"

namespace vantra::guide {

class IGuideMainWindow {
 public:
  virtual ~IGuideMainWindow() = default;

  // The stream guide of the tuned service (the main window asks `TDvbEpg` for its current
  // programme number and the present time, else for the last two events).
  virtual bool GetNowNextEvents(TDvbEpgEvent& now, TDvbEpgEvent& next) = 0;
  virtual bool GetNowEvent(TDvbEpgEvent& now) = 0;
  virtual bool GetNextEvent(TDvbEpgEvent& next) = 0;

  // The main device.
  virtual bool IsTunerSource() = 0;
  virtual bool IsLivePlaying() = 0;
  virtual bool IsRecording() = 0;
  virtual bool IsAirSignal() = 0;
  virtual int ProgramNumber() = 0;
  virtual int GetTunedDisplayChannel() = 0;
  virtual int TunedChannelKey() = 0;
  virtual bool UsesDvbNumbering() = 0;

  // Devices: ids of every device, the main one's and the second one's (-1 when none), and
  // the model name of one.
  virtual std::vector<int> DeviceIds() = 0;
  virtual int MainDeviceId() = 0;
  virtual int SecondDeviceId() = 0;
  virtual std::string GetDeviceModelName(int dev_id) = 0;
  // The minor number of a channel key and programme number (else the programme number).
  virtual int GetMinorNumber(int channel_key, int program_number) = 0;
  // What the main device is tuned to now: its channel as a digital code, its programme.
  virtual int MainDeviceChannel() = 0;

  // Tuning from the grid: the same RF channel changes the programme only; another one is
  // requested and shown.
  virtual void TuneTo(int channel_key, int program_number) = 0;

  // Starts a recording now for `minutes` (mode 1: from the guide).
  virtual void StartManualRecording(int mode, const std::string& title, int minutes) = 0;
  // A file-safe programme name.
  virtual std::string CleanProgramName(const std::string& title) = 0;

  // Self-closing boxes ("VantraHDTV Error" / "VantraHDTV Info").
  virtual void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) = 0;
  virtual void ShowInfoMessageFor(const std::string& text, const std::string& caption, int seconds) = 0;

  // The controller and channel list around the strip.
  virtual bool IsControllerShown() = 0;
  virtual void ShowController(bool shown) = 0;
  virtual void RestoreChannelListVisibility() = 0;
  virtual void TakeFocus() = 0;
  // The live picture shrunk into the grid guide's preview: the main device's video window
  // placed at (x, y, width, height) inside `parent`, and put back where it was. The default
  // has no video window to move.
  virtual void AttachPreview(HWND /*parent*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
  virtual void DetachPreview() {}

  // Reservations changed: the tray reloads its list (message 6044).
  virtual void PostTrayReserveChanged() = 0;
  // A list command to the tray (6038 with `command`: 2 after a correction).
  virtual void PostTrayListCommand(int /*command*/) {}

  // The recording windows the guide window opens: the reserved list (in entry mode for a
  // manual reservation). The default has none.
  virtual void OpenReservedList(bool /*entry_mode*/) {}
  // Playback of recordings from the guide's recorded page: whether a recording holds
  // something to play (at least 512 KB over its parts), and playing a list of them (the main
  // window remembers its live state for the return). The default plays nothing.
  virtual bool RecordingHasData(const std::string& path);
  virtual void PlayRecordings(const std::vector<std::string>& /*paths*/) {}

  // The main window's place, which the guide window keeps above: whether the video fills the
  // screen, and the main window's bottom edge on the screen (-1 when it has no place). The
  // default is a window without a place.
  virtual bool GetIsFullScreen() { return false; }
  // The viewer's version text ("Rev " and the number), which the guide window shows.
  virtual std::string VersionText() { return ""; }
  virtual int MainWindowBottom() { return -1; }
  // The guide window closed: the main window's next paint leaves a minimised recording alarm
  // window as it is (once). Default: nothing to skip.
  virtual void SkipAlarmRestoreOnce() {}
  // The guide moved over the full-screen video: the viewer's own video window is repainted.
  virtual void RepaintVideo() {}
  // A station of the guide's header strips beyond the first five (every one on an analog-only
  // device) as an entry of the main window's guide-channel menu ("CH %3d  -  (%s)").
  virtual void AddEpgChannelMenuItem(const std::string& /*station*/, int /*channel*/) {}
  // The main device receives analog TV only.
  virtual bool HasAtvOnly() { return false; }
  // The folder recordings are written to (the "RecordPath" setting); "" when none is set.
  virtual std::string RecordFolder() { return ""; }
  // The recording alarm is idle, so marks and repeating slots may be rebuilt.
  virtual bool IsAlarmTimerIdle() { return true; }

  virtual schedule::TDateTime Now() = 0;
};

// The device slot order of reservations: every device that is neither the main nor the second
// one, then the second, then the main device; slot n is position n.
inline std::vector<int> DeviceSlotOrder(IGuideMainWindow& main) {
  std::vector<int> order;
  const int main_id = main.MainDeviceId(), second = main.SecondDeviceId();
  for (int id : main.DeviceIds())
    if (id != main_id && id != second) order.push_back(id);
  if (second >= 0) order.push_back(second);
  order.push_back(main_id);
  return order;
}

inline constexpr const char* kErrorCaption = "VantraHDTV Error";
inline constexpr const char* kInfoCaption = "VantraHDTV Info";
inline constexpr const char* kPassedHoursMessage = "Cannot assign a scheduled recording to passed hours.";
inline constexpr const char* kOverlapsMessage = "Recording time overlaps - check the other schedules for recording";

}  // namespace vantra::guide
