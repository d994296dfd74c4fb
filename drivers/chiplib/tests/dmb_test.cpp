/*
 * Runs the type 23 combination, and a type 14 board that can switch to it, against simulated chips
 * on a recorded bus. A test builds the board, creates the tuner through make, then compares bus
 * and GPIO lines, chip registers or returned words. The digital mode is set before a tune, and a
 * carrier has to be on the simulated RF before a lock can be expected. Clearing the trace between
 * steps ties the expected lines to the calls that follow.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "chiplib/dmb.h"
#include "rig.h"

using namespace chiplib;

namespace {

// The tuner at 0xC2 sits behind the demodulator's gate, which is why the traces show W D0 02 E1
// ahead of tuner writes. The board controller is attached as 0xFF and appears in traces as FE for
// writes and FF for reads.
struct DmbBoard : Rig {
  hw::Pnp3030 demod;
  hw::Itd3010 itd;
  hw::BoardController board_ctl;
  DmbBoard() {
    board.bus.attach8(0xD0, demod);
    board.bus.attach8(0xC2, itd, &demod);
    board.bus.attach8(0xFF, board_ctl);
    board.gpio.wire_reset(0x10, demod);
    demod.link(board.rf, itd);
  }
};

// 360 bytes make 12 blocks of 30, numbered 0 to 11, so a single byte of a returned record tells
// which block landed there.
std::vector<uint8_t> Fic() {
  std::vector<uint8_t> v(360);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i / 30);  // block number in every byte
  return v;
}

}  // namespace

TEST(Itd3010Pnp3030, InitTunePathsAndLock) {
  DmbBoard b;
  auto& t = b.make(256 + 23);
  EXPECT_TRUE(InOrder(b.lines(), {"G 10=00", "G 10=10", "W D0 00", "R D1 00", "W D0 05 03", "W D0 02 E1",
                                  "W C2 73 80", "W D0 02 E1", "W C2 B6 08", "W C2 A2 00", "W C2 A3 08"}));
  EXPECT_EQ(b.itd.reg(0x74), 0x5A);  // cut-off code 5 from register 0x68
  t.setMode(1);
  b.board.rf.add({181936000, hw::Standard::Tdmb, 1500});
  b.clear();
  ASSERT_EQ(t.setFrequency(181936000, 0, 0), 1u);  // DMB path, sub-channel 0
  // f_LO 182.786 MHz: entry 4 (band 7, divider index 1), VCO x4 = 731.144 MHz, N = 44.
  EXPECT_TRUE(InOrder(b.lines(), {"W D0 02 E1", "W C2 75 87", "W D0 02 E1", "W C2 82 90", "W D0 02 E1",
                                  "W C2 84 2C", "W D0 02 E1", "W C2 85 88", "W C2 83 09", "W C2 83 0B",
                                  "W D0 10 CB", "G 80=00", "W D0 67 80", "W D0 20 00", "W D0 57 10",
                                  "W D0 58 9C", "W D0 B0 21"}));
  ASSERT_TRUE(b.itd.tuned_hz());
  EXPECT_NEAR(double(*b.itd.tuned_hz()), 181936000.0, 10.0);
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q >> 16, Pnp3030SnrTable()[40]);
  b.clear();
  // Only the digits below 1 kHz differ from the first tune: 117 instead of 000 changes the path,
  // and sub-channel 17 shows up in register 0x67 as 0x91 = 0x80 | 17.
  ASSERT_EQ(t.setFrequency(181936117, 0, 0), 1u);  // DAB path, sub-channel 17
  EXPECT_TRUE(InOrder(b.lines(), {"W D0 15 F0", "W D0 17 F0", "G 80=80", "W D0 67 91", "W D0 20 1C"}));
  EXPECT_EQ(t.setFrequency(169999999, 0, 0), 0u);
  EXPECT_EQ(t.setFrequency(254000001, 0, 0), 0u);
  b.board.rf.clear();
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
}

TEST(Itd3010Pnp3030, SynthesisWordsGiveTheLocalOscillator) {
  DmbBoard b;
  auto& t = b.make(256 + 23);
  t.setMode(1);
  for (uint32_t f = 171000000; f < 253000000; f += 1712000) {
    ASSERT_EQ(t.setFrequency(f, 0, 0), 1u) << f;
    // N has ten bits, the top two in register 0x85, and the fraction has twenty. At 181.936 MHz
    // the ratio 731.144 / 16.384 is 44.62549, which gives N = 44 and F = 655872 = 0xA0200.
    uint32_t n = b.itd.reg(0x84) | (b.itd.reg(0x85) & 3) << 8;
    uint32_t frac = b.itd.reg(0x86) | b.itd.reg(0x87) << 8 | (b.itd.reg(0x88) & 0x0F) << 16;
    int mult = (b.itd.reg(0x85) & 0xFC) == 0x88 ? 4 : 2;
    double lo = (n + frac / 1048576.0) * 16.384e6 / mult;  // (N + F / 2^20) * 16.384 MHz / mult
    EXPECT_NEAR(lo, f + 850000.0, 16.384e6 / 1048576.0) << f;
  }
}

TEST(Itd3010Pnp3030, FicBlocksAndTunerRegisterRecords) {
  DmbBoard b;
  auto& t = b.make(256 + 23);
  FicRecord rec{};
  // Set mask bits name blocks to drop: 0x0005 removes blocks 0 and 2, leaving 300 bytes with block
  // 3 in second place. Bits 12 to 15 match no block, so 0xF000 keeps all 360 bytes.
  struct Case {
    uint16_t mask;
    uint32_t count;
    uint8_t second_block;
  } cases[] = {{0x0005, 300, 3}, {0x0000, 360, 1}, {0xF000, 360, 1}, {0x0002, 330, 2}};
  for (auto c : cases) {
    b.board_ctl.set_fic(Fic(), c.mask);
    std::memset(&rec, 0xEE, sizeof rec);
    ASSERT_EQ(t.getProperty(257, &rec, sizeof rec), 1u);
    EXPECT_EQ(rec.count, c.count) << c.mask;
    EXPECT_EQ(rec.data[30], c.second_block) << c.mask;
  }
  EXPECT_TRUE(InOrder(b.lines(), {"W FE F9 00", "W FE FB ; R FF 01 00 05"}));
  EXPECT_EQ(b.lines_for(0xFE).back().substr(0, 20), "W FE FC ; R FF 00 00");
  b.board_ctl.set_fic(Fic(), 0, false);  // never ready: a failure after 25 polls
  uint64_t t0 = b.ms();
  EXPECT_EQ(t.getProperty(257, &rec, sizeof rec), 0u);
  EXPECT_EQ(b.ms() - t0, 250u);
  EXPECT_EQ(t.getProperty(257, &rec, 100), 0u);  // record too small for a FIC read
  uint8_t reg[8] = {0x68, 0, 0, 0, 0};
  EXPECT_EQ(t.getProperty(262, reg, 8), 1u);
  EXPECT_EQ(reg[4], 0x55);
  uint8_t w[8] = {0x90, 0, 0, 0, 0x42};
  EXPECT_EQ(t.setProperty(262, w, 8), 1u);
  EXPECT_EQ(b.itd.reg(0x90), 0x42);
}

TEST(Itd3010Pnp3030, DualBoardSwitchesToTheDmbFrontEnd) {
  DmbBoard b;
  hw::Eeprom e;
  // The first five digits form product number 77701, which has to equal dmb_dual_product below for
  // the route to switch.
  e.load(0x04, {'7', '7', '7', '0', '1', '0', '0', '0', '0', '0', '0', '0'});
  b.board.bus.attach8(0xA0, e);
  hw::Lgdt330x atsc(3303);
  b.board.bus.attach8(0x1C, atsc);
  ChipProfile p;
  p.dmb_dual_product = 77701;
  auto& t = b.make(256 + 14, 0, 0, nullptr, 1, p);
  EXPECT_EQ(t.combination()->GetTunerType(), 14);
  uint32_t flags = 0;
  t.getProperty(3, &flags, 4);
  EXPECT_EQ(flags & 0x270, 0x270u);
  t.setModulation(4);  // analog mode: the route stays
  EXPECT_EQ(t.combination()->GetTunerType(), 14);
  b.clear();
  t.setMode(1);  // digital with modulation 4: the T-DMB route
  EXPECT_EQ(t.combination()->GetTunerType(), 23);
  EXPECT_TRUE(InOrder(b.lines(), {"W FE F8", "G FB=B1", "W D0 05 03"}));
  t.setModulation(4);  // same modulation: nothing
  EXPECT_EQ(t.combination()->GetTunerType(), 23);
  t.setModulation(3);
  EXPECT_EQ(t.combination()->GetTunerType(), 14);
  EXPECT_EQ(b.lines().size() > 0, true);
}
