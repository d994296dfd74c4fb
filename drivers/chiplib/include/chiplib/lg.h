// LGDT3302/3303/3304 ATSC/QAM demodulators and the PLL tuner combinations built on them.
#pragma once

#include "chiplib/base.h"

namespace chiplib {

// SNR tables (hundredths of a dB) indexed by the chips' noise counts.
const uint16_t* LgVsbSnrTable();      // 512 entries, 1000 log10(25571 / (8x + 4))
const uint16_t* LgQamSnrTable();      // 512 entries, 1000 log10(10^5.235 / (8x + 1))
const uint16_t* Lg3302VsbSnrTable();  // 1024 entries, 1000 log10(14384 / (8x + 8))

class CLgDemodBase : public CAtscTunerBase {
 public:
  explicit CLgDemodBase(uint8_t addr, uint16_t kind);
  int Initialize() override { return tune_state_ ? 1 : InitHardware(); }
  int Run(uint32_t modulation) override;
  virtual void SoftReset() = 0;

 protected:
  void BasicInit();
  // Up to `rounds` quality words 100 ms apart, stopping early above 70 %.
  uint32_t PollQuality(int rounds);
  virtual uint32_t QualityWord() = 0;
};

class CLg3302Demod : public CLgDemodBase {
 public:
  explicit CLg3302Demod(uint8_t addr) : CLgDemodBase(addr, 2) {}
  int InitHardware() override;
  int EnableSerial(uint32_t on) override;
  int SetModulation(uint32_t code) override;
  int IsLocked(uint32_t* out) override;
  void PostCommitTune() override { SoftReset(); }
  uint32_t IsChipPresent() override;
  void SetAuxMode(uint32_t v) override;
  void SoftReset() override;

 protected:
  uint32_t QualityWord() override;
  // PLL tune of the LGDT3302 boards: record, optional input-port switch, PLL, restart.
  int TunePll(uint32_t hz, bool select_input);
};

class CLg3303Demod : public CLgDemodBase {
 public:
  explicit CLg3303Demod(uint8_t addr) : CLgDemodBase(addr, 3) {}
  int InitHardware() override;
  int EnableSerial(uint32_t on) override;
  int SetModulation(uint32_t code) override;
  int IsLocked(uint32_t* out) override;
  void PostCommitTune() override;
  uint32_t IsChipPresent() override;
  void SoftReset() override;
  uint8_t SerialBitCheck(bool force);

 protected:
  uint32_t QualityWord() override;
};

// LGDT3304: 16-bit register addresses.
class CLg3304Demod : public CLgDemodBase {
 public:
  explicit CLg3304Demod(uint8_t addr) : CLgDemodBase(addr, 13) {}
  int InitHardware() override;
  int EnableSerial(uint32_t on) override;
  int SetModulation(uint32_t code) override;
  int IsLocked(uint32_t* out) override;
  void PostCommitTune() override { SoftReset(); }
  uint32_t IsChipPresent() override;
  void SetTunerI2cGate(uint32_t on) override;
  void SoftReset() override;
  uint8_t Rd16(uint16_t reg);
  int Wr16(uint16_t reg, uint8_t value);
  void Update16(uint16_t reg, uint8_t and_mask, uint8_t or_mask);

 protected:
  uint32_t QualityWord() override;
};

// The LG tuner modules (062F, 081F): power line 5, IF demodulator at 0x86, the tuning order
// shared by both; `D` is the demodulator they carry.
template <class D>
class CLgModuleTuner : public D {
 public:
  explicit CLgModuleTuner(uint8_t addr) : D(addr) {}
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override;
  int IsLocked(uint32_t* out) override;
  void PostCommitTune() override;
  void PreCommitTune() override;

 protected:
  // Demodulator read made when a tune fails (keeps the bus sequence of the original).
  virtual void FailedTuneRead() = 0;
};

class CLg062fAtscTuner : public CLgModuleTuner<CLg3303Demod> {
 public:
  explicit CLg062fAtscTuner(uint8_t addr);

 protected:
  void FailedTuneRead() override { ReadReg8(0x00); }
};

// Its PLL sits behind the LGDT3304's I2C gate.
class CLg081fAtscTuner : public CLgModuleTuner<CLg3304Demod> {
 public:
  explicit CLg081fAtscTuner(uint8_t addr);

 protected:
  void FailedTuneRead() override { Rd16(0x000); }
};

class CLg3302TemicAtscTuner : public CLg3302Demod {
 public:
  explicit CLg3302TemicAtscTuner(uint8_t addr);
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override { return SetTvModeAndRun(mode); }
  void SetInputPort(uint32_t port) override;
};

class CLg3302T7611AtscTuner : public CLg3302Demod {
 public:
  explicit CLg3302T7611AtscTuner(uint8_t addr);
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override { return SetTvModeAndRun(mode); }
  int IsLocked(uint32_t* out) override;
};

// The Temic 4042 band plan, shared with the Philips 1236 combination.
extern const BandPlan kTemic4042Plan;

}  // namespace chiplib
