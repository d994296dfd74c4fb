#include "hw/analog.h"

#include <cmath>
#include <numbers>

namespace hw {

namespace {

constexpr VideoTiming k525{525, 480, 30000, 1001};
constexpr VideoTiming k625{625, 576, 25, 1};

constexpr uint8_t kLow = 16, kHigh = 235;

uint32_t mark_bits(int line, int field, uint64_t frame) {
  return uint32_t(line & 0x3FF) | uint32_t(field & 1) << 10 | uint32_t(frame & 0x1FFF) << 11;
}

// A tone sample at `n` of a time line; the phase is reduced before the sine so that long
// time lines keep full precision.
int16_t tone(double hz, int16_t amplitude, uint64_t n) {
  if (hz <= 0) return 0;
  double cycles = hz * double(n % (uint64_t(AnalogSource::kPcmRate) * 1000)) / AnalogSource::kPcmRate;
  cycles -= std::floor(cycles);
  return int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * cycles)));
}

}  // namespace

const VideoTiming& timing(TvStandard s) {
  switch (s) {
    case TvStandard::NtscM:
    case TvStandard::NtscJ:
    case TvStandard::PalM:
      return k525;
    default:
      return k625;
  }
}

SoundSystem sound_system(TvStandard s) {
  switch (s) {
    case TvStandard::NtscM:
    case TvStandard::PalM:
      return SoundSystem::Btsc;
    case TvStandard::NtscJ:
      return SoundSystem::Eiaj;
    case TvStandard::PalI:
      return SoundSystem::Nicam;
    case TvStandard::SecamL:
      return SoundSystem::Am;
    default:
      return SoundSystem::A2;
  }
}

std::optional<TvStandard> parse_tv_standard(const std::string& name) {
  static const std::map<std::string, TvStandard> names = {
      {"ntsc-m", TvStandard::NtscM}, {"ntsc-j", TvStandard::NtscJ},   {"pal-bg", TvStandard::PalBG},
      {"pal-dk", TvStandard::PalDK}, {"pal-i", TvStandard::PalI},     {"pal-m", TvStandard::PalM},
      {"pal-n", TvStandard::PalN},   {"secam-l", TvStandard::SecamL}, {"secam-dk", TvStandard::SecamDK}};
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

double identification_tone_hz(SoundSystem system, SoundMode mode) {
  bool stereo = mode == SoundMode::Stereo || mode == SoundMode::StereoSap;
  bool dual = mode == SoundMode::Dual;
  switch (system) {
    case SoundSystem::A2:
      return stereo ? 117.5 : dual ? 274.1 : 0;
    case SoundSystem::Eiaj:
      return stereo ? 982.5 : dual ? 922.5 : 0;
    default:
      return 0;
  }
}

void AnalogSource::set_carrier(uint64_t freq_hz, const AnalogProgramme& p) {
  std::lock_guard g(m_);
  carriers_[freq_hz] = p;
}

void AnalogSource::set_jack(int jack, const AnalogProgramme& p) {
  std::lock_guard g(m_);
  jacks_[jack] = p;
}

std::optional<AnalogProgramme> AnalogSource::at_frequency(uint64_t freq_hz, uint64_t tolerance_hz) const {
  std::lock_guard g(m_);
  const AnalogProgramme* best = nullptr;
  uint64_t best_d = 0;
  for (auto& [f, p] : carriers_) {
    uint64_t d = f > freq_hz ? f - freq_hz : freq_hz - f;
    if (d <= tolerance_hz && (!best || d < best_d)) {
      best = &p;
      best_d = d;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<AnalogProgramme> AnalogSource::at_jack(int jack) const {
  std::lock_guard g(m_);
  auto it = jacks_.find(jack);
  if (it == jacks_.end()) return std::nullopt;
  return it->second;
}

void AnalogSource::render_line(const AnalogProgramme& p, uint64_t frame, int line, uint8_t* out) {
  const VideoTiming& t = timing(p.standard);
  const int w = t.active_samples;
  uint32_t bits = mark_bits(line, line & 1, frame);
  uint8_t v = uint8_t(64 + 128 * line / t.active_lines);
  for (int x = 0; x < w; x += 2) {
    uint8_t y0 = (bits >> (x / kMarkSamples)) & 1 ? kHigh : kLow;
    uint8_t y1 = (bits >> ((x + 1) / kMarkSamples)) & 1 ? kHigh : kLow;
    uint8_t* o = out + x * 2;
    o[0] = y0;
    o[1] = uint8_t(64 + 128 * x / w);
    o[2] = y1;
    o[3] = v;
  }
}

std::vector<uint8_t> AnalogSource::render_frame(const AnalogProgramme& p, uint64_t frame) {
  const VideoTiming& t = timing(p.standard);
  const size_t stride = size_t(t.active_samples) * 2;
  std::vector<uint8_t> out(stride * size_t(t.active_lines));
  for (int l = 0; l < t.active_lines; ++l) render_line(p, frame, l, out.data() + stride * size_t(l));
  return out;
}

std::optional<PatternMark> AnalogSource::read_marks(const uint8_t* yuy2, int width) {
  if (width < kMarks) return std::nullopt;
  uint32_t bits = 0;
  for (int m = 0; m < kMarks; ++m) {
    // The sample at the middle of the mark in the scaled line.
    int x = int((int64_t(m) * 2 + 1) * width / (kMarks * 2));
    uint8_t y = yuy2[size_t(x) * 2];
    if (y >= 150) {
      bits |= 1u << m;
    } else if (y > 100) {
      return std::nullopt;
    }
  }
  return PatternMark{int(bits & 0x3FF), int(bits >> 10 & 1), bits >> 11};
}

void AnalogSource::pcm(const AnalogProgramme& p, Listen mode, uint64_t first, int16_t* out, size_t frames) {
  double l = p.left_hz, r = p.right_hz;
  bool second = (mode == Listen::LanguageB && p.sound == SoundMode::Dual) ||
                (mode == Listen::Sap && p.sound == SoundMode::StereoSap);
  bool stereo = mode == Listen::Stereo && p.sound != SoundMode::Mono;
  if (second) {
    l = r = p.second_hz;
  } else if (stereo && p.sound == SoundMode::Dual) {
    r = p.second_hz;  // both languages, one a side
  } else if (!stereo) {
    r = l;
  }
  // A mono receiver of a stereo programme hears the sum of both sides.
  bool sum = mode == Listen::Mono && p.sound != SoundMode::Mono && p.sound != SoundMode::Dual;
  for (size_t i = 0; i < frames; ++i) {
    uint64_t n = first + i;
    if (sum) {
      int16_t s = int16_t((tone(p.left_hz, p.amplitude, n) + tone(p.right_hz, p.amplitude, n)) / 2);
      out[2 * i] = out[2 * i + 1] = s;
    } else {
      out[2 * i] = tone(l, p.amplitude, n);
      out[2 * i + 1] = tone(r, p.amplitude, n);
    }
  }
}

}  // namespace hw
