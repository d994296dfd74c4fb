// The viewer's guide wired to its main window: the stream guide the engine's event-information
// blocks fill, the now/next strip the EPG key opens over live TV, and what the guide's windows
// ask of the main window. Recording, tuning and device choice from the guide go through the
// viewer's own controls.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "forms/viewer_guide.h"
#include "guide/main_window.h"
#include "schedule/database.h"
#include "shell/pvr.h"

class QMenu;
class QWidget;

namespace vantra::shell {

class TShellCore;
class TAlarmLink;

class TGuideLink : public guide::IGuideMainWindow {
 public:
  TGuideLink(TPvr& pvr, TShellCore& core, TAlarmLink& alarm, QWidget* videoPanel);
  ~TGuideLink() override;

  // Engine event 0xBAD9: every queued DVB event block into the DVB stream guide.
  void TakeStreamEvents();
  // Engine event 0xBADF: every queued event block; converted DVB events go to the DVB stream
  // guide, ATSC events of the tuned channel to the EPG manager.
  void TakeEventBlocks();
  // The EPG key: the now/next strip on DVB while the stream guide holds the tuned service's
  // events, else the guide window.
  void EpgKey();
  // Alt+L and the recordings item: the guide window on its page of recorded programmes.
  void ShowRecordedList();
  // The input source changed: the grid guide and the channel guide of the old input go.
  void InputSourceChanged();
  bool RecordedListShown();
  // The strip's state for the run harness.
  std::string StripStateJson();

  // IGuideMainWindow
  bool GetNowNextEvents(guide::TDvbEpgEvent& now, guide::TDvbEpgEvent& next) override;
  bool GetNowEvent(guide::TDvbEpgEvent& now) override;
  bool GetNextEvent(guide::TDvbEpgEvent& next) override;
  bool IsTunerSource() override { return pvr_.Source() == sourceTuner; }
  bool IsLivePlaying() override { return pvr_.IsLivePlaying(); }
  bool IsRecording() override { return pvr_.IsRecording(); }
  bool IsAirSignal() override { return true; }
  int ProgramNumber() override;
  int GetTunedDisplayChannel() override;
  int TunedChannelKey() override;
  bool UsesDvbNumbering() override { return true; }
  // The devices reservations go to: the main one (0) and, with two or more, the second (1).
  std::vector<int> DeviceIds() override;
  int MainDeviceId() override { return 0; }
  int SecondDeviceId() override;
  std::string GetDeviceModelName(int dev_id) override;
  int GetMinorNumber(int, int program_number) override { return program_number; }
  int MainDeviceChannel() override { return TunedChannelKey(); }
  void TuneTo(int channel_key, int program_number) override;
  void StartManualRecording(int, const std::string&, int) override {}
  std::string CleanProgramName(const std::string& title) override;
  void TimedMessageBox(const std::string& text, const std::string& caption, int seconds) override;
  void ShowInfoMessageFor(const std::string& text, const std::string& caption, int seconds) override;
  bool IsControllerShown() override { return true; }
  void ShowController(bool) override {}
  void RestoreChannelListVisibility() override {}
  void TakeFocus() override {}
  void PostTrayReserveChanged() override;
  void PostTrayListCommand(int command) override;
  void OpenReservedList(bool entry_mode) override;
  void PlayRecordings(const std::vector<std::string>& paths) override;
  schedule::TDateTime Now() override { return schedule::NowLocal(); }

  // The main window's place and version, set by the main window: whether the video fills the
  // screen, the main window's bottom edge on the screen, its version text.
  std::function<bool()> FullScreen;
  std::function<int()> Bottom;
  std::function<std::string()> Version;
  bool GetIsFullScreen() override { return FullScreen && FullScreen(); }
  int MainWindowBottom() override { return Bottom ? Bottom() : -1; }
  std::string VersionText() override { return Version ? Version() : std::string(); }
  // The guide closed: the main window's next paint leaves a minimised alarm window alone.
  void SkipAlarmRestoreOnce() override { skipAlarmRestore_ = true; }
  bool TakeSkipAlarmRestore() { return std::exchange(skipAlarmRestore_, false); }
  // The viewer's own video window drawn again where the guide lay over it.
  void RepaintVideo() override;
  // The main device's record folder and whether the recording alarm rests (the guide's reload
  // of its marks removes outdated recordings only then, and only inside that folder).
  std::string RecordFolder() override;
  bool IsAlarmTimerIdle() override;
  guide::TViewerGuide& Guide() { return *guide_; }

  // The main window's "Add Epg Channel" menu: one item per station the guide registers,
  // captioned "CH %3d  -  (%s)" with the RF number of the station's channel; the station
  // table of each signal type (air, cable) holds up to 130 stations of channel and name (40
  // characters). A station already listed (in either table) is renamed in place.
  void AddEpgChannelMenuItem(const std::string& station, int channel) override;
  struct EpgStation {
    int channel = 0;
    std::string name;
  };
  static constexpr size_t kEpgStations = 130;
  static constexpr size_t kEpgStationName = 40;
  const std::vector<std::string>& EpgChannelCaptions() const { return epgCaptions_; }
  const std::vector<EpgStation>& EpgStations(bool air) const { return epgStations_[air ? 0 : 1]; }
  // The menu's item `index` chosen: the station takes the requested channel in the table of
  // the current signal type, its caption follows, and the guide's stations take the table's
  // channels.
  void AssignEpgChannel(int index);
  // The menu's items into `menu` (emptied first).
  void FillEpgChannelMenu(QMenu& menu);

 private:
  EpgStation* FindEpgStation(size_t half, const std::string& name);
  void StoreEpgStation(size_t half, const std::string& name, int channel);
  TPvr& pvr_;
  TShellCore& core_;
  TAlarmLink& alarm_;
  QWidget* videoPanel_;
  std::unique_ptr<schedule::ScheduleDb> db_;
  std::unique_ptr<guide::TViewerGuide> guide_;
  bool skipAlarmRestore_ = false;
  // Air first, then cable; the menu's items in the order they were added.
  std::array<std::vector<EpgStation>, 2> epgStations_;
  std::vector<std::string> epgNames_, epgCaptions_;
};

}  // namespace vantra::shell
