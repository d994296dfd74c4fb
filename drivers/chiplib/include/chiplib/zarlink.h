// ZL10353 COFDM demodulator (and the register-compatible older part with chip id 0x13)
// with the conventional PLL tuners it drives through its tuner registers.
#pragma once

#include "chiplib/base.h"

namespace chiplib {

// Register numbers by role; filled by DetectChip from the chip id.
struct ZlLayout {
  uint8_t status, snr, config, clock_ctl, reset, setup, setup_readback, acq, acq2, tuner_ctl, filter, spare, rate_a,
      rate_b, nominal_hi, nominal_lo, input_hi, input_lo, tuner_data, tuner_go, step_hi, step_lo, lock1, lock2,
      lock3, strobe, lock_mask;
  uint16_t input_word;
};

// TunePll in CDvbtTunerBase runs a tune through this class in a fixed order: PreCommitTune, then
// CommitTunerFrequency, then PostCommitTune, which runs even if the tuner write failed. A subclass
// for another tuner can therefore replace CommitTunerFrequency alone and keep the demodulator
// steps around it.
class CZarlinkDemod : public CDvbtTunerBase {
 public:
  explicit CZarlinkDemod(uint8_t addr);
  int Initialize() override;
  int InitHardware() override;
  int IsLocked(uint32_t* out) override;
  int EnableSerial(uint32_t on) override;
  uint32_t SetTvMode(uint32_t mode) override;
  int Run(uint32_t modulation) override;
  void PostCommitTune() override;
  int ReadRegisters(uint8_t reg, uint8_t* buf, uint32_t len) override;
  void PreCommitTune() override;
  int CommitTunerFrequency(uint32_t hz) override;
  int CommitGenericTunerFrequency(uint32_t hz, const TuneRecord& rec) override;

  int DetectChip(bool fill);
  void SoftReset(uint32_t ms);
  uint32_t SignalStrength();
  int WriteTunerThroughDemod(const uint8_t* bytes, uint32_t count);
  void SetTunerGate(bool open);
  void PowerDownDemod();

  bool layout_a() const { return layout_a_; }
  const ZlLayout& layout() const { return l_; }

 protected:
  bool layout_a_ = false;
  uint8_t lock_mask_ = 0;
  uint32_t through_demod_ = 1;
  ZlLayout l_{};
  uint32_t layout_valid_ = 0;
  uint16_t input_word_ = 0;
  uint32_t first_run_ = 1;
  // The first two bytes are set and the other eight start as zero. setup_len_ tells how many are
  // in use, so the two must change together and the length must stay within 10.
  uint8_t setup_[10] = {0x28, 0x20};
  uint16_t setup_len_ = 2;
};

class CDnos104zDvbtTuner : public CZarlinkDemod {
 public:
  explicit CDnos104zDvbtTuner(uint8_t addr);
  // TunePll returns 0 before any hook runs for 777.25 and 823.25 MHz, and frequency_ then keeps
  // its old value.
  int CommitTune(uint32_t hz) override { return TunePll(hz); }
  void SetBandwidth(uint32_t bw) override;
};

class CDnos504zDvbtTuner : public CDnos104zDvbtTuner {
 public:
  explicit CDnos504zDvbtTuner(uint8_t addr);
};

class CLgZ201DvbtTuner : public CZarlinkDemod {
 public:
  explicit CLgZ201DvbtTuner(uint8_t addr);
  int CommitTune(uint32_t hz) override { return TunePll(hz); }
  // TunePll reaches this override by virtual dispatch, in place of the demodulator's version.
  int CommitTunerFrequency(uint32_t hz) override;
};

class CT7579ZarlinkDvbtTuner : public CZarlinkDemod {
 public:
  explicit CT7579ZarlinkDvbtTuner(uint8_t addr);
  int CommitTune(uint32_t hz) override { return TunePll(hz); }
  int CommitTunerFrequency(uint32_t hz) override;
};

// T7579-style DVB-T tuner with an analog IF demodulator ("IF modulator") at 0x8A.
class CFe6600ZarlinkDvbtTuner : public CT7579ZarlinkDvbtTuner {
 public:
  explicit CFe6600ZarlinkDvbtTuner(uint8_t addr);
  void SetAtvStandard(uint32_t key, uint32_t audio) override;
  void SetBandwidth(uint32_t bw) override;
  uint32_t SetTvMode(uint32_t mode) override;
  int CommitTune(uint32_t hz) override;
  int WriteIfModulatorGpio(uint8_t mask, uint8_t value);
  int WriteIfModulatorInfo();

 private:
  // The intermediate frequency follows the standard key: a key below 0x40 gives 38.9 MHz, 0x40 and
  // above gives 33.95 MHz.
  uint32_t AnalogIf(uint32_t key) const { return key < 0x40 ? 38900000 : 33950000; }
  uint8_t ifmod_address_ = 0x8A;
  uint8_t ifmod_gpio_ = 0x0C;
  int row_ = -1;
};

}  // namespace chiplib
