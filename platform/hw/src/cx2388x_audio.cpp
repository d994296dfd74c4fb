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

// The tones of a programme's sound in the ring (at most three).
int ring_tones(const AnalogProgramme& p, Tone* out) {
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
      if (p.sound == SoundMode::StereoSap) out[n++] = {0.3125, 3000};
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
  const int n = p ? ring_tones(*p, tones) : 0;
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

}  // namespace hw
