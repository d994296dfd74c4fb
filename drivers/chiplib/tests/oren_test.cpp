#include <gtest/gtest.h>

#include <cmath>

#include "chiplib/oren.h"
#include "rig.h"

using namespace chiplib;

namespace {

struct OrenBoard : Rig {
  hw::Or51132 demod;
  hw::PllTuner pll;
  OrenBoard(int model, uint8_t tuner_addr, uint32_t step, uint32_t if_hz, uint32_t reset)
      : demod(model), pll(step, if_hz) {
    board.bus.attach8(0x2A, demod);
    board.bus.attach8(tuner_addr, pll);
    board.gpio.wire_reset(reset, demod);
    demod.link(board.rf, pll);
  }
};

}  // namespace

TEST(OrenSony451, FirmwarePersonalitiesTuneLockAndAudioSwitch) {
  OrenBoard b(7, 0xC0, 31250, 45750000, 0x20);
  auto& t = b.make(256 + 7);
  EXPECT_EQ(t.combination()->GetTunerAddress(), 0xC0);
  b.clear();
  t.setMode(1);
  EXPECT_EQ(b.demod.image(), 1);  // digital image: 1611 + 11449 bytes
  Lines l = b.lines();
  EXPECT_TRUE(InOrder(l, {"G 20=00", "G 20=20", "W 2A 00 B1", "W 2A 00 B0", "W 2A 7F 01", "W 2A 7F 01",
                          "W 2A 10 10 00", "W 2A 04 18", "W 2A 00 00", "R 2B 20 11 01 00 00 00 00 00",
                          "W 2A 10 00 00", "W 2A 12 00 50"}));
  EXPECT_EQ(CountLongWrites(l, 0x2A), 2u);
  b.board.rf.add({569000000, hw::Standard::Vsb8, 1300});
  b.clear();
  ASSERT_EQ(t.setFrequency(569000000, 0, 0), 1u);
  // N = (569 + 45.75) MHz / 31.25 kHz = 19672 = 0x4CD8, UHF 0x86 0x48
  EXPECT_EQ(b.lines(), (Lines{"W C0 4C D8 86 48", "W 2A 02 80"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 0x100u);
  EXPECT_NEAR(double(q >> 16), 1300.0, 3.0);
  EXPECT_EQ(q & 0xFFFF, (q >> 16) * 100 / 1470);
  t.setMode(0);  // version word says digital: the analog image goes in
  EXPECT_EQ(b.demod.image(), 2);
  b.clear();
  t.setFrequency(67250000, 0, 0);  // first tune in analog undoes the audio switch-over
  EXPECT_TRUE(InOrder(b.lines(), {"W 2A 02 80", "G 40=00", "W 2A 14 06 44"}));
  b.clear();
  t.setFrequency(67250001, 0, 0);  // the special frequency makes it
  EXPECT_TRUE(InOrder(b.lines(), {"G 40=40", "W 2A 14 06 CC"}));
}

TEST(OrenPhilips1236, BringUpOnceAndReloadAfterPowerDown) {
  OrenBoard b(4, 0xC2, 62500, 44000000, 0x01);
  auto& t = b.make(256 + 4);
  t.setMode(1);
  EXPECT_EQ(b.demod.image(), 1);
  EXPECT_EQ(b.demod.downloads(), 1);
  b.board.rf.add({569000000, hw::Standard::Vsb8, 2500});
  b.clear();
  ASSERT_EQ(t.setFrequency(567250000, 0, 0), 1u);
  // input port 0 sets bit 0 of the band byte: 0x30 -> 0x31
  EXPECT_EQ(b.lines(), (Lines{"W C2 26 50 8E 31", "W 2A 03 02"}));
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_NEAR(double(q >> 16), 2500.0, 10.0);
  t.setMode(0);  // the digital image stays
  t.setMode(1);
  EXPECT_EQ(b.demod.downloads(), 1);
  t.powerDown();  // the chip loses its image; the next digital start sends it again
  t.setMode(0);
  t.setMode(1);
  EXPECT_EQ(b.demod.downloads(), 2);
  b.board.bus.detach(0x2A >> 1);
  EXPECT_EQ(t.getSignalStatus(&q), 0u);  // silent chip: not locked
}

TEST(OrenTables, QualityTablesFollowLogFormulas) {
  for (int i = 0; i < 1024; ++i) EXPECT_NEAR(OrenSnrTable(7)[i], 3233 - 1000 * std::log10(i + 1.0), 1.0) << i;
  for (int i = 0; i < 255; ++i) EXPECT_NEAR(OrenSnrTable(4)[i], 4856 - 2000 * std::log10(i + 1.0), 1.0) << i;
  const uint16_t head7[] = {3233, 2932, 2756, 2631, 2534, 2455}, head4[] = {4856, 4254, 3902, 3652, 3458, 3300};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(OrenSnrTable(7)[i], head7[i]);
    EXPECT_EQ(OrenSnrTable(4)[i], head4[i]);
  }
  EXPECT_EQ(OrenSnrTable(7)[1024], 100);
  EXPECT_EQ(OrenSnrTable(4)[255], 0);
}
