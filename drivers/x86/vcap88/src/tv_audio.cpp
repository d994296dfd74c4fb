#include "vcap88/tv_audio.h"

#include "x86common/registry.h"

namespace vcap88 {

using namespace cx88;

namespace {

constexpr uint32_t kDefaultPollMs = 250;
// I2S pass-through rates the clock divider is made for; others keep 48 kHz.
constexpr uint32_t kMinRate = 8000, kMaxRate = 192000, kDefaultRate = 48000;

}  // namespace

I2SPT::I2SPT(AudioOwner* owner, uint32_t rate) : TVAudio(owner) {
  const uint32_t gpio = 0x350018;
  Write(gpio, Read(gpio) | 0x10101);
  Write(0x320100, 1);
  Write(0x320104, 1);
  Write(0x320108, 1);
  Control(0xDFF, 0xD000);
  Write(0x320120, 0);
  // The manager keeps the rate within [kMinRate, kMaxRate], so the divider is never zero.
  Write(0x3205C0, 2020072471u / (rate / 100));
  ApplyOutput();
  I2sStep();
  Release();
}

VCAP_Audio::VCAP_Audio(RegisterSpace* s, uint32_t revision, PDEVICE_OBJECT pdo, uint32_t demodSerial)
    : VCAP_Audio(s, revision, pdo, demodSerial, NoSettings{}) {
  ReadSettings();
}

VCAP_Audio::VCAP_Audio(RegisterSpace* s, uint32_t revision, PDEVICE_OBJECT pdo, uint32_t demodSerial, NoSettings)
    : AudioTracker(s, revision), pdo_(pdo), demodSerial_(demodSerial) {
  pollMs = kDefaultPollMs;
  preferredMode = tvmode::Stereo | tvmode::LangA;
  fmDeemphasis = 2;
  equalize = 1;
  primary = astd::None;
  space->write32(TVAudio::kVolume, kInitialVolume);
}

VCAP_Audio::~VCAP_Audio() { StopTrackingThread(); }

void VCAP_Audio::ReadSettings() {
  uint32_t v = 0;
  // Without a country every sound setting keeps its initial value.
  if (!ReadDword("WWAudioCountryCode", &v)) return;
  country_ = v;
  CountrySound c;
  if (SoundOfCountry(v, &c)) {
    primary = c.primary;
    fallback_ = c.fallback;
    fmDeemphasis = c.deemphasis;
  }
  if (ReadDword("WWAudioPrimaryStandard", &v)) primary = v;
  if (ReadDword("WWAudioFallbackStandard", &v)) fallback_ = v;
  if (ReadDword("WWAudioPollTimeMS", &v) && v) pollMs = v;
  if (ReadDword("VolumeLevelNegdB", &v)) volume = std::min(v, 63u);
  if (ReadDword("WWI2SPTFrequency", &v) && v >= kMinRate && v <= kMaxRate) sampleRate_ = v;
  ReadDword("WWAudioEqualizeOutput", &equalize);
  if (ReadDword("WWAudioFMDemphasis", &v) && (v == 1 || v == 2)) fmDeemphasis = v;
  ReadDword("WWPreferredTVAudioMode", &preferred_);
  uint32_t mode = preferredMode;
  if (ReadDword("WWAudioPrimaryChannel", &v) && v == 1) mode = (mode & ~tvmode::Stereo) | tvmode::Mono;
  // Only the languages a mode can carry (A, B, C).
  if (ReadDword("WWAudioLanguage", &v) && v != 1 && v <= 4) mode = (mode & ~tvmode::LangA) | (v << 4);
  preferredMode = mode;
}

bool VCAP_Audio::ReadDword(const char* name, uint32_t* v) {
  if (!pdo_) return false;
  ULONG value = 0;
  if (!x86common::ReadDriverDataValue(pdo_, name, &value, 4)) return false;
  *v = value;
  return true;
}

void VCAP_Audio::WriteDword(const char* name, uint32_t v) {
  if (pdo_) x86common::WriteDriverDataDword(pdo_, name, v);
}

void VCAP_Audio::SetCountryInfo(uint32_t country, uint32_t primaryStandard, uint32_t fallbackStandard,
                                uint32_t modeBits, uint32_t language) {
  {
    std::lock_guard g(lock_);
    primary = primaryStandard;
    fallback_ = fallbackStandard;
    country_ = country;
    preferredMode = modeBits | (language << 4);
    CountrySound c;
    if (SoundOfCountry(country, &c)) {
      primary = c.primary;
      fallback_ = c.fallback;
      fmDeemphasis = c.deemphasis;
    }
  }
  WriteDword("WWAudioCountryCode", country);
  Restart();
}

void VCAP_Audio::SetMode(uint32_t mode) {
  std::lock_guard g(lock_);
  preferredMode = mode;
  if (current_) current_->SetMode(mode);
}

void VCAP_Audio::Mute(bool on) {
  std::lock_guard g(lock_);
  muted_ = on;
  if (!current_) return;
  if (on)
    current_->SetReason(mutereason::InputMuted);
  else
    current_->ClearReason(mutereason::InputMuted);
}

uint32_t VCAP_Audio::InitialReasons() {
  return muted_ || !inputFlag_ ? mutereason::InputMuted : 0;
}

void VCAP_Audio::SetInputFlag(bool on) {
  inputFlag_ = on;
  Restart();
}
void VCAP_Audio::SetPassThrough(bool on) {
  passThrough_ = on;
  Restart();
}
void VCAP_Audio::SetAudioSource(uint32_t source) {
  if (source_.exchange(source) != source) Restart();
}
void VCAP_Audio::SetI2sOutput(bool on) {
  i2sOutput_ = on;
  Restart();
}
void VCAP_Audio::SetSampleRateFlag(bool on) {
  sampleRateFlag_ = on;
  Restart();
}
void VCAP_Audio::SetPrimary(uint32_t standard) {
  primary = standard;
  Restart();
}

uint32_t VCAP_Audio::Capabilities() const {
  // Mono and stereo with the languages each primary standard can carry.
  constexpr uint32_t kByStandard[] = {0, 0x33, 0x33, 0x73, 0x33, 0x33, 0x33, 0x33, 0x73, 0x33, 0x13};
  const uint32_t p = primary;
  return p < std::size(kByStandard) ? kByStandard[p] : 0;
}

VCAP_Audio::Status VCAP_Audio::Report() const {
  const uint32_t mode = preferredMode;
  return {country_, primary, fallback_, (mode & tvmode::Stereo) ? 2u : 1u, mode >> 4};
}

std::unique_ptr<TVAudio> VCAP_Audio::Make(uint32_t standard, uint32_t* made) {
  *made = 0;
  const uint32_t source = source_;
  std::unique_ptr<TVAudio> obj;
  if (source == asource::Fm) {
    obj = std::make_unique<FMRadioAudio>(this);
    *made = 0x20;
  } else if (source == asource::I2s) {
    if (demodSerial_ != 0) return nullptr;
    obj = std::make_unique<I2SPT>(this, sampleRate_);
    *made = astd::Baseband;
  } else if (passThrough_ || standard == astd::Baseband) {
    obj = std::make_unique<I2SPT>(this, sampleRate_);
    *made = astd::Baseband;
  } else {
    obj = MakeTVAudio(this, standard, preferred_);
    if (obj) *made = standard;
  }
  return obj;
}

void VCAP_Audio::Thread() {
  bool useFallback = false;
  while (!stop_) {
    uint32_t v = 0;
    if (ReadDword("WWAudioForcePrimary", &v)) primary = v;
    if (ReadDword("WWAudioForceFallback", &v)) fallback_ = v;
    if (ReadDword("WWAudioPollTimeMS", &v) && v) pollMs = v;
    TVAudio* obj = nullptr;
    {
      std::lock_guard g(lock_);
      if (stop_) break;
      ++passes_;
      // A fallback of 0 names no object: the primary again.
      const uint32_t fb = fallback_;
      const uint32_t standard = useFallback && fb ? fb : primary.load();
      i2sOutEnable = i2sOutput_ ? 1 : 0;
      uint32_t made = 0;
      current_ = Make(standard, &made);
      liveStandard_ = made;
      obj = current_.get();
    }
    if (obj)
      useFallback = obj->TrackingThread();
    else
      Sleep(50);
    if (!obj) useFallback = false;
    std::lock_guard g(lock_);
    current_.reset();
    liveStandard_ = 0;
  }
  if (primary == astd::Eiaj) WriteDword("WWAudioLanguage", preferredMode >> 4);
}

}  // namespace vcap88
