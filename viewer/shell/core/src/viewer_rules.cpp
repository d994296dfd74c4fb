/*
 * Works out small viewer decisions from the values passed in: captions, file names, frame indexes,
 * menu states, window places and device choices. Some functions build on others: BuildCutSegments
 * names its files through EnsureCutExtension, PlaceBitrateDigits splits its value with
 * BitrateDigits, and PipDeviceIndex starts from FindDevice. TFullScreenState keeps the windowed
 * rectangles between entering and leaving full screen.
 */
#include "shell/viewer_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "schedule/datetime.h"
#include "shell/control_files.h"
#include "shell/strings.h"

namespace vantra::shell {

std::string CutErrorText(int32_t code) {
  // The double modulo brings negative codes into 0 to 127 too: -1 becomes 127 and has no text,
  // while 130 becomes 2 and gives string 59502.
  const int32_t i = ((code % 128) + 128) % 128;
  return i < 8 ? Text(59500 + static_cast<uint32_t>(i)) : std::string{};
}

std::string EnsureCutExtension(const std::string& name, const std::string& recordExt) {
  // The x turns the bare extension into a file name, so both sides pass through the same
  // LowerExtension.
  return LowerExtension(name) == LowerExtension("x" + recordExt) ? name : name + ".tp";
}

std::string CurrentStreamFile(const std::string& playFile, bool liveTimeShift, const std::string& pausePath,
                              bool recording, const std::string& recordFile) {
  if (!playFile.empty()) return playFile;
  if (liveTimeShift) return pausePath + "/TimeShift_0.tp";  // the name the time-shift filter writes
  if (recording) return recordFile;
  return {};
}

std::vector<CutSegment> BuildCutSegments(const std::vector<CutMark>& marks, const std::string& folder,
                                         const std::string& recordExt) {
  std::vector<CutSegment> out;
  for (const CutMark& m : marks) {
    // Skipped marks do not count towards the 256 segments, since the limit is checked against out.
    if (m.in < 0 || m.out <= m.in) continue;
    if (out.size() >= 256) break;
    out.push_back({m.in, m.out, folder + "/" + EnsureCutExtension(SanitizeFileBase(m.name), recordExt)});
  }
  return out;
}

int MpegTypeFrame(int32_t quality) {
  switch (((quality % 128) + 128) % 128) {
    case 0: return 2;
    case 1: return 1;
    case 2: return 4;
    case 3: return 5;
    case 4: return 3;
    default: return 0;
  }
}

int ResolutionFrame(int r, int f, bool swEncoder, bool tdmbStream) {
  if (tdmbStream) return 4;
  // With f at 0, r is shifted only for swEncoder and only from 5 to 15: r = 5 gives 10, r = 4
  // stays 4.
  if (f == 0) return swEncoder && r >= 5 && r <= 15 ? r + 5 : r;
  return r + 5;
}

int AudioTypeFrame(int32_t a) {
  static constexpr int kFrames[] = {3, 3, 6, 4, 5, 3, 6, 5, 0, 0, 0, 1, 1, 2, 2};
  const int32_t i = ((a % 128) + 128) % 128;
  return i < 15 ? kFrames[i] : 0;
}

int32_t BitrateValue(int32_t kbps, bool digitalChannel, bool filePlaying, bool tdmb) {
  if (tdmb) return 1000;
  // Widened before the multiplication, which could overflow 32 bits. The 49 added below makes the
  // hundreds digit, the last one shown, round up from 51: 1951 becomes 2000, 1950 becomes 1999.
  const int64_t k = digitalChannel && !filePlaying ? int64_t{kbps} * 8 : kbps;
  return static_cast<int32_t>(std::clamp<int64_t>(k + 49, 0, 99999));
}

std::vector<int> BitrateDigits(int32_t value) {
  std::vector<int> d;
  // The leading digit is left out when zero, so the result has two or three entries: 12345 gives
  // 1, 2, 3 and 2000 gives 2, 0.
  if (value / 10000 % 10) d.push_back(value / 10000 % 10);
  d.push_back(value / 1000 % 10);
  d.push_back(value / 100 % 10);
  return d;
}

std::vector<BitrateCell> PlaceBitrateDigits(int32_t value, int digitWidth) {
  const std::vector<int> d = BitrateDigits(value);
  const int w = std::max(digitWidth, 0);
  std::vector<BitrateCell> cells;
  if (d.size() == 3) cells.push_back({d[0], 0});
  cells.push_back({d[d.size() - 2], w});
  cells.push_back({d.back(), std::max(12, 2 * w)});
  return cells;
}

std::optional<NowNext> ComposeNowNext(const std::vector<GuideEvent>& events, double now) {
  if (events.size() < 2) return std::nullopt;
  // When no event covers now, the last pair is used. The size check above keeps this subtraction
  // from wrapping.
  size_t i = events.size() - 2;
  // The last event is not tried, because events[i + 1] must exist.
  for (size_t k = 0; k + 1 < events.size(); ++k)
    if (events[k].start <= now && now < events[k].end) {
      i = k;
      break;
    }
  const GuideEvent &a = events[i], &b = events[i + 1];
  // An empty next title gives a present but blank result, unlike nullopt for too few events.
  if (b.title.empty()) return NowNext{};
  auto when = [](double t) {
    const auto c = schedule::DecodeDateTime(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d (%02d:%02d ~ )", c.day, c.month, c.year, c.hour, c.minute);
    return std::string(buf);
  };
  const auto c = schedule::DecodeDateTime(a.start);
  char rec[40];
  std::snprintf(rec, sizeof rec, "%02d-%02d-%04d(%02d-%02d)", c.day, c.month, c.year, c.hour, c.minute);
  NowNext n;
  n.now = "[" + a.title + "] [" + when(a.start) + "]";
  n.next = ">> [" + b.title + "] [" + when(b.start) + "]";
  n.recordName = "[" + std::string(rec) + "] [" + a.title + "]";
  return n;
}

// Steps of 500 ms stop at the limits: 4800 goes up to 5000 and 300 down to 0. A value already
// beyond the limit in the step's direction stays as it is.
int32_t StepSubtitleDelay(int32_t delayMs, bool plus) {
  if (plus) return delayMs < 5000 ? std::min(delayMs + 500, 5000) : delayMs;
  return delayMs > 0 ? std::max(delayMs - 500, 0) : delayMs;
}

std::string SubtitleDelayText(int32_t delayMs) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "SubTitle Sync %.1f sec", delayMs / 1000.0);
  return buf;
}

bool DailyGuideUpdateDue(bool englishUi, bool hasEpg, bool downloaded, const int32_t lastDate[3], const int32_t today[3]) {
  if (englishUi || !hasEpg) return false;
  return !(downloaded && std::equal(lastDate, lastDate + 3, today));
}

std::string EpgChannelCaption(int rf, const std::string& name) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "CH %3d  -  (%s)", rf, name.c_str());
  return buf;
}

MultiAudioMenu MakeMultiAudioMenu(uint32_t flags, int mode) {
  MultiAudioMenu m;
  for (int i = 0; i < 3; ++i) {
    // Bits 4 to 6 of flags stand for the three items: 0x30 makes the first two visible and
    // available 2.
    m.visible[i] = flags & (0x10u << i);
    m.available += m.visible[i];
  }
  if (mode > 1 && mode <= 4 && m.available > 1) m.checked = mode - 2;
  return m;
}

int MultiSoundValue(int item) { return item == 0 ? 0 : item + 2; }

WinRect DockUnder(const WinRect& video, int w, int h, bool fullScreen) {
  const int left = video.left + (video.width - w) / 2;
  if (fullScreen) return {left, video.top + video.height - h, w, h};
  return {left, video.top + video.height + 4, w, h};
}

WinRect PlaceBeside(const WinRect& c, int w, int h) { return {c.left + c.width + 4, c.top + c.height - h, w, h}; }

WinRect TFullScreenState::Enter(const WinRect& video, const WinRect& controller, const WinRect& monitor,
                                WinRect* controllerOut) {
  if (!full_) {
    video_ = video;
    controller_ = controller;
  }
  full_ = true;
  if (controllerOut) *controllerOut = DockUnder(monitor, controller.width, controller.height, true);
  return monitor;
}

WinRect TFullScreenState::Leave(WinRect* controllerOut) const {
  if (controllerOut) *controllerOut = controller_;
  return video_;
}

std::vector<std::string> DisplaySizeCaptions(const std::vector<std::pair<int, int>>& sizes) {
  std::vector<std::string> out;
  for (const auto& [w, h] : sizes) out.push_back(std::to_string(w) + "x" + std::to_string(h));
  out.push_back(Text(58507));
  return out;
}

std::string LoadPositionCaption(const WinRect& s) {
  if (s.width == 0 || s.height == 0) return Text(60137);
  return Text(60137) + "   P(" + std::to_string(s.left) + "," + std::to_string(s.top) + ")  S(" + std::to_string(s.height) + "*" +
         std::to_string(s.width) + ")";
}

bool NeedsMonitorRefresh(int monitors, bool controllerOnPrimary, bool digitalChannel, bool dxva) {
  if (monitors < 2 || controllerOnPrimary) return false;
  return !digitalChannel || dxva;
}

int FindDevice(const std::vector<DeviceEntry>& devices, int32_t pid, int32_t uid) {
  if (pid == -1) return 0;
  int byProduct = -1;
  // Walking backwards leaves byProduct at the lowest matching index, while a deviceId match ends
  // the search at once and outranks any product match.
  for (int i = static_cast<int>(devices.size()) - 1; i >= 0; --i) {
    if (uid >= 0 && devices[static_cast<size_t>(i)].deviceId == uid) return i;
    if (devices[static_cast<size_t>(i)].productId == pid) byProduct = i;
  }
  return byProduct >= 0 ? byProduct : 0;
}

int PipDeviceIndex(const std::vector<DeviceEntry>& devices, int mainIndex, int32_t subPid, int32_t subUid) {
  const int sub = subPid == -1 ? mainIndex : FindDevice(devices, subPid, subUid);
  if (sub != mainIndex) return sub;
  // The second picture needs a device other than the main one: main 0 gives 1, any other main
  // gives 0.
  return mainIndex == 0 ? 1 : 0;
}

int FindDeviceIndex(const std::vector<DeviceEntry>& devices, int32_t deviceId) {
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].deviceId == deviceId) return static_cast<int>(i);
  return -1;
}

bool AllDevicesAreDmb(const std::vector<DeviceEntry>& devices) {
  // An empty list counts as true, as all_of has nothing to refuse. Each device needs bit 30 of
  // caps set and bit 1 clear.
  return std::all_of(devices.begin(), devices.end(),
                     [](const DeviceEntry& d) { return (d.caps >> 30 & 1) && !(d.caps >> 1 & 1); });
}

}  // namespace vantra::shell
