// The XC5000 family of the PCIe revision: an XC5000 driver that keeps its own firmware state
// (loaded, standard applied, powered down, IF) and four combinations around it: with the
// S5H1409/S5H1411 for ATSC and cable (type 31), with the S5H1432 for DVB-T (type 35), alone for
// analog TV (type 36) and with the ZL10353 for DVB-T (type 37).
#pragma once

#include <cstdint>
#include <type_traits>

#include "chiplib/samsung.h"
#include "chiplib/xceive.h"
#include "chiplib/zarlink.h"
#include "frontend/combinations.h"

namespace frontend {

// Row of the XC5000 standard table for an analog key and audio system (0 or 4096: mono); the
// key's first row when no row has the audio system, 0 for an unknown key.
uint32_t XcvLookupStandard(uint32_t analog_key, uint32_t audio);
// The analog IF (Hz) of an analog key.
uint32_t XcvLookupAnalogIf(uint32_t analog_key);
// The digital standard row of a channel width (MHz).
uint32_t XcvLookupDtvStandard(uint32_t mhz);

class Xc5000Tuner : public chiplib::Xc5000Tuner {
 public:
  Xc5000Tuner(uint8_t address, uint32_t reset_mask) : chiplib::Xc5000Tuner(address, reset_mask) {}

  // Download of the firmware sequence, then the product check; 1 when the chip runs it.
  int XcvInitBasicFirmware();
  // Video and audio mode of standard `index` and the IF word (a non-zero `if_hz` replaces the
  // stored IF); 1 when the chip answered with its product id.
  int XcvInitSpecificFirmware(uint32_t index, uint32_t if_hz);
  // Downloads when needed and applies the standard; 0 when nothing had to be done.
  int XcvLoadFirmware(uint32_t index, uint32_t if_hz);
  using chiplib::Xc5000Tuner::set_rf_frequency;
  // A digital channel is placed by its lower edge: the word is taken 1.25 MHz above it.
  int set_rf_frequency(uint32_t hz, bool digital);
  int XcvIsLocked();
  void XcvPowerDown();
  uint16_t product_id();
  // The state a combination's Initialize starts from: the chip must be loaded again.
  void forget() { loaded_ = 0; }

  void set_bandwidth(uint32_t mhz) { bandwidth_ = mhz; }
  uint32_t bandwidth() const { return bandwidth_; }
  uint32_t loaded() const { return loaded_; }
  int32_t standard() const { return standard_; }
  uint32_t powered_down() const { return powered_down_; }
  uint32_t if_frequency() const { return if_hz_; }

 private:
  uint32_t bandwidth_ = 8;
  uint32_t loaded_ = 0;
  int32_t standard_ = -1;
  uint32_t powered_down_ = 0;
  uint32_t if_hz_ = 0;
};

// The machinery every XC5000 combination adds to its demodulator class `D`.
template <class D>
class CXc5000Combo : public D {
 public:
  CXc5000Combo(uint8_t addr, uint16_t type);
  ~CXc5000Combo() override;
  int Initialize() override;
  int InitHardware() override;
  int IsLocked(uint32_t* out) override;
  int CommitTune(uint32_t hz) override;
  void SetBandwidth(uint32_t mhz) override;
  void SetAtvStandard(uint32_t key, uint32_t audio) override;
  uint32_t SetTvMode(uint32_t mode) override;
  int Run(uint32_t modulation) override;
  int SetModulation(uint32_t code) override;
  void PostCommitTune() override;
  void PreCommitTune() override;
  int GetInfo(uint32_t kind, void* out, uint32_t size) override;
  int SetInfo(uint32_t kind, const void* data, uint32_t size) override;

  Xc5000Tuner* xc5000() { return xc_; }
  uint32_t standard_index() const { return standard_; }
  uint32_t digital_standard_index() const { return dtv_standard_; }

 private:
  // The types whose XC5000 sits behind the demodulator's tuner gate.
  static constexpr bool kGated = std::is_same_v<D, chiplib::CSh14xxDemod> || std::is_same_v<D, CS5h1432Demod>;
  void GateOn() {
    if constexpr (kGated) this->SetTunerI2cGate(1);
  }
  void GateOff() {
    if constexpr (kGated) this->SetTunerI2cGate(0);
  }
  void InitSh14xxForXcv(uint32_t modulation);
  void AnalogStandard();
  Xc5000Tuner* xc_ = nullptr;
  uint32_t standard_ = 0;
  uint32_t dtv_standard_ = 17;
};

using CXc5000Sh14xxAtscTuner = CXc5000Combo<chiplib::CSh14xxDemod>;
using CXc5000S5h1432DvbtTuner = CXc5000Combo<CS5h1432Demod>;
using CXc5000BasicTuner = CXc5000Combo<chiplib::CNtscPllTuner>;
using CXc5000ZarlinkDvbtTuner = CXc5000Combo<chiplib::CZarlinkDemod>;

extern template class CXc5000Combo<chiplib::CSh14xxDemod>;
extern template class CXc5000Combo<CS5h1432Demod>;
extern template class CXc5000Combo<chiplib::CNtscPllTuner>;
extern template class CXc5000Combo<chiplib::CZarlinkDemod>;

// The PCIe revision's XC5000 combination of a tuner type (31, 35, 36, 37), null for others.
chiplib::CVelmoTunerDemod* CreateXc5000Combination(uint32_t type, uint8_t address);

}  // namespace frontend
