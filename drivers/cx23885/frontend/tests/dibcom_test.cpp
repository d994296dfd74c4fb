#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "../../../chiplib/tests/rig.h"
#include "frontend/combinations.h"
#include "hw/broadcast.h"
#include "hw/dibcom.h"

using namespace frontend;
using namespace frontend::dibcom;

namespace {

// The DiB7070P board: demodulator at 0x12, DiB0070 at 0xC0 behind its gate, reset and sleep
// on the demodulator's GPIO 8 and 9. One 7 MHz carrier at 177.5 MHz.
struct DibChips {
  hw::Dib7000p demod;
  hw::Dib0070 tuner;
  explicit DibChips(hw::Board& b, uint8_t addr = 0x12) : demod(b.bus, addr) {
    b.bus.attach8(addr, demod);
    b.bus.attach8(0xC0, tuner, &demod);
    demod.wire_tuner(tuner);
    demod.link(b.rf, tuner);
  }
};

hw::Carrier Au177() {
  hw::Carrier c{177500000, hw::Standard::Dvbt, 2500};
  c.bandwidth_hz = 7000000;
  c.strength_pct = 90;
  return c;
}

struct DibBoard : Rig {
  DibChips chips{board};
  DibBoard() { board.rf.add(Au177()); }
  chiplib::COskaTuner& make32() {
    auto& t = make(256 + 32, 0, 0x12, nullptr, 0, Pcie885Profile());
    t.initialize(0);
    return t;
  }
  CDib7070DvbtTuner* dib() { return static_cast<CDib7070DvbtTuner*>(tuner->combination()); }
};

// A bare adapter on the board bus (layer tests below the binding).
struct Layer : Rig {
  DibChips chips{board};
  chiplib::CTunerI2c i2c;
  Adapter* adapter = nullptr;
  Layer() {
    i2c.Attach(&board.master, &board.gpio);
    adapter = Adapter::Create(&i2c);
  }
  ~Layer() {
    if (adapter) adapter->Release();
  }
};

}  // namespace

TEST(DibFrontEnd, AttachChecksIdentityCalibratesAndSleeps) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  EXPECT_STREQ(fe->name, "DiBcom DiB7070PA");
  EXPECT_STREQ(fe->demod->name, "DiBcom DiB7000PC");
  EXPECT_STREQ(fe->tuner->name, "DiBcom DiB0070 (Vargen/Skalman)");
  EXPECT_EQ(fe->demod->ops.caps, 0x20u);
  EXPECT_EQ(l.adapter->name(), std::string("DiBcom I2C over SPP"));
  // The gate is closed once before any tuner traffic; tuner accesses open it at 0xC0.
  auto gate = l.chips.demod.values_of(1025);
  ASSERT_FALSE(gate.empty());
  EXPECT_EQ(gate[0], 0x0100);
  EXPECT_EQ(gate[1], 0xC000);
  // ADC 1000 during the WBD calibration gives offset 2432, handed to the demodulator.
  EXPECT_EQ(fe->tuner->wbd_offset, 2432);
  EXPECT_EQ(l.chips.demod.reg(105) & 0x0FFF, 2432);
  EXPECT_EQ(fe->tuner->revision, 3);
  EXPECT_TRUE(l.chips.tuner.asleep());
  ReleaseFrontEnd(fe);
  EXPECT_EQ(ks::pool_outstanding(kPoolTag), 1u);  // only the adapter
}

TEST(DibFrontEnd, AttachFailuresFreeEverything) {
  struct Case {
    const char* what;
    bool detach_demod;
    bool detach_tuner;
    size_t fail_after;  // allocations that succeed before one fails (0: none fails)
  };
  const Case cases[] = {{"no demodulator", true, false, 0},
                        {"demodulator object refused", false, false, 1},
                        {"tuner object refused", false, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layer l;
    if (c.detach_demod) l.board.bus.detach(0x12 >> 1);
    if (c.fail_after) ks::pool_fail_after(c.fail_after);
    FrontEnd* fe = reinterpret_cast<FrontEnd*>(1);
    EXPECT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 1);
    EXPECT_EQ(fe, nullptr);
    ks::pool_fail_after(0, 0);
    EXPECT_EQ(ks::pool_outstanding(kPoolTag), 1u);  // the adapter alone is left
  }
}

// The WBD calibration's ADC reading is outside input: readings far beyond the 10-bit range
// are held at the largest reference (30,839 used to wrap to a plausible 1,999).
TEST(DibFrontEnd, WbdReadingsOutOfRangeGiveTheLargestReference) {
  struct Case {
    uint16_t adc, offset;
  };
  for (const Case& c : {Case{0, 250}, Case{1000, 2432}, Case{1023, 2482}, Case{30839, 4095}, Case{65535, 4095}}) {
    SCOPED_TRACE(c.adc);
    Layer l;
    l.chips.tuner.set_wbd_adc(c.adc);
    FrontEnd* fe = nullptr;
    ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
    EXPECT_EQ(fe->tuner->wbd_offset, c.offset);
    EXPECT_EQ(l.chips.demod.reg(105) & 0x0FFF, c.offset);
    ReleaseFrontEnd(fe);
  }
}

TEST(DibFrontEnd, AddressAssignmentMovesChips) {
  Rig r;
  hw::Dib7000p a(r.board.bus, 0x12), b(r.board.bus, 0x80);
  r.board.bus.attach8(0x12, a);
  r.board.bus.attach8(0x80, b);
  chiplib::CTunerI2c i2c;
  i2c.Attach(&r.board.master, &r.board.gpio);
  Adapter* ad = Adapter::Create(&i2c);
  Dib7000pConfig cfg[2];
  cfg[0].bw = cfg[1].bw = &BandwidthFor(12000);
  Dib7000p* out[2] = {};
  ASSERT_EQ(AttachDib7000p(ad, 2, 0x12, 1, cfg, out), 0);
  EXPECT_EQ(out[1]->addr, 0x82);
  EXPECT_EQ(out[0]->addr, 0x80);
  EXPECT_EQ(a.address(), 0x82);  // the chip at the default address moved
  EXPECT_EQ(b.address(), 0x80);
  EXPECT_EQ(out[0]->IdentityCheck(), 0);
  EXPECT_EQ(out[1]->IdentityCheck(), 0);
  for (auto* d : out) d->ops.Release(d);
  ad->Release();
}

TEST(DibFrontEnd, OnChipMasterFramingAndLimits) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib7000p* d = fe->demod;
  l.chips.tuner.set_sleep(false);
  // Three bytes through interface 0: two data words, the second padded, control length 3.
  uint8_t w[3] = {0x17, 0x00, 0x4F};
  I2cMsg m;
  m.addr = 0xC0;
  m.wbuf = w;
  m.wlen = 3;
  const int before = l.chips.demod.writes_to(1024);
  EXPECT_EQ(d->master.Interface(0)->Xfer(m), 0);
  auto data = l.chips.demod.values_of(1024);
  ASSERT_EQ(l.chips.demod.writes_to(1024) - before, 2);
  EXPECT_EQ(data[data.size() - 2], 0x1700);
  EXPECT_EQ(data.back(), 0x4F00);
  EXPECT_EQ(l.chips.demod.values_of(1025).back(), (((0xC0 << 2 | 7) << 5 | 0x10) << 1) | (3 << 2));
  EXPECT_EQ(l.chips.tuner.reg(0x17), 0x004F);
  // A read through the master answers what the tuner holds.
  uint8_t reg = 0x17, rb[2] = {};
  I2cMsg rd;
  rd.addr = 0xC0;
  rd.wbuf = &reg;
  rd.wlen = 1;
  rd.rbuf = rb;
  rd.rlen = 2;
  EXPECT_EQ(d->master.Interface(0)->Xfer(rd), 0);
  EXPECT_EQ(rb[1], 0x4F);
  // Over 8 bytes either way: error 4, nothing sent.
  uint8_t big[9] = {};
  I2cMsg bw = m;
  bw.wbuf = big;
  bw.wlen = 9;
  EXPECT_EQ(d->master.Interface(0)->Xfer(bw), 4);
  I2cMsg br = rd;
  br.rbuf = big;
  br.rlen = 9;
  EXPECT_EQ(d->master.Interface(0)->Xfer(br), 4);
  // Gated interface: consecutive tuner accesses at one address leave the gate alone.
  const int gates = l.chips.demod.writes_to(1025);
  fe->tuner->Write(0x17, 1);
  fe->tuner->Write(0x17, 2);
  EXPECT_EQ(l.chips.demod.writes_to(1025) - gates, 1);
  d->Rd(768);  // a demodulator access closes it
  EXPECT_EQ(l.chips.demod.values_of(1025).back(), 0x0100);
  EXPECT_FALSE(l.chips.demod.gate_open());
  ReleaseFrontEnd(fe);
}

TEST(DibFrontEnd, BandwidthRowsFollowTheCrystal) {
  EXPECT_EQ(BandwidthFor(12000).timing, 20452225u);
  EXPECT_EQ(BandwidthFor(12000).p[1], 20);
  EXPECT_EQ(BandwidthFor(13000).converter, 0xD20B);
  EXPECT_EQ(BandwidthFor(27000).crystal_hz, 30000000u);
  EXPECT_EQ(BandwidthFor(27000).p[1], 8);
  EXPECT_EQ(WbdOffset(1000), 2432);
}

TEST(DibDemod, RegisterFormulas) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib7000p* d = fe->demod;
  auto& chip = l.chips.demod;
  // PLL words of the 12 MHz row and the internal clock.
  EXPECT_EQ(chip.reg(903), (((1 << 2 | 0) << 2 | 3) << 1) | 1);
  EXPECT_EQ(chip.reg(18) << 16 | chip.reg(19), 60000000);
  EXPECT_EQ(chip.reg(72), 0xD20C);
  d->ops.SetBandwidth(d, 0);
  EXPECT_EQ(chip.reg(23), 0x0138);
  EXPECT_EQ(chip.reg(24), 0x1381);
  d->ops.SetWbdRef(d, 5000);
  EXPECT_EQ(d->ops.GetWbdRef(d), 4095);
  struct Out {
    int mode;
    uint16_t r1286, r236, r235;
  };
  for (const Out& o : {Out{0, 0x0000, 0x0700, 0x22}, Out{1, 0x0400, 0x0700, 0x22}, Out{2, 0x0440, 0x0700, 0x22},
                       Out{3, 0x0000, 0x0700, 0x22}, Out{4, 0x0800, 0x0700, 0x22}, Out{5, 0x0540, 0x0200, 0x26},
                       Out{6, 0x04C0, 0x0700, 0x22}, Out{7, 0x0480, 0x0700, 0x22}, Out{9, 0x0000, 0x0700, 0x22}}) {
    SCOPED_TRACE(o.mode);
    chip.set_reg(235, 0);
    EXPECT_EQ(d->ops.SetOutputMode(d, o.mode), 0);
    EXPECT_EQ(chip.reg(1286), o.r1286);
    EXPECT_EQ(chip.reg(236), o.r236);
    EXPECT_EQ(chip.reg(235), o.r235);
  }
  struct Poll {
    uint16_t v;
    int want;
  };
  for (const Poll& p : {Poll{0, 0}, Poll{1, 1}, Poll{2, 2}, Poll{3, 1}}) {
    chip.set_reg(1284, p.v);
    EXPECT_EQ(d->ops.PollSearch(d), p.want) << p.v;
  }
  // Power modes, 1280 from a known start (bits 9-15 forced, then masked by mode).
  struct Power {
    int mode;
    uint16_t r774, r775, r776, r899, r1280;
  };
  for (const Power& p : {Power{0, 0, 0, 0, 0, 0x0011}, Power{1, 0xFFFF, 0xFFFF, 7, 3, 0x8A11},
                         Power{2, 0x31FF, 0xFFFF, 6, 3, 0x8211}, Power{3, 0xFFFF, 0xFFFF, 7, 3, 0xFE11}}) {
    SCOPED_TRACE(p.mode);
    chip.set_reg(1280, 0x0011);
    d->SetPowerMode(p.mode);
    EXPECT_EQ(chip.reg(774), p.r774);
    EXPECT_EQ(chip.reg(775), p.r775);
    EXPECT_EQ(chip.reg(776), p.r776);
    EXPECT_EQ(chip.reg(899), p.r899);
    EXPECT_EQ(chip.reg(1280), p.r1280);
  }
  // ADC states (908 = a, 909 = b) from known starts; state 0 passes through b | 3 first.
  struct Adc {
    int state;
    uint16_t a0, b0, a, b;
  };
  for (const Adc& c : {Adc{0, 0x4234, 0x00F0, 0x4234, 0x00F1}, Adc{1, 0x4234, 0x00F0, 0x4234, 0x00F3},
                       Adc{2, 0xF234, 0x00F1, 0x0234, 0x0001}, Adc{3, 0x0234, 0x0000, 0x7234, 0x003C},
                       Adc{4, 0xF234, 0x00F0, 0x7234, 0x00F0}, Adc{5, 0x0234, 0x00F0, 0x8234, 0x00F0},
                       Adc{6, 0x1234, 0x0056, 0x1234, 0x0056}}) {
    SCOPED_TRACE(c.state);
    chip.set_reg(908, c.a0);
    chip.set_reg(909, c.b0);
    const auto b_writes = chip.values_of(909).size();
    d->SetAdcState(c.state);
    EXPECT_EQ(chip.reg(908), c.a);
    EXPECT_EQ(chip.reg(909), c.b);
    const auto b_values = chip.values_of(909);
    ASSERT_EQ(b_values.size() - b_writes, c.state == 0 ? 2u : 1u);
    if (c.state == 0) {
      EXPECT_EQ(b_values[b_writes], c.b0 | 3);
    }
  }
  ReleaseFrontEnd(fe);
}

TEST(DibDemod, SpurProtectionOnlyWithinHalfTheBandwidth) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib7000p* d = fe->demod;
  // Crystal 12,000 kHz: harmonic at 180,000; 8 MHz half width 4,000.
  struct Case {
    uint32_t khz;
    bool programs;
  };
  for (const Case& c : {Case{184000, true}, Case{176000, true}, Case{184001, false}, Case{175999, false}}) {
    SCOPED_TRACE(c.khz);
    const int before = l.chips.demod.writes_to(143);
    d->SpurProtect(c.khz, 0);
    EXPECT_EQ(l.chips.demod.writes_to(143) - before, c.programs ? 17 : 0);
  }
  ReleaseFrontEnd(fe);
}

TEST(DibDemod, NotchTablesAgainstDoublePrecision) {
  const uint8_t* t = QuarterSine();
  for (int k = 0; k <= 256; ++k)
    EXPECT_EQ(t[k], std::min(255L, std::lround(256.0 * std::sin(M_PI * k / 512.0)))) << k;
  const int coef[8] = {16143, 14402, 12238, 9713, 6902, 3888, 759, -2392};
  for (int i = 0; i < 8; ++i)
    for (int phase = 0; phase < 1024; phase += 7) {
      int re, im;
      NotchCoefficients(i, phase, &re, &im);
      const double a = 2 * M_PI * phase / 1024.0;
      // Table rounding (half a step of 256) times the coefficient, over 32768.
      const double tol = std::abs(coef[i]) * 0.5 / 32768.0 + 1.5;  // table, bias, truncation
      EXPECT_NEAR(re, coef[i] * 256.0 * std::cos(a) / 32768.0, tol) << i << " " << phase;
      EXPECT_NEAR(im, coef[i] * 256.0 * std::sin(a) / 32768.0, tol) << i << " " << phase;
    }
}

TEST(DibTuner, DividersBandsAndFraction) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib0070* t = fe->tuner;
  t->ops.Init(t);
  struct Case {
    uint32_t khz;
    uint16_t n, r18, frac;
    uint16_t r32;
  };
  // 474 MHz: N 79, FRAC 0, register 18 = 0x0101; 479,975 kHz: rest 11,950 rounds N up.
  // 250,000 kHz is band 4 (reference divider 2, rest 2,000 -> FRAC 21,760), 250,001 band 2
  // (rest 8,002 -> FRAC 43,530).
  const Case cases[] = {{474000, 79, 0x0101, 0, 0x487B},
                        {479975, 80, 0x0101, 0, 0x487B},
                        {250000, 83, 0xFF02, 21760, 0x907B},
                        {250001, 41, 0xFF01, 43530, 0x487B}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.khz);
    Channel ch;
    ch.freq_khz = c.khz;
    EXPECT_EQ(t->ops.Tune(t, &ch), 0);
    EXPECT_EQ(l.chips.tuner.reg(17), c.n);
    EXPECT_EQ(l.chips.tuner.reg(18), c.r18);
    EXPECT_EQ(l.chips.tuner.reg(19), c.frac);
    EXPECT_EQ(l.chips.tuner.reg(32), c.r32);
  }
  ReleaseFrontEnd(fe);
}

TEST(DibTuner, LoAndCapacitorAgainstTheModel) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib0070* t = fe->tuner;
  t->ops.Init(t);
  for (uint32_t khz = 100000; khz <= 860000; khz += 7919) {
    SCOPED_TRACE(khz);
    Channel ch;
    ch.freq_khz = khz;
    const int reads = l.chips.tuner.adc_reads();
    t->ops.Tune(t, &ch);
    EXPECT_EQ(l.chips.tuner.adc_reads() - reads, 7);
    // Within 50 kHz: rests below 100 kHz of the doubled frequency are dropped.
    EXPECT_NEAR(l.chips.tuner.lo_khz(), double(khz), 50.0 + 12000.0 / 10 / 6528);
    const int cap = l.chips.tuner.reg(20) & 0x7F;
    int best = 3000;
    for (int c = 1; c <= 127; ++c) best = std::min(best, std::abs(l.chips.tuner.vco_adc(c) - 400));
    EXPECT_EQ(std::abs(l.chips.tuner.vco_adc(cap) - 400), best);
  }
  ReleaseFrontEnd(fe);
}

// The capacitor search keeps the first capacitor that reached the smallest error: on a curve
// that steps across the target, every measurement is 100 away and the first (64) stays; a
// reading out of the ADC's range never wins.
TEST(DibTuner, CapacitorSearchKeepsTheFirstBest) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib0070* t = fe->tuner;
  t->ops.Init(t);
  struct Case {
    const char* what;
    std::function<int(int)> curve;
    int best;
  };
  const Case cases[] = {{"step across the target", [](int c) { return c < 96 ? 300 : 500; }, 64},
                        {"stuck far above the range", [](int) { return 0xFFFF; }, 64},
                        {"exact at 1", [](int c) { return c <= 1 ? 400 : 401; }, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    l.chips.tuner.set_vco_curve(c.curve);
    const int reads = l.chips.tuner.adc_reads();
    Channel ch;
    ch.freq_khz = 474000;
    EXPECT_EQ(t->ops.Tune(t, &ch), 0);
    EXPECT_EQ(l.chips.tuner.adc_reads() - reads, 7);
    EXPECT_EQ(l.chips.tuner.reg(20) & 0x7F, c.best);
  }
  ReleaseFrontEnd(fe);
}

TEST(DibBinding, AddressesBandwidthAndSnr) {
  struct A {
    uint8_t in, out;
  };
  for (const A& a : {A{0x14, 0x12}, A{0x84, 0x84}, A{0x10, 0x10}, A{0x22, 0x22}, A{0x90, 0x12}, A{0x8F, 0x8F}})
    EXPECT_EQ(CDib7070DvbtTuner::ValidAddress(a.in), a.out) << int(a.in);
  EXPECT_EQ(CDib7070DvbtTuner::BandwidthCode(6), 2);
  EXPECT_EQ(CDib7070DvbtTuner::BandwidthCode(7), 1);
  EXPECT_EQ(CDib7070DvbtTuner::BandwidthCode(5), 0);
  // SNR from mantissas and exponents against a double; zero mantissas stay finite.
  struct S {
    uint16_t ms;
    int16_t es;
    uint16_t mn;
    int16_t en;
  };
  for (const S& s : {S{200, 3, 128, 0}, S{128, 0, 255, -5}, S{17, -20, 3, 31}, S{255, 31, 1, -32}}) {
    const double want = 1000.0 * std::log10(std::pow(2.0, s.es - s.en) * s.ms / s.mn);
    EXPECT_NEAR(CDib7070DvbtTuner::SnrCdb(s.ms, s.es, s.mn, s.en), want, 1.0);
  }
  EXPECT_NEAR(CDib7070DvbtTuner::SnrCdb(0, 0, 128, 0), -12107, 1);
  EXPECT_NEAR(CDib7070DvbtTuner::SnrCdb(128, 0, 0, 0), 12107, 1);
  // Encoding of the model, read back.
  for (int snr : {0, 1234, 2500, 3000, -300}) {
    uint16_t a, b;
    hw::Dib7000p::EncodeSnr(snr, &a, &b);
    const int16_t en = int16_t((((a & 0x0F) << 2) + (b >> 14)) << 10) >> 10;
    const int16_t es = int16_t((b & 0x3F) << 10) >> 10;
    EXPECT_NEAR(CDib7070DvbtTuner::SnrCdb((b >> 6) & 0xFF, es, (a >> 4) & 0xFF, en), snr, 3) << snr;
  }
}

TEST(DibBinding, AutomaticSearchFindsTheCarrierAndLocks) {
  DibBoard b;
  auto& t = b.make32();
  ASSERT_NE(b.dib()->front_end(), nullptr);
  EXPECT_EQ(t.getTunerType(), 32u);
  EXPECT_EQ(CDib7070DvbtTuner::PoolInUse(), 1);
  t.setMode(1);
  t.setBandwidth(7);
  t.setBandwidth(5);  // not a width of this front end: 7 MHz stays
  b.clear();
  const uint64_t t0 = b.ms();
  EXPECT_EQ(t.setFrequency(177500000, 0, 0), 1u);
  const uint64_t took = b.ms() - t0;
  // The search found the carrier's own parameters, not its starting guesses (8K, 1/32).
  const Channel& ch = b.dib()->channel();
  EXPECT_EQ(ch.mode, 1);
  EXPECT_EQ(ch.guard, 1);
  EXPECT_EQ(ch.constellation, 2);
  EXPECT_EQ(ch.hp_rate, 2);
  EXPECT_EQ(ch.freq_khz, 177500u);
  EXPECT_EQ(ch.bw, 1);
  EXPECT_NEAR(b.chips.tuner.lo_khz(), 177500.0, 1.0);
  EXPECT_GE(took, 45u + 200u + 50u);  // the first tune waits for the timing word
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_NEAR(double(q >> 16), 2500.0, 2.0);
  EXPECT_EQ(q & 0xFFFF, 100u);
  EXPECT_EQ(b.dib()->bit_error_rate(), 0.0);
  // The timing word was learnt after the lock: the 7 MHz word read back, scaled to 8 MHz.
  EXPECT_EQ(b.dib()->front_end()->demod->timing, uint32_t(20452225ull * 70 / 80) * 80 / 70);
  // A weaker carrier: lower SNR, quality and a bit error rate.
  b.board.rf.fade(177500000, 50, 1225);
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_NEAR(double(q >> 16), 1225.0, 2.0);
  EXPECT_NEAR(double(q & 0xFFFF), 50.0, 1.0);
  EXPECT_GT(b.dib()->bit_error_rate(), 0.0);
}

TEST(DibBinding, NoLockWithoutAMatchingCarrier) {
  struct Case {
    const char* what;
    uint32_t hz;
    uint32_t mhz;
  };
  for (const Case& c : {Case{"empty channel", 500000000, 7}, Case{"wrong bandwidth", 177500000, 8},
                        Case{"off by a megahertz", 178500000, 7}}) {
    SCOPED_TRACE(c.what);
    DibBoard b;
    auto& t = b.make32();
    t.setMode(1);
    t.setBandwidth(c.mhz);
    const uint64_t t0 = b.ms();
    EXPECT_EQ(t.setFrequency(c.hz, 0, 0), 0u);  // the search gave up
    EXPECT_LT(b.ms() - t0, 1500u);
    uint32_t q = 7;
    EXPECT_EQ(t.getSignalStatus(&q), 0u);
    EXPECT_EQ(q, 0u);
  }
}

TEST(DibBinding, SleepOnSetInfoAndReinitialiseOnTheNextTune) {
  DibBoard b;
  auto& t = b.make32();
  t.setMode(1);
  t.setBandwidth(7);
  ASSERT_EQ(t.setFrequency(177500000, 0, 0), 1u);
  EXPECT_FALSE(b.chips.tuner.asleep());
  uint32_t any = 0;
  b.dib()->SetInfo(13, &any, 4);
  EXPECT_TRUE(b.chips.tuner.asleep());
  uint32_t flag = 0;
  b.dib()->GetInfo(13, &flag, 4);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(t.setFrequency(177500000, 0, 0), 1u);
  EXPECT_FALSE(b.chips.tuner.asleep());
  EXPECT_EQ(b.dib()->firmware_flag(), 0u);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(CDib7070DvbtTuner::PoolInUse(), 1);  // the old adapter went back first
}

TEST(DibBinding, PoolOfSixteenAdapters) {
  Rig r;
  DibChips chips(r.board);
  chiplib::CTunerI2c i2c;
  i2c.Attach(&r.board.master, &r.board.gpio);
  std::vector<std::unique_ptr<CDib7070DvbtTuner>> objs;
  for (int i = 0; i < 17; ++i) {
    objs.push_back(std::make_unique<CDib7070DvbtTuner>(0x12));
    objs.back()->SetI2c(&i2c);
    objs.back()->Initialize();
  }
  EXPECT_EQ(CDib7070DvbtTuner::PoolInUse(), 16);
  EXPECT_NE(objs[15]->front_end(), nullptr);
  EXPECT_EQ(objs[16]->front_end(), nullptr);  // no free entry: never attaches
  objs[16]->SetTvMode(1);
  EXPECT_EQ(objs[16]->CommitTune(177500000), 0);
  uint32_t q = 5;
  EXPECT_EQ(objs[16]->IsLocked(&q), 0);
  EXPECT_EQ(q, 5u);
  objs[3].reset();
  EXPECT_EQ(CDib7070DvbtTuner::PoolInUse(), 15);
  objs[16]->ClearTuneState();
  objs[16]->Initialize();
  EXPECT_NE(objs[16]->front_end(), nullptr);
  objs.clear();
  EXPECT_EQ(CDib7070DvbtTuner::PoolInUse(), 0);
  EXPECT_EQ(ks::pool_outstanding(kPoolTag), 0u);
}

// A dual board: both tuners are made (the manager attaches the front end as it makes its
// combination) and tuned from two threads released together, so that the two attaches take
// pool entries and build adapters at the same time.
TEST(DibBinding, TwoTunersAttachAndTuneFromTwoThreads) {
  ks::SteppingClock clock;
  win::ScopedClock use{clock};
  hw::Board boards[2];
  std::unique_ptr<DibChips> chips[2];
  std::unique_ptr<chiplib::COskaTuner> tuners[2];
  for (int i = 0; i < 2; ++i) {
    chips[i] = std::make_unique<DibChips>(boards[i]);
    boards[i].rf.add(Au177());
    boards[i].master.AddRef();
  }
  uint32_t locked[2] = {};
  std::latch start(2);
  std::thread th[2];
  for (int i = 0; i < 2; ++i)
    th[i] = std::thread([&, i] {
      start.arrive_and_wait();
      tuners[i] = std::make_unique<chiplib::COskaTuner>(&boards[i].master, &boards[i].gpio, 256 + 32, 0, 0x12,
                                                        nullptr, 0, Pcie885Profile());
      tuners[i]->initialize(0);
      tuners[i]->setMode(1);
      tuners[i]->setBandwidth(7);
      tuners[i]->setFrequency(177500000, 0, 0);
      uint32_t q = 0;
      locked[i] = tuners[i]->getSignalStatus(&q);
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(locked[0], 1u);
  EXPECT_EQ(locked[1], 1u);
  EXPECT_EQ(CDib7070DvbtTuner::PoolInUse(), 2);
  for (auto& t : tuners) t.reset();
  EXPECT_EQ(CDib7070DvbtTuner::PoolInUse(), 0);
}

TEST(DibBinding, RevisionOperations) {
  DibBoard b;
  b.make32();
  uint32_t v = 0;
  b.dib()->GetInfo(21, &v, 4);
  EXPECT_EQ(v, 1000u);
  EXPECT_EQ(b.dib()->GetCapabilities() & 0x4000, 0u);
  EXPECT_EQ(b.dib()->GetCapabilities() & 0x420, 0x420u);
  b.clear();
  b.dib()->ReservedOperation(1, 2, 3);
  EXPECT_TRUE(b.lines().empty());
}

TEST(DibDemod, InitSleepGpioPidAndTiming) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib7000p* d = fe->demod;
  auto& chip = l.chips.demod;
  // Attach leaves the chip reset, interface-only.
  EXPECT_EQ(chip.reg(774), 0xFFFF);
  EXPECT_EQ(chip.values_of(1029).front(), 0xFFEF);  // the board's GPIO words at reset
  EXPECT_EQ(chip.values_of(1030).front(), 0x0010);
  EXPECT_EQ(chip.reg(1029), 0xFCEF);  // then the tuner's reset and sleep lines are driven
  EXPECT_EQ(chip.reg(1030) & 0x0300, 0x0300);  // out of reset, asleep
  EXPECT_EQ(d->ops.Init(d), 0);
  struct R {
    uint16_t reg, v;
  };
  // The AGC record and the fixed set.
  for (const R& r : {R{75, 0x286A}, R{76, 600}, R{77, 10}, R{100, 118}, R{101, (0x11 << 5) | 0x1B},
                     R{102, (0x17 << 6) | 0x33}, R{105, 2432}, R{106, ((1 << 4 | 5) << 1) << 8}, R{107, 0xFFFF},
                     R{111, 0x0028}, R{112, 0x00B7}, R{113, 0xCEFF}, R{114, 0x4898}, R{115, 0x585A}, R{36, 0x0755},
                     R{17, 0xD4C0}, R{905, 0x2C8E}, R{23, 0x0138}, R{24, 0x1381}, R{74, 0x0308}, R{73, 0}, R{774, 0}})
    EXPECT_EQ(chip.reg(r.reg), r.v) << r.reg;
  // A silent chip makes the initialisation fail.
  l.board.bus.detach(0x12 >> 1);
  EXPECT_NE(d->ops.Init(d), 0);
  EXPECT_NE(d->ops.SetOutputMode(d, 1), 0);
  l.board.bus.attach8(0x12, chip);
  d->ops.Sleep(d);
  EXPECT_EQ(chip.reg(774), 0xFFFF);
  EXPECT_EQ(chip.reg(1286), 0);
  // GPIO: a line becomes an output at the value asked.
  d->SetGpio(9, 1);
  EXPECT_EQ(chip.reg(1029) & (1 << 9), 0);
  EXPECT_NE(chip.reg(1030) & (1 << 9), 0);
  EXPECT_TRUE(l.chips.tuner.asleep());
  d->SetGpio(9, 0);
  EXPECT_FALSE(l.chips.tuner.asleep());
  // PID filter and diversity.
  d->ops.SetPidFilter(d, 3, 0x0100, 1);
  EXPECT_EQ(chip.reg(244), 0x2100);
  d->ops.SetPidFilter(d, 3, 0x0100, 0);
  EXPECT_EQ(chip.reg(244), 0);
  d->ops.EnablePidFilter(d, 1);
  EXPECT_EQ(chip.reg(235) & 0x10, 0x10);
  d->ops.EnablePidFilter(d, 0);
  EXPECT_EQ(chip.reg(235) & 0x10, 0);
  d->ops.SetDiversityIn(d, 1);
  EXPECT_EQ(chip.reg(204), 6);
  EXPECT_EQ(chip.reg(205), 0x10);
  // Timing: a stored word drives the bandwidth words; the chip's measurement replaces it.
  EXPECT_EQ(d->ops.ControlTimf(d, 0, 20000000), 20000000u);
  EXPECT_EQ(uint32_t(chip.reg(23)) << 16 | chip.reg(24), 20000000u);  // code 0: 8 MHz
  d->ops.SetBandwidth(d, 2);
  EXPECT_EQ(uint32_t(chip.reg(23)) << 16 | chip.reg(24), 20000000u * 60 / 80);
  chip.set_reg(427, 0);
  EXPECT_EQ(d->ops.ControlTimf(d, 2, 0), 0u);  // the chip measured nothing (not locked)
  ReleaseFrontEnd(fe);
}

TEST(DibDemod, StatusAndMonitorFromChipWords) {
  Layer l;
  FrontEnd* fe = nullptr;
  ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe), 0);
  Dib7000p* d = fe->demod;
  auto& chip = l.chips.demod;
  Status s;
  d->ops.GetStatus(d, &s);  // nothing on air: unlocked, no signal
  EXPECT_EQ(s.lock, 0);
  EXPECT_EQ(s.errors, 0x1FFFFFu);
  EXPECT_EQ(s.strength, 0);
  // Monitor fields from raw words, including negative exponents and sign extension.
  Monitor m;
  const uint16_t r479 = uint16_t(0x9A << 4 | 0x0F), r480 = uint16_t(3 << 14 | 0xC3 << 6 | 0x3E);
  chip.set_reg(479, r479);
  chip.set_reg(480, r480);
  chip.set_reg(463, uint16_t((2 << 6 | 1 << 5 | 3 << 2 | 2) << 8 | (4 << 5 | 1 << 2 | 3)));
  chip.set_reg(464, 0x0020);
  chip.set_reg(399, 0x0FFF);
  chip.set_reg(21, 0x0200);
  chip.set_reg(425, 0);
  chip.set_reg(426, 5);
  d->ops.GetMonitor(d, &m);
  EXPECT_EQ(m.noise_m, 0x9A);
  EXPECT_EQ(m.noise_e, -1);  // (0xF << 2) + 3 = 63 as a signed 6-bit value
  EXPECT_EQ(m.signal_m, 0xC3);
  EXPECT_EQ(m.signal_e, -2);
  EXPECT_EQ(m.v399, -1);
  EXPECT_EQ(m.channel.constellation, 2);
  EXPECT_EQ(m.channel.hierarchy, 1);
  EXPECT_EQ(m.channel.alpha, 3);
  EXPECT_EQ(m.channel.mode, 2);
  EXPECT_EQ(m.channel.hp_rate, 4);
  EXPECT_EQ(m.channel.lp_rate, 1);
  EXPECT_EQ(m.channel.guard, 3);
  EXPECT_EQ(m.channel.native, 1);
  EXPECT_EQ(m.channel.inversion, -1);
  EXPECT_EQ(m.channel.priority, -1);
  EXPECT_EQ(m.inverted, 1);
  EXPECT_EQ(m.v425, 0x4000000 - 5);
  EXPECT_EQ(m.internal_khz, 60000u);
  EXPECT_EQ(m.cfg[0], 60);
  EXPECT_EQ(m.cfg[1], -14);
  EXPECT_EQ(m.lock(), 0);
  ReleaseFrontEnd(fe);
}

TEST(DibTuner, InitRevisionsBandwidthAndFilters) {
  struct Rev {
    uint8_t revision;
    int init;
  };
  for (const Rev& r : {Rev{3, 0}, Rev{2, 0}, Rev{0, 1}}) {
    SCOPED_TRACE(int(r.revision));
    Rig rig;
    hw::Dib7000p demod(rig.board.bus, 0x12);
    hw::Dib0070 tuner(r.revision);
    rig.board.bus.attach8(0x12, demod);
    rig.board.bus.attach8(0xC0, tuner, &demod);
    demod.wire_tuner(tuner);
    chiplib::CTunerI2c i2c;
    i2c.Attach(&rig.board.master, &rig.board.gpio);
    Adapter* ad = Adapter::Create(&i2c);
    BoardRecord board;
    board.inverted = 1;
    board.vhf_offset_khz = 100;
    FrontEnd* fe = nullptr;
    ASSERT_EQ(AttachDib7070(ad, 1, 0x12, &fe, board), 0);
    Dib0070* t = fe->tuner;
    EXPECT_EQ(t->ops.Init(t), r.init);
    if (r.init) {
      ReleaseFrontEnd(fe);
      ad->Release();
      continue;
    }
    EXPECT_EQ(tuner.reg(1), 0x6CC8);
    EXPECT_EQ(tuner.reg(16), 0x0002);  // clock below 24 MHz
    EXPECT_EQ(tuner.writes_to(3), 0);  // zero defaults are not written
    EXPECT_EQ(tuner.reg(22), 0x0004);
    EXPECT_EQ(tuner.reg(2) & 0x20, 0x20);  // inverted spectrum
    struct B {
      uint8_t code;
      uint16_t bits;
    };
    for (const B& b : {B{0, 0x0000}, B{1, 0x4000}, B{2, 0x8000}, B{5, 0xC000}}) {
      Channel ch;
      ch.bw = b.code;
      t->ops.SetBandwidth(t, &ch);
      EXPECT_EQ(tuner.reg(2) & 0xC000, b.bits);
      EXPECT_EQ(tuner.reg(2) & 0x20, 0x20);
    }
    // The VHF offset applies between 115 and 250 MHz; the LO lands on the offset frequency.
    struct F {
      uint32_t khz;
      double lo;
      uint16_t r7, r8;
    };
    for (const F& f : {F{177500, 177600, ((1 << 8 | 0) << 3) | 0x0703, 0x01FF},
                       F{594000, 594000, ((2 << 8 | 3) << 3) | 0x0703, 3 << 10 | 0x01FF},
                       F{858000, 858000, ((2 << 8 | 7) << 3) | 0x0703, 7 << 10 | 0x01FF}}) {
      SCOPED_TRACE(f.khz);
      Channel ch;
      ch.freq_khz = f.khz;
      t->ops.Tune(t, &ch);
      EXPECT_NEAR(tuner.lo_khz(), f.lo, 50.0);
      EXPECT_EQ(tuner.reg(7), f.r7);
      EXPECT_EQ(tuner.reg(8), f.r8);
      EXPECT_EQ(tuner.reg(21), r.revision == 2 ? 0x16E2 : 0x16A4);
    }
    Channel off;
    off.freq_khz = 600000;
    t->ops.TuneOffset(t, &off);
    EXPECT_NEAR(tuner.lo_khz(), 602750.0, 50.0);
    ReleaseFrontEnd(fe);
    ad->Release();
  }
}

TEST(DibBinding, SearchThatAnswersAtOnceOrNever) {
  struct Case {
    int polls;  // reads of 1284 the chip takes to answer
    uint32_t result;
    int min_reads, max_reads;
    uint64_t min_ms, max_ms;  // search time on the virtual clock
  };
  // Answered at the start: no poll waits. Never answered: 1000 polls, 1 ms apart, then failure.
  for (const Case& c : {Case{1, 1, 2, 2, 0, 0}, Case{1 << 30, 0, 1001, 1001, 1000, 1000}}) {
    SCOPED_TRACE(c.polls);
    DibBoard b;
    auto& t = b.make32();
    t.setMode(1);
    t.setBandwidth(7);
    b.chips.demod.set_search_polls(c.polls);
    const int reads0 = b.chips.demod.reads_of(1284);
    const uint64_t t0 = b.ms();
    EXPECT_EQ(t.setFrequency(177500000, 0, 0), c.result);
    const int reads = b.chips.demod.reads_of(1284) - reads0;
    EXPECT_GE(reads, c.min_reads);
    EXPECT_LE(reads, c.max_reads);
    // The tuner's own waits (about 9 ms) and, after a found search, the demodulator's tune.
    const uint64_t search_ms = b.ms() - t0 - (c.result ? 45 + 200 + 50 + 7 + 5 + 7 : 0);
    EXPECT_GE(search_ms, c.min_ms);
    EXPECT_LE(search_ms, c.max_ms + 40);
  }
}

TEST(DibDemod, PllWordsOfTheThreeCrystalRows) {
  struct Case {
    uint32_t crystal_khz;
    uint16_t r903, r900, r72;
    uint32_t clock_hz;
  };
  // 903 = prediv, ratio high bits, range, reset; 900 = bypass, ratio low bits, modulo,
  // ADC clock source, IO clock, bypass divider, reference divider.
  for (const Case& c : {Case{12000, 39, 20 << 9 | 2 << 7 | 1 << 6 | 1 << 5, 0xD20C, 60000000},
                        Case{13000, 71, 37 << 9 | 2 << 7 | 1 << 6 | 1 << 5, 0xD20B, 60125000},
                        Case{27000, 39, 8 << 9 | 2 << 7 | 1 << 6 | 1 << 5, 0xD20C, 60000000}}) {
    SCOPED_TRACE(c.crystal_khz);
    Layer l;
    BoardRecord board;
    board.crystal_khz = c.crystal_khz;
    FrontEnd* fe = nullptr;
    ASSERT_EQ(AttachDib7070(l.adapter, 1, 0x12, &fe, board), 0);
    EXPECT_EQ(l.chips.demod.reg(903), c.r903);
    EXPECT_EQ(l.chips.demod.reg(900), c.r900);
    EXPECT_EQ(l.chips.demod.reg(72), c.r72);
    EXPECT_EQ(uint32_t(l.chips.demod.reg(18)) << 16 | l.chips.demod.reg(19), c.clock_hz);
    EXPECT_EQ(fe->tuner->cfg.clock_khz, c.crystal_khz);
    ReleaseFrontEnd(fe);
  }
}

TEST(DibBinding, LocksOnEveryDvbtCarrierOfTheDefaultPlan) {
  DibBoard b;
  b.board.rf.clear();
  const std::vector<hw::Carrier> dvbt = b.add_default_carriers(hw::Standard::Dvbt);
  ASSERT_EQ(dvbt.size(), 3u);
  auto& t = b.make32();
  t.setMode(1);
  for (const auto& c : dvbt) {
    SCOPED_TRACE(c.freq_hz);
    t.setBandwidth(c.bandwidth_hz / 1000000);
    ASSERT_EQ(t.setFrequency(uint32_t(c.freq_hz), 0, 0), 1u);
    EXPECT_NEAR(b.chips.tuner.lo_khz() * 1000.0, double(c.freq_hz), 1000.0);
    uint32_t q = 0;
    EXPECT_EQ(t.getSignalStatus(&q), 1u);
    EXPECT_NEAR(double(q >> 16), c.snr_cdb, 2.0);
    const Channel& ch = b.dib()->channel();
    EXPECT_EQ(ch.mode, c.dvbt.mode);
    EXPECT_EQ(ch.guard, c.dvbt.guard);
    EXPECT_EQ(ch.constellation, c.dvbt.constellation);
    EXPECT_EQ(ch.hp_rate, c.dvbt.hp_rate);
  }
  // A demodulator that stops answering reads as unlocked.
  b.board.bus.detach(0x12 >> 1);
  uint32_t q = 9;
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
  EXPECT_EQ(q, 0u);
}

// Every field of the monitor record against the chip model: a locked tune on a carrier with
// uncommon parameters (what the search found, the lock, SNR, errors, AGC and the timing the
// chip measured), and the plain words the model holds as they are, chosen so that every mask,
// shift and sign extension shows.
TEST(DibDemod, MonitorRecordFollowsTheChip) {
  DibBoard b;
  b.board.rf.clear();
  hw::Carrier c = Au177();
  c.dvbt = {0, 3, 1, 4, 1, 1, 2};  // 2K, guard 1/4, 16-QAM, 7/8 (LP 2/3), hierarchical, alpha 2
  b.board.rf.add(c);
  auto& t = b.make32();
  t.setMode(1);
  t.setBandwidth(7);
  ASSERT_EQ(t.setFrequency(177500000, 0, 0), 1u);
  b.board.rf.fade(177500000, 50, 1225);  // weaker: the chip counts errors
  auto& chip = b.chips.demod;
  struct Raw {
    uint16_t reg, v;
  };
  for (const Raw& r : {Raw{388, 0xFFF3}, Raw{389, 0x1234}, Raw{390, 0x0005}, Raw{391, 0xABCD}, Raw{400, 0x4321},
                       Raw{399, 0x0800}, Raw{481, 0xA5 << 6 | 0x21}, Raw{506, 0x0506}, Raw{508, 0x0508},
                       Raw{429, 0xFFFF}, Raw{430, 0xFFFE}, Raw{425, 0x0300}, Raw{426, 0x0010}, Raw{21, 0x0201},
                       Raw{22, 0x0002}, Raw{488, 0x0488}, Raw{485, 0x0002}, Raw{484, 0xC005}, Raw{392, 0x0392},
                       Raw{393, 0x0393}, Raw{397, 0x0397}})
    chip.set_reg(r.reg, r.v);
  Dib7000p* d = b.dib()->front_end()->demod;
  Monitor m;
  ASSERT_EQ(d->ops.GetMonitor(d, &m), 0);
  EXPECT_EQ(m.agc1, 0x31234u);
  EXPECT_EQ(m.agc2, 0x5ABCDu);
  EXPECT_EQ(m.agc_global, (100 - 50) * 65535 / 100);  // the model's AGC at 50 % strength
  // 509 reads 0xC8 when locked: bits 7, 6 (the lock) and 3.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(m.flags[i], i == 8 || i == 9 || i == 12 ? 1 : 0) << i;
  EXPECT_EQ(m.lock(), 1);
  EXPECT_EQ(m.v400, 0x4321);
  EXPECT_EQ(m.v399, -2048);
  // The estimators' words for the carrier's SNR, decoded back to it.
  uint16_t r479, r480;
  hw::Dib7000p::EncodeSnr(1225, &r479, &r480);
  EXPECT_EQ(m.noise_m, (r479 >> 4) & 0xFF);
  EXPECT_EQ(m.signal_m, (r480 >> 6) & 0xFF);
  EXPECT_NEAR(CDib7070DvbtTuner::SnrCdb(m.signal_m, m.signal_e, m.noise_m, m.noise_e), 1225, 3);
  EXPECT_EQ(m.v481m, 0xA5);
  EXPECT_EQ(m.v481e, 0x21 - 64);
  EXPECT_EQ(m.errors, uint32_t(2000 - 1225) * 50u);  // the model's count at 12.25 dB
  EXPECT_EQ(m.v506, 0x0506);
  EXPECT_EQ(m.v508, 0x0508);
  EXPECT_EQ(m.v429, -1);
  EXPECT_EQ(m.v427, uint32_t(chip.reg(23)) << 16 | chip.reg(24));  // the timing it measured
  EXPECT_EQ(m.internal_khz, 60000u);
  EXPECT_EQ(m.bw, 1);
  EXPECT_EQ(m.inverted, 1);
  EXPECT_EQ(m.v425, 0x4000000 - (0x0010 - 0x1000000));
  EXPECT_EQ(m.v21, 0x10002u);  // 25 bits: the inversion bit 9 of 21 falls outside
  EXPECT_EQ(m.v488, 0x0488);
  // The channel the chip found, without frequency, bandwidth, inversion or priority.
  EXPECT_EQ(m.channel.freq_khz, 0u);
  EXPECT_EQ(m.channel.bw, 0);
  EXPECT_EQ(m.channel.mode, c.dvbt.mode);
  EXPECT_EQ(m.channel.guard, c.dvbt.guard);
  EXPECT_EQ(m.channel.constellation, c.dvbt.constellation);
  EXPECT_EQ(m.channel.hp_rate, c.dvbt.hp_rate);
  EXPECT_EQ(m.channel.lp_rate, c.dvbt.lp_rate);
  EXPECT_EQ(m.channel.hierarchy, c.dvbt.hierarchy);
  EXPECT_EQ(m.channel.alpha, c.dvbt.alpha);
  EXPECT_EQ(m.channel.native, 1);
  EXPECT_EQ(m.channel.inversion, -1);
  EXPECT_EQ(m.channel.priority, -1);
  EXPECT_EQ(m.f485a, 1);
  EXPECT_EQ(m.f485b, 0);
  EXPECT_EQ(m.v484a, 3);
  EXPECT_EQ(m.v484b, 5);
  EXPECT_EQ(m.v392, 0x0392);
  EXPECT_EQ(m.v393, 0x0393);
  EXPECT_EQ(m.v397, 0x0397);
  EXPECT_EQ(m.baseband, 1);
  EXPECT_EQ(m.cfg[0], 60);
  EXPECT_EQ(m.cfg[1], -14);
  EXPECT_EQ(m.cfg[2], 0);
  EXPECT_EQ(m.sampling_khz, (uint32_t(chip.reg(18)) << 16 | chip.reg(19)) / 1000);
  EXPECT_EQ(m.sampling_khz, 60000u);
  // Off air: no flag, the timing the chip measures is 0, the error words are what it last held.
  b.board.rf.set_on_air(177500000, false);
  chip.set_reg(500, 0x0001);
  chip.set_reg(501, 0x0002);
  d->ops.GetMonitor(d, &m);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(m.flags[i], 0) << i;
  EXPECT_EQ(m.agc_global, 65535);
  EXPECT_EQ(m.errors, 0x10002u);
  EXPECT_EQ(m.v427, 0u);
}
