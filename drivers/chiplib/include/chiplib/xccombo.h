// Tuner-and-demodulator combinations around the Xceive tuners: XC3028 with LGDT3303,
// ZL10353, S5H1409/1411 or alone, and XC5000 with S5H1409/1411. Firmware is downloaded
// lazily on the first tune after power-up or a mode change.
#pragma once

#include <utility>

#include "chiplib/lg.h"
#include "chiplib/samsung.h"
#include "chiplib/xceive.h"
#include "chiplib/zarlink.h"

namespace chiplib {

enum class XcMember { Lg3303, Zarlink, Sh14xx, Basic };

// The S5H14xx register sets of the Xceive modes: the S5H1411 basic table's published pairs,
// and per modulation (64-QAM, 256-QAM, 8-VSB) of each chip.
extern const RegPair16 kXcS5h1411[9];
extern const RegPair16 k1409Qam64[8];
extern const RegPair16 k1409Qam256[8];
extern const RegPair16 k1409Vsb[6];
extern const RegPair16 k1411Qam64[7];
extern const RegPair16 k1411Qam256[7];
extern const RegPair16 k1411Vsb[5];

// The machinery every XC3028 combination adds to its demodulator class.
template <class Demod>
class CXc3028Combo : public Demod {
 public:
  CXc3028Combo(uint8_t addr, XcMember member);
  ~CXc3028Combo() override;
  int Initialize() override;
  int InitHardware() override;
  int IsLocked(uint32_t* out) override;
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override;
  void PostCommitTune() override;
  int GetInfo(uint32_t kind, void* out, uint32_t size) override;
  int SetInfo(uint32_t kind, const void* data, uint32_t size) override;

  int XcvLoadFirmware();
  int XcvInitBasicFirmware(bool digital);
  int XcvInitSpecificFirmware(bool digital);
  uint16_t XcvGetProductId();
  int XcvIsLocked();
  void XcvPowerDown();
  void XcvReset();
  Xc3028Tuner* xc3028() { return tuner_; }
  uint32_t firmware_loaded() const { return fw_loaded_; }
  // The PCIe revision opens the tuner gate around every XC3028 access of its S5H14xx and
  // XC3028-only combinations (the S5H14xx's gate does nothing; the XC3028-only board drives
  // GPIO line 1 high during the access).
  void set_gated_access(bool on) { gated_ = on; }

 protected:
  // Brackets an XC3028 access (the LGDT3303 board switches line 1 around it).
  void Enter() {
    if (member_ == XcMember::Lg3303)
      this->SetLine1(true);
    else if (gated_)
      this->SetTunerI2cGate(1);
  }
  void Leave() {
    if (member_ == XcMember::Lg3303)
      this->SetLine1(false);
    else if (gated_)
      this->SetTunerI2cGate(0);
  }
  bool gated_ = false;
  void Init14xxForXcv();
  void Init1409ForXcv();
  void Init1411ForXcv();

  XcMember member_;
  uint32_t fw_loaded_ = 0;
  uint32_t fw_mode_ = 3;
  uint32_t extra_ = 1;
  uint16_t fw_version_ = 0;
  const Xc3028FirmwareSet* analog_set_ = nullptr;
  const Xc3028FirmwareSet* digital_set_ = nullptr;
  const Xc3028ChannelTable* analog_table_ = nullptr;
  const Xc3028ChannelTable* digital_table_ = nullptr;
  Xc3028Tuner* tuner_ = nullptr;
};

class CXc3028Lg3303AtscTuner : public CXc3028Combo<CLg3303Demod> {
 public:
  explicit CXc3028Lg3303AtscTuner(uint8_t addr);
};

class CXc3028Sh14xxAtscTuner : public CXc3028Combo<CSh14xxDemod> {
 public:
  explicit CXc3028Sh14xxAtscTuner(uint8_t addr);
};

class CXc3028BasicTuner : public CXc3028Combo<CAtscTunerBase> {
 public:
  explicit CXc3028BasicTuner(uint8_t addr);
};

class CXc3028ZarlinkDvbtTuner : public CXc3028Combo<CZarlinkDemod> {
 public:
  explicit CXc3028ZarlinkDvbtTuner(uint8_t addr);
  void SetAtvStandard(uint32_t key, uint32_t audio) override;
  void SetBandwidth(uint32_t bw) override;
  // Chooses the firmware sets and channel tables of a channel width (a build may choose
  // differently).
  virtual void DispatchFirmware(uint32_t bw);
  void ConfigCountry4Xcv(uint32_t country);
  // Firmware and channel tables for a country: Australia (61) takes the 7 MHz plan, every
  // other country the 8 MHz European one; the standard firmware also follows the chip family.
  void BuildXcvMode(uint32_t country) { DispatchFirmware(country == 61 ? 7 : 8); }
  std::pair<const Xc3028ChannelTable*, const Xc3028ChannelTable*> channel_tables() const {
    return {analog_table_, digital_table_};
  }
  const Xc3028FirmwareSet* standard_firmware() const { return digital_set_; }
};

class CXc5000Sh14xxAtscTuner : public CSh14xxDemod {
 public:
  explicit CXc5000Sh14xxAtscTuner(uint8_t addr);
  ~CXc5000Sh14xxAtscTuner() override;
  int Initialize() override;
  int InitHardware() override;
  int IsLocked(uint32_t* out) override;
  int CommitTune(uint32_t hz) override;
  uint32_t SetTvMode(uint32_t mode) override;
  int Run(uint32_t modulation) override;
  int SetModulation(uint32_t code) override;
  void PostCommitTune() override;
  int GetInfo(uint32_t kind, void* out, uint32_t size) override;
  int SetInfo(uint32_t kind, const void* data, uint32_t size) override;

  int XcvLoadFirmware();
  int XcvInitBasicFirmware();
  int XcvInitSpecificFirmware(bool digital);
  uint16_t XcvGetProductId();
  int XcvIsLocked();
  void XcvPowerDown();
  int XcvSetRfFrequency(uint32_t hz);
  Xc5000Tuner* xc5000() { return tuner_; }

 private:
  void Init1409ForXcv(uint32_t modulation);
  void Init1411ForXcv(uint32_t modulation);
  uint32_t fw_loaded_ = 0;
  uint32_t fw_mode_ = 3;
  Xc5000Tuner* tuner_ = nullptr;
};

}  // namespace chiplib
