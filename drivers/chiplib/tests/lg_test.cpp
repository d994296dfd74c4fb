/*
 * Checks the LG demodulator combinations of types 8, 12, 14 and 30 from tuner bytes to status
 * words, together with the SNR tables. Tunes name the picture carrier, while the simulated signal
 * sits at the channel centre 1.75 MHz higher. The demodulator model is linked to the RF and PLL
 * models, so a lock depends on the bytes that reached the tuner as well as on the modulation. In
 * digital mode the status word carries the SNR in hundredths of a decibel in its upper half and a
 * percentage in its lower half.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "chiplib/lg.h"
#include "rig.h"

using namespace chiplib;

namespace {

// An LG front end: demodulator model, PLL tuner whose IF puts the channel centre at 44 MHz.
template <class Demod>
struct LgBoard : Rig {
  Demod demod;
  hw::PllTuner pll{62500, 44000000};
  // The trailing arguments go to the demodulator model's constructor, for example the chip number
  // 3303.
  template <class... A>
  LgBoard(uint8_t demod_addr, bool gated, A... a) : demod(a...) {
    board.bus.attach8(demod_addr, demod);
    // The choice has to be made at compile time: for a model that does not derive from hw::Gate,
    // &demod would not convert to the gate pointer. Such boards ignore the gated argument.
    if constexpr (std::is_base_of_v<hw::Gate, Demod>)
      board.bus.attach8(0xC2, pll, gated ? &demod : nullptr);
    else
      board.bus.attach8(0xC2, pll);
    board.gpio.wire_reset(0x01, demod);
    demod.link(board.rf, pll);
  }
};

}  // namespace

TEST(Lg062f, InitTuneLockTrace) {
  LgBoard<hw::Lgdt330x> b(0x1C, false, 3303);
  hw::RegisterSink ifdemod;
  b.board.bus.attach8(0x86, ifdemod);
  auto& t = b.make(256 + 14);
  EXPECT_TRUE(InOrder(b.lines(), {"G 01=00", "G 01=01", "W 1C 00", "R 1D 00"}));
  b.clear();
  t.setMode(1);
  t.setModulation(3);
  EXPECT_EQ(t.getLockWaitTime(), 186u);
  EXPECT_TRUE(InOrder(b.lines(), {"G 20=20", "G 01=01", "W 86 00 20", "W 86 01 00", "W 86 02 00", "W 1C 00 43",
                                  "W 1C 00 43", "W 1C 00 43", "W 1C 0D 00", "W 1C 4A 9B", "W 1C 02 00",
                                  "W 1C 02 01"}));
  b.board.rf.add({569000000, hw::Standard::Vsb8, 2500});
  b.clear();
  EXPECT_EQ(t.setFrequency(567250000, 0, 0), 1u);
  // N = (567.25 + 44 + 1.75) MHz / 62.5 kHz = 9808 = 0x2650; UHF 0x86 0x04; aux 0x9E 0x50.
  EXPECT_TRUE(InOrder(b.lines(), {"W C2 26 50 86 04", "W C2 9E 50", "W 1C 02 00", "W 1C 02 01"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  // noise count 10 -> 1000 log10(25571 / 84) = 2483 (24.83 dB), 91 % of 27 dB
  EXPECT_EQ(q, (2483u << 16) | 91u);
  // No retune follows. The carrier on air is still 8-VSB, so changing the modulation alone is
  // enough to lose the lock.
  t.setModulation(1);  // 256-QAM: nothing on air there
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
  EXPECT_EQ(t.getLockWaitTime(), 316u);
}

TEST(Lg081f, GateAroundPllAndQamLock) {
  LgBoard<hw::Lgdt3304> b(0xB2, true);
  hw::RegisterSink ifdemod;
  b.board.bus.attach8(0x86, ifdemod);
  auto& t = b.make(256 + 30);
  t.setMode(1);
  t.setModulation(1);
  b.board.rf.add({569000000, hw::Standard::Qam256, 3000});
  b.clear();
  EXPECT_EQ(t.setFrequency(567250000, 0, 0), 1u);
  // Bit 0x20 of demodulator register 0x0001 keeps the gate closed. It is read as 20, cleared
  // before the PLL bytes, and set again by a second read and write once they are through.
  EXPECT_TRUE(InOrder(b.lines(), {"W B2 00 01", "R B3 20", "W B2 00 01 00", "W C2 26 50 86 04", "W C2 9E 40",
                                  "W B2 00 01", "R B3 00", "W B2 00 01 20"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_NEAR(double(q >> 16), 3000.0, 15.0);
  // The percentage is relative to 34 dB for 256-QAM, so an SNR of 3000 gives 88.
  EXPECT_EQ(q & 0xFFFF, (q >> 16) * 100 / 3400);
  b.board.rf.clear();
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
}

TEST(Lg3302, TemicAnalogPollAndDigitalLock) {
  LgBoard<hw::Lgdt330x> b(0x1C, false, 3302);
  auto& t = b.make(256 + 8);
  uint32_t flags = 0;
  t.getProperty(3, &flags, 4);
  EXPECT_EQ(flags & 0x4, 0x4u);  // two RF inputs
  t.setMode(0);
  t.setStandard(0x1);  // analog entry (the digital one is selected at construction)
  b.clear();
  EXPECT_EQ(t.setFrequency(61250000, 0, 0), 1u);
  // analog: N = (61.25 + 45.75) / 0.0625 = 0x06B0, low band 0x8E 0xA2; lock bit polled, sent
  // again with the lock bit cleared from the control byte (0x8E has none).
  EXPECT_EQ(b.lines(), (Lines{"G 08=08", "W C2 06 B0 8E A2", "R C3 40", "W C2 06 B0 8E A2"}));
  t.setMode(1);
  t.setModulation(3);
  b.board.rf.add({569000000, hw::Standard::Vsb8, 2200});
  EXPECT_EQ(t.setFrequency(567250000, 0, 0), 1u);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_NEAR(double(q >> 16), 2200.0, 20.0);  // one noise count is ~15 cB here
  // Dividing hundredths of a decibel by 27 gives the percentage of 27 dB directly: 2200 / 27 = 81.
  EXPECT_EQ(q & 0xFFFF, (q >> 16) / 27);
}

TEST(Lg3302, T7611QamQualityFromErrorWord) {
  LgBoard<hw::Lgdt330x> b(0x1C, false, 3302);
  auto& t = b.make(256 + 12);
  t.setMode(1);
  t.setModulation(0);
  b.board.rf.add({569000000, hw::Standard::Qam64, 2000});
  b.clear();
  EXPECT_EQ(t.setFrequency(567250000, 0, 0), 1u);
  EXPECT_TRUE(InOrder(b.lines(), {"W C2 26 50 8E 3C", "W C2 9E 50", "W 1C 01 00", "W 1C 01 4F"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_NEAR(double(q >> 16), 2000.0, 2.0);
  t.setMode(0);
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q, 100u);  // analog: the combination reports full quality
}

TEST(LgTables, SnrTablesFollowTheirLogFormulas) {
  for (int x = 0; x < 512; ++x) {
    // The index is the noise count and the entry is in hundredths of a decibel: at x = 0, 1000
    // log10(25571 / 4) = 3806. The tolerance of 1 leaves room for rounding, while the literal
    // values below pin the first entries exactly.
    EXPECT_NEAR(LgVsbSnrTable()[x], 1000 * std::log10(25571.0 / (8 * x + 4)), 1.0) << x;
    EXPECT_NEAR(LgQamSnrTable()[x], 1000 * std::log10(std::pow(10.0, 5.235) / (8 * x + 1)), 1.0) << x;
  }
  for (int x = 0; x < 1024; ++x) EXPECT_NEAR(Lg3302VsbSnrTable()[x], 1000 * std::log10(14384.0 / (8 * x + 8)), 1.0);
  const uint16_t vsb[] = {3806, 3329, 3107, 2961, 2851, 2764}, qam[] = {5235, 4281, 4005, 3837, 3717, 3622},
                 v3302[] = {3255, 2954, 2778, 2653, 2556, 2477};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(LgVsbSnrTable()[i], vsb[i]);
    EXPECT_EQ(LgQamSnrTable()[i], qam[i]);
    EXPECT_EQ(Lg3302VsbSnrTable()[i], v3302[i]);
  }
  EXPECT_EQ(LgVsbSnrTable()[511], 796);
  EXPECT_EQ(LgQamSnrTable()[511], 1623);
  EXPECT_EQ(Lg3302VsbSnrTable()[1023], 244);
}

TEST(LgTables, PllBandSwitchingMatchesTunerTables) {
  // Published band-switch tables: LG modules VHF-L/VHF-H/UHF = port bits 0x01/0x02/0x04
  // (crossovers 165/450 MHz); T7611 the same bits; Temic 4042 0xA0/0x90/0x30.
  struct Case {
    uint32_t type, f;
    uint8_t band;
  } cases[] = {{14, 57000000, 0x01}, {14, 177250000, 0x02}, {14, 471250000, 0x04}, {12, 57000000, 0x39},
               {12, 177250000, 0x3A}, {12, 471250000, 0x3C}, {8, 57000000, 0xA0}, {8, 177250000, 0x90},
               {8, 471250000, 0x30}};
  // A new board for each case makes writes()[0] the first PLL write of that case. No carrier is on
  // air and the result of the tune is ignored, because only the bytes matter. The type 12 bytes
  // are 0x38 plus the port bit, so 0x39 is VHF-L.
  for (auto c : cases) {
    LgBoard<hw::Lgdt330x> b(0x1C, false, c.type == 14 ? 3303 : 3302);
    hw::RegisterSink ifdemod;
    b.board.bus.attach8(0x86, ifdemod);
    auto& t = b.make(256 + c.type);
    t.setMode(1);
    t.setFrequency(c.f, 0, 0);
    ASSERT_FALSE(b.pll.writes().empty());
    auto w = b.pll.writes()[0];
    // 45750000 is the 44 MHz IF plus the 1.75 MHz from picture carrier to channel centre. For 57
    // MHz this gives 102.75 MHz / 62.5 kHz = 1644.
    EXPECT_EQ(w[0] << 8 | w[1], int((uint64_t(c.f) + 45750000) / 62500)) << c.type << " " << c.f;
    EXPECT_EQ(w[3], c.band) << c.type << " " << c.f;
  }
}
