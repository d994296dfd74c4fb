// CX22702 COFDM (DVB-T) demodulator of the older x86 library revision, and its combination
// with a Thomson-style PLL tuner behind the demodulator's gate (library tuner type 13).
#pragma once

#include "chiplib/base.h"

namespace chiplib {

// Signal level (hundredths of a unit, -3000 to 41000) from the level register 0x23.
int32_t Cx22702SignalLevel(uint8_t r);
// Error value from registers 0xDE and 0xDF.
uint32_t Cx22702ErrorValue(uint8_t de, uint8_t df);
// Quality in percent from the average of seven error values.
uint32_t Cx22702Quality(uint32_t average_error);

class CCx22702Demod : public CDvbtTunerBase {
 public:
  static constexpr size_t kTuneRegs = 6, kInitRegs = 26;

  explicit CCx22702Demod(uint8_t addr);
  int Initialize() override;
  int InitHardware() override;
  int IsLocked(uint32_t* out) override;
  int EnableSerial(uint32_t on) override;
  void SetBandwidth(uint32_t mhz) override;
  uint32_t SetTvMode(uint32_t mode) override;
  int Run(uint32_t value) override;
  int SetInfo(uint32_t kind, const void* data, uint32_t size) override;
  // Start acquisition: gate closed, then the tuning registers, the last of which starts it.
  void PostCommitTune() override;
  // Automatic tuning parameters, set before every tune; opens the tuner gate.
  void PreCommitTune() override;

  const RegPair8* tune_regs() const { return tune_; }
  const RegPair8* init_regs() const { return init_; }
  uint32_t last_error() const { return last_error_; }

 protected:
  uint8_t& TuneValue(uint8_t reg);
  uint8_t& InitValue(uint8_t reg);
  int WriteOutputMode();
  int WriteGate(bool closed);

  RegPair8 tune_[kTuneRegs];
  RegPair8 init_[kInitRegs];
  uint32_t locked_ = 0;
  uint32_t last_error_ = 0;
};

class CCx22702DvbtTuner : public CCx22702Demod {
 public:
  explicit CCx22702DvbtTuner(uint8_t addr);
  int CommitTune(uint32_t hz) override { return TunePll(hz); }
  int CommitTunerFrequency(uint32_t hz) override;
};

}  // namespace chiplib
