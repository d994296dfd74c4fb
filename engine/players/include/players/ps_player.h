// The players of recorded files that are not transport streams: CPsPlayer owns the graph
// (source, splitter, video decoder, renderer with or without the overlay mixer, audio decoder
// and renderer), runs, pauses, stops, seeks and rates it, and watches for the end of the file;
// CMpegFilePlayer (MPEG-2 program and MPEG-1 system files, with the scan of the video format
// and of the suite's own marker), CDivxFilePlayer (AVI), CPsDvrmsPlayer (the stream buffer's
// recordings) and CWmvFilePlayer (ASF) add their source and graph.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph/filter_lists.h"
#include "players/player.h"

namespace players {

// Video format codes of the MPEG scan.
enum PsVideoFormat : int32_t {
  kPsFormatUnknown = 0,
  kPsFormat1080i = 5,
  kPsFormat720p = 6,
  kPsFormat720i = 7,
  kPsFormat480p = 8,
  kPsFormat480i = 9,
  kPsFormat576p = 11,
  kPsFormat576i = 12,
};

// File kind codes (file id 0xA0000701).
enum PsFileKind : int32_t { kFileKindMpeg = 1, kFileKindAvi = 2, kFileKindDvrms = 3, kFileKindWmv = 4 };

enum PsProperty : uint32_t {
  kPsVolume = 0xA0000300,
  kPsAudioOutput = 0xA0000302,
  kPsAudioType = 0xA0000303,
  kPsMute = 0xA0000308,
  kPsChannelReport = 0xA000030B,
  kPsDecoderBlock = 0xA0000207,
  kPsRendererMode = 0xA0000217,
  kPsD3dDevice = 0xA000021F,
  kPsMessageId = 0xA0000220,
  kPsOutsideDecoder = 0xA0000228,
  kPsDurationMs = 0xA0000600,
  kPsDurationSeconds = 0xA0000601,
  kPsPositionMs = 0xA0000604,
  kPsPositionSeconds = 0xA0000605,
  kPsFileKind = 0xA0000701,
  kPsFileName = 0xA0000703,
  kPsVideoFormat = 0xA0000705,
  kPsFileExtra = 0xA0000706,
  kPsFileZero = 0xA0000707,
};

// Result codes of the family.
inline constexpr int32_t errPsInterface = 15;
inline constexpr int32_t errPsFilter = 18;
inline constexpr int32_t errPsNoGraph = 19;
inline constexpr int32_t errPsPauseStopped = 21;

// The video format record (file id 0xA0000705).
struct PsVideoRecord {
  int32_t width = 0, height = 0, bitRate = 0, frameRate100 = 0, mpeg1 = 0;
};
static_assert(sizeof(PsVideoRecord) == 20);

// The decoder block of system id 0xA0000207.
struct PsDecoderBlock {
  int32_t selector;
  int32_t value;
  char name[64];
};

// The MPEG scan over a file's head: the video format code and whether the suite's own
// encoder wrote it (its user data "VELMO" and a zero byte after the sequence header). Blocks
// of 10,240 bytes from the start, at most 1,024,000 bytes.
struct MpegScan {
  int32_t code = kPsFormatUnknown;
  int32_t ownFile = 0;
};
MpegScan ScanMpegFile(const std::string& path);
// The same over bytes in memory (what the file scan reads), for tests and fuzzing.
MpegScan ScanMpegBytes(const uint8_t* data, size_t size);

class CPsPlayer : public CPlayer {
 public:
  // Where durations, positions and seeks are answered (the graph's seeking, or a source's).
  struct PositionSource {
    std::function<HRESULT(LONGLONG*)> duration, current;
    std::function<HRESULT(LONGLONG*)> seek;  // absolute, to the key picture
  };
  CPsPlayer();
  ~CPsPlayer() override;

  int32_t GetLastResult() override { return lastResult_; }
  int32_t GetPlayerName(char* text) override;
  int32_t GetGraph(IGraphBuilder** graph) override;
  int32_t GetEvent(PlayerEvent* event) override;
  int32_t GetState(int32_t* state) override;
  int32_t GetVideoRenderer(IBaseFilter** renderer) override;
  int32_t IsRendered() override { return rendered_; }
  int32_t GetSourceType(int32_t* source) override;
  int32_t SetPlayList(int32_t kind, const void* list) override;
  int32_t SetPlayMode(int32_t mode) override;
  int32_t SetRecordFile(int32_t mode, const char* name) override;
  int32_t SetNotifyWindow(HWND window) override;
  int32_t Render() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t GetPlaybackRate(int32_t* rate) override;
  int32_t SetPlaybackRate(int32_t rate) override;
  int32_t ChangeDecoder(int32_t audio, int32_t index) override;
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
  int32_t SetPositionInfo(uint32_t id, void* value) override;

  int32_t PlayerKind() const { return playerKind_; }
  int32_t VideoFormatCode() const { return videoFormat_; }
  int32_t OwnFile() const { return ownFile_; }
  int32_t RendererMode() const { return rendererMode_; }
  int32_t Mpeg2() const { return mpeg2_; }
  int32_t AudioType() const { return audioType_; }
  const PsVideoRecord& VideoRecord() const { return videoRecord_; }
  const std::string& PlayListName(size_t i) const { return playList_.at(i); }
  size_t PlayListCount() const { return playList_.size(); }
  IBaseFilter* VideoDecoder() const { return videoDecoder_; }
  IBaseFilter* AudioDecoder() const { return audioDecoder_; }
  IBaseFilter* Splitter() const { return splitter_; }
  IBaseFilter* OverlayMixer() const { return overlayMixer_; }
  int32_t DisplayMode() const { return displayMode_; }
  int32_t ColourStep(int32_t k) const { return k >= 0 && k < 6 ? colourSteps_[k] : 0; }
  HWND PreviewWindow() const { return previewWindow_; }

  // Picture controls. Display modes 0 to 5 (stretch, keep aspect, 16:9, 4:3, 4:3 cropped,
  // 16:10): the full-screen destination, the own file's source crop for the screen and the
  // aspect mode on the overlay mixer or the mixing renderer; returns 1.
  int32_t SetDisplayMode(int32_t mode);
  // Crop margins in the picture's pixels: 0, or 0x80004005 without a renderer to take them.
  int32_t SetCrop(int32_t left, int32_t top, int32_t right, int32_t bottom);
  // Colour control `index` (0 brightness, 1 contrast, 2 hue, 3 saturation, 4 sharpness,
  // 5 gamma) at a step, on the overlay mixer only.
  void SetColorControl(int32_t index, int32_t step);
  // The picture moved to another window with a new renderer: 1, or 0 on failure.
  int32_t ChangeVideoWindow(HWND window);
  // The overlay path replaced by the mixing renderer; the renderer mode becomes `flag`.
  int32_t SwitchToVmr(int32_t flag);

 protected:
  // Builds the program-stream graph behind the source already in the graph.
  int32_t Render4Preview();
  int32_t AddVideoDecoder(bool viva);
  int32_t ChangeVideoDecoder();
  int32_t AddVideoRenderer(const char** inputPin);
  // The renderer loop from the video decoder's output; `mixer` names the overlay mixer.
  int32_t ConnectRenderer(const CLSID& mixerClsid, const char* mixerName, const char* decoderOut,
                          const char* mixerIn);
  int32_t AddAudioRenderer();
  void SetAudioDecoderType(int32_t type);
  int32_t GetAudioStreamChannel();
  void ApplyDecoderSettings();
  int32_t SetDecoderDxva(int32_t flag);
  void SetDeinterlacing4Dxva(int32_t mode);
  void ReadVideoFormat(IPin* pin);
  void SetupWindow();
  // The renderer that shows the picture: the video renderer, else the overlay mixer that
  // draws it itself.
  IBaseFilter* PictureRenderer() const { return videoRenderer_ ? videoRenderer_ : overlayMixer_; }
  void SetAspectMode(int32_t keep);
  void CropSourceForScreen(int32_t mode);
  void RestoreSourceRect();
  void ApplyColourSteps();
  // Display mode, colour steps and crop again, after a render or a change of the video part.
  void ApplyPicture();
  // Graph stopped with its end watch, before the video part changes.
  void StopForChange();
  void RunAfterChange();
  int32_t CreateGraphBuilder();
  // Loads play list name 0 into the source's IFileSourceFilter: 1 on success (or without a
  // source), 0 otherwise.
  int32_t LoadSource();
  void DeleteFilters();
  int32_t Fail(int32_t result, const char* format, const char* arg = nullptr);
  void StartEventThread();
  void StopEventThread();
  void RestartWithAudioClock();
  static PositionSource GraphPositions(IMediaSeeking* seeking);
  int32_t GetPositions(const PositionSource& source, uint32_t id, void* value);
  int32_t SetPositions(const PositionSource& source, uint32_t id, void* value);
  int32_t GetFileInfo(uint32_t id, void* value, int32_t fileKind);
  int32_t SetSystemInfo(uint32_t id, void* value);

  // Graph and filters (owned references).
  IGraphBuilder* graph_ = nullptr;
  IBaseFilter* source_ = nullptr;
  IBaseFilter* splitter_ = nullptr;
  IBaseFilter* videoDecoder_ = nullptr;
  IBaseFilter* overlayMixer_ = nullptr;
  IBaseFilter* videoRenderer_ = nullptr;
  IBaseFilter* evr_ = nullptr;
  IBaseFilter* audioDecoder_ = nullptr;
  IBaseFilter* audioRenderer_ = nullptr;
  IMediaEventEx* events_ = nullptr;

  HWND previewWindow_ = nullptr;
  HWND notifyWindow_ = nullptr;
  int32_t lastResult_ = 0;
  int32_t sourceType_ = 3;
  int32_t playerKind_ = 2;
  int32_t playMode_ = 0, previousMode_ = 0;
  int32_t preview_ = 0, record_ = 0, bit8_ = 0;
  int32_t rate_ = 1000;
  int32_t rendered_ = 0, running_ = 0, stopped_ = 0;
  int32_t rendererMode_ = 0;
  int32_t ownFile_ = 0;
  char recordFile_[260] = {};
  int32_t videoFormat_ = 0, displayMode_ = 0, deinterlaceMode_ = 2, quality_ = 0;
  int32_t videoDecoderType_ = 3, audioDecoderIndex_ = 0, dxva_ = 1;
  int32_t cropLeft_ = 0, cropTop_ = 0, cropRight_ = 0, cropBottom_ = 0;
  int32_t fullScreen_ = 0;
  int32_t fullRect_[4] = {};
  int32_t colourSteps_[6] = {};
  RECT savedSource_{};
  bool restorePending_ = false;
  LONGLONG changeAt_ = 0;  // where the graph stood when a change of its video part began
  int32_t volumeIndex_ = 7, audioOutput_ = 0, audioType_ = 0;
  PsVideoRecord videoRecord_;
  int32_t mpeg2_ = 1;
  int32_t d3dDevice_ = 0, messageId_ = 0;
  bool vistaOrLater_ = true;
  std::vector<std::string> playList_;
  graph::FilterListBlock outsideDecoders_{};
  int32_t outsideChoice_ = 0;

  // The end-of-file watch: waits in short steps so a stop ends it at once; it only posts
  // the end (0xBAD1) and leaves stopping the graph to the engine's thread.
  std::thread eventThread_;
  std::atomic<bool> threadStop_{false};
  std::atomic<bool> ended_{false};
};

class CMpegFilePlayer : public CPsPlayer {
 public:
  CMpegFilePlayer();
  int32_t SetPlayList(int32_t kind, const void* list) override;
  int32_t Render() override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
};

class CDivxFilePlayer : public CPsPlayer {
 public:
  CDivxFilePlayer();
  int32_t Render() override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;

 private:
  int32_t BuildAviGraph();
};

class CPsDvrmsPlayer : public CPsPlayer {
 public:
  CPsDvrmsPlayer();
  int32_t Render() override;
  int32_t SetPlaybackRate(int32_t rate) override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t GetPositionInfo(uint32_t id, void* value) override;
  int32_t SetPositionInfo(uint32_t id, void* value) override;

 private:
  int32_t BuildDvrmsGraph();
};

class CWmvFilePlayer : public CPsPlayer {
 public:
  CWmvFilePlayer();
  int32_t Render() override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
};

}  // namespace players
