// A main window for the guide's tests: it answers from a stream guide and a virtual time, and
// records every call the guide makes of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "guide/main_window.h"
#include "schedule/reservations.h"

namespace vantra::guide::testing {

// Stands in for the main window on both sides at once: the guide and the reservation store each
// get the same object through their own interface. The public fields are its inputs, which a test
// sets before or between calls and the plain getters hand back. Requests to act are turned into
// short texts appended to calls, so one list shows guide and store requests in the order they
// came, and tests compare its entries word for word. Changing the wording of an entry therefore
// breaks the tests that expect it.
class FakeMainWindow : public IGuideMainWindow, public schedule::IMainWindow {
 public:
  TDvbEpg epg;
  // Selects whose events count as tuned. It has to equal the key of a service fed into epg; with
  // another value, such as 0x2002 when only 0x1001 was fed, the strip shows its no-information
  // label.
  uint32_t service = 0;
  schedule::TDateTime now = 0;
  bool tuner = true, live = true, recording = false, air = true, dvb_numbering = false, controller = true;
  int program_number = 1, display_channel = 46, tuned_key = 5046;
  std::vector<int> devices = {1};
  // A recording started from the grid stays pending until device_channel equals the tuned key, so
  // the initial 0 keeps it waiting and a test sets 5007 to let it go on.
  int main_device = 1, second_device = -1, device_channel = 0;
  std::vector<std::string> calls;  // what the guide asked for, in order

  // Saturday 14 March 2026, 20:15, tuned to service 7, whose stream guide holds "Evening
  // News" (20:00, an hour) and "Late Film" (21:00, 90 minutes).
  void SetUpEvening();

  bool GetNowNextEvents(TDvbEpgEvent& n, TDvbEpgEvent& x) override;
  bool GetNowEvent(TDvbEpgEvent& n) override;
  bool GetNextEvent(TDvbEpgEvent& x) override;
  bool IsTunerSource() override { return tuner; }
  bool IsLivePlaying() override { return live; }
  bool IsRecording() override { return recording; }
  bool IsAirSignal() override { return air; }
  int ProgramNumber() override { return program_number; }
  int GetTunedDisplayChannel() override { return display_channel; }
  int TunedChannelKey() override { return tuned_key; }
  bool UsesDvbNumbering() override { return dvb_numbering; }
  std::vector<int> DeviceIds() override { return devices; }
  int MainDeviceId() override { return main_device; }
  int SecondDeviceId() override { return second_device; }
  std::string GetDeviceModelName(int dev_id) override { return "Model" + std::to_string(dev_id); }
  int GetMinorNumber(int, int program) override { return program; }
  int MainDeviceChannel() override { return device_channel; }
  void TuneTo(int key, int program) override;
  void StartManualRecording(int mode, const std::string& title, int minutes) override;
  std::string CleanProgramName(const std::string& title) override { return title; }
  void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) override;
  // The order is caption, seconds, text: caption "VantraHDTV Info", 5 seconds and a text starting
  // with "Late" give "info VantraHDTV Info 5 Late".
  void ShowInfoMessageFor(const std::string& text, const std::string& caption, int seconds) override {
    calls.push_back("info " + caption + " " + std::to_string(seconds) + " " + text);
  }
  bool IsControllerShown() override { return controller; }
  void ShowController(bool shown) override;
  void RestoreChannelListVisibility() override { calls.push_back("channel list"); }
  void TakeFocus() override { calls.push_back("focus"); }
  HWND preview_parent = nullptr;
  void AttachPreview(HWND parent, int x, int y, int w, int h) override {
    // Keeps the latest parent, and DetachPreview leaves it set; whether the preview is attached
    // now has to be read from calls.
    preview_parent = parent;
    calls.push_back("preview " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                    std::to_string(h));
  }
  void DetachPreview() override { calls.push_back("preview back"); }
  void PostTrayReserveChanged() override { calls.push_back("tray 6044"); }
  void PostTrayListCommand(int command) override { calls.push_back("tray list " + std::to_string(command)); }
  void OpenReservedList(bool entry_mode) override { calls.push_back(entry_mode ? "reserved list entry" : "reserved list"); }
  void PlayRecordings(const std::vector<std::string>& paths) override {
    // One entry for each path, so an empty list leaves no trace in calls.
    for (const auto& p : paths) calls.push_back("play " + p);
  }
  // Called whenever the guide asks the time: lets a test act in the middle of the guide's work.
  std::function<void()> on_now;
  schedule::TDateTime Now() override {
    // The hook runs before the time is read, so a hook that changes now also changes what this
    // very call returns. The test for an empty hook is needed because calling an empty
    // std::function throws.
    if (on_now) on_now();
    return now;
  }
  bool full_screen = false;
  std::string version = "Rev 3.1.7";
  std::string VersionText() override { return version; }
  int main_bottom = -1;
  bool GetIsFullScreen() override { return full_screen; }
  int MainWindowBottom() override { return main_bottom; }
  bool atv_only = false, alarm_idle = true;
  std::string record_folder;
  void SkipAlarmRestoreOnce() override { calls.push_back("skip alarm restore"); }
  void RepaintVideo() override { calls.push_back("repaint video"); }
  void AddEpgChannelMenuItem(const std::string& station, int channel) override {
    calls.push_back("epg channel " + station + " " + std::to_string(channel));
  }
  bool HasAtvOnly() override { return atv_only; }
  std::string RecordFolder() override { return record_folder; }
  bool IsAlarmTimerIdle() override { return alarm_idle; }

  // The schedule store's side.
  void SetNextReservation(const schedule::TReserveItem& item) override { calls.push_back("next " + item.GCode); }
  // Fixed, unlike IsAlarmTimerIdle: setting alarm_idle to false does not reach this answer.
  bool IsAlarmIdle() override { return true; }
  std::string RunningCode() override { return ""; }
  int DeviceCount() override { return static_cast<int>(devices.size()); }
  // One value for each entry of devices, so the size agrees with DeviceCount: devices {1, 2} give
  // {2, 2}. The round brackets matter, since braces would mean a list of elements.
  std::vector<uint32_t> DeviceCapabilities() override { return std::vector<uint32_t>(devices.size(), 2); }
  int StationChannelOfCode(const std::string&) override { return 0; }
};

}  // namespace vantra::guide::testing
