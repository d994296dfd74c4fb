#include "chiplib/cx22702.h"

#include <gtest/gtest.h>

#include "chiplib/xccombo.h"
#include "hw/broadcast.h"
#include "hw/cx22702.h"
#include "rig.h"

using namespace chiplib;

namespace {

// A CX22702 board: demodulator at 0x8E (reset on GPIO 0x01), PLL tuner at 0xC0 behind its gate.
struct CxBoard : Rig {
  hw::Cx22702 demod;
  hw::PllTuner pll{166666, 36166667};
  CxBoard() {
    board.bus.attach8(0x8E, demod);
    board.bus.attach8(0xC0, pll, &demod);
    board.gpio.wire_reset(0x01, demod);
    demod.link(board.rf, pll);
  }
  COskaTuner& make13() { return make(256 + 13, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86Old)); }
};

}  // namespace

TEST(Cx22702, SignalLevelRegisterMap) {
  const struct {
    uint8_t r;
    int32_t level;
  } cases[] = {{0, -3000},  {32, -3000}, {33, -1000}, {34, 0},      {35, 0},      {36, 1000},   {37, 3000},
               {39, 3000},  {44, 7000},  {47, 11000}, {53, 15000},  {64, 25000},  {67, 27000},  {77, 37000},
               {78, 39000}, {79, 41000}, {200, 41000}, {255, 41000}};
  for (const auto& c : cases) EXPECT_EQ(Cx22702SignalLevel(c.r), c.level) << int(c.r);
  // Monotonic over the whole register range, in steps of 2000 at most.
  for (int r = 1; r < 256; ++r) {
    int32_t d = Cx22702SignalLevel(uint8_t(r)) - Cx22702SignalLevel(uint8_t(r - 1));
    EXPECT_TRUE(d >= 0 && d <= 2000) << r;
  }
}

TEST(Cx22702, QualityAndErrorValue) {
  const struct {
    uint32_t b, q;
  } cases[] = {{0, 100}, {1, 100}, {1000, 95}, {8000, 90}, {11000, 80}, {12000, 40}, {12500, 20}, {12501, 10},
               {13000, 10}, {0xFFFFFFFF, 10}};
  for (const auto& c : cases) EXPECT_EQ(Cx22702Quality(c.b), c.q) << c.b;
  EXPECT_EQ(Cx22702ErrorValue(0x00, 0x00), 0u);
  EXPECT_EQ(Cx22702ErrorValue(0x80, 0x00), 0u);  // bit 7 of 0xDE is not part of the count
  EXPECT_EQ(Cx22702ErrorValue(0xFF, 0xFF), 32767u * 15625u / 13056u);
}

// Bring-up: reset pulse, identity read, the initialisation pairs with their adjusted values,
// output mode and the open gate; only the older revision makes the combination.
TEST(Cx22702, InitialisationSequence) {
  CxBoard b;
  auto& t = b.make13();
  auto* c = dynamic_cast<CCx22702DvbtTuner*>(t.combination());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetTunerType(), 13u);
  EXPECT_EQ(c->GetTunerAddress(), 0xC0);
  EXPECT_EQ(c->GetDemodAddress(), 0x8E);
  EXPECT_EQ(COskaTuner::GetTunerStandardMask(13), 0x20000u);
  EXPECT_TRUE(InOrder(b.lines(), {"G 01=00", "G 01=01", "W 8E 1F", "R 8F 03", "W 8E 00 02", "W 8E 1F", "R 8F 03",
                                  "W 8E 00 02", "W 8E 0B 02", "W 8E 09 01", "W 8E 0D 41", "W 8E 20 0A",
                                  "W 8E 21 17", "W 8E 2C 10", "W 8E C8 82", "W 8E FD 00", "W 8E F8 02",
                                  "W 8E 0D 40"}));
  EXPECT_TRUE(b.demod.gate_open());
  EXPECT_EQ(c->tune_regs()[3].value, 0x04);  // 0x0B bit 2
  for (auto build : {ChipProfile::Build::X86New, ChipProfile::Build::Pci88}) {
    Rig other;
    auto& o = other.make(256 + 13, 0, 0, nullptr, 0, Profile(build));
    EXPECT_EQ(o.combination()->GetTunerType(), 1u);
  }
}

// The combination locks each DVB-T carrier of the shipped plan at its bandwidth, with the
// tuner bytes a 7 MHz Thomson-style module takes, and nothing off air or at a wrong bandwidth.
TEST(Cx22702, LocksTheDefaultPlanDvbtCarriers) {
  CxBoard b;
  const auto dvbt = b.add_default_carriers(hw::Standard::Dvbt);
  ASSERT_EQ(dvbt.size(), 3u);
  auto& t = b.make13();
  t.setMode(1);
  for (const auto& car : dvbt) {
    SCOPED_TRACE(car.freq_hz);
    t.setBandwidth(car.bandwidth_hz / 1000000);
    ASSERT_EQ(t.setFrequency(uint32_t(car.freq_hz), 0, 0), 1u);
    EXPECT_FALSE(b.demod.gate_open());
    uint32_t status = 0;
    ASSERT_EQ(t.getSignalStatus(&status), 1u);
    // Full strength reads full scale at register 0x23 (level 41000); a clean signal: quality 100.
    EXPECT_EQ(status, uint32_t((44000 - 41000) / 10 * 2700 / 4400) << 16 | 100u);
  }
  // 177.5 MHz: N = (177.5 + 36.1667 + 0.0833) MHz / 166.666 kHz = 1282; band 0xB402 with
  // the 7 MHz bit; auxiliary word (0xB412 & 0xDC20) | 0x9C20.
  b.clear();
  t.setFrequency(177500000, 0, 0);
  EXPECT_TRUE(InOrder(b.lines(), {"W 8E 0D 40", "W C0 05 02 B4 12", "W C0 9C 20", "W 8E 0D 41", "W 8E 06 10",
                                  "W 8E 07 09", "W 8E 08 0D", "W 8E 0B 04", "W 8E 0C 50", "W 8E 00 01"}));
  uint32_t status = 1;
  t.setBandwidth(8);
  ASSERT_EQ(t.setFrequency(177500000, 0, 0), 1u);
  EXPECT_EQ(t.getSignalStatus(&status), 0u);
  EXPECT_EQ(status, 0u);
  t.setBandwidth(7);
  t.setFrequency(500000000, 0, 0);
  EXPECT_EQ(t.getSignalStatus(&status), 0u);
}

// Register 0x23 as the board reports it reaches the status word through the level map; a
// weak signal lowers the quality.
TEST(Cx22702, StatusWordFromRegisters) {
  CxBoard b;
  auto& t = b.make13();
  t.setMode(1);
  t.setBandwidth(7);
  hw::Carrier c{226500000, hw::Standard::Dvbt, 2500};
  c.bandwidth_hz = 7000000;
  b.board.rf.add(c);
  ASSERT_EQ(t.setFrequency(226500000, 0, 0), 1u);
  for (int r : {32, 33, 79}) {
    SCOPED_TRACE(r);
    b.board.rf.at(226500000)->raw_quality = r;
    uint32_t status = 0;
    ASSERT_EQ(t.getSignalStatus(&status), 1u);
    EXPECT_EQ(int32_t(status >> 16), (44000 - Cx22702SignalLevel(uint8_t(r))) / 10 * 2700 / 4400);
  }
  b.board.rf.fade(226500000, 80, 1750);  // error word (2500 - 1750) * 16 = 12000 -> 14360
  uint32_t status = 0;
  ASSERT_EQ(t.getSignalStatus(&status), 1u);
  EXPECT_EQ(status & 0xFFFF, Cx22702Quality(12000u * 15625u / 13056u));
  EXPECT_EQ(status & 0xFFFF, 10u);
}

// The switch line follows mask bit 0 of the two-stage control; the serial-output setting
// reaches register 0xF8 at the next run.
TEST(Cx22702, SwitchLineAndSerialOutput) {
  CxBoard b;
  auto& t = b.make13();
  t.setSwitches(1, 1);
  EXPECT_TRUE(b.board.gpio.level(0x02));
  t.setSwitches(0, 1);
  EXPECT_FALSE(b.board.gpio.level(0x02));
  uint32_t off = 0;
  t.setProperty(1, &off, 4);
  b.clear();
  t.setMode(1);
  EXPECT_TRUE(InOrder(b.lines(), {"W 8E F8 00"}));
}

// The identification step picks the register map by chip id; any id but 0x13 takes the
// second map, and only 0x13 and 0x14 count as found.
TEST(ZarlinkIdentity, DetectChipMaps) {
  const struct {
    uint8_t id;
    bool found, first;
  } cases[] = {{0x13, true, true}, {0x14, true, false}, {0x22, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.id));
    Rig r;
    hw::RegisterChip chip;
    chip.set_reg(0x7F, c.id);
    r.board.bus.attach8(0x1E, chip);
    auto& t = r.make(256 + 21, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86Old));
    auto* z = static_cast<CZarlinkDemod*>(t.combination());
    EXPECT_EQ(z->DetectChip(true) != 0, c.found);
    EXPECT_EQ(z->layout_a(), c.first);
    const ZlLayout& l = z->layout();
    EXPECT_EQ(l.lock_mask, c.first ? 0x38 : 0x26);   // entry 0
    EXPECT_EQ(l.filter, c.first ? 0x8C : 0x63);      // entry 11
    EXPECT_EQ(l.strobe, c.first ? 0x8E : 0xEA);      // entry 27
    EXPECT_EQ(l.input_word, c.first ? 0x3105 : 0xCD7E);
  }
}

// BuildXcvMode: Australia uses one 56-entry channel table for both uses, elsewhere two
// 59-entry tables; the standard firmware follows family and country.
TEST(XcvZarlink, BuildXcvModeTables) {
  Rig r;
  auto& t = r.make(256 + 19, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86Old));
  auto* x = static_cast<CXc3028ZarlinkDvbtTuner*>(t.combination());
  x->BuildXcvMode(61);
  EXPECT_EQ(x->channel_tables().first, x->channel_tables().second);
  EXPECT_EQ(x->channel_tables().first->count, 56u);
  const auto* au = x->standard_firmware();
  x->BuildXcvMode(49);
  EXPECT_NE(x->channel_tables().first, x->channel_tables().second);
  EXPECT_EQ(x->channel_tables().first->count, 59u);
  EXPECT_EQ(x->channel_tables().second->count, 59u);
  EXPECT_NE(x->standard_firmware(), au);
}

// The DNOS104Z bandwidth step writes only on the second family: the filter register (map
// entry 11) for 7 and 8 MHz, then register 0xCC.
TEST(ZarlinkIdentity, Dnos104zBandwidthByFamily) {
  const struct {
    uint8_t id;
    uint32_t mhz;
    Lines writes;
  } cases[] = {{0x13, 6, {}},
               {0x13, 8, {}},
               {0x14, 6, {"W 1E CC DC"}},
               {0x14, 7, {"W 1E 63 83", "W 1E CC A0"}},
               {0x14, 8, {"W 1E 63 8B", "W 1E CC 73"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.id) << " " << c.mhz);
    Rig r;
    hw::RegisterChip chip;
    chip.set_reg(0x7F, c.id);
    r.board.bus.attach8(0x1E, chip);
    auto& t = r.make(256 + 21, 0, 0, nullptr, 0, Profile(ChipProfile::Build::X86Old));
    t.setBandwidth(c.mhz == 7 ? 8 : 7);  // start from another bandwidth
    r.clear();
    t.setBandwidth(c.mhz);
    EXPECT_EQ(r.lines_for(0x1E), c.writes);
  }
}
