#include "hw/analog.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <vector>

#include "hw/bus.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace hw {

namespace {

constexpr VideoTiming k525{525, 480, 30000, 1001};
constexpr VideoTiming k625{625, 576, 25, 1};

constexpr uint8_t kLow = 16, kHigh = 235;

uint32_t mark_bits(int line, int field, uint64_t frame) {
  return uint32_t(line & 0x3FF) | uint32_t(field & 1) << 10 | uint32_t(frame & 0x1FFF) << 11;
}

// A tone's level at sample `n` of a time line, before rounding. A tone of a whole number of
// hertz has its phase worked out in whole samples (hz x n mod the rate, exact), so it repeats
// exactly every rate / gcd(hz, rate) samples however far along the time line; any other has
// its phase reduced (to 1000 seconds) before the sine, so that long time lines keep full
// precision.
double tone_level(double hz, int16_t amplitude, uint64_t n) {
  constexpr uint64_t kRate = AnalogSource::kPcmRate;
  double cycles;
  if (hz >= 1 && hz <= 1e9 && std::floor(hz) == hz) {
    cycles = double(uint64_t(hz) * (n % kRate) % kRate) / double(kRate);
  } else {
    cycles = hz * double(n % (kRate * 1000)) / double(kRate);
    cycles -= std::floor(cycles);
  }
  return amplitude * std::sin(2 * std::numbers::pi * cycles);
}

int16_t tone(double hz, int16_t amplitude, uint64_t n) {
  return hz <= 0 ? 0 : int16_t(std::lround(tone_level(hz, amplitude, n)));
}

// A tone of a whole number of hertz repeats every rate / gcd(hz, rate) samples (its phase
// being exact, see tone_level): its samples over one period, looked up in place of a sine
// each.
struct ToneTable {
  double hz = 0;
  int16_t amplitude = 0;
  std::vector<int16_t> value;  // the samples of one period
  uint64_t used = 0;           // when last asked for
};

const ToneTable* tone_table(double hz, int16_t amplitude) {
  constexpr uint64_t kMaxPeriod = 4800;  // a tenth of a second: tables stay small and few
  if (!(hz >= 1 && hz <= 96000) || std::floor(hz) != hz) return nullptr;
  const uint64_t period = AnalogSource::kPcmRate / std::gcd(uint64_t(hz), uint64_t(AnalogSource::kPcmRate));
  if (period > kMaxPeriod) return nullptr;
  // A programme's sound uses at most two tables at a time (left and right): the one used
  // longest ago gives way, never one in use.
  thread_local std::array<ToneTable, 4> tables;
  thread_local uint64_t uses = 0;
  ToneTable* oldest = &tables[0];
  for (ToneTable& t : tables) {
    if (t.hz == hz && t.amplitude == amplitude && !t.value.empty()) {
      t.used = ++uses;
      return &t;
    }
    if (t.used < oldest->used) oldest = &t;
  }
  ToneTable& t = *oldest;
  t.used = ++uses;
  t.hz = hz;
  t.amplitude = amplitude;
  t.value.resize(period);
  for (uint64_t j = 0; j < period; ++j) t.value[j] = tone(hz, amplitude, j);
  return &t;
}

// The samples of one tone from sample `first` on, a table's where it has one.
class ToneRun {
 public:
  ToneRun(double hz, int16_t amplitude, uint64_t first)
      : hz_(hz), amplitude_(amplitude), table_(hz > 0 ? tone_table(hz, amplitude) : nullptr) {
    if (table_) j_ = size_t(first % table_->value.size());
  }
  int16_t at(uint64_t n) {
    if (!table_) return tone(hz_, amplitude_, n);
    const size_t j = j_;
    if (++j_ == table_->value.size()) j_ = 0;
    return table_->value[j];
  }
  bool looked_up() const { return table_ != nullptr; }
  // With a table: how many samples follow in one stretch of it (to the period's end), and
  // the next `n` of those (n <= ahead()), the run moved on past them.
  size_t ahead() const { return table_->value.size() - j_; }
  const int16_t* take(size_t n) {
    const int16_t* at = table_->value.data() + j_;
    j_ += n;
    if (j_ == table_->value.size()) j_ = 0;
    return at;
  }

 private:
  double hz_;
  int16_t amplitude_;
  const ToneTable* table_;
  size_t j_ = 0;
};

// Sets the Cr of `pairs` sample pairs' words (Y Cb Y Cr) to `cr`: a line's worth at a time in
// the widest vectors the processor has. The variant is chosen at the first call rather than by
// the loader (an ifunc resolver runs before a sanitizer's runtime is up and crashed it).
// Written over explicit vectors, each variant's of its own width: as a loop of words the
// compiler turns the masked merge into one byte store a word, and vectors wider than the
// variant's it splits through memory.
typedef uint32_t Words16 __attribute__((vector_size(16)));
typedef uint32_t Words32 __attribute__((vector_size(32)));
typedef uint32_t Words64 __attribute__((vector_size(64)));
template <typename Words>
[[gnu::always_inline]] inline void set_cr_words(uint8_t* out, size_t pairs, uint32_t cr) {
  constexpr size_t kWords = sizeof(Words) / 4;
  const Words keep = Words{} + 0x00FFFFFFu, top = Words{} + (cr << 24);
  size_t i = 0;
  for (; i + kWords <= pairs; i += kWords) {
    Words w;
    std::memcpy(&w, out + 4 * i, sizeof w);
    w = (w & keep) | top;
    std::memcpy(out + 4 * i, &w, sizeof w);
  }
  for (; i < pairs; ++i) {
    uint32_t word;
    std::memcpy(&word, out + 4 * i, 4);
    word = (word & 0x00FFFFFFu) | cr << 24;
    std::memcpy(out + 4 * i, &word, 4);
  }
}
[[gnu::target("avx512f,avx512bw,avx2")]] void set_cr_avx512(uint8_t* out, size_t pairs, uint32_t cr) { set_cr_words<Words64>(out, pairs, cr); }
[[gnu::target("avx2")]] void set_cr_avx2(uint8_t* out, size_t pairs, uint32_t cr) { set_cr_words<Words32>(out, pairs, cr); }
void set_cr_plain(uint8_t* out, size_t pairs, uint32_t cr) { set_cr_words<Words16>(out, pairs, cr); }
void set_cr(uint8_t* out, size_t pairs, uint32_t cr) {
  static void (*const chosen)(uint8_t*, size_t, uint32_t) = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return &set_cr_avx512;
    if (__builtin_cpu_supports("avx2")) return &set_cr_avx2;
    return &set_cr_plain;
  }();
  chosen(out, pairs, cr);
}

// A pattern line's `pairs` words: cb[i] | low, with low ^ high flipped in where `bits` has
// mark[i]'s bit (Cb, Cr and the Y bytes lie in distinct bytes of the word).
template <typename Words>
[[gnu::always_inline]] inline void pattern_words_of(uint8_t* out, const uint32_t* cb, const uint32_t* mark,
                                                    size_t pairs, uint32_t bits, uint32_t low, uint32_t flip) {
  constexpr size_t kWords = sizeof(Words) / 4;
  const Words b = Words{} + bits, lo = Words{} + low, fl = Words{} + flip;
  size_t i = 0;
  for (; i + kWords <= pairs; i += kWords) {
    Words c, m;
    std::memcpy(&c, cb + i, sizeof c);
    std::memcpy(&m, mark + i, sizeof m);
    const Words word = (c | lo) ^ (fl & Words((b & m) != 0));
    std::memcpy(out + 4 * i, &word, sizeof word);
  }
  for (; i < pairs; ++i) {
    const uint32_t word = (cb[i] | low) ^ (bits & mark[i] ? flip : 0);
    std::memcpy(out + 4 * i, &word, 4);
  }
}
#if defined(__x86_64__) || defined(__i386__)
// Words [i, i + n) of a line (n <= 16) in one masked vector, stored where they fall.
[[gnu::target("avx512f,avx512bw,avx2")]] inline void pattern_part_avx512(uint8_t* out, const uint32_t* cb,
                                                                        const uint32_t* mark, size_t i, size_t n,
                                                                        __m512i b, __m512i lo, __m512i fl) {
  const __mmask16 m = __mmask16((1u << n) - 1);
  const __m512i c = _mm512_or_si512(_mm512_maskz_loadu_epi32(m, cb + i), lo);
  const __mmask16 marked = _mm512_mask_test_epi32_mask(m, _mm512_maskz_loadu_epi32(m, mark + i), b);
  _mm512_mask_storeu_epi32(out + 4 * i, m, _mm512_mask_xor_epi32(c, marked, c, fl));
}
// `Stream`: the whole cache lines' stores go past the caches (the lines the loop below stores
// are whole ones of `out` too, the ramp's copy lying as `out` does).
template <bool Stream = false>
[[gnu::target("avx512f,avx512bw,avx2"), gnu::always_inline]] inline void pattern_words_avx512_of(
    uint8_t* out, const uint32_t* cb, const uint32_t* mark, size_t pairs, uint32_t bits, uint32_t low, uint32_t flip) {
  // The ramp's words read a cache line at a time (cb and mark lie alike in cache lines, and a
  // load across two lines costs two loads), the words before the first whole cache line of
  // them and after the last in one masked vector each. The words go where they fall: from the
  // copy of the ramp that lies as `out` does (PatternLine::shift) on whole cache lines too.
  const __m512i b = _mm512_set1_epi32(int(bits)), lo = _mm512_set1_epi32(int(low)), fl = _mm512_set1_epi32(int(flip));
  size_t i = std::min(pairs, (64 - reinterpret_cast<uintptr_t>(cb) % 64) % 64 / 4);
  if (i) pattern_part_avx512(out, cb, mark, 0, i, b, lo, fl);
  for (; i + 16 <= pairs; i += 16) {
    const __m512i c = _mm512_or_si512(_mm512_load_si512(cb + i), lo);
    const __mmask16 marked = _mm512_test_epi32_mask(_mm512_load_si512(mark + i), b);
    if constexpr (Stream)
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 4 * i), _mm512_mask_xor_epi32(c, marked, c, fl));
    else
      _mm512_storeu_si512(out + 4 * i, _mm512_mask_xor_epi32(c, marked, c, fl));
  }
  if (i < pairs) pattern_part_avx512(out, cb, mark, i, pairs - i, b, lo, fl);
}
#endif
[[gnu::target("avx512f,avx512bw,avx2")]] void pattern_words_avx512(uint8_t* out, const uint32_t* cb, const uint32_t* mark,
                                                                  size_t pairs, uint32_t bits, uint32_t low, uint32_t flip) {
#if defined(__x86_64__) || defined(__i386__)
  pattern_words_avx512_of(out, cb, mark, pairs, bits, low, flip);
#else
  pattern_words_of<Words64>(out, cb, mark, pairs, bits, low, flip);
#endif
}
[[gnu::target("avx2")]] void pattern_words_avx2(uint8_t* out, const uint32_t* cb, const uint32_t* mark, size_t pairs,
                                               uint32_t bits, uint32_t low, uint32_t flip) {
  pattern_words_of<Words32>(out, cb, mark, pairs, bits, low, flip);
}
void pattern_words_plain(uint8_t* out, const uint32_t* cb, const uint32_t* mark, size_t pairs, uint32_t bits,
                         uint32_t low, uint32_t flip) {
  pattern_words_of<Words16>(out, cb, mark, pairs, bits, low, flip);
}
using PatternWords = void (*)(uint8_t*, const uint32_t*, const uint32_t*, size_t, uint32_t, uint32_t, uint32_t);
PatternWords pattern_words_chosen() {
  static const PatternWords chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return PatternWords(&pattern_words_avx512);
    if (__builtin_cpu_supports("avx2")) return PatternWords(&pattern_words_avx2);
    return PatternWords(&pattern_words_plain);
  }();
  return chosen;
}

// The same for a line picked down to fewer pixels, whose two Y bytes of a word may show
// samples of two marks: `flip0` (the first Y) where `bits` has mark0[i]'s bit, `flip1` (the
// second) where it has mark1[i]'s.
template <typename Words>
[[gnu::always_inline]] inline void picked_words_of(uint8_t* out, const uint32_t* cb, const uint32_t* mark0,
                                                   const uint32_t* mark1, size_t pairs, uint32_t bits, uint32_t low,
                                                   uint32_t flip0, uint32_t flip1) {
  constexpr size_t kWords = sizeof(Words) / 4;
  const Words b = Words{} + bits, lo = Words{} + low, f0 = Words{} + flip0, f1 = Words{} + flip1;
  size_t i = 0;
  for (; i + kWords <= pairs; i += kWords) {
    Words c, m0, m1;
    std::memcpy(&c, cb + i, sizeof c);
    std::memcpy(&m0, mark0 + i, sizeof m0);
    std::memcpy(&m1, mark1 + i, sizeof m1);
    const Words word = (c | lo) ^ (f0 & Words((b & m0) != 0)) ^ (f1 & Words((b & m1) != 0));
    std::memcpy(out + 4 * i, &word, sizeof word);
  }
  for (; i < pairs; ++i) {
    const uint32_t word = (cb[i] | low) ^ (bits & mark0[i] ? flip0 : 0) ^ (bits & mark1[i] ? flip1 : 0);
    std::memcpy(out + 4 * i, &word, 4);
  }
}
using PickedWords = void (*)(uint8_t*, const uint32_t*, const uint32_t*, const uint32_t*, size_t, uint32_t, uint32_t,
                             uint32_t, uint32_t);
[[gnu::target("avx512f,avx512bw,avx2")]] void picked_words_avx512(uint8_t* out, const uint32_t* cb, const uint32_t* m0,
                                                                 const uint32_t* m1, size_t pairs, uint32_t bits,
                                                                 uint32_t low, uint32_t f0, uint32_t f1) {
  picked_words_of<Words64>(out, cb, m0, m1, pairs, bits, low, f0, f1);
}
[[gnu::target("avx2")]] void picked_words_avx2(uint8_t* out, const uint32_t* cb, const uint32_t* m0, const uint32_t* m1,
                                              size_t pairs, uint32_t bits, uint32_t low, uint32_t f0, uint32_t f1) {
  picked_words_of<Words32>(out, cb, m0, m1, pairs, bits, low, f0, f1);
}
void picked_words_plain(uint8_t* out, const uint32_t* cb, const uint32_t* m0, const uint32_t* m1, size_t pairs,
                        uint32_t bits, uint32_t low, uint32_t f0, uint32_t f1) {
  picked_words_of<Words16>(out, cb, m0, m1, pairs, bits, low, f0, f1);
}
void picked_words(uint8_t* out, const uint32_t* cb, const uint32_t* m0, const uint32_t* m1, size_t pairs,
                  uint32_t bits, uint32_t low, uint32_t f0, uint32_t f1) {
  static const PickedWords chosen = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return PickedWords(&picked_words_avx512);
    if (__builtin_cpu_supports("avx2")) return PickedWords(&picked_words_avx2);
    return PickedWords(&picked_words_plain);
  }();
  chosen(out, cb, m0, m1, pairs, bits, low, f0, f1);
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

namespace {

// Raw 16-bit little-endian stereo PCM from a file: whole sample pairs, at most 64 MiB.
std::shared_ptr<const std::vector<int16_t>> read_pcm_file(const std::string& path) {
  constexpr uint64_t kMaxBytes = 64ull << 20;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec || size == 0 || size % 4 != 0 || size > kMaxBytes) return nullptr;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return nullptr;
  auto samples = std::make_shared<std::vector<int16_t>>(size / 2);
  for (size_t i = 0; i < samples->size(); ++i) (*samples)[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

}  // namespace

std::optional<AnalogProgramme> parse_programme(const std::string& full) {
  std::string text = full;
  std::shared_ptr<const std::vector<int16_t>> sound;
  if (const size_t at = text.find(" pcm="); at != std::string::npos) {
    sound = read_pcm_file(text.substr(at + 5));
    if (!sound) return std::nullopt;
    text.resize(at);
  }
  const size_t space = text.find(' ');
  const auto standard = parse_tv_standard(text.substr(0, space));
  if (!standard) return std::nullopt;
  AnalogProgramme p;
  p.standard = *standard;
  p.sound_pcm = std::move(sound);
  if (space != std::string::npos) {
    const std::string sound = text.substr(space + 1);
    static const std::map<std::string, SoundMode> kSounds{
        {"mono", SoundMode::Mono}, {"stereo", SoundMode::Stereo}, {"dual", SoundMode::Dual},
        {"stereo-sap", SoundMode::StereoSap}};
    auto it = kSounds.find(sound);
    if (it == kSounds.end()) return std::nullopt;
    p.sound = it->second;
  }
  return p;
}

void AnalogSource::set_carrier(uint64_t freq_hz, const AnalogProgramme& p) {
  std::lock_guard g(m_);
  carriers_[freq_hz] = p;
}

void AnalogSource::set_jack(int jack, const AnalogProgramme& p) {
  std::lock_guard g(m_);
  jacks_[jack] = p;
}

void AnalogSource::set_scenario(const RfScenario* rf) {
  std::lock_guard g(m_);
  rf_ = rf;
}

std::optional<AnalogProgramme> AnalogSource::at_frequency(uint64_t freq_hz, uint64_t tolerance_hz) const {
  const RfScenario* rf;
  {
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
    if (best) return *best;
    rf = rf_;
  }
  // The scenario's analog carrier there, when it is on air.
  const Carrier* c = rf ? rf->find(freq_hz, tolerance_hz) : nullptr;
  if (c && c->analog) return *c->analog;
  return std::nullopt;
}

std::optional<AnalogProgramme> AnalogSource::at_jack(int jack) const {
  std::lock_guard g(m_);
  auto it = jacks_.find(jack);
  if (it == jacks_.end()) return std::nullopt;
  return it->second;
}

const uint8_t* AnalogSource::picture_line(const AnalogProgramme& p, uint64_t frame, int line) {
  if (!p.pictures || p.pictures->empty()) return nullptr;
  const VideoTiming& t = timing(p.standard);
  if (line < 0 || line >= t.active_lines) return nullptr;
  const std::vector<uint8_t>& picture = (*p.pictures)[size_t(frame % p.pictures->size())];
  const size_t stride = size_t(t.active_samples) * 2;
  return picture.size() == stride * size_t(t.active_lines) ? picture.data() + stride * size_t(line) : nullptr;
}

void AnalogSource::redraw_line(const AnalogProgramme& p, uint64_t frame, uint64_t drawn, int line, uint8_t* out) {
  redraw_line(p, frame, line, drawn, line, out);
}

void AnalogSource::redraw_line(const AnalogProgramme& p, uint64_t frame, int line, uint64_t drawnFrame, int drawnLine,
                               uint8_t* out) {
  if (picture_line(p, frame, line)) return render_line(p, frame, line, out);
  const VideoTiming& t = timing(p.standard);
  const uint32_t bits = mark_bits(line, line & 1, frame);
  const uint32_t changed = bits ^ mark_bits(drawnLine, drawnLine & 1, drawnFrame);
  const int w = t.active_samples;
  // The line's Cr (the top byte of each sample pair's word), where the line ramp moved.
  const uint32_t v = uint8_t(64 + 128 * line / t.active_lines);
  if (v != uint8_t(64 + 128 * drawnLine / t.active_lines)) set_cr(out, size_t(w + 1) / 2, v);
  // Only the marks whose bits changed (a frame or a line apart, mostly one or two), each a
  // run of sample pairs whose two Y bytes are set together in the pair's word.
  static_assert(kMarkSamples % 2 == 0);
  for (uint32_t left = changed; left; left &= left - 1) {
    const int m = std::countr_zero(left);
    const uint8_t y = bits >> m & 1 ? kHigh : kLow;
    const uint32_t ys = uint32_t(y) | uint32_t(y) << 16;
    const int end = std::min(w, (m + 1) * kMarkSamples);
    int x = m * kMarkSamples;
    for (; x + 1 < end; x += 2) {
      uint32_t word;
      std::memcpy(&word, out + size_t(x) * 2, 4);
      word = (word & 0xFF00FF00u) | ys;
      std::memcpy(out + size_t(x) * 2, &word, 4);
    }
    if (x < end) out[size_t(x) * 2] = y;
  }
}

void AnalogSource::render_line(const AnalogProgramme& p, uint64_t frame, int line, uint8_t* out) {
  render_line_part(p, frame, line, 0, size_t(timing(p.standard).active_samples) * 2, out);
}

void AnalogSource::render_line_part(const AnalogProgramme& p, uint64_t frame, int line, size_t from, size_t n,
                                    uint8_t* out) {
  if (const uint8_t* picture = picture_line(p, frame, line)) {
    std::memcpy(out, picture + from, n);
    return;
  }
  PatternLine l;
  pattern_line(p, frame, line, &l);
  draw_pattern_part(l, from, n, out);
}

bool AnalogSource::pattern_line(const AnalogProgramme& p, uint64_t frame, int line, PatternLine* out) {
  if (picture_line(p, frame, line)) return false;
  const VideoTiming& t = timing(p.standard);
  const int w = t.active_samples;
  const uint32_t v = uint8_t(64 + 128 * line / t.active_lines);
  // The Cb ramp across the line is the same on every line, and so is which mark each sample
  // pair's word (Y Cb Y Cr) lies in (both samples of a pair lie in one mark, marks being an
  // even number of samples wide): both worked out once per width. A word is then the ramp's
  // Cb, the line's Cr and low Y, with the Y flipped to high where the line's bits have its
  // mark's bit, which vectors do a line at a time with no branch or division per sample.
  static_assert(kMarkSamples % 2 == 0);
  constexpr size_t kMarkPairs = kMarkSamples / 2;
  // Both start on a cache line: the vectors that read them then never straddle two (a line's
  // pieces mostly start at its beginning). For the maker that reads and stores whole cache
  // lines, again at every word offset into one (see PatternLine::shift): a line's pieces land
  // at any word of a cache line, and its words are then read from the copy that lies as the
  // piece does.
  struct Ramp {
    int width = -1;
    std::vector<uint32_t> words;  // room for all, aligned
    uint32_t* cb = nullptr;       // one word a pair
    uint32_t* mark = nullptr;     // the bit of the pair's mark in the line's bits (0 past 32)
    size_t shift = 0;
  };
  thread_local Ramp ramp;
  if (ramp.width != w) {
    constexpr size_t kLineWords = 16;
    const size_t pairs = size_t(w + 1) / 2, room = (pairs + kLineWords - 1) / kLineWords * kLineWords;
    const bool shifted = pattern_words_chosen() == PatternWords(&pattern_words_avx512);
    // Copy s starts s words into a cache line: copies 2 x room + 1 words apart.
    const size_t copies = shifted ? kLineWords : 1, step = shifted ? 2 * room + 1 : 0;
    ramp.words.assign(copies * (2 * room + 1) + kLineWords, 0);
    const auto at = reinterpret_cast<uintptr_t>(ramp.words.data());
    ramp.cb = ramp.words.data() + (kLineWords - at / 4 % kLineWords) % kLineWords;
    ramp.mark = ramp.cb + room;
    for (size_t i = 0; i < pairs; ++i) {
      const uint32_t cb = uint32_t(uint8_t(64 + 128 * int(2 * i) / w)) << 8;
      const uint32_t mark = i / kMarkPairs < 32 ? 1u << (i / kMarkPairs) : 0;
      for (size_t c = 0; c < copies; ++c) {
        ramp.cb[c * step + i] = cb;
        ramp.mark[c * step + i] = mark;
      }
    }
    ramp.shift = step;
    ramp.width = w;
  }
  // The lines' low words, for the standard's lines (kept where they stay: a line made earlier
  // for the same standard still reads them).
  thread_local std::array<uint32_t, 1024> lows;
  thread_local int lowsFor = -1;
  const int lines = std::min(t.active_lines, int(lows.size()));
  if (lowsFor != lines) {
    for (int y = 0; y < lines; ++y)
      lows[size_t(y)] = kLow | uint32_t(kLow) << 16 | uint32_t(uint8_t(64 + 128 * y / t.active_lines)) << 24;
    lowsFor = lines;
  }
  const uint32_t low = kLow | uint32_t(kLow) << 16 | v << 24, high = kHigh | uint32_t(kHigh) << 16 | v << 24;
  *out = PatternLine{ramp.cb, ramp.mark,   mark_bits(line, line & 1, frame), low, low ^ high, pattern_words_chosen(),
                     lines,   lows.data(), ramp.shift};
  return true;
}

void AnalogSource::move_pattern_line_apart(PatternLine* l, uint64_t frame, int line) {
  const uint32_t v = uint8_t(64 + 128 * line / l->lines);
  l->low = kLow | uint32_t(kLow) << 16 | v << 24;
  l->bits = mark_bits(line, line & 1, frame);
}

void AnalogSource::draw_pattern_bytes(const PatternLine& l, size_t from, size_t n, uint8_t* out) {
  // The words the piece touches are drawn aside and its bytes copied.
  const size_t first = from / 4, words = (from + n + 3) / 4 - first;
  thread_local std::vector<uint8_t> aside;
  aside.resize(words * 4);
  const size_t at = first + (reinterpret_cast<uintptr_t>(aside.data()) / 4 - first) % 16 * l.shift;
  l.words(aside.data(), l.cb + at, l.mark + at, words, l.bits, l.low, l.flip);
  std::memcpy(out, aside.data() + from % 4, n);
}

namespace {

// AnalogSource::draw_field_pieces with `draw` making a piece's words as PatternLine::words does.
template <typename Draw>
[[gnu::always_inline]] inline size_t field_pieces_of(AnalogSource::PatternLine* l, uint64_t frame, size_t stride,
                                                     size_t pos, const PhysicalMemory::Piece* pieces, size_t count,
                                                     size_t* lineStart, int* line, Draw&& draw) {
  size_t start = *lineStart;
  int y = *line;
  uint32_t bits = l->bits, low = l->low;
  size_t i = 0;
  for (; i < count; ++i) {
    const size_t n = pieces[i].length;
    if (!n) continue;
    size_t from = pos + pieces[i].offset - start;
    if (from >= stride) {  // the next line, or one this cannot step to
      if (from - stride >= stride || y < 0 || y + 2 >= l->lines) break;
      start += stride;
      from -= stride;
      y += 2;
      low = l->lows[y];
      bits = mark_bits(y, y & 1, frame);
    }
    if (n > stride - from || (from | n) % 4) break;
    uint8_t* out = pieces[i].to;
    // The copy of the ramp that lies as `out` does (see draw_pattern_part).
    const size_t at = from / 4 + (reinterpret_cast<uintptr_t>(out) / 4 - from / 4) % 16 * l->shift;
    draw(out, l->cb + at, l->mark + at, n / 4, bits, low, l->flip);
  }
  l->bits = bits;
  l->low = low;
  *lineStart = start;
  *line = y;
  return i;
}

using FieldPieces = size_t (*)(AnalogSource::PatternLine*, uint64_t, size_t, size_t, const PhysicalMemory::Piece*,
                               size_t, size_t*, int*, bool*);
// Pieces shorter than this take plain stores where writes go past the caches: as for
// store_past_caches, a few lines cost less in the cache than the fence streamed stores need.
constexpr size_t kStreamFrom = 512;
#if defined(__x86_64__) || defined(__i386__)
// Its words made in line (a piece's call and the maker's set-up saved); with `streamed`, a
// piece long enough (as store_past_caches judges it) has its whole cache lines' stores past
// the caches, and `*streamed` says so.
struct Avx512Words {
  bool* streamed;
  [[gnu::target("avx512f,avx512bw,avx2")]] void operator()(uint8_t* out, const uint32_t* cb, const uint32_t* mark,
                                                          size_t pairs, uint32_t bits, uint32_t low,
                                                          uint32_t flip) const {
    if (streamed && pairs * 4 >= kStreamFrom && reinterpret_cast<uintptr_t>(cb) % 64 == reinterpret_cast<uintptr_t>(out) % 64) {
      pattern_words_avx512_of<true>(out, cb, mark, pairs, bits, low, flip);
      *streamed = true;
    } else {
      pattern_words_avx512_of(out, cb, mark, pairs, bits, low, flip);
    }
  }
};
[[gnu::target("avx512f,avx512bw,avx2")]] size_t field_pieces_avx512(AnalogSource::PatternLine* l, uint64_t frame,
                                                                   size_t stride, size_t pos,
                                                                   const PhysicalMemory::Piece* pieces, size_t count,
                                                                   size_t* lineStart, int* line, bool* streamed) {
  return field_pieces_of(l, frame, stride, pos, pieces, count, lineStart, line, Avx512Words{streamed});
}
#endif
size_t field_pieces_plain(AnalogSource::PatternLine* l, uint64_t frame, size_t stride, size_t pos,
                          const PhysicalMemory::Piece* pieces, size_t count, size_t* lineStart, int* line, bool*) {
  return field_pieces_of(l, frame, stride, pos, pieces, count, lineStart, line, l->words);
}

}  // namespace

size_t AnalogSource::draw_field_pieces(PatternLine* l, uint64_t frame, size_t stride, size_t pos,
                                       const PhysicalMemory::Piece* pieces, size_t count, size_t* lineStart,
                                       int* line, bool* streamed) {
  FieldPieces chosen = &field_pieces_plain;
#if defined(__x86_64__) || defined(__i386__)
  if (l->words == PatternWords(&pattern_words_avx512)) chosen = &field_pieces_avx512;
#endif
  return chosen(l, frame, stride, pos, pieces, count, lineStart, line, streamed);
}

bool AnalogSource::render_picked_line_part(const AnalogProgramme& p, uint64_t frame, int line, uint32_t width,
                                           size_t from, size_t n, uint8_t* out) {
  if (picture_line(p, frame, line)) return false;
  const VideoTiming& t = timing(p.standard);
  const uint32_t w = uint32_t(t.active_samples);
  if (!width || width > w || from + n > size_t(width) * 2) return false;
  static_assert(kMarkSamples % 2 == 0);
  constexpr uint32_t kMarkPairs = kMarkSamples / 2;
  // What each output word (two pixels) takes from the line, the same on every line: the Cb
  // of the first pixel's sample pair, the mark bit of each pixel's sample (0 past 32). Its
  // Cr is the line's.
  struct Picked {
    uint32_t samples = 0, width = 0;
    std::vector<uint32_t> cb, mark0, mark1;
  };
  thread_local Picked picked;
  const size_t words = (size_t(width) + 1) / 2;
  if (picked.samples != w || picked.width != width) {
    const auto sample = [&](uint32_t x) { return uint32_t(uint64_t(x) * w / width); };
    const auto mark = [&](uint32_t sx) { return sx / 2 / kMarkPairs < 32 ? 1u << (sx / 2 / kMarkPairs) : 0; };
    picked.cb.assign(words, 0);
    picked.mark0.assign(words, 0);
    picked.mark1.assign(words, 0);
    for (uint32_t i = 0; i < words; ++i) {
      const uint32_t s0 = sample(2 * i), s1 = 2 * i + 1 < width ? sample(2 * i + 1) : s0;
      picked.cb[i] = uint32_t(uint8_t(64 + 128 * int(2 * (s0 / 2)) / int(w))) << 8;
      picked.mark0[i] = mark(s0);
      picked.mark1[i] = mark(s1);
    }
    picked.samples = w;
    picked.width = width;
  }
  const uint32_t bits = mark_bits(line, line & 1, frame);
  const uint32_t v = uint8_t(64 + 128 * line / t.active_lines);
  const uint32_t low = kLow | uint32_t(kLow) << 16 | v << 24;
  const uint32_t flip0 = uint32_t(kLow ^ kHigh), flip1 = flip0 << 16;
  if (from % 4 == 0 && n % 4 == 0) {
    const size_t i = from / 4;
    picked_words(out, picked.cb.data() + i, picked.mark0.data() + i, picked.mark1.data() + i, n / 4, bits, low, flip0,
                 flip1);
    return true;
  }
  thread_local std::vector<uint8_t> whole;
  whole.resize(words * 4);
  picked_words(whole.data(), picked.cb.data(), picked.mark0.data(), picked.mark1.data(), words, bits, low, flip0,
               flip1);
  std::memcpy(out, whole.data() + from, n);
  return true;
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

namespace {
uint8_t odd_parity(uint8_t c) {
  c &= 0x7F;
  return uint8_t(c | (__builtin_popcount(c) % 2 ? 0 : 0x80));
}
}  // namespace

std::pair<uint8_t, uint8_t> AnalogSource::caption_bytes(const AnalogProgramme& p, uint64_t frame) {
  std::string text = p.captions.empty() ? std::string("  ") : p.captions;
  if (text.size() % 2) text += ' ';
  const size_t k = size_t(frame % (text.size() / 2)) * 2;
  return {odd_parity(uint8_t(text[k])), odd_parity(uint8_t(text[k + 1]))};
}

void AnalogSource::caption_line(uint8_t b1, uint8_t b2, uint32_t sampling_hz, uint32_t start_10ns, uint8_t* out,
                                int samples) {
  const double fh = 4500000.0 / 286, fb = 32 * fh;  // line rate and bit rate of 525-line systems
  // The run-in's seven peaks take 6.5 bit periods (12.91 us); the two 0 bits and the start
  // bit follow at once, so the data bits keep the run-in's phase.
  const double runin = 10.5e-6, data = runin + 6.5 / fb;
  const uint32_t bits = 0x4u | uint32_t(b1) << 3 | uint32_t(b2) << 11;  // 0, 0, 1, then the bytes
  for (int i = 0; i < samples; ++i) {
    const double t = start_10ns * 1e-8 + double(i) / sampling_hz;
    double level = 0;  // 0 blank .. 1 high
    if (t >= runin && t < data) {
      level = (1 - std::cos(2 * std::numbers::pi * fb * (t - runin))) / 2;
    } else if (t >= data) {
      const int bit = int((t - data) * fb);
      if (bit < 19) level = bits >> bit & 1;
    }
    out[i] = uint8_t(std::lround(kVbiBlank + level * (kVbiHigh - kVbiBlank)));
  }
}

void AnalogSource::wss_line(uint16_t bits, uint32_t sampling_hz, uint32_t start_10ns, uint8_t* out, int samples) {
  // Elements at 5 MHz: run-in (29), start code (24), then each bit as 111000 (1) or 000111 (0),
  // least significant bit first.
  std::vector<uint8_t> el;
  auto put = [&](uint32_t word, int n) {
    for (int i = n - 1; i >= 0; --i) el.push_back(uint8_t(word >> i & 1));
  };
  put(0x1F1C71C7, 29);
  put(0x1E3C1F, 24);
  for (int b = 0; b < 14; ++b) put(bits >> b & 1 ? 0x38 : 0x07, 6);
  const double t0 = 11.0e-6, rate = 5e6;
  for (int i = 0; i < samples; ++i) {
    const double t = start_10ns * 1e-8 + double(i) / sampling_hz;
    const double e = (t - t0) * rate;
    const bool high = e >= 0 && size_t(e) < el.size() && el[size_t(e)];
    out[i] = high ? kVbiHigh : kVbiBlank;
  }
}

uint8_t AnalogSource::hamming84(uint8_t nibble) {
  const int d1 = nibble & 1, d2 = nibble >> 1 & 1, d3 = nibble >> 2 & 1, d4 = nibble >> 3 & 1;
  const int p1 = 1 ^ d1 ^ d3 ^ d4, p2 = 1 ^ d1 ^ d2 ^ d4, p3 = 1 ^ d1 ^ d2 ^ d3;
  const int p4 = 1 ^ p1 ^ d1 ^ p2 ^ d2 ^ p3 ^ d3 ^ d4;
  return uint8_t(p1 | d1 << 1 | p2 << 2 | d2 << 3 | p3 << 4 | d3 << 5 | p4 << 6 | d4 << 7);
}

std::array<uint8_t, 42> AnalogSource::teletext_packet(const AnalogProgramme& p, int row) {
  std::array<uint8_t, 42> out{};
  constexpr int kMagazine = 1;
  out[0] = hamming84(uint8_t((kMagazine & 7) | (row & 1) << 3));
  out[1] = hamming84(uint8_t(row >> 1 & 0xF));
  size_t at = 2, width = 40;
  if (row == 0) {
    // Page units and tens (100), sub-code 0000 with no control bits, then C7-C14 clear.
    const uint8_t header[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t h : header) out[at++] = hamming84(h);
    width = 32;
  }
  const std::string& text = size_t(row) < p.teletext.size() ? p.teletext[size_t(row)] : std::string();
  for (size_t i = 0; i < width; ++i) out[at + i] = odd_parity(uint8_t(i < text.size() ? text[i] : ' '));
  return out;
}

void AnalogSource::teletext_line(const uint8_t packet[42], uint32_t sampling_hz, uint32_t start_10ns, uint8_t* out,
                                 int samples) {
  const double rate = 444 * 15625.0, t0 = 12.0e-6;
  uint8_t bytes[45] = {0x55, 0x55, 0x27};
  std::memcpy(bytes + 3, packet, 42);
  for (int i = 0; i < samples; ++i) {
    const double t = start_10ns * 1e-8 + double(i) / sampling_hz;
    const double b = (t - t0) * rate;
    const bool high = b >= 0 && b < 360 && (bytes[size_t(b) / 8] >> (size_t(b) % 8) & 1);
    out[i] = high ? kVbiHigh : kVbiBlank;
  }
}

std::vector<uint8_t> AnalogSource::render_vbi(const AnalogProgramme& p, uint64_t frame, int field, uint32_t sampling_hz,
                                              int samples, uint32_t start_10ns) {
  const bool is525 = timing(p.standard).is525();
  const int first = is525 ? 10 : 6, last = is525 ? 21 : 24;
  std::vector<uint8_t> out(size_t(last - first + 1) * size_t(samples), kVbiBlank);
  if (is525 && field == 0) {
    auto [b1, b2] = caption_bytes(p, frame);
    caption_line(b1, b2, sampling_hz, start_10ns, out.data() + size_t(21 - first) * size_t(samples), samples);
  }
  if (!is525 && field == 0) {
    wss_line(p.wss, sampling_hz, start_10ns, out.data() + size_t(23 - first) * size_t(samples), samples);
    const int rows = int(std::min<size_t>(p.teletext.size(), 15));
    for (int r = 0; r < rows; ++r) {
      const auto packet = teletext_packet(p, r);
      teletext_line(packet.data(), sampling_hz, start_10ns, out.data() + size_t(7 + r - first) * size_t(samples), samples);
    }
  }
  return out;
}

void AnalogSource::pcm(const AnalogProgramme& p, Listen mode, uint64_t first, int16_t* out, size_t frames) {
  if (p.sound_pcm && p.sound_pcm->size() >= 2) {
    const std::vector<int16_t>& s = *p.sound_pcm;
    const uint64_t length = s.size() / 2;
    const bool mono = mode == Listen::Mono || p.sound == SoundMode::Mono;
    for (size_t i = 0, k = size_t(first % length); i < frames; ++i, k = k + 1 == length ? 0 : k + 1) {
      const int16_t l = s[2 * k], r = s[2 * k + 1];
      out[2 * i] = mono ? int16_t((l + r) / 2) : l;
      out[2 * i + 1] = mono ? int16_t((l + r) / 2) : r;
    }
    return;
  }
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
  // Each sample is asked for in order, once (a run steps through its table).
  ToneRun a(sum ? p.left_hz : l, p.amplitude, first), b(sum ? p.right_hz : r, p.amplitude, first);
  if (a.looked_up() && b.looked_up()) {
    // Both from tables: stretches of both at once, up to the nearer period's end.
    for (size_t i = 0; i < frames;) {
      const size_t n = std::min({frames - i, a.ahead(), b.ahead()});
      const int16_t* x = a.take(n);
      const int16_t* y = b.take(n);
      int16_t* o = out + 2 * i;
      if (sum) {
        for (size_t k = 0; k < n; ++k) o[2 * k] = o[2 * k + 1] = int16_t((x[k] + y[k]) / 2);
      } else {
        for (size_t k = 0; k < n; ++k) {
          o[2 * k] = x[k];
          o[2 * k + 1] = y[k];
        }
      }
      i += n;
    }
    return;
  }
  for (size_t i = 0; i < frames; ++i) {
    const uint64_t n = first + i;
    const int16_t x = a.at(n), y = b.at(n);
    if (sum) {
      out[2 * i] = out[2 * i + 1] = int16_t((x + y) / 2);
    } else {
      out[2 * i] = x;
      out[2 * i + 1] = y;
    }
  }
}

std::optional<uint64_t> AnalogSource::find_pcm(const AnalogProgramme& p, Listen mode, const int16_t* got,
                                               size_t frames) {
  // The tones repeat after the least common multiple of their periods in samples (a second
  // at most is searched); a sound of the programme's own after its length.
  uint64_t period = 1;
  if (p.sound_pcm && p.sound_pcm->size() >= 2) {
    period = p.sound_pcm->size() / 2;
  } else {
    for (double hz : {p.left_hz, p.right_hz, p.second_hz}) {
      const auto whole = uint64_t(std::llround(hz));
      if (hz <= 0) continue;
      if (double(whole) != hz) {
        period = kPcmRate;
        break;
      }
      period = std::min<uint64_t>(std::lcm(period, kPcmRate / std::gcd(whole, uint64_t(kPcmRate))), kPcmRate);
    }
  }
  const size_t head = std::min<size_t>(frames, 4);
  std::vector<int16_t> want(frames * 2);
  for (uint64_t s = 0; s < period; ++s) {
    pcm(p, mode, s, want.data(), head);
    if (std::memcmp(want.data(), got, head * 4) != 0) continue;
    pcm(p, mode, s, want.data(), frames);
    if (std::memcmp(want.data(), got, frames * 4) == 0) return s;
  }
  return std::nullopt;
}

}  // namespace hw
