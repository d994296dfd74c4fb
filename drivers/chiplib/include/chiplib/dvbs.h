// DVB-S front end: satellite parameters (symbol rate, FEC, inversion, LNB oscillators,
// voltage, 22 kHz tone), the STV0299 QPSK demodulator with its DiSEqC 1.x controller, and
// the LG001 tuner behind the STV0299's I2C repeater. Frequencies in kHz, rates in kSym/s.
#pragma once

#include "chiplib/base.h"

namespace chiplib {

// Satellite information codes of GetDvbsInfo / SetDvbsInfo.
enum : uint32_t {
  kSatRecord = 0xA0000000, kSatLnb = 0xA0000002, kSatSymbolRate = 0xA0000003, kSatInversion = 0xA0000004,
  kSatFec = 0xA0000005, kSatTone = 0xA0000006, kSatVoltage = 0xA0000007, kSatDiseqc = 0xA0000008,
  kSatDiseqcMaster = 0xA000000A, kSatBurst = 0xA000000C,
};

// The 32-byte satellite record of code 0xA0000000.
struct SatRecord {
  uint32_t symbol_rate, fec, inversion, lnb_low, lnb_high, lnb_switch, voltage, tone;
};
static_assert(sizeof(SatRecord) == 32);

// DiSEqC request of codes 8 and 0x0A (length in word 1, bytes from offset 8) and 0x0C
// (burst selector at offset 48).
struct DiseqcRecord {
  uint32_t reserved;
  uint32_t length;
  uint8_t bytes[40];
  uint32_t burst;
};
static_assert(sizeof(DiseqcRecord) == 52);

class CDvbsTunerBase : public CVelmoTunerDemod {
 public:
  explicit CDvbsTunerBase(uint8_t addr);
  // Results: 1 when done, 0 when the record is refused or the chip failed.
  int GetDvbsInfo(uint32_t code, void* data, uint32_t size) override;
  int SetDvbsInfo(uint32_t code, const void* data, uint32_t size) override;

  virtual int SetSymbolRate(uint32_t ksps) {
    rec_.symbol_rate = ksps;
    return 1;
  }
  virtual int SetFecRate(uint32_t v) {
    rec_.fec = v;
    return 1;
  }
  virtual int SetInversion(uint32_t mode) {
    rec_.inversion = mode;
    return 1;
  }
  virtual int SetTone(uint32_t on) {
    rec_.tone = on;
    return 1;
  }
  virtual int SetLnbVoltage(uint32_t v) {
    rec_.voltage = v;
    return 1;
  }
  virtual uint32_t GetSymbolRate() { return rec_.symbol_rate; }
  virtual uint32_t GetFecRate() { return rec_.fec; }
  virtual uint32_t GetInversion() { return rec_.inversion; }
  virtual int DiseqcSendCommand(uint32_t, const uint8_t*) { return 1; }
  virtual int Reserved1() { return 1; }
  virtual int DiseqcSendMasterCommand(uint32_t, const uint8_t*) { return 1; }
  virtual int DiseqcSendBurst(uint32_t) { return 1; }
  virtual int Reserved2() { return 1; }

  const SatRecord& sat() const { return rec_; }

 protected:
  virtual bool HasDiseqc() const { return false; }
  SatRecord rec_{0, 9, 0, 9750000, 10600000, 11700000, 1, 0};
  uint32_t band_switching_ = 0;
  uint32_t high_band_ = 0;
};

class CStv0299Demod : public CDvbsTunerBase {
 public:
  explicit CStv0299Demod(uint8_t addr);
  int Initialize() override { return tune_state_ ? 1 : InitHardware(); }
  int InitHardware() override;
  int Run(uint32_t modulation) override;
  int EnableSerial(uint32_t on) override;
  uint32_t SetTvMode(uint32_t mode) override;
  int IsLocked(uint32_t* out) override;
  int SetSymbolRate(uint32_t ksps) override;
  int SetFecRate(uint32_t v) override;
  int SetInversion(uint32_t mode) override;
  int SetTone(uint32_t on) override;
  int SetLnbVoltage(uint32_t v) override;
  int DiseqcSendCommand(uint32_t length, const uint8_t* bytes) override;
  int DiseqcSendMasterCommand(uint32_t length, const uint8_t* bytes) override;
  int DiseqcSendBurst(uint32_t which) override;

  uint32_t MasterClock();
  uint32_t StatusBits();
  uint32_t StrengthPercent();
  uint32_t QualityPercent();
  int AutoInversion();
  int32_t derotator() const { return derot_; }

 protected:
  bool HasDiseqc() const override { return true; }
  bool WaitDiseqc(bool fifo);
  void WriteTable();
  int RepeaterWrite(const uint8_t* buf, uint32_t len);
  int RepeaterRead(uint8_t* buf, uint32_t len);
  uint32_t table_loaded_ = 0;
  uint32_t cur_inversion_ = 0;
  uint32_t status_ = 0;
  int32_t derot_ = 0;
};

class CLg001DvbsTuner : public CStv0299Demod {
 public:
  explicit CLg001DvbsTuner(uint8_t addr);
  int CommitTune(uint32_t khz) override;
  int CommitTunerFrequency(uint32_t khz) override;
};

}  // namespace chiplib
