#include <gtest/gtest.h>

#include <cstring>

#include "chiplib/dvbs.h"
#include "rig.h"

using namespace chiplib;

namespace {

struct SatBoard : Rig {
  hw::Stv0299 demod;
  hw::PllTuner lg001{125000, 0};  // reports the L-band IF it is tuned to
  SatBoard() {
    board.bus.attach8(0xD0, demod);
    board.bus.attach8(0xC2, lg001, &demod);
    board.gpio.wire_reset(0x01, demod);
    demod.link(board.rf, lg001);
  }
  uint32_t set(COskaTuner& t, uint32_t code, uint32_t v) { return t.setDvbsInfo(code, &v, 4); }
};

DiseqcRecord Diseqc(std::initializer_list<uint8_t> bytes, uint32_t burst = 0) {
  DiseqcRecord r{};
  r.length = uint32_t(bytes.size());
  std::copy(bytes.begin(), bytes.end(), r.bytes);
  r.burst = burst;
  return r;
}

}  // namespace

TEST(Lg001Stv0299, InitTuneLockTrace) {
  SatBoard b;
  auto& t = b.make(256 + 16);
  t.setMode(1);
  EXPECT_TRUE(InOrder(b.lines(), {"G 01=00", "G 01=01", "G 20=00", "W D0 00", "R D1 A1", "W D0 00 A1",
                                  "W D0 01 15", "W D0 4E 00", "W D0 4F 40", "W D0 28 02"}));
  EXPECT_EQ(b.set(t, kSatSymbolRate, 27500), 1u);
  // symbol-rate word 27.5 MS/s * 2^20 / 88 MHz = 0x50000
  EXPECT_EQ(b.demod.reg(0x1F), 0x50);
  EXPECT_EQ(b.demod.reg(0x20), 0x00);
  EXPECT_EQ(b.demod.reg(0x21), 0x00);
  b.board.rf.add({1178000000, hw::Standard::Dvbs, 1200, 90});
  b.clear();
  ASSERT_EQ(t.setFrequency(11778000, 0, 0), 1u);  // kHz, high band
  // IF 1,178,000 kHz -> N = 9424 = 0x24D0; band byte 0x10 (IF below 1530 MHz)
  EXPECT_TRUE(InOrder(b.lines(), {"W D0 03 01", "W D0 05 B5", "W C2 24 D0 84 10", "W D0 05 25", "W D0 22 00",
                                  "W D0 23 00", "W D0 08 83", "W D0 31 1F", "W D0 1F 50", "W D0 12 B9"}));
  EXPECT_TRUE(b.demod.tone_on());
  uint32_t q = 0;
  EXPECT_EQ(t.getSignalStatus(&q), 1u);
  EXPECT_EQ(q & 0xFFFF, 93u);  // strength from AGC 0x40
  EXPECT_EQ(q >> 16, 73u);     // quality from 0x2000: (0x5EFF - 0x2000) * 3 / 0xFFFF
  b.board.rf.clear();
  EXPECT_EQ(t.getSignalStatus(&q), 0u);
}

TEST(Lg001Stv0299, LowHighBandEdgeAndDerotator) {
  SatBoard b;
  auto& t = b.make(256 + 16);
  t.setMode(1);
  t.setFrequency(11700000, 0, 0);  // at the switch frequency: low oscillator, tone off
  EXPECT_FALSE(b.demod.tone_on());
  EXPECT_EQ(b.lg001.divider(), (11700000 - 9750000) / 125);
  t.setFrequency(11700001, 0, 0);
  EXPECT_TRUE(b.demod.tone_on());
  uint32_t lnb[3] = {9750000, 0, 0};  // single-oscillator LNB
  EXPECT_EQ(t.setDvbsInfo(kSatLnb, lnb, sizeof lnb), 1u);
  t.setFrequency(9750000 + 1235062, 0, 0);  // IF 1,235,062 kHz: N 9880, derotator 62 * 65536 / 88000 = 46
  EXPECT_EQ(b.lg001.divider(), 9880);
  EXPECT_EQ(static_cast<CStv0299Demod*>(t.combination())->derotator(), 46);
  t.setFrequency(9750000 + 1234999, 0, 0);  // -1 kHz rounds to 0 (toward zero)
  EXPECT_EQ(static_cast<CStv0299Demod*>(t.combination())->derotator(), 0);
}

TEST(Lg001Stv0299, DiseqcCommittedSwitchAndToneBurst) {
  SatBoard b;
  auto& t = b.make(256 + 16);
  t.setMode(1);
  t.setFrequency(11778000, 0, 0);  // tone on for the high band
  // Committed switch: framing E0 (master, no reply), address 10 (any switch), command 38,
  // data F0 | option B (8) | position B (4) | horizontal (2) | high band (1).
  auto cmd = Diseqc({0xE0, 0x10, 0x38, 0xF0 | 0x4 | 0x2 | 0x1});
  EXPECT_EQ(t.setDvbsInfo(kSatDiseqc, &cmd, sizeof cmd), 1u);
  auto burst_b = Diseqc({}, 1), burst_a = Diseqc({}, 0);
  EXPECT_EQ(t.setDvbsInfo(kSatBurst, &burst_b, sizeof burst_b), 1u);
  EXPECT_EQ(t.setDvbsInfo(kSatBurst, &burst_a, sizeof burst_a), 1u);
  EXPECT_EQ(b.demod.diseqc(), (std::vector<std::string>{"DISEQC E0 10 38 F7", "BURST B", "BURST A"}));
  EXPECT_TRUE(b.demod.tone_on());  // restored after the command
  auto longer = Diseqc({0xE0, 0x10, 0x38, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  EXPECT_EQ(t.setDvbsInfo(kSatDiseqcMaster, &longer, sizeof longer), 1u);
  EXPECT_EQ(b.demod.diseqc().back().size(), std::string("DISEQC").size() + 16 * 3);  // first 16 bytes only
}

TEST(Lg001Stv0299, DiseqcFailuresAndRecordChecks) {
  SatBoard b;
  auto& t = b.make(256 + 16);
  t.setMode(1);
  t.setFrequency(11778000, 0, 0);
  b.demod.set_stuck(true);  // controller never idle: a failure, reported
  auto cmd = Diseqc({0xE0, 0x10, 0x38, 0xF0});
  uint64_t t0 = b.ms();
  EXPECT_EQ(t.setDvbsInfo(kSatDiseqc, &cmd, sizeof cmd), 0u);
  EXPECT_GE(b.ms() - t0, 100u);
  b.demod.set_stuck(false);
  uint32_t v = 7;
  EXPECT_EQ(t.getDvbsInfo(kSatTone, &v, 4), 1u);
  EXPECT_EQ(v, 1u);  // the stored tone stays what the band needs
  auto bad = Diseqc({0xE0, 0x10});
  bad.length = 45;  // more than the record holds after its 8-byte head
  EXPECT_EQ(t.setDvbsInfo(kSatDiseqc, &bad, sizeof bad), 0u);
  EXPECT_EQ(t.setDvbsInfo(kSatBurst, &bad, 48), 0u);  // burst word beyond the record
  EXPECT_EQ(t.setDvbsInfo(0xA0000001, &v, 4), 0u);
  SatRecord rec{};
  EXPECT_EQ(t.getDvbsInfo(kSatRecord, &rec, sizeof rec), 1u);
  EXPECT_EQ(rec.lnb_high, 10600000u);
  EXPECT_EQ(rec.fec, 9u);
  EXPECT_EQ(b.set(t, kSatInversion, 2), 1u);  // automatic: searched at the next tune
  t.setFrequency(11778000, 0, 0);
  t.getDvbsInfo(kSatRecord, &rec, sizeof rec);
  EXPECT_LE(rec.inversion, 1u);
}
