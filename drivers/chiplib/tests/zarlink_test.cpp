#include <gtest/gtest.h>

#include "chiplib/zarlink.h"
#include "rig.h"

using namespace chiplib;

namespace {

// A ZL10353 board: demodulator at 0x1E (reset on GPIO 0x01), PLL tuner behind it.
struct ZlBoard : Rig {
  hw::Zl10353 demod;
  hw::PllTuner pll;
  ZlBoard(uint8_t id, uint32_t step, uint8_t tuner_addr = 0xC2, bool gated = true)
      : demod(board.bus, id), pll(step, 36166667) {
    board.bus.attach8(0x1E, demod);
    board.bus.attach8(tuner_addr, pll, gated ? &demod : nullptr);
    board.gpio.wire_reset(0x01, demod);
    demod.link(board.rf, pll);
  }
};

}  // namespace

TEST(Zl10353, Dnos104zInitTuneLockTrace) {
  ZlBoard b(0x14, 166666);
  auto& t = b.make(256 + 21);
  EXPECT_EQ(t.getTunerType(), 21u);
  EXPECT_TRUE(InOrder(b.lines(), {"G 01=00", "G 01=01", "G 20=00", "W 1E 7F ; R 1F 14"}));
  b.clear();
  t.setMode(1);
  EXPECT_TRUE(InOrder(b.lines(), {"W 1E 50 ; R 1F 00", "W 1E 50 03", "W 1E 51 64", "W 1E 52 46", "W 1E 53 15",
                                  "W 1E 54 0F", "W 1E 55 80", "W 1E 6C ; R 1F 00", "W 1E 6D ; R 1F 00"}));
  t.setBandwidth(8);
  b.board.rf.add({474000000, hw::Standard::Dvbt, 2400});
  b.clear();
  EXPECT_EQ(t.setFrequency(474000000, 0, 0), 1u);
  // N = (474 MHz + 36.166667 MHz + 83.333 kHz) / 166.666 kHz = 3061 = 0x0BF5, UHF band 0xBC08.
  EXPECT_TRUE(InOrder(b.lines(), {"W 1E 55 80", "W 1E EA 01", "W 1E EA 00", "W 1E 56 28 20", "W 1E 5E 00",
                                  "W 1E 65 67", "W 1E 66 E5", "W 1E 6C CD", "W 1E 6D 7E", "W 1E 62 0A",
                                  "W 1E 67 C2", "W 1E 68 0B", "W 1E 69 F5", "W 1E 6A BC", "W 1E 6B 08",
                                  "W 1E 70 01", "> W C2 0B F5 BC 08", "W 1E E4 00", "W 1E E5 30", "W 1E E9 02",
                                  "W 1E E7 40", "W 1E E8 10"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q, (2400u << 16) | 99u);  // SNR byte 192 -> 24.00 dB, 99 %
  b.board.rf.clear();
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
  EXPECT_EQ(q, 0u);
}

TEST(Zl10353, OlderPartLayoutAndAuxBytes) {
  ZlBoard b(0x13, 166666, 0xC0);
  auto& t = b.make(256 + 11);  // T7579 at 0xC0, layout A
  t.setMode(1);
  b.board.rf.add({562000000, hw::Standard::Dvbt, 2000});
  b.clear();
  EXPECT_EQ(t.setFrequency(562000000, 0, 0), 1u);
  // N = (562 + 36.25) MHz / 166.666 kHz = 3589 = 0x0E05; band 0xBC08 | 0x10 (7 MHz);
  // aux (0xBC08 & 0xDC00) | 0x9C20 = 0x9C20.
  EXPECT_TRUE(InOrder(b.lines(), {"W 1E 50 80", "W 1E 8E 40", "W 1E 67 28 20", "W 1E 51 41", "W 1E 52 15",
                                  "W 1E 53 F4", "W 1E 56 31", "W 1E 57 05", "W 1E 54 64", "W 1E 55 00",
                                  "W 1E 8C 33", "W 1E 75 31", "W 1E 88 0A", "W 1E 58 C0", "W 1E 59 0E",
                                  "W 1E 5A 05", "W 1E 5B BC", "W 1E 5C 18", "W 1E 5D 01", "> W C0 0E 05 BC 18",
                                  "W 1E 5B 9C", "W 1E 5C 20", "W 1E 5D 01", "> W C0 0E 05 9C 20"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q >> 16, 2000u);  // SNR byte 200 x 10
}

TEST(Zl10353, SkippedFrequenciesAndSilentChipFail) {
  ZlBoard b(0x14, 166666);
  auto& t = b.make(256 + 21);
  t.setMode(1);
  b.clear();
  EXPECT_EQ(t.setFrequency(777250000, 0, 0), 0u);  // passed over, reported as not tuned
  EXPECT_TRUE(b.lines().empty());
  b.board.bus.detach(0x1E >> 1);  // demodulator gone: the tune fails, never success
  EXPECT_EQ(t.setFrequency(474000000, 0, 0), 0u);
  uint32_t q = 1;
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
}

TEST(Zl10353, NominalRateWordsFromAdcClock) {
  // Datasheet: nominal rate = bw * 8/7 MHz * 2^17 / 45.056 MHz ADC clock, rounded.
  for (uint32_t bw : {6u, 7u, 8u}) {
    ZlBoard b(0x14, 166666);
    auto& t = b.make(256 + 21);
    t.setMode(1);
    t.setBandwidth(bw);
    t.setFrequency(474000000, 0, 0);
    double want = bw * 8.0 / 7.0 * 131072.0 / 45.056;
    int got = b.demod.reg(0x65) << 8 | b.demod.reg(0x66);
    EXPECT_NEAR(got, want, 1.0) << bw;
  }
}

TEST(Zl10353, Fe6600AnalogIfModulatorAndPll) {
  ZlBoard b(0x14, 62500, 0xC2, false);
  hw::RegisterSink ifmod;
  b.board.bus.attach8(0x8A, ifmod);
  auto& t = b.make(256 + 20);
  t.setMode(0);
  b.clear();
  t.setStandard(0x40);  // PAL-G -> key 0x8
  Lines l = b.lines_for(0x8A);
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(l[0], "W 8A 10 00 20 00 03");
  EXPECT_EQ(l[6], "W 8A 10 10 22 01 34");
  b.clear();
  EXPECT_EQ(t.setFrequency(503250000, 0, 0), 1u);
  // analog: N = (503.25 + 38.9) MHz / 62.5 kHz = 8674 = 0x21E2, band 0xF618, lock polled
  EXPECT_EQ(b.lines(), (Lines{"W C2 21 E2 F6 18", "R C3 40", "W C2 21 E2 B6 18"}));
}

TEST(PllDividers, MatchFormulaAndBandSwitchTables) {
  // N = (f + IF + offset) / step; band bits per the tuners' published band-switch tables
  // (VHF-III 0x02 below ~470 MHz, UHF 0x08 above for the DVB-T modules).
  struct Case {
    uint32_t type, f, step, offset;
    uint8_t band;
  } cases[] = {{21, 474000000, 166666, 83333, 0x08}, {21, 226500000, 166666, 83333, 0x02},
               {25, 858000000, 166666, 83333, 0x08}, {25, 191500000, 166666, 83333, 0x02},
               {11, 474000000, 166666, 83333, 0x08 | 0x10}, {11, 205500000, 166666, 83333, 0x02 | 0x10},
               {10, 474000000, 125000, 62500, 0x0C}, {10, 184500000, 125000, 62500, 0x02}};
  for (auto c : cases) {
    ZlBoard b(0x14, c.step, c.type == 11 ? 0xC0 : 0xC2);
    auto& t = b.make(256 + c.type);
    t.setMode(1);
    b.clear();
    t.setFrequency(c.f, 0, 0);
    ASSERT_FALSE(b.demod.writes().empty());
    uint64_t n = (uint64_t(c.f) + 36166667 + c.offset) / c.step;
    ASSERT_FALSE(b.pll.writes().empty()) << c.type;
    auto w = b.pll.writes()[0];
    EXPECT_EQ(w[0] << 8 | w[1], int(n)) << c.type << " " << c.f;
    EXPECT_EQ(w[3], c.band) << c.type << " " << c.f;
    EXPECT_LT(std::llabs(int64_t(*b.pll.tuned_hz()) - int64_t(c.f)), int64_t(c.step)) << c.type;
  }
}
