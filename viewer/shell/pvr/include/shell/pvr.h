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
#include <cstring>
#include <map>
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

enum TEncodingMode : uint8_t { modeCBR, modeVBR };
enum TTunerType : uint8_t {
  tunerNone, tunerPhilipsNtsc, tunerPhilipsPalBG, tunerPhilipsPalI, tunerPhilipsPalDK, tunerLgNtsc, tunerLgPalBG,
  tunerLgPalI, tunerLgPalDK, tunerReserved
};
enum TAnalogDeinterlace : uint8_t { anaDeinterlaceNone, anaDeinterlaceSoft, anaDeinterlaceSharp };
enum TDeinterlace : uint8_t {
  deinterlaceBob, deinterlaceWeave, deinterlaceAuto, deinterlaceAuto1, deinterlaceNone1, deinterlaceBob1,
  deinterlaceSoftware1
};
enum TDigitalAudioOutput : uint8_t { doutStereo, dout51ch, doutSpdifDSound, doutSpdifWaveOut };
enum TDecoderQuality : uint8_t { decNormal, decHigh, decHighest };
enum TDtvModulation : uint8_t { vchmodNone, vchmodAnalog, vchmod64QAM, vchmod256QAM, vchmod8Vsb, vchmod16VSB, vchmodAll };
enum TAvFrameRate : uint8_t { avFr24_1001, avFr24_1000, avFr25_1000, avFr30_1001, avFr30_1000 };
enum TMultiSound : uint8_t { mtsMono, mtsStereo, mtsLangA, mtsLangB, mtsLangC };
enum TMultiviewType : uint8_t { pip, windows4, all_view };
enum TPipArrangedPosition : uint8_t { right_bottom, left_bottom, left_top, right_top };
enum TPipArrangedSize : uint8_t { sizeLarge, sizeNormal, sizeSmall, sizeVerySmall };
enum TAudioRenderer : uint8_t { waveout, directsound };
enum TFileType : uint8_t { ftypeTS, ftypePS, ftypeAVI, ftypeWMV, ftypeDvrms };

// The disc format code the engine takes for a format (with or without the disc-format
// capability), and the format of a code read back.
int32_t DiscFormatCode(TDiscFormat f, bool discFormatCapability);
TDiscFormat DiscFormatFromCode(int32_t code);
// Still picture extension of a format (".bmp" ...).
const char* StillExtension(TStillFormat f);

// A name in the engine's 256-byte zero-terminated area; false when it does not fit (more
// than 255 bytes, or a zero byte inside).
bool FillName(std::array<char, 256>& area, std::string_view name);

// The engine's device list (`DevicePtr`, 520 bytes): a count and up to 16 records of 32 bytes.
struct TPvrDevice {
  int32_t uiNumber = 0, productId = 0;
  uint32_t capabilities = 0, capabilities2 = 0;
  bool inUse = false, present = false;  // held by an engine instance; the adapter is there
};
std::vector<TPvrDevice> ReadDeviceList(std::span<const uint8_t> block);
// The device of a stored product id and unit number: from the last entry down, the first
// whose unit number matches (uid not negative) at once, else the lowest index of that product
// (0 when none, and for pid -1).
int FindDevice(const std::vector<TPvrDevice>& list, int32_t pid, int32_t uid);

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

// What the encoder produces.
struct TEncoderSettings {
  TTvFormat tvFormat = formatNTSC;
  TQuality quality = qualStandard;
  TResolution resolution = resFullD1;
  int32_t videoKbps = 0;
  TAudioRate audioRate = audioRateNone;
};

// One row of the built-in recording quality tables: the encoder's settings and the rest.
struct TQualityPreset : TEncoderSettings {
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
  // A read hands the engine an area of at least 8 bytes holding the default, so a value
  // narrower than what the engine writes is never overrun; the low bytes are the value.
  template <class T> T GetValue(uint32_t id, T def) {
    alignas(8) uint8_t area[sizeof(T) < 8 ? 8 : sizeof(T)] = {};
    std::memcpy(area, &def, sizeof def);
    GetInfo(id, area);
    std::memcpy(&def, area, sizeof def);
    return def;
  }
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
  int32_t LastProgramNumberParam() const { return lastProgramNumberParam_; }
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
  TQuality MasterQuality = qualStandard;
  // Applies quality preset q: constant rate, no variance, then audio rate, disc format, video
  // rate, sampling and resolution in this order, the file type, and event 267.
  void SetMasterQuality(TQuality q);
  void GetCurrentSettings(TEncoderSettings& out);
  // What the running encoder really produces (hardware, HD or software encoder); fields the
  // device does not report keep the caller's values.
  void GetEncoderSettings(TEncoderSettings& out);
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

  // ---- Plain engine properties: one read or write each, 32-bit value, default on failure ----
#define VANTRA_PVR_R(Name, Id, Def) \
  int32_t Name() { return GetValue<int32_t>(Id, Def); }
#define VANTRA_PVR_W(Name, Id) \
  void Set##Name(int32_t v) { Write(Id, v); }
#define VANTRA_PVR_RW(Name, Id, Def) VANTRA_PVR_R(Name, Id, Def) VANTRA_PVR_W(Name, Id)
#define VANTRA_PVR_BR(Name, Id) \
  bool Name() { return GetValue<int32_t>(Id, 0) != 0; }
#define VANTRA_PVR_BW(Name, Id) \
  void Set##Name(bool v) { Write(Id, v ? 1 : 0); }
#define VANTRA_PVR_BRW(Name, Id) VANTRA_PVR_BR(Name, Id) VANTRA_PVR_BW(Name, Id)
  VANTRA_PVR_BRW(CursorHidden, 39)
  VANTRA_PVR_BR(OverlayRunning, 40)
  VANTRA_PVR_W(RfAttenuation, 0xE0000010)
  VANTRA_PVR_W(Support88xAudio, 0xA0000310)
  VANTRA_PVR_W(AudioCable, 0xA0000311)
  VANTRA_PVR_W(AudioChangeSmapling, 0xA000030E)
  VANTRA_PVR_RW(AudioMixerAttenuation, 0xE0000011, 0)
  VANTRA_PVR_R(TvMultiSoundAvailables, 0xA0000312, 0)
  VANTRA_PVR_R(MtsCapability, 0xE0000014, 0)
  TMultiSound TvMultiSound() { return static_cast<TMultiSound>(GetValue<uint8_t>(0xE0000015, 0)); }
  void SetTvMultiSound(TMultiSound v) { Write(0xE0000015, v); }
  VANTRA_PVR_BW(RepeatFilePlay, 0xA0000709)
  VANTRA_PVR_RW(AudioInfoVolumeRestore, 0xA0000314, 0)
  void SetQualityOfFullSwDecoder(TDecoderQuality v) { Write(0xC800000F, v); }
  int64_t AbsStartPosition() { return GetValue<int64_t>(prop::AbsStartPosition, 0); }
  int64_t AbsEndPosition() { return GetValue<int64_t>(prop::AbsEndPosition, 0); }
  int64_t ProgramAbsStartPosition() { return GetValue<int64_t>(0xA0000612, 0); }
  int64_t ProgramAbsEndPosition() { return GetValue<int64_t>(0xA0000613, 0); }
  VANTRA_PVR_R(StreamLengthKbytes, 0xE0000001, 2147483647)
  VANTRA_PVR_RW(StreamPosKbytes, 0xE0000002, 0)
  VANTRA_PVR_BRW(IsScrubMode, 30)
  VANTRA_PVR_W(SubChannelRecord, 0xA0000805)
  VANTRA_PVR_W(ProgramRecordStart, 0xA0000808)
  VANTRA_PVR_W(ProgramRecordStop, 0xA0000809)
  VANTRA_PVR_BR(OverlayAvailable, 0xA000070A)
  VANTRA_PVR_R(ServicePackVersion, 0xA0000215, 0)
  VANTRA_PVR_BRW(IsVMRRenderer, 0xA0000217)
  TAudioRenderer AudioRenderer() { return static_cast<TAudioRenderer>(GetValue<uint8_t>(0xA000030F, 0)); }
  void SetAudioRenderer(TAudioRenderer v) { Write(0xA000030F, v); }
  VANTRA_PVR_W(CancelAlarm, 0xA0000514)
  VANTRA_PVR_RW(PauseBufferSize, 0xC0000000, 0)
  VANTRA_PVR_RW(PauseBufferSeconds, 0xA0000F04, 0)
  VANTRA_PVR_RW(DigitalAudioLanguage, 0xE000000D, 0)
  VANTRA_PVR_R(NumOfAudioLanguages, 0xE000000E, 0)
  TFileType FileSrcType() { return static_cast<TFileType>(GetValue<uint8_t>(41, 0)); }
  void SetFileSrcType(TFileType v) { Write(41, v); }
  VANTRA_PVR_RW(AvRecBitrate, 44, 0)
  TAvFrameRate AvRecFrameRate() { return static_cast<TAvFrameRate>(GetValue<uint8_t>(45, 0)); }
  void SetAvRecFrameRate(TAvFrameRate v) { Write(45, v); }
  VANTRA_PVR_RW(AvRecQuality, 46, 0)
  VANTRA_PVR_RW(AvRecWidth, 47, 0)
  VANTRA_PVR_RW(AvRecHeight, 48, 0)
  TTunerType TunerType() { return static_cast<TTunerType>(GetValue<uint8_t>(33, 0)); }
  VANTRA_PVR_R(TunerBandwidth, 0xA0000510, 6)
  VANTRA_PVR_R(LastSignalStrength, 0xE000000C, 0)
  VANTRA_PVR_R(SignalSnrDecibel, 0xE0000008, 0)
  VANTRA_PVR_RW(Brightness, 0xC8000000, 0)
  VANTRA_PVR_RW(Contrast, 0xC8000001, 0)
  VANTRA_PVR_RW(Hue, 0xC8000002, 0)
  VANTRA_PVR_RW(Saturation, 0xC8000003, 0)
  VANTRA_PVR_RW(Sharpness, 0xC8000004, 0)
  VANTRA_PVR_RW(Gamma, 0xC8000005, 0)
  TDeinterlace DigitalDeinterlace() { return static_cast<TDeinterlace>(GetValue<uint8_t>(0xE0000005, 1)); }
  void SetDigitalDeinterlace(TDeinterlace v) { Write(0xE0000005, v); }
  TAnalogDeinterlace AnalogDeinterlace() { return static_cast<TAnalogDeinterlace>(GetValue<uint8_t>(0xE0000009, 0)); }
  void SetAnalogDeinterlace(TAnalogDeinterlace v) { Write(0xE0000009, v); }
  VANTRA_PVR_W(DesktopResolutionChange, 0xA0000417)
  VANTRA_PVR_BRW(IsPreview, 0xD0000001)
  VANTRA_PVR_R(StreamGapKbytes, 0xD0000006, 0)
  VANTRA_PVR_BR(IsNativeMpeg, 0xA0000213)
  VANTRA_PVR_BR(IsSupportQAM, 0xE0000012)
  VANTRA_PVR_RW(AvAudioRecordBitrate, 62, 0)
  // The level travels as an 8-byte IEEE double.
  void SetAvAudioRecordLevel(double v) { lastResult_ = SetInfo(0xC000001E, &v); }
  HWND TeletextWindow() const { return teletextWindow_; }
  void SetTeletextWindow(HWND w) {
    teletextWindow_ = w;
    WriteHandle(0xA0002000, w);
  }
  VANTRA_PVR_BW(TeletextEnabled, 0xA0002004)
  VANTRA_PVR_BW(TeletextBoldFontEnabled, 0xA0002007)
  VANTRA_PVR_BW(TeletextAlphaBlending, 0xA0002009)
  VANTRA_PVR_W(TeletextTimeout, 0xA000200B)
  // The read side of the two pages is a field the write leaves alone (0).
  int32_t TeletextPage() const { return 0; }
  VANTRA_PVR_W(TeletextPage, 0xA0002005)
  int32_t SubtitlePage() const { return 0; }
  VANTRA_PVR_W(SubtitlePage, 0xA0002024)
  VANTRA_PVR_R(TeletextInitialPage, 0xA000200A, 0)
  VANTRA_PVR_R(TeletextSubType, 0xA0002006, 0)
  void SetSubtitleWindow(HWND w) { WriteHandle(0xA0002020, w); }
  VANTRA_PVR_W(SubtitleBackColor, 0xA0002022)
  VANTRA_PVR_BW(SubtitleEnabled, 0xA0002023)
  VANTRA_PVR_W(SubTitleDelay, 0xA0002025)
  TMultiviewType MultiviewType() { return static_cast<TMultiviewType>(GetValue<uint8_t>(0xA0003000, 0)); }
  void SetMultiviewType(TMultiviewType v) { Write(0xA0003000, v); }
  VANTRA_PVR_BRW(MultiviewOn, 0xA0003001)
  VANTRA_PVR_RW(PipProgramNumber, 0xA0003003, 0)
  VANTRA_PVR_BR(IsMultiUseable, 0xA0003009)
  VANTRA_PVR_W(MultiviewNextPage, 0xA0003002)
  void SetPipArrangedPos(TPipArrangedPosition v) { Write(0xA0003004, v); }
  void SetPipArrangedSize(TPipArrangedSize v) { Write(0xA0003005, v); }
  VANTRA_PVR_W(PipToggle, 0xA0003007)
  VANTRA_PVR_BRW(Dxva, 0xA0000419)
  VANTRA_PVR_BW(ConnectionFailure, 0xA000041A)
  VANTRA_PVR_R(VideoStreamType, 0xA000041D, 0)
  VANTRA_PVR_BR(IsExistMsVDecorder, 0xA0000223)
  void SetD3dDevice(uintptr_t device) { lastResult_ = SetValue<uintptr_t>(0xA000021F, device); }
  VANTRA_PVR_W(MessageId, 0xA0000220)
  VANTRA_PVR_W(DshowFilterProperties, 0xA0000229)
  VANTRA_PVR_BW(Reset, 0xA0000227)
  VANTRA_PVR_BW(DtvCc, 0xA0005000)
  VANTRA_PVR_BW(DtvccCapture, 0xA0005001)
  VANTRA_PVR_W(DtvCcService, 0xA0005002)
  VANTRA_PVR_W(DtvCcFontType, 0xA0005003)
  VANTRA_PVR_W(DtvCcFontSize, 0xA0005004)
  VANTRA_PVR_W(DtvCcFontColor, 0xA0005005)
  VANTRA_PVR_W(DtvCcBackColor, 0xA0005006)
  TDtvModulation DtvModulation() { return static_cast<TDtvModulation>(GetValue<uint8_t>(prop::DtvModulation, 0)); }
#undef VANTRA_PVR_R
#undef VANTRA_PVR_W
#undef VANTRA_PVR_RW
#undef VANTRA_PVR_BR
#undef VANTRA_PVR_BW
#undef VANTRA_PVR_BRW

  // ---- Properties with conversions or kept values ----
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  TRecTarget RecTarget() const { return recTarget_; }
  void SetRecTarget(TRecTarget v);
  TViewTarget ViewTarget() const { return viewTarget_; }
  void SetViewTarget(TViewTarget v);
  void SetAudioCompresionMode(bool v) { Write(0xA0000313, v ? 2 : 3); }
  TTvFormat TvFormat();
  void SetTvFormat(TTvFormat v);
  TResolution VideoResolution();
  void SetVideoResolution(TResolution v);
  TEncodingMode EncodingMode() { return GetValue<int32_t>(0xC0000005, 0) == 1 ? modeVBR : modeCBR; }
  void SetEncodingMode(TEncodingMode v);
  int32_t VideoKbps() { return static_cast<int32_t>(BytesPerSecond()); }
  void SetVideoKbps(int32_t v);
  int32_t VideoVariance() { return GetValue<int32_t>(0xC0000007, 0); }
  void SetVideoVariance(int32_t v);
  TDiscFormat DiscFormat() { return DiscFormatFromCode(GetValue<int32_t>(0xC0000012, 3)); }
  void SetDiscFormat(TDiscFormat v) { Write(0xC0000012, DiscFormatCode(v, HasRec(cap1DiscFormat))); }
  TAudioRate AudioRate();
  void SetAudioRate(TAudioRate v);
  void SetAudioDecoderType(TAudioRate v) { Write(0xC0000004, v); }
  TAudioSamplingRate AudioSamplingRate() { return static_cast<TAudioSamplingRate>(GetValue<uint8_t>(0xC0000003, 0)); }
  void SetAudioSamplingRate(TAudioSamplingRate v);
  // Input gain in dB (-96..12).
  int32_t AudioInputGain();
  void SetAudioInputGain(int32_t dB);
  TStillFormat StillFormat() const { return stillFormat_; }
  void SetStillFormat(TStillFormat f) { stillFormat_ = f; }
  std::string StillExtensionText() const { return StillExtension(stillFormat_); }
  bool IsMPEG1() const { return MasterQuality == qualVcd || MasterQuality == qualMpeg1; }
  bool IsNonTrickableFile();
  bool IsHighSpeedUsb() { return GetValue<int32_t>(0xD0000008, 0) == 0; }
  bool IsLivePlaying() const { return isLivePlaying_; }
  bool IsLivePlaybackOnly() const { return isLivePlaying_ && !isRecording_; }
  bool IsFastRecordable() const { return HasRec(cap1FastRecordable); }
  int32_t PausedStreamPosition() { return StreamPosition(); }
  int32_t AbsStreamPosition();
  int64_t AbsStartPositionInBytes();
  bool IsAirSignal();
  void SetIsAirSignal(bool v);
  // The device's signal type as it reports it (air when it reports nothing usable).
  TSignalType SignalType() {
    const int32_t v = GetValue<int32_t>(prop::SignalType, 1);
    return v >= 0 && v <= 2 ? static_cast<TSignalType>(v) : signalAir;
  }
  void SetScanModulations(TDtvModulation v);
  int32_t AudioMixerIndex() const { return audioMixerIndex_; }
  void SetAudioMixerIndex(int32_t i);
  bool EpgScan() const { return epgScan_; }
  void SetEpgScan(bool v);
  int32_t RecMbytesPerFile() const { return recMbytesPerFile_; }
  void SetRecMbytesPerFile(int32_t mb);
  // False for a name that does not fit the engine's 256-byte area.
  bool SetPauseFileName(std::string_view name) { return WriteName(0xD0000000, name); }
  int32_t PauseBufferMinutes();
  void SetPauseBufferMinutes(int32_t m) { SetPauseBufferSeconds(m * 60); }
  std::string PlayFileName();
  const std::string& RecFileName() const { return recFileName_; }
  TFileType FileRecType() { return static_cast<TFileType>(GetValue<uint8_t>(42, 0)); }
  void SetFileRecType(TFileType v);
  std::string RecExtension();
  // Seconds of pre-roll before a hardware encoder's recording starts.
  int32_t RecPrerollSeconds() const { return HasRec(cap1HwEncoder) ? 5 : 0; }
  TAvProfile AvRecProfile();
  void SetAvRecProfile(TAvProfile v);
  bool HonestechEncoderExist();
  int32_t WwvProfileIndex() const { return wmvProfileIndex_; }
  void SetWwvProfileIndex(int32_t i) { wmvProfileIndex_ = i, Write(0xA0000A0A, i); }
  int32_t VideoCompressorIndex() const { return videoCompressorIndex_; }
  void SetVideoCompressorIndex(int32_t i) { videoCompressorIndex_ = i, Write(0xA0000A0B, i); }
  int32_t AudioCompressorIndex() const { return audioCompressorIndex_; }
  void SetAudioCompressorIndex(int32_t i) { audioCompressorIndex_ = i, Write(0xA0000A0C, i); }
  int32_t DshowFiltersInfoIndex() const { return dshowFiltersInfoIndex_; }
  void SetDshowFiltersInfoIndex(int32_t i) { dshowFiltersInfoIndex_ = i, Write(0xA0000228, i + (ExtVDecListIndex << 16)); }
  int32_t ExtVDecListIndex = 0;
  int32_t DeviceCapabilitesExt() const { return 0; }
  uintptr_t VideoRenderer() { return NineWordRead(0xA000021E); }
  uintptr_t OemFilter1Ptr() { return NineWordRead(0xA0000250); }
  void SetOemDevice(TOemDevice v) { Oem = v; }
  void SetUpdateWindow(int32_t v);
  int32_t VideoDecoderIndex() { return DecoderIndex(2); }
  void SetVideoDecoderIndex(int32_t i) { SetDecoderIndex(2, i); }
  int32_t AudioDecoderIndex() { return DecoderIndex(3); }
  // The video decoder and renderer in use as the engine names them; empty where it names none.
  std::pair<std::string, std::string> VideoFiltersInUse();
  void SetAudioDecoderIndex(int32_t i) { SetDecoderIndex(3, i); }
  void SetCaptureNativeMpeg(bool v);
  bool SetRecordFilename(std::string_view name) { return handler_ ? WriteName(0xA000080A, name) : true; }
  bool DvhsExists() { return HasPlay(cap2Dvhs) && GetValue<int32_t>(35, 0) != 0; }
  bool SpdifExists() { return HasPlay(cap2Spdif) && GetValue<int32_t>(0xC8000008, 0) != 0; }
  // The engine's teletext page colour record is {1, colour} (8 bytes).
  void SetTeletextBackColor(uint32_t colour);

  // ---- Information blocks: cleared, read when bound, owned by the binding ----
  std::span<const uint8_t> DevicePtr() { return InfoBlock(0xA000021A, 520); }
  std::span<const uint8_t> Oska2DeviceCapabilitesExt() { return InfoBlock(0xA0000225, 4); }
  std::span<const uint8_t> MixerInfoPtr() { return InfoBlock(0xC000001B, 1028); }
  std::span<const uint8_t> VirtualChannelInfoPtr() { return InfoBlock(prop::VirtualChannelInfo, 12252); }
  std::span<const uint8_t> WmvProfileInfoPtr() { return InfoBlock(0xA0000A0A, 92064); }
  std::span<const uint8_t> VideoCompressorInfoPtr() { return InfoBlock(0xA0000A0B, 25612); }
  std::span<const uint8_t> AudioCompressorInfoPtr() { return InfoBlock(0xA0000A0C, 25612); }
  // Takes the oldest DVB event-information block the engine queued (announced by its event
  // 0xBAD9) into `out`, cleared first; false when none was read. The event count is held to
  // the block's 32 records.
  bool GetPsiBlockB09(psi::DvbEventBlock& out);
  // The same for the general event block (0xBADF, property 0xA0000C02); 126 records at most.
  bool GetEpgBlockC02(psi::EventBlock& out);
  // The outer decoder list; the external video decoder list is read beside it.
  std::span<const uint8_t> DshowFiltersInfoPtr();
  std::span<const uint8_t> ExtVDecListPtr() const { return blocks_.count(0xA000022A) ? std::span<const uint8_t>(blocks_.at(0xA000022A)) : std::span<const uint8_t>(); }

  // ---- More commands ----
  bool PlaybackMultiFiles(const std::vector<std::string>& names);
  bool PlayMpegFile(std::string_view name) { return PlayFileBy(0xC000001D, name); }
  bool PlayAviFile(std::string_view name) { return PlayFileBy(0xA0000708, name); }
  bool PlayWmvFile(std::string_view name) { return PlayFileBy(0xA000070D, name); }
  bool PlayDvrmsFile(std::string_view name) { return PlayFileBy(0xA000070C, name); }
  bool StillCapture(std::string_view name);
  // The engine reads the crop block as {top, bottom, left, right}.
  void SetCropRect(int32_t l, int32_t t, int32_t r, int32_t b) { SetRect(0xC800000B, t, b, l, r); }
  void SetSatelliteInfo(const std::array<int32_t, 7>& v);
  void GetSatellitesDbase(std::span<uint8_t> buffer) { GetInfo(0xA000051A, buffer.data()); }
  void GetTranspondersDbase(uint8_t satellite, std::span<uint8_t> buffer);
  void UpdateTeletext(int32_t a, int32_t b) { Write(0xA0002001, b + (a << 16)); }
  void UpdateSubtitle(int32_t a, int32_t b) { Write(0xA0002021, b + (a << 16)); }
  void SelectTeletextByPosition(int32_t a, int32_t b) { Write(0xA0002002, b + (a << 16)); }
  void FlushTeletext() { Write(0xA0002008, 0); }
  void StopRecord();
  void SetVideoParams(const std::array<int32_t, 6>& v);
  struct RecomposeRecord {
    int32_t mode = 0, decoder = 0, filterIndex = 0, externalIndex = 0;
    uint8_t vmr = 0, dxva = 0, pad[2] = {};
  };
  static_assert(sizeof(RecomposeRecord) == 20);
  void RecomposeVideo(const RecomposeRecord& r);
  uint32_t GetCodecCapabilities(int32_t codec, int32_t subIndex);
  void GetAvPid(int32_t& video, int32_t& audio);
  void SetAvPid(int32_t video, int32_t audio);
  void SetAvPidAlt(int32_t a, int32_t b);
  using PidMappings = std::array<uint32_t, 126>;
  void ClearPidMappings(bool air) { (air ? pidAir_ : pidCable_).fill(0); }
  void GetPidMappings(bool air, PidMappings& out) const { out = air ? pidAir_ : pidCable_; }
  void SetPidMappings(bool air, const PidMappings& in) { (air ? pidAir_ : pidCable_) = in; }
  void GetPidMappingPair(int index, int32_t& video, int32_t& audio) const;
  void GetMixerInfo(std::span<uint8_t, 1028> buffer);
  void GetFileTimeInfo(int32_t& position, std::array<int32_t, 2>& pair);
  bool QueryBlock25(int64_t& a, int64_t& b);
  int64_t TimeToBytes(int32_t seconds);
  bool IsPsiStateReady() { return (GetValue<int32_t>(0xA0000B10, 0) & 0xFF) == 3; }
  int32_t GetTimeShiftValueF06() { return GetValue<int32_t>(0xA0000F06, 0); }
  uintptr_t GetMultiviewPointer() { return GetValue<uintptr_t>(0xA0003008, 0); }
  void SetPointer60(uintptr_t p) { SetValue<uintptr_t>(60, p); }
  void SetAudioOption30D(int32_t v) { Write(0xA000030D, v); }
  int32_t GetAudioStatus30B() { return handler_ ? GetValue<int32_t>(0xA000030B, 0) : 2; }
  bool GetVideoOption415() { return GetValue<int32_t>(0xA0000415, 0) != 0; }
  void SetVideoOption415(bool v) { Write(0xA0000415, v ? 1 : 0); }
  bool GetOption57() { return GetValue<int32_t>(57, 0) != 0; }
  void SetOption53(bool v) { Write(53, v ? 1 : 0); }
  void SetRestoreDisplay(bool v) { Write(54, v ? 1 : 0); }
  void SetOption55(bool v) { Write(55, v ? 1 : 0); }
  bool IsAtLeastMinChannel(int32_t code) { return code >= MinChannel(); }
  void UpdateMotion() { RefreshMotion(); }

  // ---- Seeking (positions in seconds) ----
  // Clamps the target to the stream's length; true when it lies more than `threshold` from
  // the position.
  bool ClampSeekTarget(int32_t threshold, int32_t& target, int32_t& length);
  void SetStreamPosition(int32_t s);
  void SetAbsStreamPosition(int32_t s);
  // Seeks and leaves the picture standing at the target (the pause is a later tick's work).
  void SetPausedStreamPosition(int32_t s);
  bool IsPositionPaused() const { return positionPaused_; }
  bool IsWindows2000 = false;

 private:
  void Write(uint32_t id, int32_t v) { lastResult_ = SetInfo(id, &v); }
  // A write of an encoder setting, announced as event 267 with its code.
  void WriteEncoder(uint32_t id, int32_t v, TEncEventCode code);
  void WriteHandle(uint32_t id, HWND w) { lastResult_ = SetValue<uintptr_t>(id, reinterpret_cast<uintptr_t>(w)); }
  bool WriteName(uint32_t id, std::string_view name);
  bool PlayFileBy(uint32_t id, std::string_view name);
  std::span<const uint8_t> InfoBlock(uint32_t id, size_t size);
  uintptr_t NineWordRead(uint32_t id);
  int32_t DecoderIndex(int32_t selector);
  void SetDecoderIndex(int32_t selector, int32_t index);
  void UpdateFileRecType();
  void PauseForSeek();
  void SeekTo(int32_t target);
  void MoveTo(int32_t s, bool absolute);
  void SeekDone(bool pause);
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
  // Kept property values.
  HWND teletextWindow_ = nullptr;
  bool enabled_ = false, epgScan_ = false, captureNativeMpeg_ = false, positionPaused_ = false, seekBusy_ = false;
  TRecTarget recTarget_ = recordFile;
  TViewTarget viewTarget_ = previewVga;
  TStillFormat stillFormat_ = stillBmp;
  TFileType fileRecType_ = ftypeTS;
  TAvProfile avRecProfileOrg_ = avProfNone;
  int32_t audioMixerIndex_ = 0, recMbytesPerFile_ = 4096, wmvProfileIndex_ = 0, videoCompressorIndex_ = 0,
          audioCompressorIndex_ = 0, dshowFiltersInfoIndex_ = 0;
  std::string recFileName_, playFileName_, recExtension_ = ".tp";
  std::map<uint32_t, std::vector<uint8_t>> blocks_;
  PidMappings pidAir_{}, pidCable_{};
  std::vector<std::array<char, 256>> multiFiles_;
  // The pause that leaves a seek's picture standing, due at a clock time (0: none).
  int64_t seekPauseDue_ = 0;
  int32_t seekPauseEnd_ = 0, seekTarget_ = 0;
};

}  // namespace vantra::shell
