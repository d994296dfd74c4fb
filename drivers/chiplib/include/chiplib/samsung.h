// S5H1409 / S5H1411 ATSC/QAM demodulators (one class; the chip is identified at start-up)
// and the Sanyo 6A27 combination.
#pragma once

#include "chiplib/base.h"

namespace chiplib {

struct SnrPair {
  uint16_t key, snr;
};
struct SnrPairTable {
  const SnrPair* pairs;
  uint32_t count;
  uint32_t full_scale;
};
// modulation 0 64-QAM, 1 256-QAM, other 8-VSB
SnrPairTable Sh14xxSnrTable(bool s5h1411, uint32_t modulation);

class CSh14xxDemod : public CAtscTunerBase {
 public:
  explicit CSh14xxDemod(uint8_t addr);
  int Initialize() override;
  int InitHardware() override;
  int Run(uint32_t modulation) override;
  int EnableSerial(uint32_t on) override;
  int SetModulation(uint32_t code) override;
  int IsLocked(uint32_t* out) override;
  uint32_t IsChipPresent() override;
  void SetTunerI2cGate(uint32_t) override {}
  // Registers above 0x100 live at the demodulator address + 2.
  int ReadRegister16(uint16_t reg, uint16_t* out) override;
  int WriteRegister16(uint16_t reg, uint16_t value) override;

  void Identify();
  void SoftReset();
  void PowerDown(uint32_t on);
  void HandleInterleave4Qam();
  uint32_t QualityWord();
  bool is_s5h1411() const { return s5h1411_; }
  uint32_t interleave_state() const { return interleave_; }

 protected:
  uint16_t R16(uint16_t reg);
  void WriteTable(const RegPair16* t, size_t n, bool read_back = false);
  uint32_t s5h1411_ = 0;
  uint32_t table_loaded_ = 0;
  uint32_t derived_flag_ = 0;
  uint32_t power_down_ = 0;
  // QAM interleave state: 0 never set, 1 last seen unlocked, 2 copied while locked. Kept
  // per demodulator, so two tuners with their own chips do not steer each other.
  uint32_t interleave_ = 0;
};

class CSanyo6A27AtscTuner : public CSh14xxDemod {
 public:
  explicit CSanyo6A27AtscTuner(uint8_t addr);
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override { return SetTvModeAndRun(mode); }
};

}  // namespace chiplib
