/*
 * Runs tuner type 24 through the tuner manager against a simulated S5H1409 or S5H1411 and a PLL
 * tuner. ShBoard wires the chips, the manager made on it initializes them, and each test then sets
 * mode and modulation, tunes, and polls getSignalStatus. A poll returns the lock and fills a word
 * with the quality in hundredths of a dB in the high half and a figure that reaches 100 in the low
 * half.
 */
#include <gtest/gtest.h>

#include "chiplib/samsung.h"
#include "rig.h"

using namespace chiplib;

namespace {

struct ShBoard : Rig {
  hw::S5h14xx demod;
  hw::PllTuner pll{62500, 44000000};
  explicit ShBoard(bool s5h1411) : demod(s5h1411) {
    board.bus.attach8(0x32, demod);
    board.bus.attach8(0x34, demod.second());
    board.bus.attach8(0xC2, pll);
    board.gpio.wire_reset(0x01, demod);
    demod.link(board.rf, pll);
  }
};

}  // namespace

TEST(Sanyo6A27, S5h1409InitTuneLockTrace) {
  ShBoard b(false);
  auto& t = b.make(256 + 24);
  EXPECT_TRUE(InOrder(b.lines(), {"G 01=00", "G 01=01", "W 32 38", "R 33 00 00", "W 32 39", "R 33 00 00",
                                  "W 32 FA 00 00", "W 32 E2 01 00", "W 32 B1 00 0E", "W 32 F5 00 00",
                                  "W 32 F5 00 01"}));
  // InOrder lets extra lines pass, so this count is what limits the init to one 0-then-1 pulse of
  // 0xF5.
  EXPECT_EQ(b.demod.writes_to(0xF5), 2);
  b.clear();
  t.setMode(1);
  t.setModulation(3);
  // Each wanted entry uses up one trace line, so the repeated entry asks for at least three such
  // writes.
  EXPECT_TRUE(InOrder(b.lines(), {"W 32 F4 00 00", "W 32 F4 00 00", "W 32 F4 00 00", "W 32 F5 00 00",
                                  "W 32 F5 00 01", "W 32 AB 01 00"}));
  b.board.rf.add({569000000, hw::Standard::Vsb8, 2450});
  b.clear();
  EXPECT_EQ(t.setFrequency(567250000, 0, 0), 1u);
  // 0x2650 is 9808 steps of 62.5 kHz, or 613 MHz: the 569 MHz channel centre plus the 44 MHz IF.
  // The requested 567.25 MHz lies 1.75 MHz below that centre.
  EXPECT_EQ(b.lines_for(0xC2), (Lines{"W C2 26 50 8B 18", "W C2 C1", "W C2 E1"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q, (2500u << 16) | 100u);  // count 874: first key below it is 873 -> 25.00 dB
}

TEST(Sanyo6A27, S5h1411SecondAddressAndQam) {
  ShBoard b(true);
  auto& t = b.make(256 + 24);
  EXPECT_TRUE(InOrder(b.lines(), {"W 32 38", "R 33 1B E4", "W 32 39", "R 33 36 55", "W 32 00 01 71",
                                  "W 34 F3 00 00", "W 34 F3 00 01", "W 34 08 06 00", "W 34 5B 01 00",
                                  "W 32 F7 00 00", "W 32 F7 00 01"}));
  t.setMode(1);
  t.setModulation(1);
  EXPECT_EQ(b.demod.reg(0x117), 0x0111);
  b.board.rf.add({569000000, hw::Standard::Qam256, 3700});
  b.clear();
  EXPECT_EQ(t.setFrequency(567250000, 0, 0), 1u);
  EXPECT_EQ(b.lines_for(0xC2).back(), "W C2 E3");  // 256-QAM control byte
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q, (3700u << 16) | 100u);  // count 3000: first key above is 3152 -> 37.00 dB
}

TEST(Sanyo6A27, VsbQualityEdgesDecideLock) {
  ShBoard b(false);
  auto& t = b.make(256 + 24);
  t.setMode(1);
  t.setModulation(3);
  t.setFrequency(567250000, 0, 0);
  struct Case {
    int raw;
    uint32_t word, locked;
  } cases[] = {{300, 0, 0}, {301, (111u << 16) | 4u, 0}, {866, (2450u << 16) | 100u, 1}};
  for (auto c : cases) {
    b.board.rf.clear();
    b.board.rf.add({569000000, hw::Standard::Vsb8, 0, 80, c.raw});
    // Starts nonzero, so the 0 expected for count 300 proves that the poll writes the word even
    // when it finds no quality.
    uint32_t q = 7;
    EXPECT_EQ(t.getSignalStatus(&q), c.locked) << c.raw;
    EXPECT_EQ(q, c.word) << c.raw;
  }
}

TEST(Sanyo6A27, InterleaveStateIsPerTuner) {
  ShBoard a(false), b(false);
  auto& ta = a.make(256 + 24);
  auto& tb = b.make(256 + 24);
  for (auto* t : {&ta, &tb}) {
    t->setMode(1);
    t->setModulation(0);
    t->setFrequency(567250000, 0, 0);
  }
  // One board gets a carrier, the other none, and the polls alternate, so state shared between the
  // two tuners would show up as a wrong state or write count.
  a.board.rf.add({569000000, hw::Standard::Qam64, 2700});
  uint32_t q;
  for (int i = 0; i < 3; ++i) {
    ta.getSignalStatus(&q);
    tb.getSignalStatus(&q);
  }
  auto* da = static_cast<CSh14xxDemod*>(ta.combination());
  auto* db = static_cast<CSh14xxDemod*>(tb.combination());
  EXPECT_EQ(da->interleave_state(), 2u);
  EXPECT_EQ(db->interleave_state(), 1u);
  EXPECT_EQ(a.demod.writes_to(0xAD), 1 + 1);  // the init table, then copied once while locked
  EXPECT_EQ(b.demod.writes_to(0x96), 1 + 3);  // the init table, then rewritten on every unlocked poll
}
