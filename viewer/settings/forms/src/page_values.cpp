/*
 * Keeps the values behind the settings pages, checks them against one table of names and ranges,
 * and carries them to the engine. Edits reach the stored settings through Set, or through SetLive
 * when the engine should follow at once. TakeCopies must run before editing starts, because both
 * ways out depend on its snapshot. ApplyChanged sends what differs from it and then takes a new
 * one, while Restore writes it back and replays the live edits.
 */
#include "optionform/page_values.h"

#include <algorithm>

namespace vantra::optionform {

namespace {

constexpr int32_t kColour = 0xFFFFFF;

}  // namespace

// The names are exact keys into the stored settings and into ApplyOne, so their odd spellings must
// stay: correcting "DigitalAuidoOutput" here alone would detach it from its engine call. The table
// is built once and never altered, which keeps pointers into it valid.
const std::vector<PageSetting>& PageSettings() {
  static const std::vector<PageSetting> table = {
      // General: display
      {"FileRepeat", 0, 1, false},
      {"FullscreenRefresh", 0, 1, false},
      {"UseMouseWheel", 0, 1, false},
      {"ShowAsHMS", 0, 1, false},
      {"TaskPriority", 2, 7, false},
      {"IsMagnaitcMainController", 0, 1, false},
      {"ShowAutoOvelay", 0, 1, false},
      {"ShowAutoChList", 0, 1, false},
      {"SkinInfo", 0, 3, false},
      // General: OSD
      {"ShowOSD", 0, 1, false},
      {"OSDDisplayPos", 0, 1, false},
      {"RemoteOSD", 0, 1, false},
      {"AdvancedOSD", 0, 1, false},
      {"ShowSignalStrength", 0, 1, false},
      {"OSDChannelColor", 0, kColour, false},
      {"OSDStationColor", 0, kColour, false},
      // Video
      {"Brightness", -32, 32, true},
      {"Contrast", -32, 32, true},
      {"Hue", -32, 32, true},
      {"Saturation", -32, 32, true},
      {"Gamma", -32, 32, true},
      {"CroppingTop", 0, 400, false},
      {"CroppingBottom", 0, 400, false},
      {"CroppingLeft", 0, 600, false},
      {"CroppingRight", 0, 600, false},
      {"AspectRatio", 0, 5, true},
      {"AnalogWeaveMode", 0, 2, false},
      // Audio
      {"AnalogAudioSource", 0, 63, true},
      {"AudioAttenuation", -15, 15, true},
      {"Audio88xSupport", 0, 1, false},
      {"AudioMultiSound", 0, 1, false},
      {"AudioMultiLanguage", 2, 4, false},
      {"AudioSoundMute", 0, 1, false},
      {"AudioDirectSound", 0, 1, false},
      {"DigitalAuidoOutput", 0, 3, true},
      {"DigitalAudioLangauge", 0, 1, true},
      {"AudioAutoControl", 0, 1, true},
      // EPG
      {"UseStreamingEpg", 0, 1, false},
      {"EnableInternet", 0, 1, false},
      {"ReservationCheckInterval", 0, 240, false},
      // Channel and Store choices the on-screen menu also edits
      {"UpDownKeyMode", 0, 2, false},
      {"CaptureNativeMpeg", 0, 1, false},
      {"RecordTarget", 0, 2, false},
      // General: quality (hardware encoder)
      {"VideoFormat", 0, 2, false},
      {"Quality", 0, 8, false},
      {"EncodingResolution", 0, 3, false},
      {"VideoKbps", 0, 20000, false},
      {"EncodingMode", 0, 1, false},
      {"VideoVariance", 0, 50, false},
      {"AudioKbps", shell::audioRate192KHz, shell::audioRate384KHz, false},
      {"AudioSamplingRate", 0, 2, false},
      {"AudioGain", -96, 12, true},
      // Store: analog recording (software encoder)
      {"AnalogRecProfile", 0, kProfiles - 1, false},
      {"AnalogRecFrame", 0, 4, false},
      {"AnalogRecSize", 0, 2, false},
      {"AnalogRecQuality", 0, 4, false},
      {"AnalogRecBitrate", 0, 6000, false},
      {"AnalogRecAudioLevel", 0, 100, false},
      {"AnalogRecAudioBitrate", 0, 7, false},
      // Entries of the engine's Windows Media profile and compressor lists
      {"AnalogRecWmvProfile", 0, 73, false},
      {"AnalogRecAviVideoCompressor", 0, 399, false},
      {"AnalogRecAviAudioCompressor", 0, 399, false},
  };
  return table;
}

const PageSetting* FindPageSetting(std::string_view name) {
  for (const auto& p : PageSettings())
    if (name == p.name) return &p;
  return nullptr;
}

// Maps a choice to the engine's own code by position, so 2 writes 8. Values outside 0 to 3 move to
// the nearest end, so 5 writes 9.
void SetEngineDigitalAudioOutput(shell::TPvr& pvr, int32_t value) {
  static constexpr int32_t kModes[] = {2, 7, 8, 9};
  pvr.SetValue<int32_t>(0xC8000007, kModes[std::clamp(value, 0, 3)]);
}

int32_t EngineDigitalAudioOutput(shell::TPvr& pvr) {
  // Reverses the mapping above. A missing value defaults to 2, and 2 or an unknown code reads as
  // stereo.
  switch (pvr.GetValue<int32_t>(0xC8000007, 2)) {
    case 7: return shell::dout51ch;
    case 8: return shell::doutSpdifDSound;
    case 9: return shell::doutSpdifWaveOut;
    default: return shell::doutStereo;
  }
}

int32_t TPageValues::Value(std::string_view name) const { return s_.Int(name); }

// Out-of-range values are refused, not clamped: Brightness 40 returns false and the old value
// stays. Unknown names are refused too, and the engine is not told of accepted ones.
bool TPageValues::Set(std::string_view name, int32_t value) {
  const PageSetting* p = FindPageSetting(name);
  if (!p || value < p->min || value > p->max) return false;
  s_.ints[std::string(name)] = value;
  return true;
}

bool TPageValues::SetLive(std::string_view name, int32_t value) {
  // Storing comes before ApplyOne because some of its branches read the stored settings instead of
  // the value passed in.
  if (!Set(name, value)) return false;
  touched_.insert(std::string(name));
  ApplyOne(name, value);
  return true;
}

void TPageValues::DefaultPicture() {
  for (const char* n : {"Brightness", "Contrast", "Hue", "Saturation", "Gamma"}) SetLive(n, 0);
  // Sharpness has no row in the table, so Set would refuse it; it is stored and sent directly.
  s_.ints["Sharpness"] = 0;
  pvr_.SetSharpness(0);
}

void TPageValues::DefaultCrop() {
  // ApplyOne has no branch for the cropping names. The engine takes all four sides in one call, so
  // the values are only stored here and sent together below.
  for (const char* n : {"CroppingTop", "CroppingBottom", "CroppingLeft", "CroppingRight"}) Set(n, 20);
  pvr_.SetCropRect(20, 20, 20, 20);
}

// Makes the current values the baseline for ApplyChanged and Restore. Clearing the touched names
// means later restores replay only live edits made after this point.
void TPageValues::TakeCopies() {
  copies_.clear();
  touched_.clear();
  for (const auto& p : PageSettings()) copies_[p.name] = s_.Int(p.name);
  pipAtShow_ = Pip;
}

bool TPageValues::PipActive() { return pvr_.MultiviewType() == shell::pip && pvr_.MultiviewOn(); }

// Sends one setting to the engine. A name without a branch, such as "ShowOSD", does nothing here,
// so it can be passed without harm. RecordTarget is stored from 0 but the engine's type counts
// from 1, so a stored 0 is sent as 1.
void TPageValues::ApplyOne(std::string_view name, int32_t v) {
  const std::string_view n = name;
  if (n == "Brightness") pvr_.SetBrightness(v);
  else if (n == "Contrast") pvr_.SetContrast(v);
  else if (n == "Hue") pvr_.SetHue(v);
  else if (n == "Saturation") pvr_.SetSaturation(v);
  else if (n == "Gamma") pvr_.SetGamma(v);
  else if (n == "AspectRatio") pvr_.SetAspectRatio(static_cast<uint8_t>(v));
  else if (n == "AnalogWeaveMode") pvr_.SetAnalogDeinterlace(static_cast<shell::TAnalogDeinterlace>(v));
  else if (n == "AnalogAudioSource") {
    if (Caps.audioMixer) pvr_.SetAudioMixerIndex(v);
  } else if (n == "AudioAttenuation") pvr_.SetAudioMixerAttenuation(v);
  else if (n == "DigitalAuidoOutput") SetEngineDigitalAudioOutput(pvr_, v);
  else if (n == "DigitalAudioLangauge") pvr_.SetDigitalAudioLanguage(v);
  else if (n == "AudioAutoControl") pvr_.SetAudioCompresionMode(v != 0);
  else if (n == "AudioDirectSound") pvr_.SetAudioRenderer(v != 0 ? shell::directsound : shell::waveout);
  else if (n == "FileRepeat") pvr_.SetRepeatFilePlay(v != 0);
  else if (n == "AudioGain") pvr_.SetAudioInputGain(v);
  else if (n == "CaptureNativeMpeg") pvr_.SetCaptureNativeMpeg(v != 0);
  else if (n == "RecordTarget") pvr_.SetRecTarget(static_cast<shell::TRecTarget>(v + 1));
  else if (n == "AudioMultiSound") {
    // Mono asked for while the engine plays another sound mode.
    if (Caps.has88x && v == shell::mtsMono && pvr_.TvMultiSound() != shell::mtsMono) pvr_.SetTvMultiSound(shell::mtsMono);
  } else if (n == "Audio88xSupport" || n == "AudioSoundMute") {
    // This branch ignores the passed value and reads both settings from the store, so either name
    // gives the same result and one call covers a change to both.
    pvr_.SetSupport88xAudio(Caps.has88x && s_.Int("Audio88xSupport") != 0 && !Caps.DigitalOnly());
    // Without 88x support the cable is always on; with it, cablelessAudioOff forces it off.
    // Otherwise the cable needs AudioSoundMute set and either external inputs or an analog tuner.
    const bool cable = !Caps.has88x ? true
                       : Caps.cablelessAudioOff
                           ? false
                           : s_.Int("AudioSoundMute") != 0 && (Caps.externalInputs || Caps.analogTuner);
    pvr_.SetAudioCable(cable);
  }
}

// Returns the changed names in table order. Settings that the engine takes as a group only raise a
// flag in the loop, so changing two cropping sides still makes one call afterwards.
std::vector<std::string> TPageValues::ApplyChanged() {
  std::vector<std::string> changed;
  bool crop = false, audio88x = false, analog = false;
  // Reset on each call. Encoding settings are not sent from here; this flag tells the caller that
  // at least one of them changed.
  EncodingChanged = false;
  for (const auto& p : PageSettings()) {
    const int32_t v = s_.Int(p.name);
    auto it = copies_.find(p.name);
    // A name without a copy counts as changed, so before the first TakeCopies every row is
    // reported and applied.
    if (it != copies_.end() && it->second == v) continue;
    changed.emplace_back(p.name);
    const std::string_view n = p.name;
    if (n.starts_with("Cropping")) crop = true;
    else if (n == "Audio88xSupport" || n == "AudioSoundMute") audio88x = true;
    else if (n.starts_with("AnalogRec")) analog = true;
    else if (IsEncodingSetting(n)) EncodingChanged = true;
    else ApplyOne(n, v);
  }
  if (crop)
    pvr_.SetCropRect(s_.Int("CroppingLeft"), s_.Int("CroppingTop"), s_.Int("CroppingRight"), s_.Int("CroppingBottom"));
  if (audio88x) ApplyOne("Audio88xSupport", s_.Int("Audio88xSupport"));
  if (analog) ApplyAnalogRecord();
  // The picture-in-picture layout goes to the engine only if it was edited and that view is
  // showing now.
  if (!(Pip == pipAtShow_) && PipActive()) {
    pvr_.SetPipArrangedPos(static_cast<shell::TPipArrangedPosition>(Pip.position));
    pvr_.SetPipArrangedSize(static_cast<shell::TPipArrangedSize>(Pip.size));
  }
  // Must come last, since it overwrites the copies compared above. A second call without further
  // edits then returns an empty list.
  TakeCopies();
  return changed;
}

bool TPageValues::IsEncodingSetting(std::string_view n) {
  for (const char* e : {"VideoFormat", "Quality", "EncodingResolution", "VideoKbps", "EncodingMode", "VideoVariance",
                        "AudioKbps", "AudioSamplingRate"})
    if (n == e) return true;
  return false;
}

// Gathers the stored encoding values into one record. The fields cast to a byte rely on small
// values, while VideoKbps may reach 20000 and is passed without that cast.
TEncodingSettings TPageValues::EncodingRecord() const {
  TEncodingSettings e;
  e.TvFormat = static_cast<uint8_t>(s_.Int("VideoFormat"));
  e.Quality = static_cast<uint8_t>(s_.Int("Quality"));
  e.EncodingResolution = static_cast<uint8_t>(s_.Int("EncodingResolution"));
  e.VideoKbps = s_.Int("VideoKbps");
  e.EncodingMode = static_cast<uint8_t>(s_.Int("EncodingMode"));
  e.VideoVariance = s_.Int("VideoVariance");
  e.AudioRate = static_cast<uint8_t>(s_.Int("AudioKbps"));
  e.AudioSamplingRate = static_cast<uint8_t>(s_.Int("AudioSamplingRate"));
  return e;
}

// Each field passes its own range check and the results are ignored. A VideoKbps of 25000 would
// leave the old rate in place while the other valid fields are still stored.
void TPageValues::SetEncodingRecord(const TEncodingSettings& e) {
  Set("VideoFormat", e.TvFormat);
  Set("Quality", e.Quality);
  Set("EncodingResolution", e.EncodingResolution);
  Set("VideoKbps", e.VideoKbps);
  Set("EncodingMode", e.EncodingMode);
  Set("VideoVariance", e.VideoVariance);
  Set("AudioKbps", e.AudioRate);
  Set("AudioSamplingRate", e.AudioSamplingRate);
}

TAnalogRecordSettings TPageValues::AnalogRecord() const {
  TAnalogRecordSettings a;
  a.Profile = s_.Int("AnalogRecProfile");
  a.Frame = s_.Int("AnalogRecFrame");
  a.Bitrate = s_.Int("AnalogRecBitrate");
  a.Size = s_.Int("AnalogRecSize");
  // Width and height are not stored settings; they are derived from the profile, the size choice
  // and the video format each time the record is built.
  const auto [w, h] = AnalogPictureSize(a.Profile, a.Size, s_.Int("VideoFormat"));
  a.Width = w;
  a.Height = h;
  a.Speed = s_.Int("AnalogRecSpeed");
  a.Quality = s_.Int("AnalogRecQuality");
  a.AudioLevel = s_.Int("AnalogRecAudioLevel");
  a.AudioBitrate = s_.Int("AnalogRecAudioBitrate");
  a.WmvProfile = s_.Int("AnalogRecWmvProfile");
  a.AviVideo = s_.Int("AnalogRecAviVideoCompressor");
  a.AviAudio = s_.Int("AnalogRecAviAudioCompressor");
  return a;
}

void TPageValues::ApplyAnalogRecord() {
  // Without a software encoder the values remain stored and nothing is sent.
  if (Caps.swEncoder) ApplyAnalogRecordSettings(pvr_, AnalogRecord(), s_.Int("VideoFormat"));
}

void TPageValues::Restore() {
  // All stored values go back before the replay below, because ApplyOne may read a second setting
  // besides the one it is called for.
  for (const auto& [name, v] : copies_) s_.ints[name] = v;
  // The engine goes back from what the controls changed at once.
  for (const auto& name : touched_) ApplyOne(name, s_.Int(name));
  touched_.clear();
  Pip = pipAtShow_;
}

}  // namespace vantra::optionform
