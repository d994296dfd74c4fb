// T-DMB/DAB front end: PNP3030 baseband demodulator with the ITD3010 VHF tuner behind its
// I2C repeater; FIC blocks for the user-mode T-DMB stack; path-encoded tune requests.
#pragma once

#include "chiplib/base.h"

namespace chiplib {

const uint16_t* Pnp3030SnrTable();  // 176 entries, hundredths of a dB

// FIC transfer record of GetInfo kind 257: byte count, then the data.
struct FicRecord {
  uint32_t count;
  uint8_t data[512];
};

class CPnp3030Demod : public CDmbTunerBase {
 public:
  explicit CPnp3030Demod(uint8_t addr);
  int Initialize() override { return tune_state_ ? 1 : InitHardware(); }
  int InitHardware() override;
  int Run(uint32_t modulation) override;
  int EnableSerial(uint32_t) override { return 1; }
  uint32_t SetTvMode(uint32_t mode) override;
  int IsLocked(uint32_t* out) override;
  int GetInfo(uint32_t kind, void* out, uint32_t size) override;
  int SetInfo(uint32_t kind, const void* data, uint32_t size) override;

  int SetDabPath(uint8_t subchannel, bool full);
  int SetDmbPath(uint8_t subchannel);
  uint32_t QualityWord();
  int ReadFic(FicRecord* rec);

 protected:
  void SelectBank(uint8_t bank);
  int TunerWrite(uint8_t reg, uint8_t value);
  uint8_t TunerRead(uint8_t reg);
  uint8_t dab_gpio_ = 0x80;
};

class CItd3010Pnp3030DmbTuner : public CPnp3030Demod {
 public:
  explicit CItd3010Pnp3030DmbTuner(uint8_t addr);
  int Initialize() override;
  int CommitTune(uint32_t hz) override;
  int CommitTunerFrequency(uint32_t hz) override;
  void TuneFrequencyCutOff();
  void PllReset();

 private:
  void ProgramDemod();
  uint32_t tuner_init_ = 0;
};

}  // namespace chiplib
