// The tone detector against the oscillator tables' definition, a double-precision model of
// its mix, filter and decimation chain, and tone mixtures written into the sample ring.
#include "cx88/tone_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <vector>

namespace {

using cx88::ToneDetector;

struct Sram : cx88::RegisterSpace {
  std::map<uint32_t, uint32_t> words;
  uint32_t read32(uint32_t off) override { return words.count(off) ? words[off] : 0; }
  void write32(uint32_t off, uint32_t v) override { words[off] = v; }
  void stall_us(uint32_t) override {}
  int64_t now_100ns() override { return 0; }
  // Writes `samples` into the ring as the chip would, oldest first, ending just before the
  // write pointer 100 words into the second buffer.
  void fill(const std::vector<int16_t>& samples) {
    const uint32_t p = ToneDetector::kRing[1] + 100 * 4;
    words[ToneDetector::kWritePointer] = p;
    // Chronological order: B2 from 100, B0, B1 up to 100.
    std::vector<uint32_t> addr;
    for (uint32_t w = 100; w < 512; ++w) addr.push_back(ToneDetector::kRing[2] + w * 4);
    for (uint32_t w = 0; w < 512; ++w) addr.push_back(ToneDetector::kRing[0] + w * 4);
    for (uint32_t w = 0; w < 100; ++w) addr.push_back(ToneDetector::kRing[1] + w * 4);
    for (size_t i = 0; i < addr.size(); ++i) words[addr[i]] = 0xABCD0000u | uint16_t(samples[i]);
  }
};

// Tones at normalised frequencies (cycles per sample) and amplitudes.
std::vector<int16_t> tones(std::initializer_list<std::pair<double, double>> parts) {
  std::vector<int16_t> s(1024);
  for (size_t n = 0; n < s.size(); ++n) {
    double v = 0;
    for (auto [f, a] : parts) v += a * std::cos(2 * std::numbers::pi * f * double(n));
    s[n] = int16_t(std::lround(v));
  }
  return s;
}

// The chain in double precision: exact oscillator halves, taps / 32768, no truncation.
double reference_level(const std::vector<int16_t>& in, double f, ToneDetector::Chain chain) {
  using C = std::complex<double>;
  std::vector<C> s(in.size());
  for (size_t n = 0; n < in.size(); ++n)
    s[n] = double(in[n]) * std::polar(0.5, -2 * std::numbers::pi * f * double(n));
  auto fir = [&](const std::vector<double>& taps, size_t d) {
    std::vector<C> out;
    for (size_t i = 0; i < s.size(); i += d) {
      C acc = 0;
      for (size_t k = 0; k < taps.size(); ++k) {
        const size_t back = taps.size() - 1 - k;
        if (i >= back) acc += taps[k] / 32768 * s[i - back];
      }
      out.push_back(acc);
    }
    s = out;
  };
  const std::vector<double> t15 = {511, 1023, 1535, 2047, 2559, 3071, 3583, 4095, 3583, 3071, 2559, 2047, 1535, 1023, 511};
  const std::vector<double> t7 = {2047, 4095, 6143, 8191, 6143, 4095, 2047};
  fir(t15, 8);
  if (chain != ToneDetector::Chain::Sap) fir(t15, 8);
  if (chain == ToneDetector::Chain::Eiaj) fir(t7, 4);
  double sum = 0;
  for (auto& c : s) sum += std::norm(c);
  return sum;
}

TEST(ToneDetector, OscillatorTablesAreTheirSinesAndCosines) {
  for (int o = 0; o < ToneDetector::kOscCount; ++o) {
    const auto& t = ToneDetector::Table(ToneDetector::Osc(o));
    const double f = ToneDetector::Frequency(ToneDetector::Osc(o));
    for (size_t n = 0; n < 1024; ++n) {
      ASSERT_NEAR(t.sin[n], 32767 * std::sin(2 * std::numbers::pi * f * double(n)), 1) << o << " " << n;
      ASSERT_NEAR(t.cos[n], 32767 * std::cos(2 * std::numbers::pi * f * double(n)), 1) << o << " " << n;
    }
  }
  // The A2 identification tones stand 117.5 Hz and 274.1 Hz from the carrier (ITU-R BS.707)
  // and EIAJ's 982.5 Hz and 922.5 Hz from its carrier: the offsets keep those ratios.
  auto off = [](ToneDetector::Osc a, ToneDetector::Osc b) {
    return ToneDetector::Frequency(b) - ToneDetector::Frequency(a);
  };
  EXPECT_NEAR(off(ToneDetector::A2Carrier, ToneDetector::A2Second) / off(ToneDetector::A2Carrier, ToneDetector::A2First),
              274.1 / 117.5, 0.01);
  EXPECT_NEAR(off(ToneDetector::EiajCarrier, ToneDetector::EiajFirst) /
                  off(ToneDetector::EiajCarrier, ToneDetector::EiajSecond),
              982.5 / 922.5, 0.01);
}

TEST(ToneDetector, LevelsMatchTheDoublePrecisionChain) {
  struct Case {
    ToneDetector::Osc osc;
    ToneDetector::Chain chain;
    double toneOffset, amplitude;
  } cases[] = {{ToneDetector::SapMainSignal, ToneDetector::Chain::Sap, 0, 8000},
               {ToneDetector::SapSignal, ToneDetector::Chain::Sap, 0.002, 3000},
               {ToneDetector::A2Carrier, ToneDetector::Chain::A2, 0, 500},
               {ToneDetector::A2mFirst, ToneDetector::Chain::A2, 0.001, 2000},
               {ToneDetector::EiajFirst, ToneDetector::Chain::Eiaj, 0, 400}};
  for (auto& c : cases) {
    const double f = ToneDetector::Frequency(c.osc);
    auto in = tones({{f + c.toneOffset, c.amplitude}});
    std::vector<ToneDetector::Sample> s(in.size());
    for (size_t i = 0; i < in.size(); ++i) s[i] = {in[i], 0};
    const double got = ToneDetector::Level(s.data(), s.size(), c.osc, c.chain);
    const double want = reference_level(in, f, c.chain);
    ASSERT_GT(want, 1000);
    // Each stage truncates by at most one step per component: with n samples left the level
    // may fall short by about 2 x 3 steps x sqrt(2) x sqrt(level x n).
    const double n = c.chain == ToneDetector::Chain::Sap ? 128 : c.chain == ToneDetector::Chain::A2 ? 16 : 4;
    EXPECT_NEAR(got, want, 6 * std::sqrt(2.0) * std::sqrt(want * n) + 18 * n) << c.osc;
  }
}

TEST(ToneDetector, FetchReadsTheRingOldestFirst) {
  Sram sram;
  std::vector<int16_t> ramp(1024);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(int(i) - 512);
  sram.fill(ramp);
  ToneDetector d(&sram);
  ASSERT_EQ(d.Fetch(), 1024u);
  for (size_t i = 0; i < 1024; ++i) {
    ASSERT_EQ(d.work()[i].re, ramp[i]) << i;
    ASSERT_EQ(d.work()[i].im, 0);
  }
  // A pointer outside the ring reads as the start of the first buffer.
  sram.words[ToneDetector::kWritePointer] = 0x1234;
  ASSERT_EQ(d.Fetch(), 1024u);
  EXPECT_EQ(d.work()[0].re, int16_t(sram.words[ToneDetector::kRing[1]]));
}

TEST(ToneDetector, SilenceDecidesNothing) {
  Sram sram;
  sram.fill(std::vector<int16_t>(1024, 0));
  ToneDetector d(&sram);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.DetectSap(0), 0);
    EXPECT_EQ(d.DetectSap(1), 0);
    EXPECT_EQ(d.DetectA2Tones(5), 0);
    EXPECT_EQ(d.DetectA2Tones(7), 0);
    EXPECT_EQ(d.DetectEiajTones(), 0);
  }
}

TEST(ToneDetector, SapMainConfigurationMeasuresEveryThirdCall) {
  Sram sram;
  const double f = ToneDetector::Frequency(ToneDetector::SapMainSignal);
  sram.fill(tones({{f, 3000}}));
  ToneDetector d(&sram);
  EXPECT_EQ(d.DetectSap(0), 0);
  EXPECT_EQ(d.DetectSap(0), 0);
  EXPECT_EQ(d.DetectSap(0), 2);  // measured: present
  sram.fill(std::vector<int16_t>(1024, 0));
  EXPECT_EQ(d.DetectSap(0), 2);  // the stored result until the next third call
  EXPECT_EQ(d.DetectSap(0), 2);
  EXPECT_EQ(d.DetectSap(0), 0);
  // Far too strong a carrier is not SAP either.
  sram.fill(tones({{f, 6000}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.DetectSap(0), 0);
}

TEST(ToneDetector, SapConfigurationKeepsItsReferenceAcrossADrop) {
  Sram sram;
  const double f = ToneDetector::Frequency(ToneDetector::SapSignal);
  sram.fill(tones({{f, 3000}}));
  ToneDetector d(&sram);
  EXPECT_EQ(d.DetectSap(1), 0);
  EXPECT_EQ(d.DetectSap(1), 0);
  EXPECT_EQ(d.DetectSap(1), 2);
  sram.fill(tones({{f, 1000}}));  // level falls below half: 0, reference kept
  EXPECT_EQ(d.DetectSap(1), 0);
  EXPECT_EQ(d.DetectSap(1), 0);
  sram.fill(tones({{f, 3000}}));
  EXPECT_EQ(d.DetectSap(1), 2);  // the stored result comes back with the signal
}

TEST(ToneDetector, IdentificationTonesDecideStereoOrDual) {
  using O = ToneDetector::Osc;
  const auto F = ToneDetector::Frequency;
  struct Case {
    bool eiaj;
    uint32_t standard;
    double carrier, t1, t2;
    int want;
  } cases[] = {
      {false, 5, 500, 150, 0, 1},   {false, 5, 500, 0, 150, 2},   {false, 7, 500, 150, 0, 1},
      {false, 6, 500, 150, 150, 0},  // equal tones
      {false, 5, 500, 150, 140, 0},  // within 25 %
      {false, 5, 3000, 150, 0, 0},   // carrier too strong
      {true, 0, 300, 100, 0, 1},     {true, 0, 300, 0, 100, 2},    {true, 0, 600, 100, 0, 0},  // carrier too strong
      {true, 0, 300, 20, 0, 0},  // tone too weak
  };
  for (auto& c : cases) {
    Sram sram;
    const bool m = c.standard == 7;
    const O car = c.eiaj ? O::EiajCarrier : m ? O::A2mCarrier : O::A2Carrier;
    const O one = c.eiaj ? O::EiajFirst : m ? O::A2mFirst : O::A2First;
    const O two = c.eiaj ? O::EiajSecond : m ? O::A2mSecond : O::A2Second;
    sram.fill(tones({{F(car), c.carrier}, {F(one), c.t1}, {F(two), c.t2}}));
    ToneDetector d(&sram);
    EXPECT_EQ(c.eiaj ? d.DetectEiajTones() : d.DetectA2Tones(c.standard), c.want)
        << c.eiaj << " " << c.carrier << " " << c.t1 << " " << c.t2;
  }
}

}  // namespace
