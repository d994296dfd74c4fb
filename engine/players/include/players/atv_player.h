// The analog TV player: the board's kernel-streaming capture filter behind its crossbar,
// the UYVY converter when the capture gives UYVY, the NTSC deinterlacer and one of the
// video renderers (the enhanced or mixing renderer, or the old renderer behind the overlay
// mixer), the sound from the capture's own audio pin, the board's audio capture device or
// the sound card, and captions from the VBI pin. It answers the engine's property ids for
// picture, sound, source and captions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "com/com.h"
#include "dshow/interfaces.h"
#include "dshow/video_renderers.h"
#include "graph/evr_util.h"
#include "graph/filter_lists.h"
#include "graph/ks_informer.h"
#include "players/devices.h"
#include "players/player.h"

namespace players {

// Renderer choice: 0 the old renderer behind the overlay mixer, 1 the enhanced renderer
// (the mixing renderer before the system version 0x200501).
class CAtvPlayer final : public CPlayer {
 public:
  CAtvPlayer(int32_t dependent, int32_t family);
  ~CAtvPlayer() override;
  CAtvPlayer(const CAtvPlayer&) = delete;
  CAtvPlayer& operator=(const CAtvPlayer&) = delete;

  int32_t SetCallbackInterface(IPlayerCallback* callback) override;
  int32_t GetLastResult() override { return lastResult_; }
  int32_t GetPlayerName(char* text) override;
  int32_t GetGraph(IGraphBuilder** graph) override;
  int32_t GetEvent(PlayerEvent* event) override;
  int32_t GetState(int32_t* state) override;
  int32_t GetVideoRenderer(IBaseFilter** renderer) override;
  int32_t IsRendered() override { return rendered_ ? 1 : 0; }
  int32_t GetSourceType(int32_t* source) override;
  int32_t SetPlayList(int32_t, const void*) override { return lastResult_; }
  int32_t SetPlayMode(int32_t mode) override;
  int32_t SetRecordFile(int32_t mode, const char* name) override;
  int32_t SetNotifyWindow(HWND window) override;
  int32_t Render() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t GetPlaybackRate(int32_t* rate) override;
  int32_t SetPlaybackRate(int32_t rate) override;
  int32_t ChangeDecoder(int32_t, int32_t) override { return lastResult_; }
  int32_t SetPreviewWindow(HWND window) override;
  int32_t SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
  int32_t StillCapture(int32_t format, const char* fileName) override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t GetVideoInfo(uint32_t id, void* value) override;
  int32_t SetVideoInfo(uint32_t id, void* value) override;
  int32_t GetAudioInfo(uint32_t id, void* value) override;
  int32_t SetAudioInfo(uint32_t id, void* value) override;
  int32_t GetPositionInfo(uint32_t id, void* value) override;
  int32_t SetPositionInfo(uint32_t, void*) override { return lastResult_; }

  // For tests and the engine's snapshots: the filters in the graph now.
  IBaseFilter* CaptureFilter() const { return capture_.get(); }
  IBaseFilter* VideoRendererFilter() const { return videoRenderer_.get(); }
  IBaseFilter* OverlayMixerFilter() const { return overlayMixer_.get(); }
  IBaseFilter* AudioRendererFilter() const { return audioRenderer_.get(); }
  IBaseFilter* UyvyConverterFilter() const { return uyvyConverter_.get(); }
  IBaseFilter* DeinterlacerFilter() const { return deinterlacer_.get(); }
  int32_t RendererChoice() const { return useVmr_; }
  bool Recording() const { return recording_; }
  int32_t AudioSourceKind() const { return audioSourceKind_; }
  int32_t AttenuationStep() const { return attenuationStep_; }
  const std::array<int32_t, 6>& VideoParameters() const { return videoParams_; }

  // The attenuation step for attenuation `a` (-15..15) with the default `d` (the volume's
  // scale: 8, 4 with the lower default, 15 on product 10551, 0 with the waveOut renderer).
  static int32_t AttenuationOf(int32_t a, int32_t d);
  // Device value of a picture step on a range (0 the default; +-32 steps reach the ends).
  static LONG ScaleStep(int32_t step, LONG minimum, LONG maximum, LONG defaultValue);
  // The board path's volume level x of volume v (0..15) at the attenuation step.
  static int32_t VolumeLevel(int32_t v, int32_t step);

 private:
  // Graph building.
  int32_t Render4AnalogTV();
  int32_t SetStreamFormat(int32_t classicHeader, int32_t format);
  int32_t AddVideoRenderer();
  int32_t ConnectRenderer();
  void SetPreviewParams();
  int32_t UpdateEvr();
  void ApplyDeinterlace();
  void TearDownGraph();
  void RemoveFilter(ComPtr<IBaseFilter>& f);
  void RemoveClosedCaptions();
  void BuildClosedCaptions();
  int32_t SetClosedCaption(int32_t on);
  int32_t SendMediaCommand(int command);
  void StopGraph();
  void PostEngineEvent(uint32_t code, LPARAM value);
  int32_t SwitchRenderer(int32_t useVmr);

  // Recording.
  int32_t SetRecording(int32_t on);
  int32_t BuildRecordBranch();
  void RemoveRecordBranch();
  int32_t RecordAvi(IBaseFilter* source);
  bool SplitVideo(IBaseFilter* source);
  bool ConnectBranchAudio(IBaseFilter* to, int32_t pin, const char* teeText, const char* pumpText, const char* kind1Text,
                          const char* kind2Text);
  void Housekeeping();
  int32_t GetEncoderInfo(uint32_t id, void* value);
  int32_t SetEncoderInfo(uint32_t id, void* value);

  // Sound.
  int32_t AddAudioFilters(int32_t chipAudio);
  int32_t RenderAudio();
  int32_t AddAudioRenderer(int32_t kind);
  void SetAudioVolume(int32_t v);
  void SetMute(int32_t m);
  void SetAudioAttenuation(int32_t a);
  int32_t SetAudioRenderer(int32_t kind);
  int32_t ChangeAudioCaptureFilter(int32_t chipFlag, int32_t source);
  void ReleaseAudioPath();
  int32_t SetCountryCode(int32_t code);
  bool BoardPath() const;

  // Picture.
  void SetVideoParameters(int32_t index, int32_t step);
  void ApplyVideoParameters();
  void SetAspectRatio(int32_t mode);
  int32_t SetCropRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
  bool EnhancedOnVista() const;

  int32_t lastResult_ = 0;
  int32_t dependent_ = 0;
  IPlayerCallback* callback_ = nullptr;
  IAudioMixer* mixer_ = nullptr;
  graph::FilterRecord videoDeviceRecord_{}, audioDeviceRecord_{};

  ComPtr<IGraphBuilder> graph_;
  ComPtr<ICaptureGraphBuilder2> builder_;
  ComPtr<IMediaEventEx> events_;
  ComPtr<IBaseFilter> capture_, uyvyConverter_, deinterlacer_, overlayMixer_, videoRenderer_, audioRenderer_;
  ComPtr<IBaseFilter> audioTee_, audioCapture_, teeSink_, ccDecoder_, line21Decoder_;
  IBaseFilter* crossbar_ = nullptr;  // the engine's, not released here
  char rendererInput_[64] = {};

  bool rendered_ = false, previewParamsApplied_ = false;
  int32_t mode_ = 0, previousMode_ = 0;
  bool preview_ = false, recordBit_ = false;
  char recordFile_[260] = {};
  HWND previewWindow_ = nullptr, notifyWindow_ = nullptr;
  std::array<int32_t, 4> windowRect_{};
  int32_t useVmr_ = 0;
  int32_t sourceType_ = 0, tvFormat_ = 0;
  uint32_t deviceCaps_ = 0, deviceCapsExt_ = 0;
  int32_t deviceIndex_ = 0, productId_ = 0;
  uint8_t deviceBlock_[520] = {};
  uint32_t osVersion_ = 0;
  int32_t connectRetries_ = 0;

  // Sound.
  int32_t audioSourceKind_ = 0, chipAudio_ = 0, audioRendererKind_ = 1, audioCable_ = 0;
  int32_t volume_ = 0, mute_ = 0, attenuationStep_ = 16, attenuation_ = 0, countryCode_ = 82;
  int32_t mixerIndex_ = 0, volumeRestore_ = 0;
  char tvInputName_[64] = {}, savedInputName_[64] = {};
  double savedInputLevel_ = 0.0, recordLevel_ = 1.0;

  // Picture.
  int32_t ccOn_ = 0;
  int32_t deinterlaceMode_ = 0, deinterlaceOption_ = 0, aspectMode_ = 0;
  std::array<int32_t, 6> videoParams_{};
  int32_t gammaValue_ = 0;
  RECT crop_{};
  int32_t fullScreen_ = 0;
  std::array<int32_t, 4> fullScreenRect_{};
  std::unique_ptr<graph::CEvrUtil> osd_;

  // Recording: the encoder settings (profile, video kbit/s, frame-rate code, width, height,
  // quality, audio level as a double, audio kbit/s, spare), the lists the choices index, the
  // branch's filters.
  struct EncoderSettings {
    int32_t profile = 6, videoKbps = 4000, frameRate = 3, width = 720, height = 480, quality = 4;
    double audioLevel = 1.0;
    int32_t audioKbps = 224, spare = 0;
  };
  static_assert(sizeof(EncoderSettings) == 40);
  EncoderSettings encoder_;
  std::unique_ptr<graph::FilterListBlock> videoCompressors_, audioCompressors_;
  std::unique_ptr<graph::WmProfileListBlock> profiles_;
  bool recording_ = false;
  int32_t recordKind_ = -1;
  uint64_t fileSizeLimit_ = 0;
  int64_t fileStartMs_ = 0;
  int32_t splitCounter_ = 0, splitSizeMb_ = 0;
  ComPtr<IBaseFilter> videoTee_, videoCompressor_, audioCompressor_, videoAnalyzer_, audioAnalyzer_, aviMux_, fileWriter_;
};

}  // namespace players
