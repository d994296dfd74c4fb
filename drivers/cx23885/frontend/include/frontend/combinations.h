// The PCIe revision's own front ends: the DiBcom DVB-T binding `CDib7070DvbtTuner` (tuner
// type 32, "DVBT_DIB7070PA") and the S5H1432 DVB-T demodulator `CS5h1432Demod`, with the
// profile whose factory makes them for the tuner manager.
#pragma once

#include <cstdint>

#include "chiplib/base.h"
#include "chiplib/tuner.h"
#include "frontend/dibcom.h"

namespace frontend {

class CDib7070DvbtTuner : public chiplib::CDvbtTunerBase {
 public:
  static constexpr int kPoolEntries = 16;

  explicit CDib7070DvbtTuner(uint8_t demod_address);
  ~CDib7070DvbtTuner() override;

  void SetDemodAddress(uint8_t a) override { demod_address_ = ValidAddress(a); }
  int InitHardware() override;
  int Initialize() override;
  void SetBandwidth(uint32_t mhz) override;
  // 1 when the tune went through, 0 when the object has no front end or a tune step failed.
  int CommitTune(uint32_t hz) override;
  int IsLocked(uint32_t* out) override;
  int SetInfo(uint32_t kind, const void* data, uint32_t size) override;
  // A tune with the transmission parameters the record gives (-1 fields are searched); 1 when
  // it went through. CommitTune tunes with every parameter searched.
  int TuneChannel(const dibcom::Channel& ch);

  // 0x10, 0x12, 0x20, 0x22 and 0x80-0x8F stand; anything else becomes 0x12.
  static uint8_t ValidAddress(uint8_t a);
  static uint8_t BandwidthCode(uint32_t mhz) { return mhz == 6 ? 2 : mhz == 7 ? 1 : 0; }
  // SNR in hundredths of a dB from the monitor's mantissas and exponents.
  static int32_t SnrCdb(uint16_t ms, int16_t es, uint16_t mn, int16_t en);
  // Pool entries in use (tests).
  static int PoolInUse();

  dibcom::FrontEnd* front_end() const { return fe_; }
  dibcom::Adapter* adapter() const { return adapter_; }
  const dibcom::Channel& channel() const { return channel_; }
  double bit_error_rate() const { return ber_; }
  int32_t snr_cdb() const { return snr_; }

 private:
  int Tune();
  int Search();
  void ReleaseAdapter();
  dibcom::Adapter* adapter_ = nullptr;
  dibcom::FrontEnd* fe_ = nullptr;
  dibcom::Channel channel_;
  double ber_ = 0;
  int32_t snr_ = 0;
};

class CS5h1432Demod : public chiplib::CDvbtTunerBase {
 public:
  explicit CS5h1432Demod(uint8_t addr);
  int Initialize() override;
  int InitHardware() override;
  int IsLocked(uint32_t* out) override;
  int EnableSerial(uint32_t on) override;
  void SetBandwidth(uint32_t mhz) override;
  uint32_t SetTvMode(uint32_t mode) override;
  void SetTunerI2cGate(uint32_t on) override;
  int Run(uint32_t modulation) override;
  void PostCommitTune() override;
  int CommitTune(uint32_t hz) override;
  void SetIfFrequency(uint32_t if_hz);

  void SoftReset();
  void CorrectOffset();
  uint32_t hardware_ready() const { return hw_ready_; }
  uint32_t lock_count() const { return lock_count_; }
  uint32_t offset_corrected() const { return offset_corrected_; }

 protected:
  uint32_t hw_ready_ = 0;
  uint32_t lock_count_ = 0;
  uint32_t offset_corrected_ = 0;
};

// Factory of the PCIe revision's own combinations (null: the library's choice).
chiplib::CVelmoTunerDemod* CreatePcie885Combination(uint32_t type, uint8_t address);
chiplib::ChipProfile Pcie885Profile();
// The revision's board table: probe entries in the order they are tried, and the board records.
std::span<const chiplib::BoardProbe> Pcie885BoardProbes();
std::span<const chiplib::BoardRecord> Pcie885BoardRecords();

}  // namespace frontend
