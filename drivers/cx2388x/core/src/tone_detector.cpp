#include "cx88/tone_detector.h"

#include <algorithm>

namespace cx88 {

namespace {

constexpr double kFreq[ToneDetector::kOscCount] = {0.3125,    0.21875,   0.3933566, 0.2753496, 0.3361906,
                                                   0.3798843, 0.4381179, 0.3365356, 0.3918916, 0.4384585,
                                                   0.3125,    0.4139704, 0.4077738};

// Sine and cosine by range reduction and a Taylor series: the tables are built once, before
// the program runs, so the detector itself runs no floating point. (Built at start-up rather
// than by the compiler: some compilers stop evaluating long constant loops.)
constexpr double kPi = 3.14159265358979323846;
constexpr double csin(double x) {
  // x in [-pi, pi]
  while (x > kPi) x -= 2 * kPi;
  while (x < -kPi) x += 2 * kPi;
  double term = x, sum = x;
  for (int k = 1; k < 14; ++k) {
    term *= -x * x / ((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}
constexpr int16_t scaled(double v) {
  const double s = 32767 * v;
  return int16_t(s < 0 ? s - 0.5 : s + 0.5);
}
constexpr ToneDetector::Oscillator make(double f) {
  ToneDetector::Oscillator o{};
  for (size_t n = 0; n < ToneDetector::kSamples; ++n) {
    // Phase reduced to whole cycles first, so large n keep their precision.
    double cycles = f * double(n);
    cycles -= double(int64_t(cycles));
    o.sin[n] = scaled(csin(2 * kPi * cycles));
    o.cos[n] = scaled(csin(2 * kPi * cycles + kPi / 2));
  }
  return o;
}
template <size_t... I>
constexpr std::array<ToneDetector::Oscillator, sizeof...(I)> make_all(std::index_sequence<I...>) {
  return {make(kFreq[I])...};
}
const auto kTables = make_all(std::make_index_sequence<ToneDetector::kOscCount>());

constexpr int16_t kTaps15[15] = {511, 1023, 1535, 2047, 2559, 3071, 3583, 4095, 3583, 3071, 2559, 2047, 1535, 1023, 511};
constexpr int16_t kTaps7[7] = {2047, 4095, 6143, 8191, 6143, 4095, 2047};

void mix(ToneDetector::Sample* s, size_t n, const ToneDetector::Oscillator& o) {
  for (size_t i = 0; i < n; ++i) {
    const int64_t c = int16_t(o.cos[i % ToneDetector::kSamples] / 2);
    const int64_t sn = int16_t(-(o.sin[i % ToneDetector::kSamples] / 2));
    const int64_t r = int16_t(uint16_t(s[i].re)), m = int16_t(uint16_t(s[i].im));
    s[i].re = (r * c - m * sn) >> 15;
    s[i].im = (r * sn + m * c) >> 15;
  }
}

template <size_t T>
void filter(ToneDetector::Sample* s, size_t n, const int16_t (&taps)[T]) {
  ToneDetector::Sample line[T]{};
  for (size_t i = 0; i < n; ++i) {
    std::copy(line + 1, line + T, line);
    line[T - 1] = s[i];
    int64_t re = 0, im = 0;
    for (size_t k = 0; k < T; ++k) {
      re += taps[k] * line[k].re;
      im += taps[k] * line[k].im;
    }
    s[i] = {re >> 15, im >> 15};
  }
}

size_t decimate(ToneDetector::Sample* s, size_t n, size_t d) {
  size_t out = 0;
  for (size_t i = 0; i < n; i += d) s[out++] = s[i];
  return out;
}

}  // namespace

const ToneDetector::Oscillator& ToneDetector::Table(Osc o) { return kTables[size_t(o)]; }
double ToneDetector::Frequency(Osc o) { return kFreq[size_t(o)]; }

uint32_t ToneDetector::Level(Sample* s, size_t n, Osc o, Chain chain) {
  mix(s, n, Table(o));
  filter(s, n, kTaps15);
  n = decimate(s, n, 8);
  if (chain != Chain::Sap) {
    filter(s, n, kTaps15);
    n = decimate(s, n, 8);
  }
  if (chain == Chain::Eiaj) {
    filter(s, n, kTaps7);
    n = decimate(s, n, 4);
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += uint64_t(s[i].re * s[i].re + s[i].im * s[i].im);
  return uint32_t(sum);
}

uint32_t ToneDetector::Fetch() {
  const uint32_t p = space_->read32(kWritePointer);
  // The buffer holding the write pointer; a pointer outside the ring (or between words)
  // reads as the start of the first buffer.
  size_t b = 0;
  uint32_t written = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (p >= kRing[i] && p < kRing[i] + kRingWords * 4 && !((p - kRing[i]) & 3)) {
      b = i;
      written = (p - kRing[i]) / 4;
    }
  }
  size_t out = 0;
  auto take = [&](size_t buffer, uint32_t from, uint32_t to) {
    for (uint32_t w = from; w < to; ++w) {
      const uint32_t v = space_->read32(kRing[buffer] + w * 4);
      work_[out++] = {int16_t(uint16_t(v)), 0};
    }
  };
  // The chip fills B0, B1, B2, B0...: the oldest samples are the unwritten rest of the buffer
  // after B (from the previous round), then the buffer after that, then B's first words.
  take((b + 1) % 3, written, kRingWords);
  take((b + 2) % 3, 0, kRingWords);
  take(b, 0, written);
  return uint32_t(out);
}

int ToneDetector::DetectSap(uint8_t sapActive) {
  Fetch();
  if (!sapActive) {
    if (++calls_ % 3) return int(stored_);
    calls_ = 0;
    stored_ = 0;
    copy_ = work_;
    const uint32_t a = Level(work_.data(), kSamples, SapMainSignal, Chain::Sap);
    const uint32_t r = Level(copy_.data(), kSamples, SapMainReference, Chain::Sap);
    if (uint64_t(a) > 3 * uint64_t(r) && a > 10000000 && a < 100000000) stored_ = 2;
    lastLevel_ = 0;
    return int(stored_);
  }
  copy_ = work_;
  const uint32_t a = Level(work_.data(), kSamples, SapSignal, Chain::Sap);
  if (a < lastLevel_ / 2) return 0;
  uint32_t result = stored_;
  if (++calls_ % 3 == 0) {
    calls_ = 0;
    stored_ = 0;
    const uint32_t r = Level(copy_.data(), kSamples, SapReference, Chain::Sap);
    if (uint64_t(a) > 3 * uint64_t(r) && a > 500000 && a < 100000000) stored_ = 2;
    result = stored_;
  }
  lastLevel_ = a;
  return int(result);
}

int ToneDetector::DetectA2Tones(uint32_t standard) {
  const bool m = standard == 7;
  Fetch();
  copy_ = work_;
  const uint32_t a = Level(copy_.data(), kSamples, m ? A2mCarrier : A2Carrier, Chain::A2);
  copy_ = work_;
  const uint32_t t1 = Level(copy_.data(), kSamples, m ? A2mFirst : A2First, Chain::A2);
  const uint32_t t2 = Level(work_.data(), kSamples, m ? A2mSecond : A2Second, Chain::A2);
  const uint64_t hi = std::max(t1, t2), lo = std::max<uint64_t>(std::min(t1, t2), 1);
  if (uint64_t(a) > 4 * hi && hi > 1000 && a < 2000000 && 100 * hi > 125 * lo) return t1 > t2 ? 1 : 2;
  return 0;
}

int ToneDetector::DetectEiajTones() {
  Fetch();
  copy_ = work_;
  const uint32_t a = Level(copy_.data(), kSamples, EiajCarrier, Chain::Eiaj);
  copy_ = work_;
  const uint32_t t1 = Level(copy_.data(), kSamples, EiajFirst, Chain::Eiaj);
  const uint32_t t2 = Level(work_.data(), kSamples, EiajSecond, Chain::Eiaj);
  if (a > 1000 && a < 20000 && 20 * uint64_t(std::max(t1, t2)) > a && t1 != t2) return t1 > t2 ? 1 : 2;
  return 0;
}

}  // namespace cx88
