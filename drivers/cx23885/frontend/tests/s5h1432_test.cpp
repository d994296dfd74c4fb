/*
 * Drives the S5H1432 demodulator driver against a register-level chip model over a simulated I2C
 * bus and checks both ends: the logged bus traffic and the resulting chip registers. Each case
 * builds a fresh board with one 8 MHz DVB-T carrier and a tuner already parked on it, so lock
 * depends on the driver's settings alone. Initialize comes first, then mode and bandwidth, then
 * lock polls, whose count decides when the carrier offset is corrected.
 */
#include <gtest/gtest.h>

#include <optional>

#include "../../../chiplib/tests/rig.h"
#include "frontend/combinations.h"
#include "hw/dibcom.h"

using namespace frontend;

namespace {

// A tuner parked on one frequency (the XC5000 half is not this library's).
struct FixedTuner : hw::TunedSource {
  uint64_t hz = 0;
  // Zero stands for not tuned, so the model sees no frequency instead of 0 Hz.
  std::optional<uint64_t> tuned_hz() const override { return hz ? std::optional<uint64_t>(hz) : std::nullopt; }
};

// The driver is built with 0xC2 and moved to 0x8C, where the model is attached, before a test
// issues any transfer.
struct S5Board : Rig {
  hw::S5h1432 chip;
  FixedTuner rf_tuner;
  chiplib::CTunerI2c i2c;
  CS5h1432Demod demod{0xC2};
  S5Board() {
    board.bus.attach8(0x8C, chip);
    chip.link(board.rf, rf_tuner);
    i2c.Attach(&board.master, &board.gpio);
    demod.SetI2c(&i2c);
    demod.SetDemodAddress(0x8C);
    hw::Carrier c{474000000, hw::Standard::Dvbt, 2000};
    c.bandwidth_hz = 8000000;
    board.rf.add(c);
    rf_tuner.hz = 474000000;
  }
};

}  // namespace

TEST(S5h1432, InitTableAndSoftReset) {
  S5Board b;
  EXPECT_EQ(b.demod.Initialize(), 1);
  EXPECT_EQ(b.demod.hardware_ready(), 1u);
  // The last two writes differ only in bit 0 of register 0x09: the soft reset, which must follow
  // the table.
  EXPECT_TRUE(InOrder(b.lines_for(0x8C),
                      {"W 8C 00", "R 8D 00", "W 8C 04 A8", "W 8C 05 01", "W 8C 07 70", "W 8C 19 80", "W 8C 1C 30",
                       "W 8C 1D 20", "W 8C 1E 31", "W 8C 2E 40", "W 8C 42 04", "W 8C 50 5A", "W 8C 5A D3",
                       "W 8C 68 50", "W 8C B8 3C", "W 8C C9 CC", "W 8C E1 94", "W 8C F4 A1", "W 8C 09 1A",
                       "W 8C 09 1B"}));
  EXPECT_EQ(b.demod.Initialize(), 0);  // already initialised: nothing
  uint32_t v = 0;
  b.demod.GetInfo(21, &v, 4);
  EXPECT_EQ(v, 1000u);
  EXPECT_EQ(b.demod.GetCapabilities() & 0x4000, 0u);
}

TEST(S5h1432, IfWordsBandwidthBitsAndGate) {
  S5Board b;
  b.demod.Initialize();
  struct If {
    uint32_t hz;
    uint8_t e7, e4, e5;
  };
  // The expected word is (48 MHz - IF) / 48 MHz * 2^24, high byte in 0xE7. For 44 MHz that is
  // 1/12, giving 0x155555; for 36 MHz it is 1/4, giving 0x400000. From 48 MHz up the word is 0,
  // not a wrapped negative.
  for (const If& c : {If{44000000, 0x15, 0x55, 0x55}, If{36000000, 0x40, 0x00, 0x00}, If{6000000, 0xE0, 0x00, 0x00},
                      If{48000000, 0, 0, 0}, If{60000000, 0, 0, 0}}) {
    SCOPED_TRACE(c.hz);
    b.demod.SetIfFrequency(c.hz);
    EXPECT_EQ(b.chip.reg(0xE7), c.e7);
    EXPECT_EQ(b.chip.reg(0xE4), c.e4);
    EXPECT_EQ(b.chip.reg(0xE5), c.e5);
  }
  b.demod.SetIfFrequency(36000000);
  EXPECT_EQ(b.chip.if_hz(), 36000000u);
  struct Bw {
    uint32_t mhz;
    uint8_t bits;
  };
  for (const Bw& c : {Bw{6, 0x08}, Bw{7, 0x04}, Bw{8, 0x00}, Bw{5, 0x00}}) {
    // Presetting both width bits (0x0C) shows that the driver clears stale ones and keeps 0x40.
    // The unlisted width 5 gets the 8 MHz bits.
    b.chip.set_reg(0x2E, 0x4C);
    b.demod.SetBandwidth(c.mhz);
    EXPECT_EQ(b.chip.reg(0x2E), 0x40 | c.bits) << c.mhz;
  }
  b.demod.SetTunerI2cGate(1);
  EXPECT_TRUE(b.chip.gate_open());
  // The 0x70 from the init table survives; only bit 0 moves the gate.
  EXPECT_EQ(b.chip.reg(0x07), 0x71);
  b.demod.SetTunerI2cGate(0);
  EXPECT_FALSE(b.chip.gate_open());
  b.demod.EnableSerial(1);
  EXPECT_EQ(b.chip.reg(0x42) & 0x80, 0x80);
}

TEST(S5h1432, LockQualityAndOffsetCorrection) {
  struct Case {
    int offset;
    int residual_after;  // what the chip measures once the correction ran
    bool writes_correction;
  };
  // 96 is accepted as it is (first branch); 97 and a negative offset are written back.
  for (const Case& c : {Case{96, 96, false}, Case{97, 0, true}, Case{-300, 0, true}, Case{30, 30, false}}) {
    SCOPED_TRACE(c.offset);
    S5Board b;
    b.demod.Initialize();
    b.demod.SetTvMode(1);
    b.chip.set_offset(c.offset);
    uint32_t q = 0;
    EXPECT_EQ(b.demod.IsLocked(&q), 1);
    // SNR sits in the high half, quality in the low half: 2000 / 25 = 80.
    EXPECT_EQ(q, (2000u << 16) | 80u);
    EXPECT_EQ(b.demod.IsLocked(&q), 1);
    EXPECT_EQ(b.demod.offset_corrected(), 0u);
    // Emptying the log here leaves only the third poll's traffic for the checks below.
    b.clear();
    EXPECT_EQ(b.demod.IsLocked(&q), 1);  // the third locked poll corrects
    EXPECT_EQ(b.demod.offset_corrected(), 1u);
    EXPECT_EQ(b.chip.residual_offset(), c.residual_after);
    EXPECT_TRUE(InOrder(b.lines_for(0x8C), {"W 8C 44 45", "W 8C F8 03", "W 8C 12 02", "W 8C F4 A1", "W 8C 12 FA"}));
    bool wrote = false;
    for (const auto& l : b.lines_for(0x8C)) wrote |= l.rfind("W 8C 0E ", 0) == 0;
    EXPECT_EQ(wrote, c.writes_correction);
    if (c.offset > 0 && c.offset < 48) {
      EXPECT_EQ(b.chip.reg(0xF8), 0x0A);  // small offsets narrow the loop
    }
    b.clear();
    EXPECT_EQ(b.demod.IsLocked(&q), 1);  // a fourth does not start it again
    // That write opens the correction sequence, so its absence shows that none was started.
    for (const auto& l : b.lines_for(0x8C)) EXPECT_NE(l, "W 8C 44 45");
  }
}

TEST(S5h1432, UnlockAndRetune) {
  S5Board b;
  b.demod.Initialize();
  b.demod.SetTvMode(1);
  b.chip.set_offset(200);
  uint32_t q = 5;
  for (int i = 0; i < 3; ++i) b.demod.IsLocked(&q);
  EXPECT_EQ(b.demod.offset_corrected(), 1u);
  // Wrong bandwidth: no lock, count back to 0, quality 0.
  b.demod.SetBandwidth(7);
  EXPECT_EQ(b.demod.IsLocked(&q), 0);
  // The locked polls left q nonzero, so the failed poll itself must have written the 0.
  EXPECT_EQ(q, 0u);
  EXPECT_EQ(b.demod.lock_count(), 0u);
  // A silent chip reads as unlocked.
  b.board.bus.detach(0x8C >> 1);
  EXPECT_EQ(b.demod.IsLocked(&q), 0);
  b.board.bus.attach8(0x8C, b.chip);
  b.demod.SetBandwidth(8);
  // Another carrier measures its own offset.
  b.demod.CommitTune(482000000);
  EXPECT_EQ(b.demod.offset_corrected(), 0u);
  b.demod.PostCommitTune();
  EXPECT_EQ(b.demod.lock_count(), 0u);
}
