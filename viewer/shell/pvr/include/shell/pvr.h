// The viewer's binding to the engine library: `TPvr` loads "OskaHdtv2" from the project's
// folders, binds its one entry point `IPvrHandler2`, creates an engine instance and turns every
// property read or write and every command into one call of that entry point. It keeps the
// last result, caches the engine's motion, drives the poll and the channel scan from a timer
// tick its owner calls, and raises its events (OnPvrEvent, OnScanEvent, OnError).
//
// Nothing here sleeps: where a step has to wait (a digital lock settling, the jump to the live
// end after a channel change), the wait becomes a due time on the platform clock that a later
// tick carries out, so the user-interface thread never stands still.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pvr.h"
#include "psi/blocks.h"
#include "win/types.h"

namespace vantra::shell {

// ---- Enumerations whose ordinals travel as engine values ----
enum TSource : uint8_t { sourceSvhs, sourceVideo, sourceTuner, sourceFile, sourceDvhs };
enum TRecTarget : uint8_t { recordNone, recordFile, recordDvhs, recordFileDvhs };
enum TViewTarget : uint8_t { previewNone, previewVga, previewDvhs, previewVgaDvhs };
enum TTvFormat : uint8_t { formatNTSC, formatPAL, formatSECAM, formatATSC, formatDVBT, formatDVBS, formatDMB, formatDVBC };
enum TDiscFormat : uint8_t { typeMpeg1, typeMpeg2, typeDvd, typeVcd, typeSvcd, typeDivx };
enum TResolution : uint8_t {
  resFullD1, res66percentD1, resHalfD1, resQuarterD1, resCIF, res1080i, res720p, res720i,
  res480p, res480i, resAnaD1, res576p, res576i, res720x480, res960x540, res1280x720
};
enum TAudioRate : uint8_t {
  audioRateNone, audioRateAC3, audioRateAAC, audioRateMPEG1, audioRateMPEG2, audioRateAC3_6Ch,
  audioRateAAC_6CH, audioRateMPEG2_6CH, audioRate64KHz, audioRate96KHz, audioRate192KHz,
  audioRate224Khz, audioRate256KHz, audioRate320KHz, audioRate384KHz
};
enum TOemDevice : uint8_t { oemVantraPci, oemPellwickUsb, oemCorvanePci, oemUnspecified };
enum TAudioSamplingRate : uint8_t { sample44K, sample48K, sample32K };
enum TTunerMode : uint8_t { tmodeAnalogTv, tmodeATSC };
enum TSignalType : uint8_t { signalCatv, signalAir, signalTDmb };
enum TStillFormat : uint8_t { stillBmp, stillPng, stillJpg, stillGif, stillTif };
enum TMotion : uint8_t { motionStop, motionPlaying, motionPause, motionRecording, motionPlayingAndRecording, motionFilePlaying };
enum TEncEventCode : uint8_t {
  encEventMasterQuality, encEventVideoRate, encEventResolution, encEventEncodingMode, encEventVariance,
  encEventAudioRate, encEventTvFormat, encEventFile, encEventAudioSamplingRate
};
enum TQuality : uint8_t { qualVcd, qualSvcd, qualDvd, qualDivx, qualMpeg1, qualMpeg2, qualStandard, qualMidrange, qualHigh };
enum TAvProfile : uint8_t {
  avProfMPEG1, avProfMPEG2, avProfVcdNTSC, avProfVcdPAL, avProfVcdFLIM, avProfNA1, avProfDvdNTSC, avProfDvdPAL,
  avProfSvcdNTSC, avProfSvcdPAL, avProfDivxNTSC, avProfDivxPAL, avProfNone, avProfWMV, avProfAVI
};

// Result ordinals (`ErrorCode`).
enum TErrorCode : int32_t {
  errNone = 0, errObjectAlreadyCreate, errDirectShow, errDevice, errOutOfMemory, errTargetFileNotFound, errParam,
  errHardwareNotFound, errFunctionCall, errOutOfSpace, errScanChannelFail, errChannelNotValid, errEtc,
  errFilterCreationFailed, errInvalidHwnd, errIntefaceCreationFailed, errFilterAdditionFailed, errGetKsProperty,
  errDecoderRenderingFailed, errGraphCreationFailed, errVideoWindowCreationFailed, errMotionNotApplicable,
  errDirectShowStart, errDirectShowFailed, errDirectShowCannotRender, errQueryFilterInterfaceFailed,
  errInitTimeDelayFailed, errInitProxyFailed, errUsbFilterFailed, errInitDumpFailed, errConnectToTimeDelayFailed,
  errConnectPinToFilterFailed, errCannotFindPin, errCannotFindPinSubTypes, errStreamNoVsync, errUnknownStreamError,
  errRegValueAccessFailed, errRegKeyOpenFailed, errSoundCardNotFound, errSoundCardAlreadyUsed,
  errAudioRenderingFailed, errOverlayConnectFailed, errWinDvdOrPowerDvdNotFound, errWinDvdNotFound,
  errPowerDvdNotFound, errLowDxVersion = 46
};
// The ordinal of an engine result.
int32_t MapErrorCode(uint32_t result);

// Capability members: bit = ordinal.
enum TRecCapability : uint8_t {
  cap1HwEncoder, cap1SwEncoder, cap1TimeShift, cap1PalFormat, cap1VideoVbr, cap1AudioVbr, cap1VariableRes,
  cap1Still, cap1RecLimit, cap1InstantRecStop, cap1FastRecordable, cap1DiscFormat, cap1AudioGain,
  cap1AudioSampling, cap1Divx, cap1MarkInOut
};
enum TPlayCapability : uint8_t {
  cap2Epg, cap2AutoTune, cap2Xbar, cap2AtvTuner, cap2DtvTuner, cap2VideoParam, cap2TrickMode, cap2MultiFiles,
  cap2InstantPlay, cap2AudioMixer, cap2Deinterlace, cap2Demonstration, cap2DistributionDemo, cap2SerialNumber,
  cap2AnalogDeinterlace, cap2HD, cap2VivazEpg, cap2Dvhs, cap2Spdif, cap2About, cap2Wallpaper, cap2PanAndScan,
  cap2Product, cap2AAC, cap2QAM, cap2PvrOrHdr, cap2WdmTvAudio, cap2DivxPlayback, cap2ColorReverse, cap2DvbT,
  cap2DvbS, cap2HighRf256Qam
};
enum TPlayCapability2 : uint8_t { cap2TeleText, cap2Subtitle, cap2Rtc, cap28vsb, cap2WdmExtAudio, cap2TDmb, cap2OnboardIr };

// Event codes of OnPvrEvent and OnScanEvent.
enum : int32_t {
  kScanChannelTried = 256, kScanFinished = 257, kEvMotion = 258, kEvChannel = 259, kEvRecordLimit = 260,
  kEvDiskLow = 261, kEvStream = 262, kEvSource = 263, kEvBeforeStart = 264, kEvRate = 265, kEvTimeShiftStart = 266,
  kEvEncoder = 267, kEvAspect = 268, kEvTunerMode = 269, kEvProgramNumber = 270, kEvSignalType = 271
};

// Property ids the binding uses (the engine's numbers).
namespace prop {
constexpr uint32_t StreamLength = 1, StreamPosition = 2, Source = 3, RecLimitReached = 10, SerialNumber = 12,
                   IsUsb = 13, DiskFreeKBytes = 16, DetailedErrorCode = 32, IsDigitalMode = 50, Capabilities = 61;
constexpr uint32_t SignalType = 0xC0000008, CountryCode = 0xC0000009, MinChannel = 0xC000000A,
                   MaxChannel = 0xC000000B, VirtualChannelInfo = 0xC800000C, DriverText = 0xD0000004,
                   TunerMode = 0xE0000003;
constexpr uint32_t DeviceIndex = 0xA000021B, RouteMute = 0xA0000315, VideoWindowHandle = 0xA0000416,
                   VideoBlock41E = 0xA000041E, DiseqcInfo = 0xA000050F, MaxLengthBytes = 0xA0000602,
                   AbsStartPosition = 0xA0000609, TunerFrequency = 0xA000050C, PreProgramNumber = 0xA0000B0C,
                   MinorCh = 0xA0000B11, ProgramNumber = 0xC8000009, DtvModulation = 0xE000000F,
                   SignalStrength = 0xE0000007, Option4004 = 0xA0004004, Volume = 0, SourceRect = 5,
                   IsFullScreen = 49, FullScreenRect = 51, Pointer59 = 59, AspectRatio = 0xC800000D,
                   DestinationRect = 0xA0000418, VideoResolution = 0xC0000001, AudioMixerMute = 0xE000000A, AbsEndPosition = 0xA0000610, BytesPerSecond = 0xA000060F;
}  // namespace prop

// The library or its entry point is missing.
class EDLLLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of the built-in recording quality tables.
struct TQualityPreset {
  TTvFormat tvFormat = formatNTSC;
  TQuality quality = qualVcd;
  TResolution resolution = resFullD1;
  int32_t videoKbps = 0;
  TAudioRate audioRate = audioRateNone;
  TAudioSamplingRate sampling = sample44K;
  TDiscFormat disc = typeMpeg1;
  int32_t lowestKbps = 0, highestKbps = 0;
};
const std::array<TQualityPreset, 9>& PciPresets();
const std::array<TQualityPreset, 9>& UsbPresets();

// The mirror of an on-screen text box handed to the engine (VideoBlock41E).
struct VideoBlock41E {
  uint8_t bytes[100];
};
static_assert(sizeof(VideoBlock41E) == 100);

class TPvr {
 public:
  using Handler = std::function<void(TPvr&)>;
  // Library names tried in order; the second is the older product's name.
  static constexpr const char* kLibraryNames[2] = {"OskaHdtv2.Dll", "Lumacast2.Dll"};
  static constexpr const char* kEntryName = "_IPvrHandler2@12";
  static constexpr size_t kMaxFileName = 255;
  static constexpr size_t kMaxFiles = 256;

  TPvr();
  ~TPvr();
  TPvr(const TPvr&) = delete;
  TPvr& operator=(const TPvr&) = delete;

  // ---- Binding ----
  // 0 or the ErrorCode ordinal of the create command; throws EDLLLoadError.
  int32_t Activate();
  void Deactivate() { pollActive_ = false; }
  bool IsAlive() const { return handler_ != nullptr; }
  // For tests and the program's own engine: bind an entry point directly.
  void BindHandler(pvr::IPvrHandler2Fn fn) { handler_ = fn; }

  uint32_t CallHandler(int32_t command, intptr_t param);
  uint32_t GetInfo(uint32_t id, void* value);
  uint32_t SetInfo(uint32_t id, void* value);
  template <class T> T GetValue(uint32_t id, T def) { GetInfo(id, &def); return def; }
  template <class T> uint32_t SetValue(uint32_t id, T v) { return SetInfo(id, &v); }

  uint32_t LastResult() const { return lastResult_; }
  int32_t ErrorCode() const { return MapErrorCode(lastResult_); }
  int32_t DetailedErrorCode() { return GetValue<int32_t>(prop::DetailedErrorCode, 0); }
  void ClearError() { lastResult_ = 0; }

  // ---- Events ----
  Handler OnPvrEvent, OnScanEvent, OnError;
  int32_t PvrEventCode() const { return pvrEventCode_; }
  int32_t ScanEventCode() const { return scanEventCode_; }
  TEncEventCode EncEventCode() const { return encEventCode_; }
  // The next queued engine event (-1: none).
  int32_t Event();
  void GetDshowEventParam(int32_t& p1, int32_t& p2) const { p1 = eventP1_; p2 = eventP2_; }

  // ---- Timer ----
  // The interval the owner's timer runs at (1000 ms, 50 ms while scanning); 0 when stopped.
  uint32_t PollInterval() const { return pollActive_ ? (scanNow_ ? 50u : 1000u) : 0u; }
  void PollTimer();

  // ---- Capabilities ----
  uint32_t RecCapabilities = 1670, PlayCapabilities = 0x10394FAB, PlayCapabilities2 = 0;
  bool HasRec(TRecCapability c) const { return RecCapabilities >> c & 1; }
  bool HasPlay(TPlayCapability c) const { return PlayCapabilities >> c & 1; }
  bool HasPlay2(TPlayCapability2 c) const { return PlayCapabilities2 >> c & 1; }
  bool TunerExists() const { return tunerExists_; }
  void UpdateCapabilities();
  uint32_t Capabilities();

  // ---- Motion and play ----
  TMotion Motion();
  void RefreshMotion();
  bool IsLive() const { return isLive_; }
  bool IsFilePlay() const { return isFilePlay_; }
  bool IsRecording() const { return isRecording_; }
  void Play();
  void Stop();
  void Pause();
  // Records into `name` (refused when longer than 255 bytes).
  bool StartRecord(std::string_view name);
  bool PlayAndRecord(std::string_view name);
  bool PlayFile(std::string_view name);

  // ---- Channel and source ----
  int32_t Channel();
  void SetChannel(int32_t code);
  int32_t Channel2Go() const { return channel2Go_; }
  void SetChannel2Go(int32_t code) { channel2Go_ = code; }
  TSource Source();
  void SetSource(TSource v);
  TSource PrevSource() const { return prevSource_; }
  TOemDevice Oem = oemUnspecified;
  bool IsDependent = false;

  // ---- Properties ----
  int32_t StreamLength();
  int32_t StreamPosition();
  int32_t Rate();
  uint32_t DiskFreeKBytes() { return GetValue<uint32_t>(prop::DiskFreeKBytes, 0); }
  uint32_t BytesPerSecond();
  int64_t MaxLengthBytes();
  std::string SerialNumber();
  int32_t MinChannel();
  int32_t MaxChannel();
  int32_t CountryCode() const { return country_; }
  void SetCountryCode(int32_t code);
  int32_t ProgramNumber() { return GetValue<int32_t>(prop::ProgramNumber, 0); }
  void SetProgramNumber(int32_t v);
  void SetPreProgramNumber(int32_t v) {
    lastProgramNumberParam_ = v;
    SetValue<int32_t>(prop::PreProgramNumber, v);
  }
  void SetMinorCh(int32_t v) {
    minorCh_ = v;
    SetValue<int32_t>(prop::MinorCh, v);
  }
  void SetDtvModulation(int32_t v) { SetValue<int32_t>(prop::DtvModulation, v); }
  int32_t SignalStrength() { return GetValue<int32_t>(prop::SignalStrength, 0); }
  int32_t TunerFrequency() { return GetValue<int32_t>(prop::TunerFrequency, 0); }
  void SetTunerFrequency(int32_t f) { SetValue<int32_t>(prop::TunerFrequency, f); }
  void SetOption4004(int32_t v) { SetValue<int32_t>(prop::Option4004, v); }
  bool IsDTV() const { return tunerMode_ == tmodeATSC; }
  TTunerMode TunerMode() const { return tunerMode_; }
  // Volume 0..15; a write sends 0 while muted.
  int32_t Volume() { return GetValue<int32_t>(prop::Volume, 0); }
  void SetVolume(int32_t v) { SetValue<int32_t>(prop::Volume, Mute ? 0 : v); }
  void SetMute(bool v);
  uint8_t AspectRatio() const { return aspectRatio_; }
  void SetAspectRatio(uint8_t ratio);
  void SetIsFullScreen(bool v) { SetValue<int32_t>(prop::IsFullScreen, v ? 1 : 0); }
  void SetFullScreenRect(int32_t l, int32_t t, int32_t r, int32_t b) { SetRect(prop::FullScreenRect, l, t, r, b); }
  void SetSourceRect(int32_t l, int32_t t, int32_t r, int32_t b) { SetRect(prop::SourceRect, l, t, r, b); }
  void GetSourceRect(int32_t out[4]) { GetInfo(prop::SourceRect, out); }
  void GetDestinationRect(int32_t out[4]) { GetInfo(prop::DestinationRect, out); }
  // The renderer's own window inside the video panel (null: draw on the panel).
  HWND Pointer59() { return reinterpret_cast<HWND>(GetValue<uintptr_t>(prop::Pointer59, 0)); }
  void SetVideoDecoderResolution(TResolution r) { SetValue<int32_t>(prop::VideoResolution, r); }
  void SetRate(int32_t rate);
  // The six window sizes of the picture's shape: 16:10, 4:3 (also for live analog TV unless
  // 16:9 is fixed) or 16:9.
  std::array<std::pair<int32_t, int32_t>, 6> GetWindowSizes();
  bool IsDigitalMode() { return GetValue<uint8_t>(prop::IsDigitalMode, 0) != 0; }
  int32_t DeviceIndex() { return GetValue<int32_t>(prop::DeviceIndex, 0); }
  void SetDeviceIndex(int32_t i);
  void SetRouteMute(bool v) { SetValue<int32_t>(prop::RouteMute, v ? 1 : 0); }
  void SetTimedMixerMute(bool v);
  bool Mute = false;
  HWND PreviewWindow() const { return previewWindow_; }
  void SetPreviewWindow(HWND w);
  HWND NotifyWindow() const { return notifyWindow_; }
  void SetNotifyWindow(HWND w);
  void SetVideoWindowHandle(HWND w) { SetValue<uintptr_t>(prop::VideoWindowHandle, reinterpret_cast<uintptr_t>(w)); }
  void SetVideoRect(int32_t left, int32_t top, int32_t right, int32_t bottom);
  void SetVideoBlock41E(const VideoBlock41E& block);
  // DiSEqC 1.0 committed-switch command, sent twice; the second send is due 100 ms later.
  void SetDiseqcPort(int port, int polarisation, int band);
  void SetDiseqcInfo(uint32_t command, std::span<const uint8_t> data);

  // The engine's channel table, compacted (entries with a minor number and a program number
  // other than 0xFFFF), read from the raw block through the bounds-checked reader.
  void ReadVirtualChannels(psi::VirtualChannelBlock& out);
  static void CompactVirtualChannels(std::span<const uint8_t> raw, psi::VirtualChannelBlock& out);
  static bool IsChannelTableComplete(const psi::VirtualChannelBlock& b);
  static bool SameChannelTable(const psi::VirtualChannelBlock& a, const psi::VirtualChannelBlock& b);
  const psi::VirtualChannelBlock& CachedVirtualChannels() const { return cache_; }
  void ReadVirtualChannelsToCache() { ReadVirtualChannels(cache_); }

  // ---- Presets ----
  TQuality MasterQuality = qualMidrange;
  int32_t MaxKbps() const { return maxKbps_; }
  bool IsUsb() const { return isUsb_; }
  void GetQualityPreset(TQuality q, TQualityPreset& out) const;
  int64_t GetRecordCapacitySeconds(TQuality q, TAudioRate currentAudio) const;
  int32_t Mpeg1OptionalVideoKbps = 2000;
  TAudioRate Mpeg1OptionalAudioKbps = audioRate224Khz;
  std::string DriverVersion, FirmwareVersion;

  // ---- Channel scan ----
  bool ScanNow() const { return scanNow_; }
  void SetScanNow(bool v);
  int32_t CurrentScanningChannel() const { return currentScan_; }
  bool IsChannelLocked() const { return isLocked_; }
  // The last lock tried was a digital one (its channel table is then in GetScannedChannelInfo).
  bool IsDigitalLock() const { return digitalLock_; }
  int32_t ScanSignalStrength() const { return signalStrength_; }
  int32_t FoundChannels() const { return foundCount_; }
  // Station marks of a space (0 analog air, 1 analog cable, 2 digital air, 3 digital cable):
  // character i-1 is '1' when channel i was found.
  std::string StationMarks(int space) const { return std::string(marks_[space].data(), 136); }
  int StationSpace() const { return (tunerMode_ == tmodeATSC ? 2 : 0) + (air_ ? 0 : 1); }
  void SetTunerMode(TTunerMode m);
  void SetSignalType(TSignalType t);
  void GetScannedChannelInfo(psi::VirtualChannelBlock& out) const { out = scanCurrent_; }

 private:
  void DoPvrEvent(int32_t code);
  bool Recording(int32_t command, std::string_view name);
  void SetRect(uint32_t id, int32_t l, int32_t t, int32_t r, int32_t b) {
    int32_t area[4] = {l, t, r, b};
    SetInfo(id, area);
  }
  void ReportError();
  void RaiseScanEvent(int32_t code);
  void NotifyBeforeStart();
  void ResendChannelSelection();
  void NotifyEncoderSettings();
  void NotifyFileEvent();
  bool ScanStep();  // true at the end of the scan
  void ScanTick();
  void StreamCheck();
  void DueWork();
  void CopyPresets(bool usb);

  pvr::IPvrHandler2Fn handler_ = nullptr;
  void* module_ = nullptr;
  uint32_t lastResult_ = 0;
  int32_t instance_ = 0;
  HWND previewWindow_ = nullptr, notifyWindow_ = nullptr;
  TSource source_ = sourceTuner, prevSource_ = sourceTuner;
  int32_t channel2Go_ = 9;
  TMotion motion_ = motionStop;
  int32_t rawMotion_ = 0;
  bool isLive_ = false, isFilePlay_ = true, isRecording_ = false, isRecordingOnly_ = false, isLivePlaying_ = false;
  bool destroying_ = false, pollActive_ = false, tunerExists_ = true, diskLowReported_ = false, isUsb_ = false;
  int32_t pvrEventCode_ = 0, scanEventCode_ = 0;
  TEncEventCode encEventCode_ = encEventMasterQuality;
  int32_t eventCode_ = -1, eventP1_ = 0, eventP2_ = 0;
  int32_t rate_ = 1000;
  int32_t lastLength_ = 0, lastPosition_ = 0;
  int64_t lastAbsStart_ = 0, lastAbsEnd_ = 0;
  int32_t pollTicks_ = 0, mutedCountdown_ = 0;
  int32_t country_ = 82;
  bool air_ = true;
  TTunerMode tunerMode_ = tmodeAnalogTv;
  std::array<TQualityPreset, 9> presets_{};
  int32_t maxKbps_ = 0;
  // Scan state.
  bool scanNow_ = false, isLocked_ = false, digitalLock_ = false;
  int32_t scanMin_ = 0, scanMax_ = 0, currentScan_ = 0, lastReportedScan_ = -1, signalStrength_ = 0, foundCount_ = 0;
  int32_t lockWaitRounds_ = 0;  // rounds left of a digital lock's table wait (0: none)
  int64_t lockWaitDue_ = 0;
  std::array<uint32_t, 137> lockMarks_{};
  std::array<std::array<char, 137>, 4> marks_{};
  psi::VirtualChannelBlock cache_{}, scanCurrent_{}, scanPrevious_{};
  // Deferred steps: jump to the live end (after a channel or source change) and the second
  // DiSEqC send, each due at a clock time (0: none).
  int64_t liveEndDue_ = 0, diseqcDue_ = 0;
  int32_t lastProgramNumberParam_ = 0, minorCh_ = 0;
  uint8_t aspectRatio_ = 0;
  std::array<uint8_t, 4> diseqcBytes_{};
};

}  // namespace vantra::shell
