/*
 * Checks the MT2060 tuner driver against simulated chips, from the bytes on the bus and from the
 * oscillator frequencies the chip model ends up with. The first test goes through the tuner
 * manager and a ZL10353 whose gate stands between the bus and the tuner; the others drive
 * Mt2060Tuner directly on MtBench. ChangeFreq and Open answer with status words made of flag bits,
 * so the tests often mask out the bits they need.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "chiplib/mt2060.h"
#include "rig.h"

using namespace chiplib;

namespace {

// The MT2060 alone on the bus, driven directly.
struct MtBench : Rig {
  hw::Mt2060 chip;
  CTunerI2c access;
  Mt2060Tuner mt{0xC0};
  // Open is left to each test, so that a bench can first have its chip removed or replaced.
  MtBench() {
    board.bus.attach8(0xC0, chip);
    access.Attach(&board.master, &board.gpio);
    mt.AttachI2c(&access);
  }
};

// Looks for a mixing product |n*LO1 - m*LO2|, n and m from 1 to 5, strictly inside the output
// band. With f_out 36166667 and bw 8750000 that band runs from 31791667 to 40541667 Hz.
bool SpurInOutputBand(uint64_t lo1, uint64_t lo2, uint64_t f_out, uint64_t bw) {
  for (int n = 1; n <= 5; ++n)
    for (int m = 1; m <= 5; ++m) {
      int64_t p = std::llabs(int64_t(n * lo1) - int64_t(m * lo2));
      if (p > int64_t(f_out - bw / 2) && p < int64_t(f_out + bw / 2)) return true;
    }
  return false;
}

}  // namespace

TEST(Mt2060, InitAndTuneThroughDemodGateTrace) {
  Rig r;
  hw::Zl10353 demod(r.board.bus, 0x14);
  hw::Mt2060 chip;
  r.board.bus.attach8(0x1E, demod);
  r.board.bus.attach8(0xC0, chip, &demod);
  demod.link(r.board.rf, chip);
  auto& t = r.make(256 + 22);
  EXPECT_TRUE(InOrder(r.lines(), {"W 1E 7F ; R 1F 14", "W 1E 62 1A", "W C0 00 ; R C1 63",
                                  "W C0 01 3F 74 80 08 93 88 80 60 20 1E 31 FF 80 FF 00 2C 42", "W C0 0B 31",
                                  "W 1E 62 0A"}));
  t.setMode(1);
  r.board.rf.add({602000000, hw::Standard::Dvbt, 2200});
  r.clear();
  ASSERT_EQ(t.setFrequency(602000000, 0, 0), 1u);
  Lines l = r.lines();
  // Every MT2060 access lies inside the gate; the demodulator gets the channel's 7 MHz nominal
  // rate before and its channel step after.
  const auto open = std::find(l.begin(), l.end(), "W 1E 62 1A"), shut = std::find(l.begin(), l.end(), "W 1E 62 0A");
  // A missing gate opening leaves open at end(), so open < shut fails then too.
  ASSERT_TRUE(open < shut && shut != l.end());
  for (auto i = l.begin(); i != l.end(); ++i) {
    if (i->rfind("W C0", 0) == 0) {
      EXPECT_TRUE(i > open && i < shut) << *i;
    }
  }
  EXPECT_TRUE(InOrder(l, {"W 1E 65 5A", "W 1E 66 E9", "W 1E 62 1A", "W C0 01 4D 71 02 DB 93",
                          "W C0 06 ; R C1 88", "W 1E 62 0A", "W 1E E4 00", "W 1E E5 2A"}));  // register 12 already has bit 7
  EXPECT_EQ(demod.bandwidth_hz(), 7000000u);
  ASSERT_TRUE(chip.tuned_hz());
  EXPECT_NEAR(double(*chip.tuned_hz()), 602000000.0, 50000.0);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q >> 16, 2200u);
}

TEST(Mt2060, LoRelationAndNoSpursInBand) {
  MtBench b;
  ASSERT_TRUE(MtOk(b.mt.Open(0xC0, 0)));
  const uint32_t f_out = 36166667, bw = 8750000;
  int avoided = 0, tried = 0;
  for (uint32_t f = 50000000; f <= 858000000; f += 4000000) {
    uint32_t st = b.mt.ChangeFreq(f, 1220000000, f_out, bw);
    ASSERT_TRUE(MtOk(st)) << f << " " << std::hex << st;
    ++tried;
    // The chip's own registers: LO1 - LO2 - f_in = f_out within a step.
    uint64_t lo1 = b.chip.lo1(), lo2 = b.chip.lo2();
    EXPECT_NEAR(double(lo1) - double(lo2) - f, double(f_out), 50000.0) << f;
    EXPECT_EQ(lo1, b.mt.lo1());
    if (st & 0x001F0000) ++avoided;
    // The driver may fail to dodge a spur, but then has to report it; with the bit clear the LO
    // pair must be free of products in the band.
    if (!(st & kMtSpurPresent)) {
      EXPECT_FALSE(SpurInOutputBand(lo1, lo2, f_out, bw)) << f;
    }
  }
  EXPECT_GT(avoided, 0) << "no channel needed avoidance out of " << tried;
}

TEST(Mt2060, BandsParametersAndFailures) {
  MtBench b;
  ASSERT_TRUE(MtOk(b.mt.Open(0xC0, 0)));
  // The band is the high nibble of register 1 and changes between 810000000 and 810000001 Hz. The
  // 50 MHz case stands between these two so that the LO words change and register 1 is written
  // again.
  struct Case {
    uint32_t f;
    int band;
  } cases[] = {{810000000, 2}, {50000000, 11}, {810000001, 1}};  // unchanged LO words write nothing
  for (auto c : cases) {
    b.mt.ChangeFreq(c.f, 1220000000, 36166667, 7750000);
    EXPECT_EQ(b.chip.reg(1) >> 4, c.band) << c.f;
  }
  b.clear();
  EXPECT_EQ(b.mt.SetOutputMode(2), kMtInvalidParam);
  EXPECT_TRUE(b.lines().empty());
  EXPECT_EQ(b.mt.SetParam(99, 1), kMtInvalidParam);
  EXPECT_TRUE(b.mt.ChangeFreq(40000000, 1220000000, 36166667, 7750000) & kMtFinRange);

  b.chip.set_reg(0, 0x64);  // not an MT2060: closed again
  MtBench wrong;
  // detach takes the 7-bit address, 0xC0 >> 1 = 0x60, where attach8 takes the 8-bit one.
  wrong.board.bus.detach(0xC0 >> 1);
  hw::Eeprom other;  // answers, but with 0x00 in register 0
  wrong.board.bus.attach8(0xC0, other);
  uint32_t st = wrong.mt.Open(0xC0, 0);
  EXPECT_EQ(st & kMtBadPart, kMtBadPart);
  EXPECT_FALSE(wrong.mt.is_open());
  MtBench silent;
  silent.board.bus.detach(0xC0 >> 1);
  EXPECT_EQ(silent.mt.Open(0xC0, 0), kMtCommError);
}
