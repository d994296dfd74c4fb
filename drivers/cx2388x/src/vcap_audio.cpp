// The board's TV sound manager: settings, country to standard, the audio thread's cycle of
// building, tracking and destroying the sound object, and the partner's mute reasons.
#include "osk88avs/vcap_audio.h"

#include <algorithm>

namespace osk88avs {

using namespace cx88;

// Manages the board's TV sound. Init loads the settings, then Thread repeatedly builds a sound
// object through Make, runs its tracking loop and destroys it. The setters run beside that loop:
// some adjust the live object under lock_, others store a value and call Restart so that the next
// Make sees it. Separately, partner_ collects mute reasons as bits, and Settle turns them into a
// single mute or unmute command for the partner.
VCAP_Audio::VCAP_Audio(RegisterSpace* s, uint32_t revision, uint32_t boardId, GpioAccessor* g)
    : AudioTracker(s, revision), boardId_(boardId) {
  gpio = g;
  space->write32(TVAudio::kVolume, 0x1C0);
}

// The thread must stop first because it raises partner bits itself. Clearing them all and settling
// then releases a partner that is still muted.
VCAP_Audio::~VCAP_Audio() {
  StopTrackingThread();
  partner_ = 0;
  Settle();
}

void VCAP_Audio::Init() {
  uint32_t v = 0;
  if (ReadDword("DemodInSerialMode", &v)) demodSerial_ = v;
  // The country is applied before the explicit standards and de-emphasis are read, so those
  // settings override the values from the country table.
  if (ReadDword("WWAudioCountryCode", &v)) SetCountryInfo(v);
  if (ReadDword("WWAudioPrimaryStandard", &v)) primary = v;
  if (ReadDword("WWAudioFallbackStandard", &v)) fallback_ = v;
  if (ReadDword("WWAudioPollTimeMS", &v) && v) pollMs = v;
  // Limited to 63, so a stored 80 becomes 63.
  if (ReadDword("VolumeLevelNegdB", &v)) volume = std::min(v, 63u);
  ReadDword("WWAudioEqualizeOutput", &equalize);
  ReadDword("WWAudioI2SOutFormat", &i2sOutFormat);
  ReadDword("WWAudioLineInToI2sIn", &lineInToI2s);
  ReadDword("WWAudioEnableI2SOut", &i2sOutEnable);
  ReadDword("WWAudioMuteDACs", &muteDacs);
  ReadDword("WWAudioI2SBypass", &i2sBypass);
  if (ReadDword("WWAudioFMDemphasis", &v) && (v == 1 || v == 2)) fmDeemphasis = v;
  ReadDword("WWPreferredTVAudioMode", &stereoPref_);
  ReadDword("ZirezizudType", &zType);
  ReadDword("EnableAFAudio", &enableAF);
  if (zType == 1 || zType == 3 || zType == 4) {
    Gpio(0x080800);
    Gpio(0x101000);
    Gpio(0x808080);
  } else if (enableAF) {
    Gpio(0x080808);
    Gpio(0x010100);
    Gpio(0x020200);
  }
  // Comes after the setting was read, so revision 4 has I2S output on whatever was stored.
  if (revision == 4) i2sOutEnable = 1;
  uint32_t pref = preferredMode;
  if (ReadDword("WWAudioPrimaryChannel", &v) && v == 1) pref = (pref & ~tvmode::Stereo) | tvmode::Mono;
  // Only the language bits a request may carry (A, B or C).
  if (ReadDword("WWAudioLanguage", &v) && v != 1 && v <= 4) pref = (pref & ~tvmode::LangA) | (v << 4);
  preferredMode = pref;
}

void VCAP_Audio::SetCountryInfo(uint32_t country) {
  country_ = country;
  CountrySound c;
  // An unknown country is still remembered, but the standards and de-emphasis stay as they were.
  if (!SoundOfCountry(country, &c)) return;
  primary = c.primary;
  fallback_ = c.fallback;
  fmDeemphasis = c.deemphasis;
}

uint32_t VCAP_Audio::InitialReasons() {
  return (inputMuted_ ? mutereason::InputMuted : 0) | (enabled_ ? 0 : mutereason::Disabled);
}

void VCAP_Audio::PartnerSet(uint32_t bits) {
  partner_.fetch_or(bits);
  Settle();
}

void VCAP_Audio::PartnerClear(uint32_t bits) {
  partner_.fetch_and(~bits);
  Settle();
}

// Commands go out only when partner_ changes between zero and nonzero. With 0x01 and 0x08 both
// set, clearing 0x01 leaves 0x08, so the partner stays muted. The bits are read under settleM_, so
// concurrent callers act on the current value in turn.
void VCAP_Audio::Settle() {
  std::lock_guard g(settleM_);
  const bool want = partner_.load() != 0;
  if (want == partnerMuted_) return;
  // A partner that is absent or refuses keeps the old state: the next change tries again.
  if (PartnerCommand(want ? 1 : 3)) partnerMuted_ = want;
}

uint32_t VCAP_Audio::Capabilities() const {
  switch (primary.load()) {
    case 0:
      return 0;
    case astd::NicamBgdkl:
    case astd::A2M:
    case astd::Eiaj:
      return 0x73;
    case astd::CapabilityOnly:
      return 0x13;
    default:
      // For standards not listed above, values up to 10 report 0x33 and larger ones report
      // nothing.
      return primary.load() > 10 ? 0 : 0x33;
  }
}

void VCAP_Audio::SetTVAudioMode(uint32_t mode) {
  PartnerSet(0x01);
  {
    std::lock_guard g(lock_);
    preferredMode = mode;
    if (current_) {
      current_->SetMode(mode);
      if (current_->SapActive()) PartnerSet(0x20);
    }
  }
  PartnerClear(0x01);
}

void VCAP_Audio::NotifyPreChannelChange() {
  {
    std::lock_guard g(lock_);
    if (current_) current_->SetReason(mutereason::ChannelChange);
  }
  PartnerSet(0x08);
}

void VCAP_Audio::NotifyPostChannelChange() {
  {
    std::lock_guard g(lock_);
    if (current_) current_->ClearReason(mutereason::ChannelChange);
  }
  nicamLost = false;
  // Set before 0x08 is cleared so the reasons never reach zero in between: 0x08, 0x18, 0x10.
  // Thread drops 0x10 after its next Make.
  PartnerSet(0x10);
  PartnerClear(0x08);
}

void VCAP_Audio::SetAudioEnabled(bool on) {
  enabled_ = on;
  Restart();
}

void VCAP_Audio::SetExternalInput(bool on) {
  external_ = on;
  Restart();
}

void VCAP_Audio::SetTunerMode(uint32_t mode) {
  tunerMode_ = mode;
  Restart();
}

void VCAP_Audio::SetCurrentInput(uint32_t input) {
  currentInput = input;
  Restart();
}

// The argument is true to unmute. inputMuted_ keeps the inverse and outlives the sound object, so
// InitialReasons can still report the mute.
void VCAP_Audio::SetInputMute(bool unmuted) {
  {
    std::lock_guard g(lock_);
    if (current_) {
      if (unmuted) {
        current_->ClearReason(mutereason::InputMuted);
      } else {
        current_->SetReason(mutereason::InputMuted);
        if (zType == 0 && enableAF) Gpio(0x080808);
      }
    }
  }
  inputMuted_ = !unmuted;
}

// Called with lock_ held. External input wins over the tuner mode, and only what remains uses a TV
// standard. When no object results, *standard stays 0.
std::unique_ptr<TVAudio> VCAP_Audio::Make(bool useFallback, uint32_t* standard) {
  *standard = 0;
  if (external_) {
    if (zType == 1 || zType == 3) Gpio(0x040404);
    *standard = astd::Baseband;
    return std::make_unique<BasebandAudio>(this, 0);
  }
  const uint32_t mode = tunerMode_;
  if (mode == kTunerFm) {
    *standard = astd::Baseband;
    if (zType == 1 || zType == 3) {
      Gpio(0x040400);
      return std::make_unique<BasebandAudio>(this, 1);
    }
    if (zType == 4) {
      Gpio(0x010100);
      Gpio(0x020202);
      return std::make_unique<BasebandAudio>(this, 1);
    }
    if (enableAF) Gpio(0x080808);
    *standard = 0x20;  // FM radio through the chip
    return std::make_unique<FMRadioAudio>(this);
  }
  if (mode == kTunerAtsc) {
    if (demodSerial_ != 0) return nullptr;
    *standard = astd::Baseband;
    return std::make_unique<BasebandAudio>(this, 0);
  }
  if (zType == 1) {
    if (enableAF) {
      Gpio(0x040400);
      Gpio(0x080800);
      *standard = astd::Baseband;
      return std::make_unique<BasebandAudio>(this, 0);
    }
    Gpio(0x040404);
  } else if (zType != 3 && enableAF) {
    Gpio(currentInput == 2 ? 0x080800 : 0x080808);
  }
  const uint32_t fb = fallback_;
  // A fallback of 0 means none is set, so primary is used even when the fallback was asked for.
  const uint32_t s = useFallback && fb != 0 ? fb : primary.load();
  auto obj = MakeTVAudio(this, s, stereoPref_);
  if (obj) *standard = s;
  return obj;
}

void VCAP_Audio::Thread() {
  partner_ = 0;
  partnerMuted_ = false;
  // The first pass tries the fallback standard; afterwards the result of TrackingThread chooses.
  bool useFallback = true;
  while (!stop_) {
    uint32_t v = 0;
    if (ReadDword("WWAudioForcePrimary", &v)) primary = v;
    if (ReadDword("WWAudioForceFallback", &v)) fallback_ = v;
    if (ReadDword("WWAudioPollTimeMS", &v) && v) pollMs = v;
    PartnerSet(0x04);
    space->write32(0x32C040, space->read32(0x32C040) & ~0x10u);
    SampleDmaStopped();
    TVAudio* obj = nullptr;
    {
      std::lock_guard g(lock_);
      // A stop may have arrived since the loop test, so check again before building an object.
      if (stop_) break;
      uint32_t standard = 0;
      current_ = Make(useFallback, &standard);
      liveStandard_ = standard;
      obj = current_.get();
      if (obj && !enabled_) obj->Enable(false);
    }
    if (obj && obj->SapActive()) PartnerSet(0x20);
    PartnerClear(0x04 | 0x10);
    if (obj)
      useFallback = obj->TrackingThread();
    else
      Sleep(50);
    std::lock_guard g(lock_);
    current_.reset();
    liveStandard_ = 0;
  }
  // Reverses the shift made in Init: a mode of 0x20 is stored as 2.
  if (primary == astd::Eiaj) WriteDword("WWAudioLanguage", preferredMode >> 4);
  WriteDword("WWAudioCountryCode", country_);
}

}  // namespace osk88avs
