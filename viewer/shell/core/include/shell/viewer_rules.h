// Smaller rules of the viewer's controls: cut segments and the cutter's texts, the stream
// indicators' frames and bitrate digits, now/next texts, subtitle timing, the daily guide
// download, analog multi-audio, window docking and full screen, display-size captions and the
// choice of the capture devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantra::shell {

// ---- Cutting ----
// "Error none", "Invalid function call"... by the cutter's code mod 128; empty when unknown.
std::string CutErrorText(int32_t code);
// `name` ending in ".tp" unless its extension already is the recording extension.
std::string EnsureCutExtension(const std::string& name, const std::string& recordExt);
// The stream a cut reads: the playing file, else the pause buffer the time-shift filter
// writes, else the recording; empty when none.
std::string CurrentStreamFile(const std::string& playFile, bool liveTimeShift, const std::string& pausePath,
                              bool recording, const std::string& recordFile);
struct CutMark {
  int64_t in = -1, out = -1;  // byte offsets; -1 unset
  std::string name;
};
struct CutSegment {
  int64_t in, out;
  std::string file;
};
// The complete marks (mark-in before mark-out) as segments named into `folder`, at most 256.
std::vector<CutSegment> BuildCutSegments(const std::vector<CutMark>& marks, const std::string& folder,
                                         const std::string& recordExt);

// ---- Stream indicators ----
int MpegTypeFrame(int32_t quality);
int ResolutionFrame(int resolution, int tvFormat, bool swEncoder, bool tdmbStream);
int AudioTypeFrame(int32_t audioRate);
// The value drawn: kbps (x 8 for a digital channel unless a file plays) + 49; 1000 for T-DMB.
int32_t BitrateValue(int32_t kbps, bool digitalChannel, bool filePlaying, bool tdmb);
// The digits drawn: tens of thousands (only when not 0), thousands, hundreds.
std::vector<int> BitrateDigits(int32_t value);
// Where they go in the bit-rate picture for digits `digitWidth` wide: tens of thousands at 0,
// thousands one digit in, hundreds at 12, or right after the thousands when the digits are
// wider than 6 (they would cover part of the thousands).
struct BitrateCell {
  int digit, x;
};
std::vector<BitrateCell> PlaceBitrateDigits(int32_t value, int digitWidth);

// ---- Guide texts ----
struct GuideEvent {
  std::string title;
  double start = 0, end = 0;  // local date-times
};
struct NowNext {
  std::string now, next, recordName;  // empty when the next event has no title
};
// The events of one programme, in time order: the now and next at `now` (or the last two).
std::optional<NowNext> ComposeNowNext(const std::vector<GuideEvent>& events, double now);
// The subtitle delay after a step (500 ms, within 0..5000) and its text.
int32_t StepSubtitleDelay(int32_t delayMs, bool plus);
std::string SubtitleDelayText(int32_t delayMs);
// Whether today's guide download is still to run; it counts as done only after a success.
bool DailyGuideUpdateDue(bool englishUi, bool hasEpg, bool downloaded, const int32_t lastDate[3], const int32_t today[3]);
// "CH  11  -  (KBS1)".
std::string EpgChannelCaption(int rf, const std::string& name);

// Analog multi-audio: the Main, Sub and Main+Sub items for the engine's flags and mode.
struct MultiAudioMenu {
  bool visible[3] = {false, false, false};
  int checked = -1;  // item index, -1 none
  int available = 0;
};
MultiAudioMenu MakeMultiAudioMenu(uint32_t flags, int mode);
// The value sent for an item (0 Main, 1 Sub, 2 Main+Sub): 0 for Main, else the mode (3, 4).
int MultiSoundValue(int item);

// ---- Windows ----
struct WinRect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const WinRect&) const = default;
};
// The controller centred under the video window with a 4-pixel gap; in full screen at the
// video window's bottom edge.
WinRect DockUnder(const WinRect& video, int controllerWidth, int controllerHeight, bool fullScreen);
// The alarm window right of the controller, 4 pixels apart, bottom edges aligned.
WinRect PlaceBeside(const WinRect& controller, int width, int height);

// Full screen in and out: the windowed rectangles come back exactly.
class TFullScreenState {
 public:
  // Entering keeps the windowed video and controller rectangles; returns the video window's
  // full-screen rectangle (the monitor) and places the controller at its bottom, centred.
  WinRect Enter(const WinRect& video, const WinRect& controller, const WinRect& monitor, WinRect* controllerOut);
  // Leaving gives back what Enter kept.
  WinRect Leave(WinRect* controllerOut) const;
  bool FullScreen() const { return full_; }
  void Leave() { full_ = false; }

 private:
  bool full_ = false;
  WinRect video_, controller_;
};

std::vector<std::string> DisplaySizeCaptions(const std::vector<std::pair<int, int>>& sizes);
// "Load", or "Load   P(l,t)  S(h*w)" when a default position is saved.
std::string LoadPositionCaption(const WinRect& saved);
// The second monitor needs the decoder refreshed: two monitors or more and the controller not
// on the primary one; a digital channel only with the DXVA decoder.
bool NeedsMonitorRefresh(int monitors, bool controllerOnPrimary, bool digitalChannel, bool dxva);

// ---- Devices ----
struct DeviceEntry {
  int32_t productId = 0, deviceId = 0;  // the device id is the UI number the drivers write
  uint32_t caps = 0;                    // bit 1 digital, 2 analog, 16 QAM, 30 T-DMB
};
// The device of the saved identity: one with that id (uid >= 0) first, else the lowest index
// with that product id, else 0; pid -1 gives 0.
int FindDevice(const std::vector<DeviceEntry>& devices, int32_t pid, int32_t uid);
// The second (PIP) device: the saved one unless it is the main one or none is saved.
int PipDeviceIndex(const std::vector<DeviceEntry>& devices, int mainIndex, int32_t subPid, int32_t subUid);
int FindDeviceIndex(const std::vector<DeviceEntry>& devices, int32_t deviceId);
bool AllDevicesAreDmb(const std::vector<DeviceEntry>& devices);

}  // namespace vantra::shell
