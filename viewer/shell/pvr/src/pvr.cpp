// The engine binding: loading, the three call wrappers, motion, events, the poll and the scan.
#include "shell/pvr.h"

#include <algorithm>
#include <cstring>

#include "settings/channel_codes.h"
#include "vantra/bits.h"
#include "win/clock.h"
#include "win/module.h"

namespace vantra::shell {

using namespace pvr;

// A name in the engine's 256-byte zero-terminated area; false when it does not fit.
bool FillName(std::array<char, 256>& area, std::string_view name) {
  area.fill(0);
  // An embedded zero is refused because the engine would read a shorter name than the caller
  // meant. On refusal the area is left all zero.
  if (name.size() > TPvr::kMaxFileName || name.find('\0') != std::string_view::npos) return false;
  std::memcpy(area.data(), name.data(), name.size());
  return true;
}

int32_t MapErrorCode(uint32_t r) {
  if (r < 0xC0000000u) return static_cast<int32_t>(r);
  // Each family spans 0x10000 codes and is shifted to its own base: 0xC0000001 becomes 23 and
  // 0xC0010002 becomes 44. Smaller codes such as 5 pass unchanged.
  if (r <= 0xC000FFFFu) return static_cast<int32_t>(r - 0xC0000000u + 22);
  if (r >= 0xC0010000u && r - 0xC0010000u < 0x10000u) return static_cast<int32_t>(r - 0xC0010000u + 42);
  return errEtc;  // codes beyond the engine's two families
}

namespace {
// The clock's ticks are divided down to milliseconds. The due times that DueWork and ScanTick
// compare are all on this scale.
int64_t now_ms() { return win::clock().now() / 10000; }


// Each of the four station spaces is a string of 136 characters, '1' for a marked channel, plus a
// terminator. Channel c sits at index c - 1, the same layout ScanTick writes after a scan; the
// fourth space starts with no marks.
void DefaultMarks(std::array<std::array<char, 137>, 4>& marks) {
  for (auto& m : marks) {
    std::fill(m.begin(), m.end() - 1, '0');
    m[136] = 0;
  }
  for (int c : {6, 7, 9, 11, 13, 25, 27, 37, 41, 43}) marks[0][c - 1] = '1';
  for (int c : {6, 7, 9, 11, 13}) marks[1][c - 1] = '1';
  for (int c : {14, 15, 16, 17, 18}) marks[2][c - 1] = '1';
}
}  // namespace

TPvr::TPvr() {
  DefaultMarks(marks_);
  // The USB table stands in until Activate has asked the engine which kind of device it is.
  CopyPresets(true);
}

TPvr::~TPvr() {
  // Set first, so that the Stop below raises neither an error nor a motion event into an owner
  // that is being torn down.
  destroying_ = true;
  if (handler_) {
    Stop();
    CallHandler(PVR_DESTROY, 0);
  }
  // The entry point lies inside the library, so it is dropped before the library is unloaded; any
  // later CallHandler then returns 0 instead of jumping into unmapped code.
  handler_ = nullptr;
  if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

void TPvr::CopyPresets(bool usb) {
  presets_ = usb ? UsbPresets() : PciPresets();
  // The high preset's video rate doubles as the ceiling that GetQualityPreset applies, so it has
  // to be refreshed with the table.
  maxKbps_ = presets_[qualHigh].videoKbps;
}

// Tries two library names and throws EDLLLoadError when neither loads or the entry point is
// missing. A refusal by the engine itself does not throw: it comes back as the return value, and 0
// means ready.
int32_t TPvr::Activate() {
  lastResult_ = 0;
  const char* loaded = kLibraryNames[0];
  HMODULE m = LoadLibrary(loaded);
  if (!m) {
    loaded = kLibraryNames[1];
    m = LoadLibrary(loaded);
    if (!m) throw EDLLLoadError(std::string("Unable to load PVR/MPEG interface ") + loaded);
  }
  // Stored before the entry point is looked up, so the destructor still frees the library when
  // that lookup throws.
  module_ = m;
  auto fn = reinterpret_cast<IPvrHandler2Fn>(GetProcAddress(m, kEntryName));
  if (!fn) throw EDLLLoadError(std::string("Unable to find ") + kEntryName + " in the " + loaded);
  handler_ = fn;

  const uint32_t engineSource = source_ == sourceTuner ? 0u : source_ == sourceSvhs ? 1u : source_ == sourceVideo ? 2u
                                : source_ == sourceFile ? 3u : 4u;
  // The create word holds the source in its low bits, the family from bit 16 and the dependent
  // flag at bit 28. Source 2, family 1 and dependent give 0x10010002. An Oem value past
  // oemCorvanePci is sent as family 3.
  const uint32_t family = Oem <= oemCorvanePci ? static_cast<uint32_t>(Oem) : 3u;
  PvrCreateRecord create{engineSource + (family << 16) + (uint32_t{IsDependent} << 28), channel2Go_};
  lastResult_ = CallHandler(PVR_CREATE, reinterpret_cast<intptr_t>(&create));
  // The instance is fetched without touching lastResult_, so the test below still judges the
  // create call. On failure pollActive_ is not set here, and PollTimer does nothing without it.
  CallHandler(PVR_GET_INSTANCE, reinterpret_cast<intptr_t>(&instance_));
  if (lastResult_ != 0) return ErrorCode();

  pollActive_ = true;
  isUsb_ = GetValue<int32_t>(prop::IsUsb, 0) == 1;
  CopyPresets(isUsb_);
  UpdateCapabilities();
  // The driver text is two 10-character fields side by side, driver first and firmware second. A
  // full field has no terminator, hence the bounded length of each.
  std::array<char, 20> text{};
  GetInfo(prop::DriverText, text.data());
  DriverVersion.assign(text.data(), strnlen(text.data(), 10));
  FirmwareVersion.assign(text.data() + 10, strnlen(text.data() + 10, 10));
  return 0;
}

uint32_t TPvr::CallHandler(int32_t command, intptr_t param) {
  // Without an engine the answer is 0, which also reads as success. Callers that must tell the two
  // apart test handler_ themselves.
  if (!handler_) return 0;
  return static_cast<uint32_t>(handler_(instance_, command, param));
}

uint32_t TPvr::GetInfo(uint32_t id, void* value) {
  // With no engine `value` is left untouched, so whatever default the caller put there stands.
  if (!handler_) return 0;
  PvrInfoArgs args{id, value};
  return CallHandler(PVR_GET_INFO, reinterpret_cast<intptr_t>(&args));
}

uint32_t TPvr::SetInfo(uint32_t id, void* value) {
  if (!handler_) return 0;
  PvrInfoArgs args{id, value};
  return CallHandler(PVR_SET_INFO, reinterpret_cast<intptr_t>(&args));
}

// ---- Events ----

void TPvr::DoPvrEvent(int32_t code) {
  // The device index goes into the upper 16 bits, so one listener can serve several devices: code
  // 5 from device 1 arrives as 0x10005. The listener gets the object, so the code must be stored
  // before the call.
  pvrEventCode_ = code | (IsAlive() ? DeviceIndex() << 16 : 0);
  if (OnPvrEvent) OnPvrEvent(*this);
}

void TPvr::ReportError() {
  if (!destroying_ && lastResult_ != 0 && OnError) OnError(*this);
}

void TPvr::RaiseScanEvent(int32_t code) {
  scanEventCode_ = code;
  if (OnScanEvent) OnScanEvent(*this);
}

int32_t TPvr::Event() {
  if (!handler_) return -1;
  // The code starts at -1, so an engine that fills in nothing gives the same answer as having no
  // engine.
  PvrEventArgs e{-1, 0, 0};
  CallHandler(PVR_GET_EVENT, reinterpret_cast<intptr_t>(&e));
  eventCode_ = e.code;
  eventP1_ = e.param1;
  eventP2_ = e.param2;
  return e.code;
}

// ---- Capabilities ----

uint32_t TPvr::Capabilities() { return handler_ ? GetValue<uint32_t>(prop::Capabilities, 0) : 0; }

// Starts from a fixed play set and adds what the engine reports. Play, SetDeviceIndex and
// SetScanNow call it again, since the answer can change with the device or its state.
void TPvr::UpdateCapabilities() {
  PlayCapabilities = 0x10394FAB;
  PlayCapabilities2 = 0;
  if (handler_) {
    uint32_t w = 0;
    lastResult_ = GetInfo(prop::Capabilities, &w);
    // With an engine present the analog tuner must be reported by the engine itself; the fixed
    // set's bit counts only when there is none.
    PlayCapabilities &= ~(1u << cap2AtvTuner);
    struct Map {
      uint8_t bit;  // byte * 8 + bit
      uint8_t set;  // 1 rec, 2 play, 3 play2
      uint8_t member;
    };
    // Translates bits of the engine's word into members of three sets. A word of 0x100 has bit 8
    // set, which adds cap1RecLimit to RecCapabilities.
    static constexpr Map kMap[] = {
        {2, 2, cap2AtvTuner},  {1, 2, cap2DtvTuner},   {3, 2, cap2Xbar},        {8, 1, cap1RecLimit},
        {9, 1, cap1MarkInOut}, {10, 2, cap2SerialNumber}, {11, 2, cap2Spdif},   {12, 2, cap2HD},
        {14, 2, cap2Dvhs},     {15, 2, cap2AAC},       {16, 2, cap2QAM},        {17, 2, cap2PvrOrHdr},
        {18, 2, cap2WdmTvAudio}, {19, 2, cap2DvbT},    {20, 2, cap2DvbS},       {23, 3, cap2TeleText},
        {24, 3, cap2Subtitle}, {26, 2, cap2HighRf256Qam}, {27, 3, cap2Rtc},     {28, 3, cap28vsb},
        {29, 3, cap2WdmExtAudio}, {30, 3, cap2TDmb},   {31, 3, cap2OnboardIr}};
    for (const auto& m : kMap) {
      if (!(w >> m.bit & 1)) continue;
      uint32_t& set = m.set == 1 ? RecCapabilities : m.set == 2 ? PlayCapabilities : PlayCapabilities2;
      set |= 1u << m.member;
    }
  }
  // SetChannel ignores requests and SetSource swaps the tuner for video when this is false.
  tunerExists_ = HasPlay(cap2AtvTuner) || HasPlay(cap2DtvTuner) || HasPlay2(cap2TDmb);
}

// ---- Motion ----

TMotion TPvr::Motion() {
  // Asks the engine for its raw state and derives motion_ and the live, file and recording flags
  // from it, so those flags are only as fresh as the last call. Without an engine the last known
  // motion is returned.
  if (!handler_) return motion_;
  uint32_t m = 0;
  lastResult_ = CallHandler(PVR_GET_MOTION, reinterpret_cast<intptr_t>(&m));
  // An unchanged raw state means the flags below still hold. A negative rawMotion_ does not count
  // as known and forces the translation.
  if (static_cast<int32_t>(m) == rawMotion_ && rawMotion_ >= 0) return motion_;
  rawMotion_ = static_cast<int32_t>(m);
  static constexpr TMotion kMap[] = {motionStop, motionPlaying, motionFilePlaying, motionPlayingAndRecording,
                                     motionRecording};
  // Raw 5 to 8 are four kinds of pause, told apart by the flags below: 6 is a paused file, while 7
  // is a paused live picture that is also being recorded. Values above 8 read as stop.
  motion_ = m < 5 ? kMap[m] : m <= 8 ? motionPause : motionStop;
  isLive_ = m == 5 || m == 7 || m == 8 || motion_ == motionStop || motion_ == motionPlaying ||
            motion_ == motionRecording || motion_ == motionPlayingAndRecording;
  isFilePlay_ = !isLive_;
  isRecording_ = m == 3 || m == 4 || m == 7 || m == 8;
  isRecordingOnly_ = m == 4 || m == 8;
  isLivePlaying_ = m == 1 || m == 3 || m == 5 || m == 7;
  return motion_;
}

void TPvr::RefreshMotion() {
  if (destroying_) return;
  // Taken before Motion overwrites motion_; otherwise no change could be seen.
  const TMotion before = motion_;
  const TMotion now = Motion();
  // File playback is announced even when the motion is unchanged, because starting a second file
  // leaves it at motionFilePlaying.
  if (now != before || now == motionFilePlaying) DoPvrEvent(kEvMotion);
  // Live motion re-arms the low-disk warning, so it can come again after the next start or stop.
  diskLowReported_ = !isLive_;
}

void TPvr::NotifyBeforeStart() {
  // Raw 0, 2 and 6 are stopped, playing a file and paused in a file. From other states the live
  // picture is already running, so nothing is about to start. The cached state is used, not a
  // fresh one.
  if (!destroying_ && (rawMotion_ == 0 || rawMotion_ == 2 || rawMotion_ == 6)) DoPvrEvent(kEvBeforeStart);
}

void TPvr::NotifyEncoderSettings() {
  if (!HasPlay(cap2PvrOrHdr)) return;
  // The listener reads encEventCode_ to learn which setting to refresh, so it is set anew before
  // each event.
  for (TEncEventCode c : {encEventMasterQuality, encEventVideoRate, encEventResolution, encEventAudioRate}) {
    encEventCode_ = c;
    DoPvrEvent(kEvEncoder);
  }
}

void TPvr::NotifyFileEvent() {
  encEventCode_ = encEventFile;
  DoPvrEvent(kEvEncoder);
}

// The minor channel and program go to the engine before the play command, so that playback starts
// on the chosen program. The sound is then muted for the start, and PollTimer lifts that mute.
void TPvr::Play() {
  if (!handler_) return;
  if (!(HasPlay(cap2PvrOrHdr) && Source() != sourceTuner)) NotifyBeforeStart();
  ResendChannelSelection();
  lastResult_ = CallHandler(PVR_PLAY, 0);
  ReportError();
  RefreshMotion();
  SetTimedMixerMute(true);
  NotifyEncoderSettings();
  UpdateCapabilities();
}

void TPvr::Stop() {
  if (!handler_) return;
  lastResult_ = CallHandler(PVR_STOP, 0);
  ReportError();
  RefreshMotion();
}

// The same command also resumes: DueWork sends it to leave a pause after jumping to the live end.
void TPvr::Pause() {
  if (!handler_) return;
  lastResult_ = CallHandler(PVR_PAUSE, 0);
  ReportError();
  RefreshMotion();
}

// Shared by both ways of recording. False means only that the name does not fit; an engine failure
// still returns true and is found in lastResult_ and through OnError. Without an engine the name
// is just remembered.
bool TPvr::Recording(int32_t command, std::string_view name) {
  std::array<char, 256> area;
  if (!FillName(area, name)) return false;
  recFileName_ = name;
  if (!handler_) return true;
  // Live MPEG-1 playback that cannot be recorded on the fly is stopped first. Stop also refreshes
  // rawMotion_, so NotifyBeforeStart sees the stopped state and raises its event.
  if (command == PVR_PLAY_AND_RECORD && !IsFastRecordable() && rawMotion_ == 1 && IsMPEG1()) Stop();
  NotifyBeforeStart();
  if (command == PVR_RECORD) ResendChannelSelection();
  // The record holds a pointer into `area`, which therefore has to live until the engine call
  // returns.
  PvrRecordArgs args{area.data(), recMbytesPerFile_};
  lastResult_ = CallHandler(command, reinterpret_cast<intptr_t>(&args));
  ReportError();
  RefreshMotion();
  NotifyEncoderSettings();
  return true;
}

bool TPvr::StartRecord(std::string_view name) { return Recording(PVR_RECORD, name); }

// The caller hands a name that does not exist yet (see UniqueRecordName): an existing file is
// never deleted to make room for a recording.
bool TPvr::PlayAndRecord(std::string_view name) { return Recording(PVR_PLAY_AND_RECORD, name); }

// As with Recording, false means only that the name does not fit. The name is checked before any
// state changes, so a refused call leaves the current playback and playFileName_ as they were.
bool TPvr::PlayFile(std::string_view name) {
  std::array<char, 256> area;
  if (!FillName(area, name)) return false;
  seekBusy_ = false;
  playFileName_ = name;
  if (!handler_) return true;
  ResendChannelSelection();
  lastResult_ = CallHandler(PVR_PLAY_FILE, reinterpret_cast<intptr_t>(area.data()));
  ReportError();
  RefreshMotion();
  NotifyFileEvent();
  return true;
}

// ---- Channel and source ----

int32_t TPvr::Channel() {
  if (!handler_) return 0;
  uint32_t c = 0;
  CallHandler(PVR_GET_CHANNEL, reinterpret_cast<intptr_t>(&c));
  // A number beyond the 136 channels reads as 0, so 137 gives 0.
  return c > 136 ? 0 : static_cast<int32_t>(c);
}

// Stores the channel, switches the tuner mode if the kind of channel calls for it, and retunes.
// Code 0 and devices without a tuner are ignored. The listeners hear of the change even when there
// is no engine to tune.
void TPvr::SetChannel(int32_t code) {
  using namespace vantra::settings;
  if (!tunerExists_ || code == 0) return;
  const int32_t old = channel2Go_;
  const bool wasDigital = IsDigitalChannel(old), isDigital = IsDigitalChannel(code);
  // Read before the Stop below, which would hide that the picture was playing; the restart near
  // the end depends on it.
  const TMotion motion = Motion();
  bool switched = false;
  // The engine's tuner mode follows the channel's kind. Besides a change of kind, the mode
  // last sent may disagree with the channel: a start channel handed over before the engine
  // was ever told a mode (it starts analog) would otherwise be recorded in analog mode by a
  // viewer that never played.
  const bool modeDiffers = (tunerMode_ == tmodeATSC) != isDigital;
  if (Source() == sourceTuner && HasPlay(cap2DtvTuner) && (wasDigital != isDigital || modeDiffers)) {
    // The engine is stopped before its tuner mode changes; a plain channel change within one kind
    // skips this and keeps running.
    Stop();
    SetTunerMode(isDigital ? tmodeATSC : tmodeAnalogTv);
    switched = true;
  }
  channel2Go_ = code;
  if (code != old) DoPvrEvent(kEvChannel);
  if (switched) DoPvrEvent(kEvTunerMode);
  if (wasDigital != isDigital) {
    for (TEncEventCode c : {encEventTvFormat, encEventAudioRate, encEventVideoRate}) {
      encEventCode_ = c;
      DoPvrEvent(kEvEncoder);
    }
  }
  if (!handler_) return;
  int32_t rf = code;
  // Converts the code in place to the RF channel the engine tunes. Codes that share an RF channel
  // compare equal below and cause no retune.
  ChannelToRf(rf);
  if (Channel() != rf) {
    if (!isDigital) SetTimedMixerMute(true);
    lastResult_ = CallHandler(PVR_SET_CHANNEL, rf);
    ReportError();
    if (wasDigital != isDigital) SetTimedMixerMute(true);
  }
  // Undoes the Stop made for the mode switch, but only for plain playback; a recording that was
  // cut off is not started again here.
  if (switched && motion == motionPlaying) Play();
  // The jump to the live end waits for a digital picture to settle: a later tick does it.
  if (HasRec(cap1TimeShift) && lastResult_ == 0 && !isFilePlay_)
    liveEndDue_ = now_ms() + (isDigital ? 1000 : 0) + 1;
}

TSource TPvr::Source() {
  if (!handler_) return sourceTuner;
  // Starting at -1 means that a failed read, or a code outside 0 to 4, leaves the last known
  // source in place.
  int32_t v = -1;
  GetInfo(prop::Source, &v);
  static constexpr TSource kMap[] = {sourceTuner, sourceSvhs, sourceVideo, sourceFile, sourceDvhs};
  if (v >= 0 && v <= 4) source_ = kMap[v];
  return source_;
}

// Switches the input and, when that crosses between analog and digital, stops the engine first and
// plays again afterwards unless it was stopped before.
void TPvr::SetSource(TSource v) {
  using namespace vantra::settings;
  const TSource cur = Source();
  prevSource_ = cur;
  if (v == sourceTuner && !tunerExists_) v = sourceVideo;
  // The tuner counts as digital by its current channel; the digital tape input counts as digital
  // by itself.
  const bool wasDigital = (cur == sourceTuner && IsDigitalChannel(channel2Go_)) || cur == sourceDvhs;
  const bool willDigital = (v == sourceTuner && IsDigitalChannel(channel2Go_)) || v == sourceDvhs;
  const TMotion motion = Motion();
  bool replay = false;
  if (wasDigital != willDigital) {
    Stop();
    replay = motion != motionStop;
  }
  bool sent = false;
  if (handler_) {
    // Indexed by TSource and giving the engine's code, so it must stay the inverse of the map in
    // Source().
    static constexpr int32_t kEngine[] = {1, 2, 0, 3, 4};
    lastResult_ = CallHandler(PVR_SET_SOURCE, kEngine[v]);
    sent = true;
    if (lastResult_ == 0 && !isFilePlay_) liveEndDue_ = now_ms() + 1000;
  }
  if (replay) {
    // Going through SetChannel brings the tuner mode in line with the channel before Play; a bare
    // Play could start in the mode of the earlier input.
    if (willDigital && v == sourceTuner) SetChannel(channel2Go_);
    Play();
    if (!willDigital) SetTimedMixerMute(true);
  }
  // Copied because RefreshMotion overwrites lastResult_ through Motion.
  const uint32_t result = lastResult_;
  ReportError();
  RefreshMotion();
  source_ = v;
  if (v != prevSource_) {
    // During this event prevSource_ still names the old input, so a listener can compare the two;
    // it catches up afterwards.
    DoPvrEvent(kEvSource);
    if (!sent || result == 0) prevSource_ = v;
  }
}

void TPvr::SetTunerMode(TTunerMode m) {
  // Remembered so that SetChannel can notice when the mode last sent disagrees with the channel.
  tunerMode_ = m;
  SetValue<int32_t>(prop::TunerMode, m);
}

void TPvr::SetSignalType(TSignalType t) {
  // Decides the fallback channel limits in MinChannel and MaxChannel: 2 to 69 off air, 1 to 136 on
  // cable.
  air_ = t != signalCatv;
  SetValue<int32_t>(prop::SignalType, t);
  DoPvrEvent(kEvSignalType);
}

void TPvr::ResendChannelSelection() {
  SetMinorCh(minorCh_);
  // Only the low 16 bits of the remembered program value are sent again.
  SetPreProgramNumber(lastProgramNumberParam_ & 0xFFFF);
}

void TPvr::SetProgramNumber(int32_t v) {
  lastProgramNumberParam_ = v;
  SetValue<int32_t>(prop::ProgramNumber, v);
  DoPvrEvent(kEvProgramNumber);
}

void TPvr::SetMute(bool v) {
  if (v == Mute) return;
  Mute = v;
  // Without a mixer only the flag changes, yet it still matters: SetTimedMixerMute reads it to
  // decide whether the sound may come back.
  if (HasPlay(cap2AudioMixer)) SetValue<int32_t>(prop::AudioMixerMute, v ? 1 : 0);
}

void TPvr::SetAspectRatio(uint8_t ratio) {
  aspectRatio_ = ratio;
  // The top bit stays in aspectRatio_ but is hidden from the engine: 0x82 is sent as 2.
  SetValue<int32_t>(prop::AspectRatio, ratio & 0x7F);
  DoPvrEvent(kEvAspect);
}

// Only file, tape and digital time-shift playback take a rate.
void TPvr::SetRate(int32_t rate) {
  if (!handler_) return;
  const TSource s = Source();
  const bool preview = GetValue<int32_t>(0xD0000001, 0) != 0;
  if (s == sourceDvhs || s == sourceFile || (s == sourceTuner && IsDigitalMode() && preview))
    CallHandler(PVR_SET_RATE, rate);
}

std::array<std::pair<int32_t, int32_t>, 6> TPvr::GetWindowSizes() {
  using T = std::array<std::pair<int32_t, int32_t>, 6>;
  static constexpr T k169 = {{{480, 270}, {960, 540}, {1024, 576}, {1280, 720}, {1440, 810}, {1920, 1080}}};
  static constexpr T k1610 = {{{480, 300}, {960, 600}, {1024, 640}, {1280, 800}, {1440, 900}, {1920, 1200}}};
  static constexpr T k43 = {{{320, 240}, {640, 480}, {800, 600}, {1024, 768}, {1280, 960}, {1600, 1200}}};
  constexpr uint8_t k16x9 = 2, k4x3 = 3, k16x10 = 5;  // the display's aspect choices
  if (aspectRatio_ == k16x10) return k1610;
  // An explicit 4:3 choice gets the 4:3 sizes, and so does a live analog channel unless 16:9 was
  // chosen. What remains, such as digital channels and files, falls through to 16:9.
  if (aspectRatio_ == k4x3 || (!vantra::settings::IsDigitalChannel(channel2Go_) && isLive_ && aspectRatio_ != k16x9))
    return k43;
  return k169;
}

void TPvr::SetTimedMixerMute(bool v) {
  SetRouteMute(v);
  // A count of 1 lets the next ordinary PollTimer tick unmute. While the user's own mute is on no
  // countdown starts, so the sound does not return by itself.
  if (!Mute) mutedCountdown_ = 1;
}

// ---- Properties ----

int32_t TPvr::StreamLength() {
  int32_t ms = 0;
  if (GetInfo(prop::StreamLength, &ms) != 0) return 0;
  return ms / 1000;
}

int32_t TPvr::StreamPosition() {
  int32_t ms = 0;
  const int32_t s = GetInfo(prop::StreamPosition, &ms) == 0 ? ms / 1000 : ms;
  const int32_t len = StreamLength();
  // A position past the end is shown as the end: 125 seconds in a stream of 120 gives 120.
  return s > 0 && s > len ? len : s;
}

int32_t TPvr::Rate() {
  if (!handler_) return 0;
  // Seeded with the last rate, so an engine that writes nothing leaves it unchanged. The call
  // updates rate_, and PollTimer therefore saves the old value before comparing.
  int32_t r = rate_;
  CallHandler(PVR_GET_RATE, reinterpret_cast<intptr_t>(&r));
  rate_ = r;
  return r;
}

uint32_t TPvr::BytesPerSecond() {
  const uint32_t v = GetValue<uint32_t>(prop::BytesPerSecond, 0);
  // The unknown rate reads as 2,400,000 bytes per second, as the viewer has always shown it.
  return v / 1000 == 0 ? 2400000u : v / 1000;
}

// The engine writes the 64-bit length at the start of the 16-byte area.
int64_t TPvr::MaxLengthBytes() {
  if (source_ != sourceFile) return 0;
  std::array<uint8_t, 16> area{};
  GetInfo(prop::MaxLengthBytes, area.data());
  ByteReader r(area.data(), area.size());
  return static_cast<int64_t>(r.u64le());
}

std::string TPvr::SerialNumber() {
  // Twenty characters and a terminator. An empty answer, or one with anything but digits in it,
  // becomes "0".
  std::array<char, 21> area{};
  GetInfo(prop::SerialNumber, area.data());
  std::string s(area.data(), strnlen(area.data(), 20));
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return "0";
  return s;
}

int32_t TPvr::MinChannel() {
  int32_t v = GetValue<int32_t>(prop::MinChannel, air_ ? 2 : 1);
  // For these two country codes channel 0 is not offered, so a lower limit of 0 becomes 1.
  if ((country_ == 82 || country_ == 1) && v == 0) v = 1;
  return v;
}

int32_t TPvr::MaxChannel() {
  int32_t v = GetValue<int32_t>(prop::MaxChannel, air_ ? 69 : 136);
  if ((country_ == 82 || country_ == 1) && v > 136) v = 136;
  // The lock marks cover channels 0..136 whatever the engine says.
  return std::clamp(v, 0, 136);
}

void TPvr::SetCountryCode(int32_t code) {
  // Kept only when the result is 0, so the channel limits do not follow a country the engine
  // refused.
  if (SetValue<int32_t>(prop::CountryCode, code) == 0) country_ = code;
}

void TPvr::SetDeviceIndex(int32_t i) {
  SetValue<int32_t>(prop::DeviceIndex, i);
  // Another device can have other abilities, so the sets read for the previous one are replaced.
  UpdateCapabilities();
}

void TPvr::SetPreviewWindow(HWND w) {
  previewWindow_ = w;
  if (handler_) CallHandler(PVR_SET_WINDOW, reinterpret_cast<intptr_t>(w));
}

void TPvr::SetNotifyWindow(HWND w) {
  notifyWindow_ = w;
  if (handler_) CallHandler(PVR_SET_NOTIFY_WINDOW, reinterpret_cast<intptr_t>(w));
}

void TPvr::SetVideoRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!handler_) return;
  PvrRectArgs r{left, top, right, bottom};
  CallHandler(PVR_SET_WINDOW_RECT, reinterpret_cast<intptr_t>(&r));
}

void TPvr::SetVideoBlock41E(const VideoBlock41E& block) {
  // SetInfo takes a writable pointer; the copy keeps the engine away from the caller's const
  // block.
  VideoBlock41E copy = block;
  SetInfo(prop::VideoBlock41E, &copy);
}

void TPvr::SetDiseqcInfo(uint32_t command, std::span<const uint8_t> data) {
  std::array<uint8_t, 24> area{};
  // The area is a 4-byte command, a 4-byte length and up to 16 data bytes, 24 in all. Longer data
  // is cut to 16, and the length field carries the cut size.
  const uint32_t len = static_cast<uint32_t>(std::min<size_t>(data.size(), 16));
  std::memcpy(area.data(), &command, 4);
  std::memcpy(area.data() + 4, &len, 4);
  if (len) std::memcpy(area.data() + 8, data.data(), len);
  SetInfo(prop::DiseqcInfo, area.data());
}

void TPvr::SetDiseqcPort(int port, int polarisation, int band) {
  // The last byte packs the port (modulo 4) from bit 2, the polarisation in bit 1 and the band in
  // bit 0. Port 2 with polarisation 1 and band 0 gives 0xF0 + 8 + 2 = 0xFA.
  diseqcBytes_ = {0xE0, 0x10, 0x38,
                  static_cast<uint8_t>(0xF0 + ((port & 3) * 4) + (polarisation > 0 ? 2 : 0) + (band > 0 ? 1 : 0))};
  SetDiseqcInfo(0xA0000008, diseqcBytes_);
  // The same bytes go out a second time from DueWork, 100 ms later, which is why they are kept in
  // a member.
  diseqcDue_ = now_ms() + 100;
}

// ---- Channel tables ----

void TPvr::CompactVirtualChannels(std::span<const uint8_t> raw, psi::VirtualChannelBlock& out) {
  // `out` is wiped before `raw` is read, so the two must not share memory.
  std::memset(&out, 0, sizeof out);
  ByteReader r(raw);
  // The engine's count is capped at 100, the number of entries the other table methods also walk.
  uint32_t count = std::min<uint32_t>(r.u32le(), 100);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    psi::VirtualChannelEntry e;
    if (!r.copy(&e, sizeof e)) break;
    e.name[sizeof e.name - 1] = 0;  // an unterminated name is cut
    // Entries with minor number 0 or program number 0xFFFF are dropped and the rest close up, so
    // the final count can be smaller than the engine's.
    if (e.minor != 0 && e.program_number != 0xFFFF) out.entries[kept++] = e;
  }
  out.count = kept;
  // A second reader jumps straight to the trailing fields, because the loop may have stopped
  // before the end of the entries.
  ByteReader t(raw);
  if (t.seek(offsetof(psi::VirtualChannelBlock, transport_stream_id))) {
    out.transport_stream_id = t.u16le();
    t.copy(out.network_name, sizeof out.network_name);
    out.network_name[sizeof out.network_name - 1] = 0;
  }
}

void TPvr::ReadVirtualChannels(psi::VirtualChannelBlock& out) {
  // Zero-filled, so a read that delivers nothing yields a count of 0, which IsChannelTableComplete
  // rejects.
  std::vector<uint8_t> raw(sizeof(psi::VirtualChannelBlock), 0);
  GetInfo(prop::VirtualChannelInfo, raw.data());
  CompactVirtualChannels(raw, out);
}

// One unfinished entry is enough to reject the whole table; ScanTick then keeps waiting for a
// better one until its rounds run out.
bool TPvr::IsChannelTableComplete(const psi::VirtualChannelBlock& b) {
  if (b.count == 0) return false;
  for (uint32_t i = 0; i < std::min<uint32_t>(b.count, 100); ++i) {
    const auto& e = b.entries[i];
    if (e.service_type == 0 || e.service_type == 16 || (e.major == 0 && e.service_type > 16)) return false;
  }
  return true;
}

// Compares only the numbers and the name. ScanTick uses it to spot a table that still belongs to
// the previous channel.
bool TPvr::SameChannelTable(const psi::VirtualChannelBlock& a, const psi::VirtualChannelBlock& b) {
  if (a.count != b.count) return false;
  for (uint32_t i = 0; i < std::min<uint32_t>(a.count, 100); ++i) {
    const auto &x = a.entries[i], &y = b.entries[i];
    if (x.major != y.major || x.minor != y.minor || x.program_number != y.program_number ||
        strncmp(x.name, y.name, sizeof x.name) != 0)
      return false;
  }
  return true;
}

// ---- Poll and scan ----

void TPvr::DueWork() {
  // A due time of 0 means nothing is pending. Each is cleared before its work runs, so the work
  // happens once per request.
  const int64_t now = now_ms();
  if (diseqcDue_ && now >= diseqcDue_) {
    diseqcDue_ = 0;
    SetDiseqcInfo(0xA0000008, diseqcBytes_);
  }
  if (seekPauseDue_ && now >= seekPauseDue_) {
    seekPauseDue_ = 0;
    SeekDone(true);
  }
  if (liveEndDue_ && now >= liveEndDue_) {
    liveEndDue_ = 0;
    // Jump to the live end; a paused picture is resumed.
    int64_t area[2] = {int64_t{StreamLength()} * 1000, 0};
    // The length comes in whole seconds, so the target sent in milliseconds can fall up to a
    // second short of the true end.
    lastResult_ = SetInfo(prop::StreamPosition, area);
    if (Motion() == motionPause) Pause();
  }
}

void TPvr::StreamCheck() {
  const int32_t len = StreamLength(), pos = StreamPosition();
  bool startMoved = false, endMoved = false;
  // The time-shift limits are read only while live playback runs without recording; otherwise the
  // stored limits stay and cause no event.
  if (isLivePlaying_ && !isRecording_) {
    const int64_t s = GetValue<int64_t>(prop::AbsStartPosition, 0), e = GetValue<int64_t>(prop::AbsEndPosition, 0);
    if (s != lastAbsStart_) {
      lastAbsStart_ = s;
      startMoved = true;
      DoPvrEvent(kEvTimeShiftStart);
    }
    if (e != lastAbsEnd_) {
      lastAbsEnd_ = e;
      endMoved = true;
    }
  }
  const bool changed = startMoved || endMoved || len != lastLength_ || pos != lastPosition_;
  // Stored before the event, so a listener that leads back into this check does not see the same
  // change twice.
  lastLength_ = len;
  lastPosition_ = pos;
  if (changed) DoPvrEvent(kEvStream);
}

void TPvr::PollTimer() {
  if (!pollActive_) return;
  // A running scan takes the whole tick; delayed work, stream checks and the timed unmute wait
  // until it ends.
  if (scanNow_) {
    ScanTick();
    return;
  }
  if (destroying_) return;
  DueWork();
  if (!handler_) return;
  StreamCheck();
  if ((GetValue<uint32_t>(prop::RecLimitReached, 0) & 0xFF) == 1) {
    // Writing 0 back acknowledges the limit, so that the next tick does not report it again.
    uint32_t ack = 0;
    lastResult_ = SetInfo(prop::RecLimitReached, &ack);
    DoPvrEvent(kEvRecordLimit);
  }
  // Disk space is looked up on every third live tick, and the limit is 33792 KB, or 33 MB. The
  // flag keeps the warning to one until RefreshMotion re-arms it.
  if (isLive_ && ++pollTicks_ % 3 == 0 && DiskFreeKBytes() < 33792 && !diskLowReported_) {
    diskLowReported_ = true;
    DoPvrEvent(kEvDiskLow);
  }
  const int32_t before = rate_;
  if (Rate() != before) DoPvrEvent(kEvRate);
  if (mutedCountdown_ > 0 && --mutedCountdown_ == 0) SetRouteMute(false);
}

void TPvr::SetScanNow(bool v) {
  if (!handler_) return;
  // A scan already running is closed first, so asking for a scan twice restarts it with its begin
  // and end calls paired.
  if (scanNow_) CallHandler(PVR_END_SCAN, 0);
  scanNow_ = false;
  if (v) {
    CallHandler(PVR_BEGIN_SCAN, 0);
    if (!HasPlay(cap2DvbS)) {
      scanMin_ = std::max(MinChannel(), 0);
      scanMax_ = MaxChannel();
      // One below the first channel, because ScanStep advances before it tests: with a lower limit
      // of 2 it starts at 1 and tries 2 first.
      currentScan_ = scanMin_ - 1;
      lastReportedScan_ = -1;
      foundCount_ = 0;
      lockMarks_.fill(0);
      lockWaitRounds_ = 0;
    }
  } else {
    std::memset(&scanPrevious_, 0, sizeof scanPrevious_);
  }
  scanNow_ = v;
  UpdateCapabilities();
}

// One tick of the scan: either one round of a digital lock's table wait (100 ms apart), or
// the next channel.
void TPvr::ScanTick() {
  if (HasPlay(cap2DvbS)) return;  // bracketed only; the caller ends such a scan
  if (lockWaitRounds_ > 0) {
    if (now_ms() < lockWaitDue_) return;
    ReadVirtualChannels(scanCurrent_);
    // A complete table is not enough: right after tuning the engine may still hold the last
    // channel's, so it must also differ from that one.
    const bool done = IsChannelTableComplete(scanCurrent_) && !SameChannelTable(scanCurrent_, scanPrevious_);
    if (done || --lockWaitRounds_ == 0) {
      lockWaitRounds_ = 0;
      scanPrevious_ = scanCurrent_;
    } else {
      lockWaitDue_ = now_ms() + 100;
      return;
    }
  } else if (ScanStep()) {
    // lockMarks_ is indexed by channel number and the mark strings by channel - 1. They are
    // written before the finished event so that its listener finds the new marks.
    for (int i = 1; i <= 136; ++i) marks_[StationSpace()][i - 1] = lockMarks_[i] == 1 ? '1' : '0';
    std::memset(&scanPrevious_, 0, sizeof scanPrevious_);
    // Through the setter: the engine is told the scan ended (2046) and plays again.
    SetScanNow(false);
    RaiseScanEvent(kScanFinished);
    return;
  }
  // The event is held back while a table wait is running, so a listener finds scanCurrent_ settled
  // for this channel.
  if (lockWaitRounds_ == 0 && currentScan_ != lastReportedScan_) {
    lastReportedScan_ = currentScan_;
    if (currentScan_ >= scanMin_ && currentScan_ <= scanMax_) RaiseScanEvent(kScanChannelTried);
  }
}

bool TPvr::ScanStep() {
  // Tested before advancing, so the last channel still gets its own tick, with its table wait and
  // event, and the scan ends on the one after.
  if (currentScan_ >= scanMax_) return true;
  ++currentScan_;
  if (currentScan_ >= scanMin_ && currentScan_ <= scanMax_) {
    PvrLockArgs a{0, currentScan_, 0};
    CallHandler(PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(&a));
    // Nonzero means locked, a value above 0xFFFF means a digital lock, and the low 16 bits are the
    // signal strength: 0x10050 is digital with strength 80, 0x50 is analog with the same strength.
    const uint32_t out = static_cast<uint32_t>(a.result);
    isLocked_ = out != 0;
    digitalLock_ = out > 0xFFFF;
    if (!digitalLock_) std::memset(&scanCurrent_, 0, sizeof scanCurrent_);
    signalStrength_ = static_cast<int32_t>(out & 0xFFFF);
    if (isLocked_) {
      lockMarks_[static_cast<size_t>(currentScan_)] = 1;
      ++foundCount_;
      if (out > 0xFFFF) {
        // At 100 ms a round this allows about 30 seconds for DVB-T or DVB-S devices and 7 seconds
        // for others before ScanTick moves on.
        lockWaitRounds_ = (HasPlay(cap2DvbT) || HasPlay(cap2DvbS)) ? 300 : 70;
        lockWaitDue_ = now_ms() + 100;
      }
    }
  }
  return false;
}

}  // namespace vantra::shell
