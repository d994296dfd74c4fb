// The transport-stream player: live digital television from a board's capture filter (or any
// push source of a transport stream), through the tee, the time-shift ring and the
// demultiplexer to the PSI parser, the recorders, the teletext and subtitle decoders, the
// video decoder and renderer and the audio decoder and renderer. CTsPlayer owns the graph,
// the event thread that turns the filters' signals into messages to the viewer (3025), the
// programme and PID state and the recording; CTsStreamPlayer adds time-shift and trick play.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "com/unknown.h"
#include "dshow/video_renderers.h"
#include "graph/evr_util.h"
#include "players/dvhs_device.h"
#include "players/list_queue.h"
#include "players/multiview.h"
#include "players/player.h"
#include "players/teletext_clients.h"
#include "players/ts_picture.h"
#include "psi/blocks.h"
#include "psi/reader_blocks.h"
#include "win/sync.h"

namespace vantra::psi {
class CPsiParserBase;
}

namespace players {

// Messages to the viewer: the player's own events and the graph's.
constexpr UINT WM_PVR_EVENT = 3024;
constexpr UINT WM_PVR_DLL_EVENT = 3025;

// Event codes of WM_PVR_DLL_EVENT (low half of wParam; the adapter index is the high half).
enum TsEvent : uint32_t {
  kEvEndOfStream = 0xBAD1,
  kEvPmtPid = 0xBAD2,
  kEvAvPids = 0xBAD3,
  kEvAudioType = 0xBAD5,
  kEvVideoResolution = 0xBAD6,
  kEvProgramInfo = 0xBAD7,
  kEvVirtualChannels = 0xBAD8,
  kEvDvbEvents = 0xBAD9,
  kEvProgramNumber = 0xBADA,
  kEvAudioChannels = 0xBADB,
  kEvAudioSampling = 0xBADC,
  kEvTeletextPids = 0xBADD,
  kEvAtscEvents = 0xBADF,
  kEvPsiBlock69 = 0xBAE0,
  kEvPsiBlock73 = 0xBAE1,
  kEvAllStreams = 0xBAE3,
  kEvPcrPid = 0xBAE4,
  kEvVideoChanged = 0xBAE5,
  kEvPsiStatus = 0xBAE6,
  kEvVideoStreamType = 0xBAE7,
};

// The player's error codes (the viewer's numbering).
enum TsError : int32_t {
  errNone = 0,
  errParam = 6,
  errEtc = 12,
  errIntefaceCreationFailed = 15,
  errDecoderRenderingFailed = 18,
  errMotionNotApplicable = 21,
};

// Property ids the player answers (the engine's numbering).
enum TsProperty : uint32_t {
  kPropAvPid = 0xA0000B00,
  kPropProgramNumber = 0xA0000B01,
  kPropProgramInfo = 0xA0000B02,
  kPropNumOfAudioLanguages = 0xA0000B03,
  kPropAudioLanguage = 0xA0000B04,
  kPropOptimumPidMapping = 0xA0000B06,
  kPropAudioType = 0xA0000B07,
  kPropAudioOnly = 0xA0000B08,
  kPropDvbEventBlock = 0xA0000B09,
  kPropPcrPid = 0xA0000B0A,
  kPropResetPsi = 0xA0000B0B,
  kPropPreProgramNumber = 0xA0000B0C,
  kPropRfChannel = 0xA0000B0F,
  kPropVirtualChannelInfo = 0xA0000C00,
  kPropAtscEventBlock = 0xA0000C02,
  kPropPsiStatusBlock = 0xA0000C09,  // the 32-byte status block (in place of its address)
  kPropSystemInfo = 0xA0000201,      // adapter capability word
  kPropAdapterIndex = 0xA000021B,
  kPropSignalType = 0xA0000501,
  kPropModulation = 0xA0000504,
  kPropScanModulations = 0xA0000511,
  kPropRecordBytes = 0xA0000E00,     // bytes the TS recorder wrote (64-bit)
  kPropRecordState = 0xA0000E01,     // 1 while a recorder writes
};

// PID sub-commands of kPropAvPid.
constexpr uint32_t kPidAv = 8192, kPidAlternative = 8193, kPidPmt = 4112, kPidTeletext = 8194;

// Video decoder table indexes.
constexpr int32_t kDecoderVivaSoft = 0, kDecoderVivaDxva = 1, kDecoderHdMpeg2 = 2, kDecoderDtv = 3,
                  kDecoderOuter = 4, kDecoderPlatformMpeg2 = 5, kDecoderDxva2 = 6;

// The live source a board's player starts from: made per adapter (the board layer fills
// this; tests give a file pushed by the pump). Null when there is none.
using TsSourceMaker = std::function<IBaseFilter*(int32_t adapter)>;
void SetTsSourceMaker(TsSourceMaker maker);
// The live source of the adapter from the installed maker (one reference), or null.
IBaseFilter* MakeTsSource(int32_t adapter);

// Where a player's error boxes go. The default shows them only when called on the thread that
// made the player; from the event thread the text is only kept (GetLastErrorText).
using ErrorSink = std::function<void(const char* text)>;

// The current PID record handed to the recorder.
struct PidRecord {
  uint16_t pat = 0, pmt = 0, pcr = 0, video = 0, audio = 0;
  uint16_t spare1 = 0;
  uint32_t spare2 = 0;
  uint16_t spare3 = 0, teletext = 0, subtitle = 0, spare4 = 0;
};
static_assert(sizeof(PidRecord) == 24);

// The record block of SetRecordFile: file name and split size in MB.
struct RecordFileBlock {
  char name[256];
  uint32_t splitMb;
};
static_assert(sizeof(RecordFileBlock) == 260);

class CTsPlayer : public CPlayer {
 public:
  explicit CTsPlayer(int32_t adapter = 0, int32_t subIndex = 0);
  ~CTsPlayer() override;
  CTsPlayer(const CTsPlayer&) = delete;
  CTsPlayer& operator=(const CTsPlayer&) = delete;

  int32_t SetCallbackInterface(IPlayerCallback* callback) override;
  int32_t GetLastResult() override { return error_; }
  int32_t GetPlayerName(char* text) override;
  int32_t GetGraph(IGraphBuilder** graph) override;
  int32_t GetEvent(PlayerEvent* event) override;
  int32_t GetState(int32_t* state) override;
  int32_t GetVideoRenderer(IBaseFilter** renderer) override;
  int32_t IsRendered() override { return rendered_; }
  int32_t GetSourceType(int32_t* source) override;
  int32_t SetPlayList(int32_t, const void*) override { return 0; }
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

  // The source filter to build on (one reference taken); without one Render asks the source
  // maker.
  void SetSourceFilter(IBaseFilter* source);
  // Scanners: source straight to the demultiplexer, no tee, recorders or renderers.
  void SetDirectSource(bool on) { directSource_ = on; }
  // Video decoder choice (table index) and renderer flag (0 overlay, else mixing).
  void SetVideoSettings(int32_t decoderIndex, int32_t rendererFlag, int32_t dxva);
  int32_t VideoDecoderIndex() const { return decoderIndex_; }
  int32_t RendererFlag() const { return rendererFlag_; }
  void SetErrorSink(ErrorSink sink);
  std::string GetLastErrorText();
  // Filters of the graph by role, for tests and the engine's snapshots (referenced; may be null).
  IBaseFilter* VideoRendererFilter() const { return videoRenderer_.get(); }
  IBaseFilter* VideoDecoderFilter() const { return videoDecoder_.get(); }
  IBaseFilter* AudioRendererFilter() const { return audioRenderer_.get(); }
  IBaseFilter* AudioDecoderFilter() const { return audioDecoder_.get(); }
  IBaseFilter* DemuxFilter() const { return demux_.get(); }
  IBaseFilter* TsRecorderFilter() const { return tsDump_.get(); }
  IBaseFilter* TimeShiftFilter() const { return timeShift_.get(); }
  IBaseFilter* FastModeDecoderFilter() const { return fastDecoder_.get(); }
  // The tape deck object of the D-VHS branch or the D-VHS player (null without one).
  CDvhsDevice* DvhsDevice() const { return dvhs_.get(); }
  uint32_t VideoStreamType() const { return videoEsSubtype_; }
  PidRecord CurrentPids();
  // Whether the event thread runs.
  bool EventThreadRunning() const { return eventThread_.joinable(); }

 protected:
  // The playing graph's pieces.
  // A filter nobody added yet goes into the graph under the name "Source".
  void AddToGraph(IBaseFilter* filter);
  int32_t BuildStreamGraph(IBaseFilter* source);
  int32_t Render4Preview();
  int32_t ComposeVideoPart();
  int32_t AddVideoDecoder();
  int32_t AddVideoRenderer();
  int32_t RecomposeVideoPart();
  void UseFallbackVideoSettings();
  int32_t ComposeAudioPart();
  int32_t AddAudioDecoder();
  int32_t AddAudioRenderer();
  int32_t ReconnectAudioDecoder();
  int32_t SetAudioDecoderType(int32_t type);
  int32_t ChangeAudioDecoderType(int32_t type);
  void RestartAfterAudioChange();
  void ApplyStoredVolume();
  int32_t SetAudioChannel(int32_t mode);
  int32_t EnableSpdifOut(int32_t on);
  int32_t SetAudioMute(int32_t on);
  int32_t SetAudioMuteForRate(int32_t rate);
  int32_t SetAudioVolume(int32_t level);
  int32_t SetVolumeMute(int32_t on);
  int32_t SetAudioCompressionMode(int32_t mode);
  int32_t GetAudioCompressionMode(int32_t* mode);
  int32_t GetNumOfAudioChannels(int32_t* out);
  int32_t ChangeAudioSampleRate(int32_t rate);
  int32_t CreateAudioOutpin();
  int32_t SetSync2Audio(bool useRenderer, bool enable);
  int32_t ProcessAudioEvent();
  int32_t ResetAudioFilters(bool reconnect);
  int32_t CreateDemuxPins();
  // DVB formats: the network, service and event tables and the time on the "psi" pin.
  void MapDvbTables();
  int32_t SetDemuxVideoType(bool atCreation);
  // Trick play.
  int32_t SetDecoderPlaybackRate(int32_t rate);
  int32_t SetDecoderReversePlaybackRate(int32_t rate);
  int32_t SetDecoderRate(int32_t rate);
  void MapTextPidsForRate(int32_t rate);
  ComPtr<IPin> DemuxFeedPin();
  void RunGraph();
  void PauseGraph();
  void StopGraph();
  int32_t GraphState();
  void DeleteFilters();
  void DeleteObjects();
  void RemoveFilter(ComPtr<IBaseFilter>& f);
  bool Fail(const char* text);  // error box + DeleteFilters; false
  bool AddGraphFilter(const CLSID& clsid, const char* name, ComPtr<IBaseFilter>& f, const char* failText = nullptr);
  void Report(const char* text);  // error box only

  // Events and notifications.
  void PostNotifyMessage(uint32_t code, LPARAM value);
  void StartEventThread();
  void StopEventThread();
  void CheckEventProc();
  // Waits up to `ms` on the platform clock; false when the thread is told to end meanwhile.
  bool InterruptibleWait(uint32_t ms);
  void OnPsiEvent();
  void RetryPendingProgram();
  void OnPumpEvent();
  void OnTeeEvent();

  // PSI and channels.
  void Restore2DefaultPsi();
  int32_t SetProgramNumber(uint32_t program);
  int32_t ChangeAvPids(uint16_t video, uint16_t audio);
  void OnPsiProgramInfoChanged();
  int32_t OnPsiStreamInfoChanged();
  void OnPsiChannelInfoChanged();
  void OnPsiDvbEvents();
  void OnPsiAtscEvents();
  void ForgetDroppedAtscBlock(const std::vector<uint8_t>& block);
  void OnPsiAllStreams();
  bool GetVirtualChannelInfo(vantra::psi::VirtualChannelBlock* block);
  bool MakeVirtualChannelInfo(vantra::psi::VirtualChannelBlock* block);
  void ClearVirtualChannelInfo();
  void SetPcrPidOnSources(uint16_t pcr);
  int32_t GetRegistryEncryptionInfo(uint16_t rf);
  void SetFindEncPidInfo(bool on);

  // Window, aspect and display.
  bool IsEvrMode() const;
  ComPtr<IMFVideoDisplayControl> EvrDisplay() const;
  int32_t SetPreviewParams();
  int32_t InitVideoSetting();
  int32_t UpdateEvr(IBaseFilter* renderer, HWND window);
  int32_t SetAspectRatio(int32_t mode);
  int32_t SetEvrAspectRatio(int32_t mode);
  int32_t SetPanNScan(int32_t mode);
  int32_t ResetPanNScan(int32_t mode);
  int32_t SetEvrPanNScan(int32_t mode);
  int32_t ResetEvrPanNScan(int32_t mode);
  void SetMixerAspectMode(int32_t mode);
  int32_t CropSourceRect(const RECT& margins);
  int32_t GetVideoSourceRect(int32_t out[4]);
  int32_t SetVideoSourceRect(int32_t l, int32_t t, int32_t r, int32_t b);
  int32_t GetVideoDestinationRect(RECT* out);
  int32_t SetVideoParameters(int32_t k, int32_t step);
  int32_t ApplyVideoParameters();
  int32_t ChangeDisplayWnd(HWND window);
  int32_t ChangeDesktopResolution();
  int32_t ChangeDesktopDisplaySetting(int32_t on);
  void ChangeDisplaySetting();
  void ReturnDisplaySetting();
  int32_t SetWallpaperMode(int32_t on);

  // Video decoder settings.
  int32_t ApplyDecoderSettings(int32_t deinterlace, int32_t quality);
  int32_t SetDecoderDxva(int32_t flag);
  int32_t SetUnifiedDecoder(int32_t quality);
  int32_t SetDeinterlacing4Dxva(int32_t mode);
  int32_t SetFullSoftDecoder(int32_t deinterlace, int32_t quality);
  void InitDxvaDecoder();
  int32_t GetDecoderVideoResolution(int32_t* code);
  int32_t ProcessVideoEvent();
  int32_t ChangeVideoResolution(int32_t code);
  int32_t VideoRecompose(int32_t mode);

  // Information dispatch.
  int32_t GetSystemInfo(uint32_t id, void* value);
  int32_t SetSystemInfo(uint32_t id, void* value);
  int32_t GetPsiInfo(uint32_t id, void* value);
  int32_t SetPsiInfo(uint32_t id, void* value);
  // Teletext and subtitles through the clients (both must exist, else nothing is done).
  int32_t GetTeletextInfo(uint32_t id, void* value);
  int32_t SetTeletextInfo(uint32_t id, void* value);
  // Maps "Txt Out" and "Sub Out" to the pair (subtitle << 16 | teletext); the last mapping's result.
  int32_t ChangeTeletextPid(uint32_t pair);

  // Recording.
  virtual int32_t EnableFileRecord(bool on);
  // Record kind 3: the stream buffer's recorder (the players with a stream-buffer sink).
  virtual void EnableDvrmsRecord(bool /*on*/) {}
  void SetProgramSaveInfo();
  int32_t SetRecordInfo(uint32_t id, void* value);
  // Recorded size: unit 0 ms, 1 s, 2 bytes, 3 KB.
  uint64_t RecordedSize(int32_t unit);

  // A new video stream type of the programme: true when the player rebuilt its graphs for it
  // itself (the stream-buffer player's sink and source), false to rebuild the video chain here.
  virtual bool VideoTypeChanged(uint32_t /*type*/, uint16_t /*video*/, uint16_t /*audio*/) { return false; }
  // Time-shift hook of the stream player (no-op here).
  virtual void OnPcrPid(uint16_t) {}
  virtual bool HasTimeShift() const { return false; }
  // Whether live TV is time-shifted now (multiview needs it off).
  virtual bool TimeShifting() const { return false; }
  // A programme lost (reconnect false) or gained (true) its video: the video window is hidden
  // or shown again; under stream-buffer time-shift the sound moves around the buffer and back.
  // The audio-only flag follows. 1 done or nothing to do, 0 failed.
  int32_t ResetVideoFilters(bool reconnect);
  // Radio programmes under stream-buffer time-shift (the BDA players): whether the stream
  // buffer plays now; the sound straight from the live demultiplexer (1 done, 0 failed); the
  // stream-buffer path back (1 done, 0 failed, -1 the sound had not gone around the buffer).
  virtual bool StreamBufferPlaying() const { return false; }
  virtual int32_t ConnectAudio4SbeRadioCh() { return 0; }
  virtual int32_t DisconnectAudio4SbeRadioCh() { return -1; }

  // Multiview and picture in picture (the 0xA00030xx class): the mosaic of up to four
  // programmes in the main graph, or a sub-player fed through the stream ring the tee writes.
  int32_t GetMultiviewInfo(uint32_t id, void* value);
  int32_t SetMultiviewInfo(uint32_t id, void* value);
  // 1 on (or nothing to do), 0 refused or failed (multiview stays off).
  int32_t SetMultiviewOn();
  // Leaves multiview and gives the main picture back; 1.
  int32_t EndMultiview();
  int32_t SetPipToggle();
  void UpdateMultiviewPosition(const int32_t rect[4], bool refresh);
  // A multiviewer over the programmes the PSI reader lists now (video PIDs of scrambled
  // services left out), made when there is none.
  CTsMultiviewer* Multiviewer();

  mutable std::recursive_mutex lock_;
  std::thread::id ownerThread_;
  ErrorSink errorSink_;
  std::string lastErrorText_;

  char name_[128] = "TsPlayer";
  IPlayerCallback* callback_ = nullptr;
  void* decoderList_ = nullptr;
  void* h264DecoderList_ = nullptr;
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IBaseFilter> source_, tee_, demux_, psiFilter_, videoDecoder_, overlayMixer_, videoRenderer_;
  ComPtr<IBaseFilter> audioDecoder_, audioRenderer_, tsDump_, psDump_, ts2ps_, timeShift_, fastDecoder_;
  ComPtr<IBaseFilter> descrambler_, teletext_, subtitle_, teletextNull_, subtitleNull_;
  // The D-VHS branch: the tee's "Output4" through the converter to 192-byte packets and a
  // second tee into the tape deck, which records while the mode asks for recording to tape.
  ComPtr<IBaseFilter> ts2dvhs_, dvhsTee_;
  std::unique_ptr<CDvhsDevice> dvhs_;
  // Builds the branch when the adapter has the D-VHS output and a deck is there: 1 built,
  // 0 failed (reported, graph emptied), -1 left out.
  int32_t BuildDvhsBranch();
  std::unique_ptr<vantra::psi::CPsiParserBase> psi_;
  // The clients over the teletext and subtitle decoders, made when the decoders join the graph.
  std::unique_ptr<CTeletexter> teletexter_;
  std::unique_ptr<CSubtitler> subtitler_;
  int32_t teletextBack_[2] = {};  // the viewer's background pair {on, colour}
  int32_t subtitleOnVideo_ = 0, teletextShown_ = 0, subtitleShown_ = 0;
  // The PIDs "Txt Out" and "Sub Out" carry (the subtitle pin also the PCR PID).
  uint16_t mappedTeletext_ = 0, mappedSubtitle_ = 0, mappedSubtitlePcr_ = 0;
  // On-screen texts over the enhanced renderer's picture (made with the player).
  std::unique_ptr<graph::CEvrUtil> osd_ = std::make_unique<graph::CEvrUtil>();
  std::string decoderIn_, decoderOut_, rendererIn_;

  int32_t adapter_ = 0, subIndex_ = 0;
  int32_t error_ = errNone;
  int32_t playerKind_ = 3;
  int32_t sourceType_ = 0;
  int32_t target_ = 0, previousTarget_ = 0;
  bool preview_ = false, recordFile_ = false, recordDvhs_ = false;
  int32_t recording_ = 0;
  int32_t rate_ = 1000;
  bool fastMode_ = false;  // the fast-mode decoder plays in the video decoder's place
  int32_t rendered_ = 0;
  bool running_ = false;
  bool directSource_ = false;
  std::atomic<int32_t> endOfStream_{0};
  RecordFileBlock recordBlock_{};
  HWND notifyWindow_ = nullptr, previewWindow_ = nullptr, videoWindow_ = nullptr;
  RECT windowRect_{0, 0, 0, 0};

  // Video settings.
  int32_t decoderIndex_ = kDecoderDtv, requestedDecoder_ = kDecoderDtv;
  int32_t rendererFlag_ = 0, requestedRenderer_ = 0;
  int32_t dxva_ = 1, requestedDxva_ = 1, h264Hardware_ = 1;
  bool fallbackPosted_ = false;
  uint32_t videoEsSubtype_ = 2;
  int32_t tvFormat_ = 16, modulation_ = 4, signalType_ = 0;
  uint32_t country_ = 0;
  int32_t teletextEnabled_ = 0;

  // Window, aspect and display.
  int32_t aspectMode_ = 0, lastAspect_ = 0;
  int32_t fullScreen_ = 0;
  picture::Area fullArea_{};
  RECT crop_{0, 0, 0, 0};
  bool panScanApplied_ = false, evrAspectApplied_ = false;
  RECT savedSource_{0, 0, 0, 0};
  int32_t colourSteps_[6] = {};
  int32_t wallpaper_ = 0, cursorHidden_ = 0;
  DWORD savedRefresh_ = 0;       // the monitor's rate before the 60 Hz switch (0: none kept)
  bool refreshRequest_ = false;  // after the switch the video window is nudged once

  // Video decoder settings.
  int32_t resolution_ = picture::kRes1080i, previousResolution_ = picture::kRes1080i;
  int32_t deinterlace_ = 2, quality_ = -1, lastDeinterlace_ = 2, lastQuality_ = -1;
  int32_t settingsLock_ = 0, audioDecoderIndex_ = 0;

  // System settings kept for the parts that use them.
  int32_t dvhsWish_ = 0, aacAllowed_ = 0, recordKind_ = 0, d3dDevice_ = 0, messageId_ = 0, epgScan_ = 0;
  int32_t capabilityExt_ = 0;

  // Recording settings.
  int32_t subChannel_ = 0, nativeMpeg_ = 0;
  char programFile_[260] = {};
  uint32_t absStart_ = 0, absEnd_ = 0;
  int64_t pumpByteRate_ = 2360000;
  uint8_t deviceList_[520] = {};

  // Audio settings.
  int32_t audioType_ = 1, audioMode_ = 2, sampleRate_ = 48000, audioChannels_ = 0;
  int32_t volumeLevel_ = 7, muted_ = 0, compressionMode_ = 3;
  bool audioDisconnected_ = false;

  // PSI state.
  uint32_t program_ = 65535, presetProgram_ = 65535;
  uint32_t pendingProgram_ = 0;  // zapped to, streams not reported yet
  int32_t pendingRounds_ = 0;
  static constexpr int32_t kPendingProgramRounds = 25;  // asked again every kPendingRoundMs
  static constexpr DWORD kPendingRoundMs = 200;
  uint32_t audioLanguage_ = 0;
  uint16_t rfChannel_ = 0;
  PidRecord pids_{};
  uint16_t mappedVideo_ = 0, mappedAudio_ = 0, altVideo_ = 0, altAudio_ = 0;
  // Time-shift layout (the BDA players while they time-shift): the demultiplexer's video and
  // audio pins are those it offers by itself behind a network provider, found by type, rather
  // than "Video Out" and "Audio Out" of our own (made still where it offers none). The name
  // slots hold the sections, video and audio pins' names; the video and audio routines work on
  // the pins named in the second and third.
  bool timeShiftLayout_ = false;
  std::array<std::string, 5> demuxPinNames_{"1", "Video Out", "Audio Out", "4", "5"};
  const char* VideoPinName() const { return demuxPinNames_[1].c_str(); }
  const char* AudioPinName() const { return demuxPinNames_[2].c_str(); }
  // The demultiplexer's first output pin of `major` that is free (not connected, or connected
  // to `peer`), its name into name slot `slot`; false when it has none.
  bool FindDemuxPin(const GUID& major, size_t slot, IBaseFilter* peer = nullptr);
  int32_t optimumMapping_ = 0, optimumDefault_ = 0;
  vantra::psi::ProgramList programInfo_{};
  vantra::psi::VirtualChannelBlock channels_{};
  vantra::psi::ElementaryPidList programPids_{};
  uint8_t psiStatus_[32] = {};
  // A whole multiplex's guide can be announced in one burst (two sections for each of tens of
  // services) before the viewer reads: the event queue holds that many blocks, each stored only
  // up to its last event. A block the queue drops unread is forgotten by the player and the
  // parser, so the broadcast's next repetition offers it again.
  static constexpr size_t kAtscEventQueue = 64;
  CListQueue dvbEvents_{16}, atscEvents_{kAtscEventQueue};
  std::vector<uint32_t> atscCrcs_;
  uint32_t atscCrcCount_ = 0;
  struct ScrambledBlock {
    uint16_t count;
    uint16_t pids[64];
  } scrambled_{};
  static_assert(sizeof(ScrambledBlock) == 130);
  int32_t scanModulation_ = 1;
  int32_t audioOnly_ = 0;
  // Multiview state.
  std::unique_ptr<CTsMultiviewer> multiviewer_;
  std::unique_ptr<CMultiviewPlayer> pipPlayer_;
  std::unique_ptr<pump::CStreamRing> streamRing_;
  int32_t multiviewType_ = windows4, pipPosition_ = right_bottom, pipSize_ = sizeSmall;
  bool multiviewOn_ = false;
  int32_t multiviewRect_[4] = {};

  // Events: PSI, video decoder, pump, audio decoder, tee; the sixth ends waits at once.
  HANDLE events_[6] = {};
  std::atomic<bool> quit_{false};
  bool endOfStreamPosted_ = false;
  std::thread eventThread_;
};

// Live transport stream with the time-shift ring filter: pause toggles the ring, positions and
// seeks through it, fast forward by rate, reverse through the fast-mode decoder.
class CTsStreamPlayer : public CTsPlayer {
 public:
  explicit CTsStreamPlayer(int32_t adapter = 0, int32_t subIndex = 0);
  ~CTsStreamPlayer() override;

  int32_t Render() override;
  int32_t Run() override;
  int32_t Pause() override;
  int32_t SetPlaybackRate(int32_t rate) override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t GetPositionInfo(uint32_t id, void* value) override;
  int32_t SetPositionInfo(uint32_t id, void* value) override;

  // Time-shift folder (under VANTRA_HOME unless absolute), ring length in seconds.
  void SetTimeShiftFolder(const std::string& folder) { folder_ = folder; }
  void SetTimeShiftSeconds(int32_t s) { seconds_ = s; }
  bool TimeShiftOn() const { return timeShiftOn_; }

 protected:
  void OnPcrPid(uint16_t pcr) override;
  bool HasTimeShift() const override { return true; }
  bool TimeShifting() const override { return timeShiftOn_; }
  int32_t ApplyTimeShiftSettings();
  // Whether the ring keeps a buffer (else it passes the stream through).
  virtual bool RingWanted() const { return timeShiftOn_ && !recordFile_ && !recordDvhs_; }
  bool RingMayStand();
  int32_t SetTrickRate(int32_t rate);
  int32_t RecorderCounter(int32_t code);

  std::string folder_;
  int32_t bufferSize_ = 1048576, seconds_ = 60;
  bool timeShiftOn_ = false, paused_ = false;
  int32_t tsRate_ = 1000;
};

// Time-shift property ids (0xA0000F00 with any low byte) and the position ids.
enum TimeShiftProperty : uint32_t {
  kTsBufferSize = 0xA0000F00,     // get/set: pause buffer size (kept)
  kTsOn = 0xA0000F01,             // get: the filter's state; set: on/off, applied while rendered
  kTsFolder = 0xA0000F03,         // set: char* folder
  kTsSeconds = 0xA0000F04,        // get/set: ring length in seconds (at least 60 is sent)
  kTsRestart = 0xA0000F05,        // set: stop and run again
  kTsRate = 0xA0000F06,           // get/set: 1000 normal, 2000..8000 fast, negative reverse
  kPosStreamLength = 0xA0000600,  // ms buffered
  kPosStreamPosition = 0xA0000604,  // ms relative to live (<= 0); set seeks
  kPosStreamLengthKbytes = 0xA0000603,  // KB the TS recorder wrote
  kPosAbsStartPosition = 0xA0000609,    // the ring's absolute position, or the recording's first PCR (s)
  kPosBytesPerSecond = 0xA000060F,
  kPosAbsEndPosition = 0xA0000610,      // the recording's last PCR (s)
  kPosProgramAbsStart = 0xA0000612,     // of a per-programme recording just stopped
  kPosProgramAbsEnd = 0xA0000613,
  kPosAbsStreamPosition = 0xA0000611,  // seconds of stream since the ring was made
};

// The time-shift folder of a setting: "C:\\" and other folders of the old layout land under
// the suite's home folder.
std::string ResolveTimeShiftFolder(const std::string& folder);

// Installs the makers of the transport-stream player classes into the player factory: the
// live player, the BDA players and the digital scanners.
void RegisterTsPlayers();
// Installs the makers of the BDA players.
void RegisterBdaPlayers();

}  // namespace players
