// CHdPvr2: the engine object behind one engine instance (one adapter). It keeps the caller's
// settings, owns the current player, the tuner and the crossbar, selects its adapter in the
// process-shared device-use block and answers the property ids.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "api/pvr.h"
#include "graph/device_use.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "players/devices.h"
#include "players/factory.h"
#include "players/player.h"
#include "players/video_wallpaper.h"

namespace pvr {

// 25,612-byte decoder and compressor lists and the 92,064-byte Windows Media profile list,
// as the graph utilities fill them.
using FilterList = graph::FilterListBlock;
using ProfileList = graph::WmProfileListBlock;

// The analog recording settings (0xA0000A07).
struct AvRecordBlock {
  int32_t profile;
  int32_t bitrate;
  int32_t frameRate;
  int32_t width;
  int32_t height;
  int32_t quality;
  double audioLevel;
  int32_t audioBitrate;
  int32_t item9;
};
static_assert(sizeof(AvRecordBlock) == 40);

// Still-capture block (0xA0000D00).
struct StillCaptureBlock {
  int32_t format;
  char fileName[256];
};

// T-DMB callback record (0xA0004002): the routine and this object, pointer-sized.
using DmbTunerRoutine = void (*)(void* engine, int32_t command, void* pointer);
struct DmbCallbackRecord {
  DmbTunerRoutine routine;
  void* engine;
};

// True when `name` ends within `size` bytes (its terminator is among them). Longer names are
// refused rather than cut: a cut path would name another file.
inline bool FitsName(const void* name, size_t size) {
  return name && strnlen(static_cast<const char*>(name), size) < size;
}

// The process-wide device-use block, opened when the library loads.
graph::DeviceUseBlock* DeviceUse();

class CHdPvr2 final : public IPvr, public players::IPlayerCallback {
 public:
  CHdPvr2(int32_t oemCode, int32_t dependent);
  ~CHdPvr2() override;

  // IPvr
  int32_t GetLastResult() override { return lastResult_; }
  int32_t SetWindow(HWND window) override;
  int32_t Play() override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t Record(const char* fileName, int32_t megabytes) override;
  int32_t PlayAndRecord(const char* fileName, int32_t megabytes) override;
  int32_t PlayFile(const char* fileName) override;
  int32_t GetRate(int32_t* rate) override;
  int32_t SetRate(int32_t rate) override;
  int32_t GetMotion(int32_t* motion) override;
  int32_t SetSource(int32_t source) override;
  int32_t GetChannel(int32_t* channel) override;
  int32_t SetChannel(int32_t channel) override;
  int32_t IsChannelLocked(int32_t channel, int32_t* result) override;
  int32_t BeginScan() override;
  int32_t EndScan() override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t SetNotifyWindow(HWND window) override;
  int32_t GetEvent(int32_t* record) override;
  int32_t SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) override;

  // IPlayerCallback
  int32_t Callback(int32_t command, int32_t item, void* out) override;

  // Adapter, tuner and player (also used by the tests through the object).
  int32_t SelectAdapter(int32_t kind, int32_t deviceIndex, graph::AdapterRecord* out, int32_t keepFree);
  int32_t ReleaseAdapter();
  int32_t CreateTuner(int32_t digital, IGraphBuilder* graph, players::CTuner** out);
  int32_t HandleByTunerCreation(int32_t set, uint32_t id, void* value);
  int32_t CreatePlayer(int32_t type);
  int32_t CheckOverlay(int32_t* available);
  static void GetCodecCapabilities(int32_t codec, int32_t sub, int32_t* bits);

  // The tuning callbacks.
  static void DmbTunerCallback(void* engine, int32_t command, void* pointer);
  static void SetChannelCallback(void* engine);

  // GetMotion when the motion is known (not 0): the viewer's poll without a virtual step.
  bool KnownMotion(int32_t* motion) {
    if (motion_ == 0) return false;
    *motion = motion_;
    lastResult_ = 0;
    return true;
  }

  int32_t playerType() const { return playerType_; }
  players::CPlayer* player() const { return player_; }
  int32_t dependent() const { return dependent_; }
  // The adapter this object holds (filterCount 0 while none).
  const graph::AdapterRecord& adapter() const { return *adapter_; }

 private:
  // ---- construction ----
  void TakeCapabilities(uint32_t caps, uint32_t caps2, uint32_t productId);
  void DeleteDevices();  // crossbar, tuner and player

  // ---- player makers ----
  players::CPlayer* Make(players::PlayerClass c);
  int32_t MakeTpCapturePlayer();
  int32_t MakeAnalogCapturePlayer();
  void DigitalTunerSetup(int32_t type);

  // ---- run control ----
  int32_t RunTypeFor();
  int32_t RunWithPreview();
  int32_t StartedByReplacement();
  bool StartStep();
  int32_t PreprocessRun(int32_t type, const void* playList);
  int32_t PostprocessRun(int32_t type);
  void UpdateMotion();
  int32_t ChangeTimeShiftType(int32_t modulation);
  void TimeShiftSwitch();
  void TunerSettings();
  void VideoSettings();
  void ConnectTunerToCrossbar();
  void RecordBits();
  void KeepRecordFile(const char* fileName, int32_t megabytes);
  int32_t FileStart(int32_t type, const void* playList);
  void DmbBandStep();
  void SwitchWallpaperOff();
  void ReplacePlayer(players::PlayerClass c);

  // ---- properties ----
  int32_t GetInfoByClass(uint32_t id, void* value);
  int32_t SetInfoByClass(uint32_t id, void* value);
  int32_t PlayerGet(uint32_t id, void* value);
  int32_t PlayerSet(uint32_t id, void* value);
  void GetDeviceInfo(uint32_t id, void* value);
  void SetDeviceInfo(uint32_t id, void* value);
  void GetSystemInfo(uint32_t id, void* value);
  void SetSystemInfo(uint32_t id, void* value);
  void GetAudioInfo(uint32_t id, void* value);
  void SetAudioInfo(uint32_t id, void* value);
  void GetVideoInfo(uint32_t id, void* value);
  void SetVideoInfo(uint32_t id, void* value);
  void GetTunerInfo(uint32_t id, void* value);
  void SetTunerInfo(uint32_t id, void* value);
  void GetPositionInfo(uint32_t id, void* value);
  void GetFilePlayInfo(uint32_t id, void* value);
  void SetFilePlayInfo(uint32_t id, void* value);
  void SetRecordInfo(uint32_t id, void* value);
  void GetAvRecordInfo(uint32_t id, void* value);
  void SetAvRecordInfo(uint32_t id, void* value);
  void GetPsiInfo(uint32_t id, void* value);
  void SetPsiInfo(uint32_t id, void* value);
  void SetStillCapture(void* value);
  void GetTimeShiftInfo(uint32_t id, void* value);
  void SetTimeShiftInfo(uint32_t id, void* value);
  void GetWallpaperInfo(uint32_t id, void* value);
  void SetWallpaperInfo(uint32_t id, void* value);
  void SetTeletextInfo(uint32_t id, void* value);
  void GetDmbInfo(uint32_t id, void* value);
  void SetDmbInfo(uint32_t id, void* value);
  void SetCaptionInfo(uint32_t id, void* value);
  int32_t SetAudioMixerSource(int32_t index);
  int32_t SetWallpaperMode(int32_t on);
  int32_t RefreshWallpaper();
  int32_t SetTunerValue(uint32_t id, int32_t value);  // the engine's own tuner setter
  int32_t SetPlayerValue(uint32_t id, int32_t value);
  int32_t SetVideoValue(uint32_t id, int32_t value);
  int32_t SetAudioValue(uint32_t id, int32_t value);
  bool DmbMode() const;

  // ---- owned objects ----
  players::CPlayer* player_ = nullptr;
  players::CTuner* tuner_ = nullptr;
  players::IAnalogXbar* xbar_ = nullptr;
  players::IAudioMixer* mixer_ = nullptr;
  std::unique_ptr<players::CVideoWallpaper> wallpaper_;
  std::unique_ptr<graph::CScreenSaverGuard> screenSaver_;
  graph::CKsInformer informer_;

  // ---- windows ----
  HWND previewWnd_ = nullptr;
  HWND notifyWnd_ = nullptr;
  HWND wallpaperWnd_ = nullptr;
  HWND teletextWnd_ = nullptr;
  HWND subtitleWnd_ = nullptr;

  // ---- adapter and capabilities ----
  int32_t oem_ = 0;
  int32_t dependent_ = 0;
  uint32_t caps_ = 0;
  uint32_t caps2_ = 0;
  uint32_t productId_ = 0;
  int32_t analogCapture_ = 0, tunerFlag_ = 0, digital_ = 0, tdmb_ = 0, crossbarFlag_ = 1;
  int32_t filePlay_ = 0, mpegFile_ = 0, dvhs_ = 0, channelKept_ = 0;
  int32_t osCode_ = 0, servicePack_ = 0;
  std::unique_ptr<graph::AdapterRecord> adapter_;
  int32_t deviceIndex_ = 0;
  int32_t lastResult_ = 0;
  int32_t detailedError_ = 0;

  // ---- run state ----
  int32_t motion_ = 0;
  int32_t source_ = 0;
  int32_t runMode_ = 0;
  int32_t playerType_ = 3;
  int32_t pause_ = 0;
  int32_t wallpaperOn_ = 0, scanning_ = 0, bdaPlayer_ = 0, streamBuffer_ = 0, noOverlay_ = 0;
  int32_t skipOverlayCheck_ = 1;
  int32_t recordTarget_ = 1;
  char recordFile_[256] = {};
  int32_t megabytes_ = 0;
  int32_t videoRect_[4] = {};
  int32_t timeShift_ = 0, nativeCapture_ = 0, subChannelRecord_ = 0, repeat_ = 0;
  int32_t dmbBandMask_ = 127, dmbBandSteps_ = 0, dmbBandValid_ = 0;
  int32_t displayMode_ = 0;
  int32_t restarting_ = 0;  // a time-shift kind change is replacing the player
  int32_t replaced_ = 0;    // ... and has started the new one already

  // ---- channel ----
  int32_t channel_ = 2, reportedChannel_ = 0, timeShiftChannel_ = 0;
  int32_t modulation_ = 4, signalType_ = 0, digitalMode_ = 0, country_ = 82;
  int32_t rfAttenuation_ = 0, scanModulations_ = 1;
  int32_t frequency_ = 0, frequencyPair_[2] = {};

  // ---- system class ----
  int32_t renderer_ = 0, videoDecoderIndex_ = 0, fileRecType_ = 0, messageId_ = 0, epgScan_ = 0;
  intptr_t d3dDevice_ = 0;
  int32_t sysinfo218_ = 0;
  std::unique_ptr<FilterList> decoderList_, h264List_, videoCompressors_, audioCompressors_;
  std::unique_ptr<ProfileList> profiles_;

  // ---- audio class ----
  int32_t volume_ = 0, outputMode_ = 2, audioType_ = 0, mixerSource_ = 0, mixerLines_ = 0;
  int32_t attenuation_ = 0, mute_ = 0, multiSound_ = 0, mtsCap_ = 1, audioRenderer_ = 0;
  int32_t chipAudio_ = 0, audioCable_ = 0, compression_ = 0, volumeRestore_ = 0;

  // ---- video class ----
  int32_t resolution_ = 0, tvFormat_ = 0, colour_[6] = {}, aspect_ = 0, deinterlace_ = 0;
  int32_t crop_[4] = {}, fullScreen_ = 0, fullRect_[4] = {}, quality_ = 0, analogDeinterlace_ = 0;
  int32_t option415_ = 0, dxva_ = 0;

  // ---- tuner class ----
  int32_t seenSignal_ = 0, seenCountry_ = 82, seenModulation_ = 4, seenMode_ = 0;
  uint8_t satellite_[32] = {}, satelliteRun_[32] = {};
  uint8_t diseqc_[24] = {}, diseqcRun_[24] = {};
  int32_t satelliteSet_ = 0, diseqcSet_ = 0;
  int32_t dmbFirst_ = 1, dmbLast_ = 21;

  // ---- positions, recording, time-shift ----
  AvRecordBlock avRecord_{};
  int32_t pauseSize_ = 0, pauseSeconds_ = 0;
  char pauseFile_[256] = {};

  // ---- PSI, teletext, T-DMB, captions ----
  int32_t programNumber_ = 0, preProgram_ = 0, audioLanguage_ = 0, minorCh_ = -1, rfChannelB0F_ = 0;
  int32_t ttxEnabled_ = 0, ttxBold_ = 0, ttxPosition_ = 0, ttxAlpha_ = 0, ttxBack_[2] = {};
  int32_t subEnabled_ = 0, subBack_ = 0;
  int32_t dmbItem1_ = 0, dmbBand_ = 0x7F;
  int32_t cc_ = 0;
};

}  // namespace pvr

namespace pvr {
// Process-wide create defaults (source and channel of the next object) and the system-PSI
// flag the player factory sets.
extern int32_t g_defaultSource;
extern int32_t g_defaultChannel;
extern int32_t g_systemPsi;
}  // namespace pvr
