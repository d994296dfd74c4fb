// The engine binding's properties with conversions, its information blocks, the helper
// commands the windows call and seeking.
#include <algorithm>
#include <cstring>

#include "shell/pvr.h"
#include "vantra/bits.h"
#include "win/clock.h"

namespace vantra::shell {

using namespace pvr;

namespace {
int64_t now_ms() { return win::clock().now() / 10000; }

}  // namespace

// The format is used as an index clamped to 5, so any larger value takes the last entry. Without
// the capability several formats share a code (index 3 gives 11 with it and 4 without), so
// DiscFormatFromCode cannot recover the format from codes 3 and 4.
int32_t DiscFormatCode(TDiscFormat f, bool cap) {
  static constexpr int32_t kWith[] = {2, 3, 10, 11, 12, 16}, kWithout[] = {4, 3, 3, 4, 3, 3};
  const size_t i = std::min<size_t>(f, 5);
  return cap ? kWith[i] : kWithout[i];
}

TDiscFormat DiscFormatFromCode(int32_t code) {
  switch (code) {
    case 2: case 4: return typeMpeg1;
    case 10: return typeDvd;
    case 11: return typeVcd;
    case 12: return typeSvcd;
    case 16: return typeDivx;
    default: return typeMpeg2;
  }
}

// Values above 4 are clamped to the last entry, ".tif".
const char* StillExtension(TStillFormat f) {
  static constexpr const char* kExt[] = {".bmp", ".png", ".jpg", ".gif", ".tif"};
  return kExt[std::min<size_t>(f, 4)];
}

// The block is an 8-byte header followed by 32-byte records. Reading stops at the stated count, at
// 16 records, or when fewer than 32 bytes remain: a 72-byte block claiming 3 devices yields 2. A
// negative count yields an empty list.
std::vector<TPvrDevice> ReadDeviceList(std::span<const uint8_t> block) {
  std::vector<TPvrDevice> out;
  ByteReader r(block.data(), block.size());
  if (r.remaining() < 8) return out;
  const int32_t count = static_cast<int32_t>(r.u32le());
  r.skip(4);  // devices in use
  for (int32_t i = 0; i < std::min(count, 16) && r.remaining() >= 32; ++i) {
    TPvrDevice d;
    r.skip(4);  // kind
    d.uiNumber = static_cast<int32_t>(r.u32le());
    d.productId = static_cast<int32_t>(r.u32le());
    d.capabilities = r.u32le();
    d.capabilities2 = r.u32le();
    d.inUse = r.u32le() != 0;
    d.present = r.u32le() != 0;
    r.skip(4);
    out.push_back(d);
  }
  return out;
}

// A uid match returns at once, while a pid match is only remembered. As the walk runs from the
// back, the lowest matching index wins. The result 0 also stands for no match, an empty list and
// pid -1, so callers must check the size before indexing.
int FindDevice(const std::vector<TPvrDevice>& list, int32_t pid, int32_t uid) {
  if (pid == -1) return 0;
  int found = 0;
  for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
    const TPvrDevice& d = list[static_cast<size_t>(i)];
    if (uid >= 0 && d.uiNumber == uid) return i;
    if (d.productId == pid) found = i;
  }
  return found;
}

// ---- Kept values and conversions ----

void TPvr::WriteEncoder(uint32_t id, int32_t v, TEncEventCode code) {
  // The code is stored before the event is raised, so that a kEvEncoder listener can tell from
  // encEventCode_ which setting changed.
  Write(id, v);
  encEventCode_ = code;
  DoPvrEvent(kEvEncoder);
}

void TPvr::SetEnabled(bool v) {
  // Without a handler or preview window the call leaves enabled_ and lastResult_ as they were.
  if (!handler_ || !previewWindow_) return;
  enabled_ = v;
  lastResult_ = v ? CallHandler(PVR_SET_WINDOW, reinterpret_cast<intptr_t>(previewWindow_)) : CallHandler(PVR_STOP, 0);
}

void TPvr::SetRecTarget(TRecTarget v) {
  // Targets not named here are sent as 1. The field below is updated even when there is no
  // handler.
  if (handler_) Write(37, v == recordNone ? 0 : v == recordDvhs ? 2 : v == recordFileDvhs ? 3 : 1);
  recTarget_ = v;
}

void TPvr::SetViewTarget(TViewTarget v) {
  if (handler_) Write(38, v == previewNone ? 0 : v == previewDvhs ? 2 : v == previewVgaDvhs ? 3 : 1);
  viewTarget_ = v;
}

TTvFormat TPvr::TvFormat() {
  switch (GetValue<int32_t>(0xC0000002, 0)) {
    case 0: return formatNTSC;
    case 1: return formatPAL;
    case 2: return formatSECAM;
    case 17: return formatDVBT;
    case 18: return formatDVBS;
    // Code 16, which SetTvFormat writes for ATSC, lands here together with unknown codes.
    default: return formatATSC;
  }
}

void TPvr::SetTvFormat(TTvFormat v) {
  const int32_t code = v == formatPAL ? 1 : v == formatSECAM ? 2 : v == formatATSC ? 16 : v == formatDVBT ? 17
                       : v == formatDVBS ? 18 : 0;
  WriteEncoder(0xC0000002, code, encEventTvFormat);
}

TResolution TPvr::VideoResolution() {
  if (!handler_) return resFullD1;
  int32_t v = -1;
  if (GetInfo(prop::VideoResolution, &v) != 0) return resFullD1;
  // The number is checked before the cast so that callers get a known resolution: 10, 0 and
  // anything above 12 read as full D1.
  return (v >= 1 && v <= 9) || v == 11 || v == 12 ? static_cast<TResolution>(v) : resFullD1;
}

void TPvr::SetVideoResolution(TResolution v) {
  // Values above resQuarterD1 reach the engine as 5, so VideoResolution need not return what was
  // set here.
  if (handler_) Write(prop::VideoResolution, v <= resQuarterD1 ? static_cast<int32_t>(v) : 5);
  encEventCode_ = encEventResolution;
  DoPvrEvent(kEvEncoder);
}

void TPvr::SetEncodingMode(TEncodingMode v) { WriteEncoder(0xC0000005, v == modeVBR ? 1 : 0, encEventEncodingMode); }

void TPvr::SetVideoKbps(int32_t v) { WriteEncoder(0xC0000006, v, encEventVideoRate); }

void TPvr::SetVideoVariance(int32_t v) { WriteEncoder(0xC0000007, v, encEventVariance); }

TAudioRate TPvr::AudioRate() {
  const int32_t v = GetValue<int32_t>(0xC0000004, 10);
  return v == 2 || v == 3 || v == 4 || v == 10 || v == 11 || v == 14 ? static_cast<TAudioRate>(v) : audioRateAC3;
}

void TPvr::SetAudioRate(TAudioRate v) { WriteEncoder(0xC0000004, v, encEventAudioRate); }

void TPvr::SetAudioSamplingRate(TAudioSamplingRate v) { WriteEncoder(0xC0000003, v, encEventAudioSamplingRate); }

int32_t TPvr::AudioInputGain() {
  const int32_t g = GetValue<int32_t>(0xD0000007, 0) & 0xFF;
  // The low byte holds the gain offset by 96: 0 to 108 stand for -96 to +12 dB, and 109 or more
  // reads as 0 dB.
  return g < 109 ? g - 96 : 0;
}

void TPvr::SetAudioInputGain(int32_t dB) {
  // An out-of-range gain becomes 0 dB; it is not clamped to the nearest limit. The offset byte is
  // then stored twice, in the two lowest bytes: 6 dB gives 102, written as 0x6666.
  if (dB < -96 || dB > 12) dB = 0;
  const int32_t b = dB + 96;
  Write(0xD0000007, b | b << 8);
}

bool TPvr::IsNonTrickableFile() {
  const int32_t v = GetValue<int32_t>(0xC0000014, 3);
  return v == 2 || v == 4 || v == 11 || v == 16;
}

int32_t TPvr::AbsStreamPosition() {
  const int32_t v = GetValue<int32_t>(0xA0000611, 0);
  // Outside live-only playback the position is held to the stream length, so a position past the
  // end is reported as the end.
  return IsLivePlaybackOnly() ? v : std::min(v, StreamLength());
}

int64_t TPvr::AbsStartPositionInBytes() {
  // The answer is two 64-bit values, of which the second is returned. The zeroed area makes the
  // result 0 if the engine fills in nothing.
  std::array<uint8_t, 16> area{};
  GetInfo(22, area.data());
  ByteReader r(area.data(), area.size());
  r.skip(8);
  return static_cast<int64_t>(r.u64le());
}

// Asking also refreshes air_, which GetPidMappingPair uses to choose between the air and cable
// tables.
bool TPvr::IsAirSignal() {
  air_ = GetValue<int32_t>(prop::SignalType, 1) != 0;
  return air_;
}

void TPvr::SetIsAirSignal(bool v) { SetSignalType(v ? signalAir : signalCatv); }

void TPvr::SetScanModulations(TDtvModulation v) {
  Write(0xA0000511, v == vchmod64QAM ? 2 : v == vchmod256QAM ? 4 : v == vchmodAll ? 7 : 1);
}

void TPvr::SetAudioMixerIndex(int32_t i) {
  audioMixerIndex_ = i;
  Write(0xC000001B, i);
  SetTimedMixerMute(true);
}

void TPvr::SetEpgScan(bool v) {
  epgScan_ = v;
  if (handler_) Write(0xA0000222, v ? 1 : 0);
  SetScanNow(v);
}

void TPvr::SetRecMbytesPerFile(int32_t mb) {
  recMbytesPerFile_ = mb;
  Write(0xC0000013, mb);
}

// False means that FillName refused the name and nothing was sent. True says nothing about the
// engine's answer, which is in lastResult_, and is returned without a handler too.
bool TPvr::WriteName(uint32_t id, std::string_view name) {
  std::array<char, 256> area;
  if (!FillName(area, name)) return false;
  if (handler_) lastResult_ = SetInfo(id, area.data());
  return true;
}

int32_t TPvr::PauseBufferMinutes() {
  const int32_t s = PauseBufferSeconds();
  // A buffer of 1 to 59 seconds counts as one minute instead of rounding down to 0. Longer ones
  // are rounded down: 150 seconds gives 2.
  return s >= 1 && s <= 59 ? 1 : s / 60;
}

std::string TPvr::PlayFileName() {
  if (!HasPlay(cap2MultiFiles)) return playFileName_;
  // One byte more than the 256 that are scanned; strnlen bounds the read even if the engine writes
  // no terminator.
  std::array<char, 257> area{};
  GetInfo(0xC000001A, area.data());
  return std::string(area.data(), strnlen(area.data(), 256));
}

void TPvr::SetFileRecType(TFileType v) {
  fileRecType_ = v;
  Write(42, v);
  static constexpr const char* kExt[] = {".tp", ".mpg", ".avi", ".wmv"};
  // The table has no entry for ftypeDvrms, so that type keeps the previous extension. Any other
  // value must be an index from 0 to 3.
  if (v != ftypeDvrms) recExtension_ = kExt[v];
}

// Derives the type from the mode and the kept profile, replacing whatever SetFileRecType stored.
// It leaves recExtension_ alone; RecExtension works that out.
void TPvr::UpdateFileRecType() {
  TFileType t;
  if (IsDigitalMode()) t = captureNativeMpeg_ ? ftypePS : ftypeTS;
  else t = avRecProfileOrg_ == avProfWMV ? ftypeWMV : avRecProfileOrg_ == avProfAVI ? ftypeAVI : ftypeTS;
  fileRecType_ = t;
  Write(42, t);
}

std::string TPvr::RecExtension() {
  // This getter has side effects: it recomputes fileRecType_ and writes it to the engine before
  // choosing the extension. Without cap1SwEncoder the extension kept earlier is returned.
  UpdateFileRecType();
  if (HasRec(cap1SwEncoder)) {
    if (IsDigitalMode()) {
      recExtension_ = ".tp";
      if (captureNativeMpeg_ && Source() == sourceTuner)
        recExtension_ = HasPlay2(cap2TDmb) && GetValue<int32_t>(prop::SignalType, 1) == signalTDmb ? ".avi" : ".mpg";
    } else {
      recExtension_ = fileRecType_ == ftypeWMV ? ".wmv" : fileRecType_ == ftypeAVI ? ".avi" : ".mpg";
    }
  }
  return recExtension_;
}

TAvProfile TPvr::AvRecProfile() {
  const uint8_t v = GetValue<uint8_t>(43, 0);
  // Clamped so the cast stays within the profiles up to avProfAVI. The kept copy is what
  // UpdateFileRecType reads.
  avRecProfileOrg_ = static_cast<TAvProfile>(std::min<uint8_t>(v, avProfAVI));
  return avRecProfileOrg_;
}

void TPvr::SetAvRecProfile(TAvProfile v) {
  avRecProfileOrg_ = v;
  Write(43, v);
}

bool TPvr::HonestechEncoderExist() { return handler_ && GetValue<int32_t>(0xA0000224, 0) != 0; }

uintptr_t TPvr::NineWordRead(uint32_t id) {
  // The words are pointer-sized, so the block is 36 bytes in a 32-bit build and 72 in a 64-bit
  // one. The answer is in the second word.
  std::array<uintptr_t, 9> area{};
  GetInfo(id, area.data());
  return area[1];
}

std::pair<std::string, std::string> TPvr::VideoFiltersInUse() {
  pvr::PvrDecoderNames block{};
  block.kind = pvr::kDecoderNamesInUse;
  GetInfo(0xD0000005, &block);
  // Read only within each field: the engine's answer is not trusted to be terminated.
  auto name = [&](size_t i) { return std::string(block.names[i], strnlen(block.names[i], sizeof block.names[i])); };
  return {name(0), name(1)};
}

void TPvr::SetUpdateWindow(int32_t v) {
  if (motion_ == motionPlaying || motion_ == motionPlayingAndRecording || motion_ == motionFilePlaying)
    Write(0xA000041B, v);
}

int32_t TPvr::DecoderIndex(int32_t selector) {
  std::array<int32_t, 259> area{};  // 1,036 bytes
  // The id is shared with VideoFiltersInUse; the first word says what is asked, and the answer
  // comes back in the second.
  area[0] = selector;
  GetInfo(0xD0000005, area.data());
  return area[1];
}

void TPvr::SetDecoderIndex(int32_t selector, int32_t index) {
  std::array<int32_t, 259> area{};
  area[0] = selector;
  area[1] = index;
  lastResult_ = SetInfo(0xD0000005, area.data());
}

void TPvr::SetCaptureNativeMpeg(bool v) {
  if (!handler_) return;
  captureNativeMpeg_ = v;
  Write(0xA0000807, v ? 1 : 0);
}

void TPvr::SetTeletextBackColor(uint32_t colour) {
  if (!handler_) return;
  uint32_t area[2] = {1, colour};
  lastResult_ = SetInfo(0xA0002003, area);
}

void TPvr::SetMasterQuality(TQuality q) {
  MasterQuality = q;
  TQualityPreset p;
  p.tvFormat = TTvFormat(0);
  GetQualityPreset(q, p);
  SetEncodingMode(modeCBR);
  SetVideoVariance(0);
  SetAudioRate(p.audioRate);
  SetDiscFormat(p.disc);
  SetVideoKbps(p.videoKbps);
  SetAudioSamplingRate(p.sampling);
  SetVideoResolution(p.resolution);
  // Most setters above overwrite encEventCode_ and raise their own event, so the master code has
  // to be set after them for the closing event to carry it.
  encEventCode_ = encEventMasterQuality;
  SetFileRecType(q == qualDivx ? ftypeAVI : ftypePS);
  DoPvrEvent(kEvEncoder);
}

void TPvr::GetCurrentSettings(TEncoderSettings& out) {
  out.tvFormat = TvFormat();
  out.quality = MasterQuality;
  out.resolution = VideoResolution();
  out.videoKbps = VideoKbps();
  out.audioRate = AudioRate();
}

// The three capability sections run in order, and a later one overwrites what an earlier one
// filled in. If none applies, only tvFormat is set and the other fields keep the caller's values.
void TPvr::GetEncoderSettings(TEncoderSettings& out) {
  out.tvFormat = formatNTSC;
  // EncoderVideoInfo (31): width, height, bit rate (bit/s), frame rate x 100, stream kind.
  const auto videoInfo = [this] {
    std::array<uint8_t, 20> area{};
    GetInfo(31, area.data());
    ByteReader r(area.data(), area.size());
    std::array<int32_t, 5> v{};
    for (auto& x : v) x = static_cast<int32_t>(r.u32le());
    return v;
  };
  if (HasRec(cap1HwEncoder)) {
    out.quality = qualStandard;
    out.resolution = resFullD1;
    out.videoKbps = 4000;
    out.audioRate = audioRate192KHz;
    const auto [width, height, bits, frames, kind] = videoInfo();
    std::array<uint8_t, 16> audio{};
    GetInfo(34, audio.data());
    ByteReader ar(audio.data(), audio.size());
    ar.skip(8);
    const int32_t audioKbps = static_cast<int32_t>(ar.u32le()) / 1000;
    // The rate is in hundredths: 2500 (25 frames/s) or less means PAL, while 2997 keeps the NTSC
    // default. A rate of 0 counts as PAL too.
    if (frames <= 2500) out.tvFormat = formatPAL;
    out.videoKbps = bits / 1000;
    if (kind == 0) {
      if (width == 352) out.resolution = resHalfD1;
      else if (width == 480) out.resolution = res66percentD1;
      if (out.resolution == res66percentD1 && out.videoKbps <= 2600) out.quality = qualSvcd;
      else if (out.resolution == resFullD1 && out.videoKbps > 4999) out.quality = qualDvd;
    } else if (kind == 1) {
      out.audioRate = audioRate224Khz;
      // The rate was divided by 1000 above, so 1,150,000 bit/s gives 1150 and is taken as VCD.
      out.quality = out.videoKbps == 1150 ? qualVcd : qualMpeg1;
      out.resolution = width > 320 ? resQuarterD1 : resCIF;
    } else if (kind == 2) {
      out.audioRate = audioRate224Khz;
      out.videoKbps = 0;
      out.quality = qualDivx;
      out.resolution = resFullD1;
      // For this kind the picture height replaces the format chosen from the frame rate.
      out.tvFormat = height >= 576 ? formatPAL : formatNTSC;
    }
    // Checked after the stream kind, so a measured 224 or 384 kbit/s overrides the defaults set
    // there. Other rates leave them in place.
    if (audioKbps == 224) out.audioRate = audioRate224Khz;
    else if (audioKbps == 384) out.audioRate = audioRate384KHz;
  }
  if (HasPlay(cap2HD)) {
    out.quality = qualStandard;
    out.tvFormat = TvFormat();
    out.resolution = VideoResolution();
    // Capping at 268,435,455 before multiplying by 8 keeps the product at 2,147,483,640 or less,
    // within int32_t.
    out.videoKbps = static_cast<int32_t>(std::min<uint32_t>(BytesPerSecond(), INT32_MAX / 8) * 8);
    out.audioRate = AudioRate();
  }
  if (HasRec(cap1SwEncoder) && !IsDigitalMode()) {
    const auto [width, height, bits, frames, kind] = videoInfo();
    (void)height;
    out.videoKbps = bits / 1000;
    if (frames <= 2500) out.tvFormat = formatPAL;
    if (kind == 0) {
      // Widths that match no case keep the resolution already in out.
      out.resolution = width <= 320 ? resCIF : width == 352 ? resHalfD1 : width == 480 ? res66percentD1
                       : width == 640 ? resAnaD1 : out.resolution;
      // These limits differ from the hardware section: SVCD needs exactly 2500 and DVD starts at
      // 4000, against 2600 or less and 5000 there.
      if (out.resolution == res66percentD1 && out.videoKbps == 2500) out.quality = qualSvcd;
      else if (out.resolution == resFullD1 && out.videoKbps > 3999) out.quality = qualDvd;
    } else if (kind == 2) {
      out.quality = qualDivx;
      if (width == 720) out.resolution = res720x480;
      else if (width == 960) out.resolution = res960x540;
      else if (width == 1280) out.resolution = res1280x720;
    } else {
      // Takes every kind other than 0 and 2, whereas the hardware section requires kind 1.
      out.quality = out.videoKbps == 1150 ? qualVcd : qualMpeg1;
      out.resolution = width > 320 ? (width == 480 ? res66percentD1 : width == 640 ? resAnaD1 : resQuarterD1) : resCIF;
    }
  }
}

// ---- Information blocks ----

std::span<const uint8_t> TPvr::InfoBlock(uint32_t id, size_t size) {
  // The returned span points into the kept block. Another request for the same id clears and
  // refills it, so a caller who needs the old contents must copy them first. Without a handler the
  // block is all zeros.
  auto& b = blocks_[id];
  b.assign(size, 0);
  if (handler_) GetInfo(id, b.data());
  return b;
}

bool TPvr::GetPsiBlockB09(psi::DvbEventBlock& out) {
  std::memset(&out, 0, sizeof out);
  if (!handler_) return false;
  GetInfo(0xA0000B09, &out);  // the answer is the engine's last result, not the read's
  // The count comes from the engine, so it is cut to the array size; callers can then loop up to
  // num_events without leaving events.
  out.num_events = std::min<uint32_t>(out.num_events, std::size(out.events));
  return out.num_events > 0;
}

bool TPvr::GetEpgBlockC02(psi::EventBlock& out) {
  std::memset(&out, 0, sizeof out);
  if (!handler_) return false;
  GetInfo(0xA0000C02, &out);  // the answer is the engine's last result, not the read's
  out.num_events = std::min<uint32_t>(out.num_events, std::size(out.events));
  return out.num_events > 0;
}

std::span<const uint8_t> TPvr::DshowFiltersInfoPtr() {
  // The first span is held across the second request, which may add a block under another id.
  // blocks_ must therefore keep existing data in place when it grows.
  auto first = InfoBlock(0xA0000228, 25612);
  InfoBlock(0xA000022A, 25612);
  return first;
}

// ---- Commands ----

bool TPvr::PlayFileBy(uint32_t id, std::string_view name) {
  std::array<char, 256> area;
  if (!FillName(area, name)) return false;
  // Frees a paused seek still in progress, since SetPausedStreamPosition ignores calls while this
  // flag is set. It happens after the name check, so a refused name changes nothing.
  seekBusy_ = false;
  playFileName_ = name;
  if (!handler_) return true;
  lastResult_ = SetInfo(id, area.data());
  ReportError();
  RefreshMotion();
  NotifyFileEvent();
  return true;
}

bool TPvr::PlaybackMultiFiles(const std::vector<std::string>& names) {
  if (!HasPlay(cap2MultiFiles)) return false;
  if (names.empty() || names.size() > kMaxFiles) return false;
  // All names are converted into a local copy first; one refused name then leaves multiFiles_ and
  // playFileName_ untouched.
  std::vector<std::array<char, 256>> copy(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    if (!FillName(copy[i], names[i])) return false;
  seekBusy_ = false;
  multiFiles_ = std::move(copy);
  playFileName_ = names.front();
  if (!handler_) return true;
  ResendChannelSelection();
  // {32-bit count, count names of 256 bytes}
  std::vector<uint8_t> list(4 + multiFiles_.size() * 256);
  // Three names, for example, make a list of 4 + 3 * 256 = 772 bytes.
  const uint32_t n = static_cast<uint32_t>(multiFiles_.size());
  std::memcpy(list.data(), &n, 4);
  for (size_t i = 0; i < multiFiles_.size(); ++i) std::memcpy(&list[4 + i * 256], multiFiles_[i].data(), 256);
  lastResult_ = SetInfo(0xC0000019, list.data());
  ReportError();
  RefreshMotion();
  NotifyFileEvent();
  return true;
}

bool TPvr::StillCapture(std::string_view name) {
  struct {
    int32_t format;
    std::array<char, 256> name;
  } area{};
  if (!FillName(area.name, name)) return false;
  area.format = stillFormat_;
  if (!handler_) return true;
  lastResult_ = SetInfo(9, &area);
  ReportError();
  return true;
}

void TPvr::SetSatelliteInfo(const std::array<int32_t, 7>& v) {
  std::array<int32_t, 8> area{};
  std::copy(v.begin(), v.end(), area.begin());
  lastResult_ = SetInfo(0xA000050E, area.data());
}

void TPvr::GetTranspondersDbase(uint8_t satellite, std::span<uint8_t> buffer) {
  // Byte 10 carries the satellite number to the engine, hence the minimum of 11. GetInfo is given
  // no length, so the caller must supply a buffer large enough for the whole answer.
  if (buffer.size() < 11) return;
  std::fill_n(buffer.begin(), 4, 0);
  buffer[10] = satellite;
  GetInfo(0xA000051B, buffer.data());
}

void TPvr::StopRecord() {
  const TMotion m = Motion();
  if (m == motionPlayingAndRecording || m == motionFilePlaying) {
    int32_t none = 0;
    lastResult_ = SetInfo(0xC0000017, &none);
    RefreshMotion();
  } else {
    Stop();
  }
}

void TPvr::SetVideoParams(const std::array<int32_t, 6>& v) {
  std::array<int32_t, 6> area = v;
  lastResult_ = SetInfo(0xC0000016, area.data());
}

void TPvr::RecomposeVideo(const RecomposeRecord& r) {
  RecomposeRecord copy = r;
  lastResult_ = SetInfo(0xA000041C, &copy);
}

uint32_t TPvr::GetCodecCapabilities(int32_t codec, int32_t subIndex) {
  // The codec fills the low 16 bits and the sub-index the high ones: codec 3 with sub-index 2 asks
  // with 0x20003. A codec above 0xFFFF would spill into the sub-index. The answer replaces the
  // request in the same word.
  uint32_t v = static_cast<uint32_t>(codec) + (static_cast<uint32_t>(subIndex) << 16);
  GetInfo(0xA0000226, &v);
  return v;
}

void TPvr::GetAvPid(int32_t& video, int32_t& audio) {
  uint32_t area[2] = {8192, 0};
  GetInfo(0xE0000004, area);
  video = static_cast<int32_t>(area[1] >> 16);
  audio = static_cast<int32_t>(area[1] & 0xFFFF);
}

void TPvr::SetAvPid(int32_t video, int32_t audio) {
  // Video goes in the high half and audio in the low half, as GetAvPid unpacks them: 0x100 and
  // 0x101 give 0x01000101. Audio must fit in 16 bits or it alters the video half.
  uint32_t area[2] = {8192, static_cast<uint32_t>(audio) + (static_cast<uint32_t>(video) << 16)};
  lastResult_ = SetInfo(0xE0000004, area);
}

void TPvr::SetAvPidAlt(int32_t a, int32_t b) {
  // The first argument goes in the low half here, the reverse of SetAvPid, and the leading word is
  // 8194 instead of 8192.
  uint32_t area[2] = {8194, static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 16)};
  lastResult_ = SetInfo(0xE0000004, area);
}

void TPvr::GetPidMappingPair(int index, int32_t& video, int32_t& audio) const {
  const PidMappings& t = air_ ? pidAir_ : pidCable_;
  // An index outside 0 to 125 gives 0 for both values.
  const uint32_t w = index >= 0 && index <= 125 ? t[static_cast<size_t>(index)] : 0;
  video = static_cast<int32_t>(w >> 16);
  audio = static_cast<int32_t>(w & 0xFFFF);
}

void TPvr::GetMixerInfo(std::span<uint8_t, 1028> buffer) {
  if (HasPlay(cap2AudioMixer)) GetInfo(0xC000001B, buffer.data());
}

void TPvr::GetFileTimeInfo(int32_t& position, std::array<int32_t, 2>& pair) {
  pair = {};
  GetInfo(18, pair.data());
  position = IsScrubMode() ? StreamPosition() : GetValue<int32_t>(29, 0);
}

bool TPvr::QueryBlock25(int64_t& a, int64_t& b) {
  // Both values are sent and then overwritten with the answer; the last four of the 20 bytes hold
  // the flag that is returned.
  std::array<uint8_t, 20> area{};
  std::memcpy(&area[0], &a, 8);
  std::memcpy(&area[8], &b, 8);
  GetInfo(25, area.data());
  ByteReader r(area.data(), area.size());
  a = static_cast<int64_t>(r.u64le());
  b = static_cast<int64_t>(r.u64le());
  return r.u32le() != 0;
}

int64_t TPvr::TimeToBytes(int32_t seconds) {
  // One 64-bit word serves both ways: seconds go in and the byte count comes back.
  int64_t v = seconds;
  GetInfo(28, &v);
  return v;
}

// ---- Seeking ----

bool TPvr::ClampSeekTarget(int32_t threshold, int32_t& target, int32_t& length) {
  // Limits the target to the stream length in place and tells whether it lies more than threshold
  // seconds away. At position 100 with threshold 1, target 101 is no move and 102 is. There is no
  // lower limit, and the 64-bit difference avoids overflow.
  const int32_t position = StreamPosition();
  length = StreamLength();
  target = std::min(target, length);
  return std::abs(int64_t{target} - position) > threshold;
}

// A paused picture is resumed before the seek; the engine takes the seek at once, so the
// settling waits of a blocking caller are not needed here.
void TPvr::PauseForSeek() {
  if (Motion() == motionPause) Pause();
}

void TPvr::SeekTo(int32_t target) {
  // The engine takes milliseconds, so the target must not exceed 2,147,483 seconds or the product
  // overflows.
  int32_t area[2] = {target * 1000, 0};
  lastResult_ = SetInfo(prop::StreamPosition, area);
  StreamCheck();
  ReportError();
}

void TPvr::SetStreamPosition(int32_t s) { MoveTo(s, false); }
void TPvr::SetAbsStreamPosition(int32_t s) { MoveTo(s, true); }

void TPvr::MoveTo(int32_t s, bool absolute) {
  int32_t length = 0, target = s;
  // A difference of one second is normally ignored. After a paused seek the move is made
  // regardless, because positionPaused_ alone is enough below.
  const bool moved = ClampSeekTarget(positionPaused_ ? 0 : 1, target, length);
  if (moved || positionPaused_) {
    positionPaused_ = false;
    PauseForSeek();
    if (absolute) {
      // The absolute form sends the requested position unclamped beside the clamped one and the
      // length.
      int32_t area[3] = {s, std::min(s, length), length};
      lastResult_ = SetInfo(0xA0000611, area);
      StreamCheck();
    } else {
      SeekTo(target);
    }
    if (Rate() != 1000) {
      SetRate(1000);
      rate_ = 1000;
      DoPvrEvent(kEvRate);
    }
  }
  ReportError();
  RefreshMotion();
}

void TPvr::SetPausedStreamPosition(int32_t s) {
  // A second request is dropped, not queued, until SeekDone or the start of another file clears
  // the flag.
  if (seekBusy_) return;
  seekBusy_ = true;
  const bool normalWait = !(IsWindows2000 && IsScrubMode());
  int32_t wait = 100;
  if (HasPlay(cap2HD)) {
    wait = 2000;
    // With cap2HD the seek starts two seconds early and waits longer before pausing: a request for
    // 10 goes to 8.
    if (s > 2) s -= 2;
  }
  int32_t length = 0;
  // The threshold is of no interest here; the call is made to clamp s and to fetch the length.
  ClampSeekTarget(-1, s, length);
  // Within the last two seconds the picture is not paused again: with length 100, target 97 is
  // paused by SeekDone and 98 is not.
  const int32_t end = length - 2;
  if (normalWait || end <= s) PauseForSeek();
  SeekTo(s);
  seekTarget_ = s;
  seekPauseEnd_ = end;
  // The picture is stopped at the target once the engine has shown it: a later tick.
  if (normalWait) seekPauseDue_ = now_ms() + wait;
  else SeekDone(false);
}

void TPvr::SeekDone(bool pause) {
  if (pause && Motion() != motionPause && seekTarget_ < seekPauseEnd_) Pause();
  // Makes the next MoveTo seek even if its target equals the current position.
  positionPaused_ = true;
  RefreshMotion();
  seekBusy_ = false;
}

}  // namespace vantra::shell
