// The CX2388x audio decoder's tone-sample ring: three buffers of 512 sample words in the
// chip's SRAM at 0x185158, 0x185960 and 0x186168, filled in turn, with the address of the word
// written next in 0x300098. The samples carry what the driver's tone measurement looks for on
// the programme at the decoder's input: the A2 pilot carrier with its stereo or dual
// identification tone, EIAJ's likewise, and the BTSC second audio programme's carrier, at the
// decoder's normalised frequencies (cycles per sample).
#include <cmath>
#include <numbers>

#include "hw/cx2388x.h"

namespace hw {

namespace {

constexpr uint32_t kRing[3] = {0x185158, 0x185960, 0x186168};
constexpr uint32_t kRingWords = 512, kStep = 100;

struct Tone {
  double f, amplitude;
};

// The tones of a programme's sound in the ring (at most three). The second audio programme's
// carrier lands where the decoder's configuration puts it: the main-channel or the SAP set-up.
int ring_tones(const AnalogProgramme& p, bool sapConfig, Tone* out) {
  const bool stereo = p.sound == SoundMode::Stereo || p.sound == SoundMode::StereoSap, dual = p.sound == SoundMode::Dual;
  int n = 0;
  switch (sound_system(p.standard)) {
    case SoundSystem::A2:
      out[n++] = {0.3361906, 500};
      if (stereo) out[n++] = {0.3798843, 150};
      if (dual) out[n++] = {0.4381179, 150};
      break;
    case SoundSystem::Eiaj:
      out[n++] = {0.3125, 300};
      if (stereo) out[n++] = {0.4139704, 100};
      if (dual) out[n++] = {0.4077738, 100};
      break;
    case SoundSystem::Btsc:
      if (p.sound == SoundMode::StereoSap) out[n++] = {sapConfig ? 0.3933566 : 0.3125, 3000};
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

uint32_t Cx2388x::audio_ring_locked() {
  const std::optional<AnalogProgramme> p = programme_locked();
  Tone tones[3];
  const bool sapConfig = regs_.get(0x320100) == 8;  // the decoder set for SAP
  const int n = p ? ring_tones(*p, sapConfig, tones) : 0;
  ringPos_ = (ringPos_ + kStep) % (3 * kRingWords);
  ringSample_ += kStep;
  // Word k of the ring holds the sample written (pos - k) words ago, the newest just before
  // the pointer.
  for (uint32_t k = 0; k < 3 * kRingWords; ++k) {
    const uint32_t age = (ringPos_ + 3 * kRingWords - k - 1) % (3 * kRingWords);
    const double t = double(ringSample_) - 1 - age;
    double v = 0;
    for (int i = 0; i < n; ++i) v += tones[i].amplitude * std::cos(2 * std::numbers::pi * tones[i].f * t);
    regs_[kRing[k / kRingWords] + 4 * (k % kRingWords)] = uint32_t(uint16_t(int16_t(std::lround(v))));
  }
  return kRing[ringPos_ / kRingWords] + 4 * (ringPos_ % kRingWords);
}

// The sound decoder's status as the programme at the input makes it:
// - 0x320590 (BTSC): bits 1..0 the decoded mode, 3 stereo (the decoder is set for stereo,
//   control bits 1..0 = 3, and the pilot is there) else 2; bits 3..2 the pilot (1 present);
//   bits 15..6 the carrier's offset (0: on frequency).
// - 0x32055C (NICAM): bits 4..1 0 stereo, 0xA dual, 1 mono, 0xF no NICAM; 0x320560 bit 1 the frame lock, 0x320564,
//   0x320568 and 0x32056C the error, parity and level counters (low when locked).
uint32_t Cx2388x::audio_status_locked(uint32_t off) {
  const std::optional<AnalogProgramme> p = programme_locked();
  const SoundSystem sys = p ? sound_system(p->standard) : SoundSystem::A2;
  const bool nicam = p && sys == SoundSystem::Nicam;
  switch (off) {
    case 0x320590: {
      if (!p || sys != SoundSystem::Btsc) return 0;
      const bool pilot = p->sound == SoundMode::Stereo || p->sound == SoundMode::StereoSap;
      const bool stereoSet = (regs_.get(0x32058C) & 3) == 3;
      return (pilot && stereoSet ? 3u : 2u) | (pilot ? 4u : 0u);
    }
    case 0x32055C:
      if (!nicam) return 0xF << 1;
      return (p->sound == SoundMode::Dual ? 0xAu : p->sound == SoundMode::Mono ? 1u : 0u) << 1;
    case 0x320560:
      return nicam ? 2 : 0;
    case 0x320564:
      return nicam ? 3 : 0xFFF;
    case 0x320568:
      return nicam ? 1 : 0xFF;
    default:
      return nicam ? 2 : 0xFF;
  }
}

}  // namespace hw
