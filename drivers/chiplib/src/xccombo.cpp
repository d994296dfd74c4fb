/*
 * Joins an Xceive tuner, XC3028 or XC5000, to a demodulator base class to form one front end.
 * CXc3028Combo is a template over the demodulator, and small derived classes choose its firmware
 * sets, channel tables and GPIO lines; the XC5000 class follows the same scheme for the S5H14xx.
 * Initialize attaches the bus and must run before CommitTune, which loads firmware if needed, sets
 * the frequency and runs the demodulator's post-tune step. fw_loaded_ and fw_mode_ tell whether
 * and for which mode firmware is loaded, while firmware_flag_ is set by power-down and cleared
 * after loading.
 */
#include "chiplib/xccombo.h"

#include <cstring>
#include <type_traits>

namespace chiplib {
namespace {

// True for the class itself as well as for classes derived from it. The if constexpr branches use
// these two so that calls to members a base lacks are never instantiated.
template <class D>
constexpr bool kIsZl = std::is_base_of_v<CZarlinkDemod, D>;
template <class D>
constexpr bool kIsSh = std::is_base_of_v<CSh14xxDemod, D>;

// Xceive-mode register tables of the S5H14xx. Only their published head and tail pairs are
// known here; the vendor's pairs between them are not part of this source.
constexpr RegPair16 kXc3028S5h1409[] = {{0xFA, 0x0000}, {0x1C, 0x001D}, {0x1F, 0x002D}, {0x20, 0x001D},
                                        {0x22, 0x0022}, {0x23, 0x0020}, {0xE2, 0x0100}, {0xF5, 0x0000},
                                        {0xF5, 0x0001}};
// Rows are written in table order and 0xF7 appears twice, first 0 and then 1, so rows must not be
// sorted or merged.
constexpr RegPair16 kXc3028S5h1411Tail[] = {
    {0x00, 0x0071}, {0xF6, 0x0000}, {0xCD, 0x00F1}, {0xF7, 0x0000}, {0xF7, 0x0001}};
constexpr RegPair16 kXc5000S5h1409[] = {{0xE2, 0x0100}, {0x1C, 0x001D}, {0x1F, 0x002D}, {0x20, 0x001D},
                                        {0x22, 0x0022}, {0x23, 0x0010}, {0x96, 0x000C}, {0xF5, 0x0000},
                                        {0xF5, 0x0001}};

template <size_t N>
void Write16(CVelmoTunerDemod& d, const RegPair16 (&t)[N], bool read_back) {
  // With read_back each register is read right after its write and the value dropped; the read
  // itself is the point, not a comparison.
  for (const auto& p : t) {
    d.WriteRegister16(p.reg, p.value);
    if (read_back) {
      uint16_t v;
      d.ReadRegister16(p.reg, &v);
    }
  }
}

// Missing or short data counts as 0.
uint32_t Read32(const void* data, uint32_t size) {
  uint32_t v = 0;
  if (data && size >= 4) std::memcpy(&v, data, 4);
  return v;
}

int Put32(void* out, uint32_t size, uint32_t v) {
  // A missing or short buffer is left untouched. The 0 returned is the code for done that
  // getProperty turns into 1.
  if (!out || size < 4) return 0;
  std::memcpy(out, &v, 4);
  return 0;
}

}  // namespace

// The S5H14xx register sets of the Xceive modes (the PCIe revision's combinations use them too).
const RegPair16 kXcS5h1411[] = {{0xF8, 0x0010}, {0x00, 0x0071}, {0x08, 0x0047}, {0x1C, 0x0400},
                                    {0x1E, 0x0370}, {0x1F, 0x342C}, {0x15B, 0x0100}, {0xF7, 0x0000},
                                    {0xF7, 0x0001}};
// The two QAM tables of the S5H1409 differ only in the value for 0x85, 0x100 here and 0x101 for
// QAM256. The repeated pairs are written three times each.
const RegPair16 k1409Qam64[] = {{0xF4, 1}, {0x85, 0x100}, {0xF4, 1}, {0x85, 0x100},
                                    {0xF4, 1}, {0x85, 0x100}, {0xF5, 0}, {0xF5, 1}};
const RegPair16 k1409Qam256[] = {{0xF4, 1}, {0x85, 0x101}, {0xF4, 1}, {0x85, 0x101},
                                     {0xF4, 1}, {0x85, 0x101}, {0xF5, 0}, {0xF5, 1}};
const RegPair16 k1409Vsb[] = {{0xF4, 0}, {0xF4, 0}, {0xF4, 0}, {0xF5, 0}, {0xF5, 1}, {0xAC, 0x1000}};
// Differs from the QAM256 table only in 0x117, 0x101 against 0x111.
const RegPair16 k1411Qam64[] = {{0x00, 0x171}, {0xF6, 1}, {0x116, 0x1100}, {0x117, 0x101},
                                    {0xCD, 0xF0},  {0xF7, 0}, {0xF7, 1}};
const RegPair16 k1411Qam256[] = {{0x00, 0x171}, {0xF6, 1}, {0x116, 0x1100}, {0x117, 0x111},
                                     {0xCD, 0xF0},  {0xF7, 0}, {0xF7, 1}};
// Holds the same five pairs as kXc3028S5h1411Tail, which the XC3028 path writes after its common
// table.
const RegPair16 k1411Vsb[] = {{0x00, 0x71}, {0xF6, 0}, {0xCD, 0xF1}, {0xF7, 0}, {0xF7, 1}};

// ---- XC3028 family ---------------------------------------------------------------------------

template <class D>
CXc3028Combo<D>::CXc3028Combo(uint8_t addr, XcMember member) : D(addr), member_(member) {
  // Becomes flag 0x20000 in buildCapabilities, which selects the long lock wait and makes
  // powerDown send property 13.
  this->capabilities_ |= 0x400;
  this->gpio_[kLineTunerReset] = 0x08;
  this->gpio_[kLineDemodReset] = 0x01;
  this->gpio_[kLine1] = 0x04;
  this->analog_standards_ = kKeyNtscM;
  // The reset line has to be set before this, as the tuner takes its mask here. Derived
  // constructors that change the line pass the mask on again.
  tuner_ = ks::pool_new<Xc3028Tuner>(kPoolTag, addr, uint32_t(this->gpio_[kLineTunerReset]));
}

template <class D>
CXc3028Combo<D>::~CXc3028Combo() {
  ks::pool_delete(tuner_, kPoolTag);
}

template <class D>
void CXc3028Combo<D>::Init1409ForXcv() {
  Write16(*this, kXc3028S5h1409, true);
}

template <class D>
void CXc3028Combo<D>::Init1411ForXcv() {
  // The common table is read back, the tail is not. Register 0xBD comes last and depends on
  // serial_wanted_.
  Write16(*this, kXcS5h1411, true);
  Write16(*this, kXc3028S5h1411Tail, false);
  this->WriteRegister16(0xBD, this->serial_wanted_ ? 0x1101 : 0x1001);
}

template <class D>
void CXc3028Combo<D>::Init14xxForXcv() {
  // Compiles to nothing for other demodulators. InitHardware calls it after Identify, because the
  // choice of table depends on which chip is present.
  if constexpr (kIsSh<D>) {
    if (this->is_s5h1411())
      Init1411ForXcv();
    else
      Init1409ForXcv();
  }
}

template <class D>
int CXc3028Combo<D>::Initialize() {
  if constexpr (kIsZl<D>) CZarlinkDemod::Initialize();
  if (tuner_) {
    // Bus, address and reset mask are handed over on each call, since all three can have changed
    // after the constructor created the tuner.
    tuner_->attach_i2c(this->i2c_);
    tuner_->set_address(this->tuner_address_);
    tuner_->set_reset_mask(this->gpio_[kLineTunerReset]);
    fw_mode_ = 3;
  }
  // A set tune_state_ skips the hardware setup, so a repeated Initialize does not reset running
  // chips here. The LG3303 member never gets InitHardware from this place.
  if (!this->tune_state_) {
    if (member_ == XcMember::Sh14xx) this->ResetTuneState();
    if (member_ != XcMember::Lg3303) InitHardware();
  }
  if constexpr (kIsZl<D>) {
    this->input_word_ = this->layout_a() ? 0x31B8 : 0x2217;
    // The cast relies on each CXc3028Combo<CZarlinkDemod> being a CXc3028ZarlinkDvbtTuner; a
    // second class on this base would break it. Country 61 selects a bandwidth of 7.
    static_cast<CXc3028ZarlinkDvbtTuner*>(this)->ConfigCountry4Xcv(61);
  }
  // Makes the next CommitTune go through the whole firmware load.
  fw_loaded_ = 0;
  return 1;
}

template <class D>
int CXc3028Combo<D>::InitHardware() {
  if constexpr (kIsZl<D>) {
    // Only state is set on this path and no chip is touched. XcvLoadFirmware does the real
    // demodulator setup later when extra_ is still set.
    this->digital_ = 0;
    this->modulation_ = kVsb8;
    this->tune_state_ = 1;
    this->frequency_ = 0;
    this->input_word_ = this->layout_a() ? 0x31B8 : 0x2217;
    extra_ = extra_ && this->layout_a();
    return 1;
  } else if constexpr (kIsSh<D>) {
    // Reset comes first, then identification, then the registers, which would be lost if they were
    // written before the reset.
    this->ResetDevices(1);
    this->Identify();
    Init14xxForXcv();
    return 1;
  } else if constexpr (std::is_same_v<D, CAtscTunerBase>) {
    this->ResetDevices(1);
    this->ResetTuneState();
    return 0;
  } else {
    return D::InitHardware();
  }
}

template <class D>
uint32_t CXc3028Combo<D>::SetTvMode(uint32_t mode) {
  if constexpr (kIsZl<D>) {
    // Before the firmware is running the request is not passed on; XcvLoadFirmware calls the
    // demodulator's SetTvMode(1) itself.
    if (extra_ && this->firmware_flag_ && this->layout_a()) return 1;
    return CZarlinkDemod::SetTvMode(mode);
  } else if constexpr (kIsSh<D>) {
    // Going digital, the demodulator is woken and given its Xceive registers before it is started.
    if (mode == 1) {
      this->PowerDown(0);
      Init14xxForXcv();
    }
    return this->SetTvModeAndRun(mode);
  } else if constexpr (std::is_same_v<D, CAtscTunerBase>) {
    return CAtscTunerBase::SetTvMode(mode);
  } else {
    return this->SetTvModeAndRun(mode);
  }
}

template <class D>
void CXc3028Combo<D>::XcvReset() {
  if (!tuner_) return;
  // Enter and Leave bracket the tuner access and must stay paired; the other methods keep the
  // result in rc so that Leave still runs.
  Enter();
  tuner_->reset();
  Leave();
}

template <class D>
int CXc3028Combo<D>::XcvInitBasicFirmware(bool digital) {
  const Xc3028FirmwareSet* set = digital ? digital_set_ : analog_set_;
  // With no set chosen, the Zarlink member keeps its loaded state. The other members pass a null
  // set on to initialize.
  if (member_ == XcMember::Zarlink && !set) return fw_loaded_;
  Enter();
  // Does not test tuner_; XcvLoadFirmware does so before calling.
  int rc = tuner_->initialize(set, digital ? digital_table_ : analog_table_);
  Leave();
  fw_loaded_ = rc == kXcOk;
  return fw_loaded_;
}

template <class D>
int CXc3028Combo<D>::XcvInitSpecificFirmware(bool digital) {
  Enter();
  // Makes the same call as the basic step but leaves fw_loaded_ alone, so a failure here does not
  // force a full reload.
  int rc = tuner_->initialize(digital ? digital_set_ : analog_set_, digital ? digital_table_ : analog_table_);
  Leave();
  return rc == kXcOk;
}

template <class D>
uint16_t CXc3028Combo<D>::XcvGetProductId() {
  if (!tuner_) return 0;
  uint16_t id = 0;
  Enter();
  tuner_->read_product_id(&id);
  // The version is asked for only when the chip identifies itself as 3028. Without a tuner the id
  // is 0.
  if (id == 3028) {
    tuner_->read_version();
    fw_version_ = tuner_->version();
  }
  Leave();
  return id;
}

template <class D>
int CXc3028Combo<D>::XcvIsLocked() {
  // While firmware_flag_ is set the answer is 0 without any bus traffic.
  if (this->firmware_flag_ || !tuner_) return 0;
  uint16_t v = 0;
  Enter();
  int rc = tuner_->read_lock(&v);
  Leave();
  return rc == kXcOk && v == 1;
}

template <class D>
void CXc3028Combo<D>::XcvPowerDown() {
  // A Zarlink member that is already down is not addressed again; the others are told each time.
  if (tuner_ && !(member_ == XcMember::Zarlink && this->firmware_flag_)) {
    Enter();
    tuner_->power_down();
    Leave();
  }
  // Together these two make the next CommitTune reload the firmware and make lock checks answer 0
  // until then.
  fw_loaded_ = 0;
  this->firmware_flag_ = 1;
}

template <class D>
int CXc3028Combo<D>::XcvLoadFirmware() {
  // Nothing to do while the same mode stays loaded. After a change of mode with firmware in place,
  // the reset and the basic step are skipped and only the specific step runs.
  if (fw_loaded_ && fw_mode_ == this->tv_mode_) return member_ == XcMember::Zarlink ? 0 : 1;
  fw_mode_ = this->tv_mode_;
  // Picks the sets for the current bandwidth before either load step reads them.
  if constexpr (kIsZl<D>) static_cast<CXc3028ZarlinkDvbtTuner*>(this)->DispatchFirmware(this->bandwidth_);
  bool digital = this->tv_mode_ == 1;
  if (!fw_loaded_) {
    // The LG3303 gets ResetDevices(3), the Zarlink none and the others ResetDevices(2).
    if (member_ == XcMember::Lg3303)
      this->ResetDevices(3);
    else if (member_ != XcMember::Zarlink)
      this->ResetDevices(2);
    if constexpr (kIsZl<D>) {
      if (extra_ && this->layout_a()) {
        CZarlinkDemod::InitHardware();
        CZarlinkDemod::SetTvMode(1);
      }
    }
    if (tuner_) {
      XcvReset();
      this->Delay(100);
      XcvInitBasicFirmware(digital);
    }
    // The return value is 1 here too, so failure shows only in fw_loaded_, which stays 0 and makes
    // the next tune try again. Without a tuner the method also ends here.
    if (!fw_loaded_) return 1;
  }
  if (tuner_) {
    if (member_ == XcMember::Lg3303 && this->gpio_[kLineDemodReset]) {
      uint8_t line = this->gpio_[kLineDemodReset];
      // The demodulator reset line is driven high for digital and low for analog, then given 100
      // ms before the tuner is programmed.
      this->GpioWrite(digital ? line : 0, line);
      this->Delay(100);
    }
    XcvInitSpecificFirmware(digital);
    XcvGetProductId();
    this->firmware_flag_ = 0;
  }
  return 1;
}

template <class D>
int CXc3028Combo<D>::CommitTune(uint32_t hz) {
  XcvLoadFirmware();
  if constexpr (kIsZl<D>) {
    this->PreCommitTune();
    this->frequency_ = hz;
    int r = 0;
    if (tuner_) {
      // Analog tuning passes bandwidth 0.
      uint32_t bw = this->tv_mode_ == 1 ? this->bandwidth_ : 0;
      // Tunes to 55.5 MHz first and waits 10 ms before the wanted frequency. Only the second call
      // decides the result.
      tuner_->set_rf_frequency(55500000, bw);
      this->Delay(10);
      r = tuner_->set_rf_frequency(hz, bw) == kXcOk;
    }
    CZarlinkDemod::PostCommitTune();
    return r;
  } else {
    // The frequency is recorded even if the tuner is missing or refuses it, in which case the
    // result is 0.
    this->frequency_ = hz;
    int r = 0;
    if (tuner_) {
      Enter();
      r = tuner_->set_rf_frequency(hz, 0) == kXcOk;
      Leave();
    }
    this->PostCommitTune();
    return r;
  }
}

template <class D>
void CXc3028Combo<D>::PostCommitTune() {
  if constexpr (kIsSh<D>) {
    // Restarts the demodulator after a tune, in digital mode only. Property 4 of COskaTuner
    // reaches this method as well.
    if (this->digital_) this->SoftReset();
  } else {
    D::PostCommitTune();
  }
}

template <class D>
int CXc3028Combo<D>::IsLocked(uint32_t* out) {
  // Digital lock comes from the demodulator. In analog mode the tuner's own lock is used, reported
  // as 100 or 0 because there is no finer measure.
  if (this->digital_) return D::IsLocked(out);
  int locked = XcvIsLocked();
  if (out) *out = locked ? 100 : 0;
  return locked;
}

template <class D>
int CXc3028Combo<D>::GetInfo(uint32_t kind, void* out, uint32_t size) {
  switch (kind) {
    case 12: return Put32(out, size, XcvGetProductId());
    case 13: return Put32(out, size, this->firmware_flag_);
    case 15: return Put32(out, size, uint32_t(XcvIsLocked()));
    default: return D::GetInfo(kind, out, size);
  }
}

template <class D>
int CXc3028Combo<D>::SetInfo(uint32_t kind, const void* data, uint32_t size) {
  if (kind == 13) {
    // The S5H14xx is powered down before the tuner, the Zarlink demodulator after it.
    if constexpr (kIsSh<D>) this->PowerDown(1);
    XcvPowerDown();
    if constexpr (kIsZl<D>) this->PowerDownDemod();
    return 0;
  }
  if (kind == 18 && (member_ == XcMember::Lg3303 || member_ == XcMember::Sh14xx)) {
    // Data shorter than four bytes counts as 0 and so selects the cable tables. The new tables
    // reach the tuner with its next initialize call, not at once.
    bool air = Read32(data, size) != 0;
    analog_table_ = Xc3028Channels(air ? Xc3028Table::AirB : Xc3028Table::CableB);
    digital_table_ = Xc3028Channels(air ? Xc3028Table::AirA : Xc3028Table::CableA);
    return 0;
  }
  return D::SetInfo(kind, data, size);
}

// The member definitions are in this source file, so other files can link only against the
// instantiations listed here. A new demodulator base needs its own line.
template class CXc3028Combo<CLg3303Demod>;
template class CXc3028Combo<CSh14xxDemod>;
template class CXc3028Combo<CAtscTunerBase>;
template class CXc3028Combo<CZarlinkDemod>;

CXc3028Lg3303AtscTuner::CXc3028Lg3303AtscTuner(uint8_t addr) : CXc3028Combo(addr, XcMember::Lg3303) {
  tuner_type_ = 15;
  // Takes back capability 0x10, so buildCapabilities does not derive flag 0x40 from it.
  capabilities_ &= ~0x10u;
  SetLine1(false);
  analog_set_ = Xc3028Firmware(Xc3028Set::Ntsc);
  digital_set_ = Xc3028Firmware(Xc3028Set::AtscA);
  analog_table_ = Xc3028Channels(Xc3028Table::CableB);
  digital_table_ = Xc3028Channels(Xc3028Table::CableA);
}

CXc3028Sh14xxAtscTuner::CXc3028Sh14xxAtscTuner(uint8_t addr) : CXc3028Combo(addr, XcMember::Sh14xx) {
  tuner_type_ = 27;
  // Clears 0x8 and 0x10, which would become flags 0x20 and 0x40.
  capabilities_ &= ~0x18u;
  firmware_flag_ = 1;
  serial_wanted_ = 1;
  analog_set_ = Xc3028Firmware(Xc3028Set::Ntsc);
  digital_set_ = Xc3028Firmware(Xc3028Set::AtscB);
  analog_table_ = Xc3028Channels(Xc3028Table::AirB);
  digital_table_ = Xc3028Channels(Xc3028Table::AirA);
}

CXc3028BasicTuner::CXc3028BasicTuner(uint8_t addr) : CXc3028Combo(addr, XcMember::Basic) {
  tuner_type_ = 28;
  capabilities_ &= ~0x10u;
  serial_wanted_ = 1;
  analog_set_ = Xc3028Firmware(Xc3028Set::Ntsc);
  digital_set_ = Xc3028Firmware(Xc3028Set::AtscB);
  analog_table_ = Xc3028Channels(Xc3028Table::AirA);
  digital_table_ = Xc3028Channels(Xc3028Table::CableB);
}

CXc3028ZarlinkDvbtTuner::CXc3028ZarlinkDvbtTuner(uint8_t addr) : CXc3028Combo(addr, XcMember::Zarlink) {
  tuner_type_ = 19;
  gpio_[kLineTunerReset] = 0x10;
  gpio_[kLine1] = 0;
  gpio_[kLine6] = 0x08;
  if (tuner_) tuner_->set_reset_mask(0x10);
  firmware_flag_ = 1;
  if_hz_ = 5380000;
  analog_standards_ = 0x7F;
  analog_key_ = kKeyPalB;
  tune_state_ = 0;
  // Remains set until InitHardware finds that layout_a() does not hold.
  extra_ = 1;
}

void CXc3028ZarlinkDvbtTuner::SetAtvStandard(uint32_t key, uint32_t audio) {
  CVelmoTunerDemod::SetAtvStandard(key, audio);
  // Selects tables only; nothing is sent to the tuner here.
  analog_table_ = Xc3028Channels(bandwidth_ == 7 ? Xc3028Table::Plan7MHz : Xc3028Table::European);
  switch (key) {
    case kKeyNtscM: analog_set_ = Xc3028Firmware(Xc3028Set::Ntsc); break;
    case kKeyPalI: analog_set_ = Xc3028Firmware(Xc3028Set::PalI); break;
    case kKeyPalB:
    case kKeyPalG: analog_set_ = Xc3028Firmware(Xc3028Set::PalBG); break;
    case kKeyPalDK: analog_set_ = Xc3028Firmware(Xc3028Set::PalDK); break;
    case kKeySecamL1: analog_set_ = Xc3028Firmware(Xc3028Set::SecamL1); break;
    // A key without its own set, such as kKeySecamL, leaves analog_set_ unchanged.
    default: break;
  }
}

void CXc3028ZarlinkDvbtTuner::DispatchFirmware(uint32_t bw) {
  analog_set_ = Xc3028Firmware(Xc3028Set::PalBG);
  bool a = layout_a();
  // Only 7 has its own plan. Bandwidth 6, which SetBandwidth accepts, uses the same sets as 8.
  if (bw == 7) {
    digital_set_ = Xc3028Firmware(a ? Xc3028Set::Dvbt7A : Xc3028Set::Dvbt7B);
    analog_table_ = digital_table_ = Xc3028Channels(Xc3028Table::Plan7MHz);
  } else {
    digital_set_ = Xc3028Firmware(a ? Xc3028Set::Dvbt8A : Xc3028Set::Dvbt8B);
    analog_table_ = Xc3028Channels(Xc3028Table::European);
    digital_table_ = Xc3028Channels(Xc3028Table::EuropeanFlat);
  }
}

void CXc3028ZarlinkDvbtTuner::SetBandwidth(uint32_t bw) {
  // An unchanged value or one outside 6 to 8 is dropped silently.
  if (bw == bandwidth_ || bw < 6 || bw > 8) return;
  DispatchFirmware(bw);
  bandwidth_ = bw;
  // Only a running tuner is reprogrammed at once. Otherwise the chosen sets wait for the next
  // firmware load.
  if (tune_state_ && !firmware_flag_) {
    XcvInitSpecificFirmware(tv_mode_ == 1);
    XcvGetProductId();
  }
}

void CXc3028ZarlinkDvbtTuner::ConfigCountry4Xcv(uint32_t country) {
  // 0 is never an accepted bandwidth, so SetBandwidth cannot take its early return and the sets
  // are chosen again even if the value is the same as before.
  bandwidth_ = 0;
  SetBandwidth(country == 61 ? 7 : 8);
}

// ---- XC5000 + S5H14xx ------------------------------------------------------------------------

CXc5000Sh14xxAtscTuner::CXc5000Sh14xxAtscTuner(uint8_t addr) : CSh14xxDemod(addr) {
  tuner_type_ = 31;
  // Adds 0x400, 0x10 and 0x8 together; the XC3028 class for the same demodulators clears the last
  // two.
  capabilities_ |= 0x418;
  analog_standards_ = kKeyNtscM;
  if_hz_ = 5380000;
  derived_flag_ = 0;
  gpio_[kLineTunerReset] = 0x08;
  gpio_[kLineDemodReset] = 0x01;
  gpio_[kLine1] = 0x04;
  firmware_flag_ = 1;
  serial_wanted_ = 1;
  tuner_ = ks::pool_new<Xc5000Tuner>(kPoolTag, addr, uint32_t(0x08));
}

CXc5000Sh14xxAtscTuner::~CXc5000Sh14xxAtscTuner() { ks::pool_delete(tuner_, kPoolTag); }

int CXc5000Sh14xxAtscTuner::Initialize() {
  if (tuner_) {
    tuner_->attach_i2c(i2c_);
    tuner_->set_address(tuner_address_);
    tuner_->set_reset_mask(gpio_[kLineTunerReset]);
    fw_mode_ = 3;
  }
  if (!tune_state_) {
    ResetTuneState();
    InitHardware();
  }
  fw_loaded_ = 0;
  return 1;
}

int CXc5000Sh14xxAtscTuner::InitHardware() {
  // Identify follows the reset and comes before any modulation is set, since SetModulation chooses
  // the register tables by chip.
  ResetDevices(1);
  power_down_ = 0;
  Identify();
  return 1;
}

uint32_t CXc5000Sh14xxAtscTuner::SetTvMode(uint32_t mode) {
  // Runs first because SetModulation, reached through Run, does nothing unless digital_ is set.
  CAtscTunerBase::SetTvMode(mode);
  if (mode == 1) {
    // Larger codes are cut to 3, so a stored 7 starts as 3.
    if (modulation_ > 3) modulation_ = 3;
    Run(modulation_);
  }
  if_hz_ = mode == 1 ? 5380000 : 45750000;
  // Returns the intermediate frequency, 5.38 MHz for digital and 45.75 MHz for analog, not a
  // status. XcvInitSpecificFirmware sends the same value to the tuner, so the mode has to be set
  // before the firmware load.
  return if_hz_;
}

int CXc5000Sh14xxAtscTuner::Run(uint32_t modulation) {
  // Stored here as well, because SetModulation returns before storing when the mode is not
  // digital.
  modulation_ = uint16_t(modulation);
  PowerDown(0);
  SetModulation(modulation);
  EnableSerial(serial_wanted_);
  return 1;
}

int CXc5000Sh14xxAtscTuner::SetModulation(uint32_t code) {
  if (!digital_) return 0;
  modulation_ = uint16_t(code);
  PowerDown(0);
  if (s5h1411_)
    Init1411ForXcv(code);
  else
    Init1409ForXcv(code);
  return 1;
}

void CXc5000Sh14xxAtscTuner::Init1409ForXcv(uint32_t m) {
  // The common table is written once; later modulation changes write only the short table for the
  // new modulation.
  if (!derived_flag_ || power_down_) {
    PowerDown(0);
    Write16(*this, kXc5000S5h1409, false);
    derived_flag_ = 1;
  }
  if (m == kQam64 || m == kQam256) {
    if (m == kQam64)
      Write16(*this, k1409Qam64, false);
    else
      Write16(*this, k1409Qam256, false);
    // Needed for QAM only, and repeated after each tune by XcvSetRfFrequency.
    HandleInterleave4Qam();
  } else {
    Write16(*this, k1409Vsb, false);
  }
  if (tuner_) tuner_->set_catv_mode(m != kVsb8);
}

void CXc5000Sh14xxAtscTuner::Init1411ForXcv(uint32_t m) {
  if (!derived_flag_ || power_down_) {
    PowerDown(0);
    Write16(*this, kXcS5h1411, false);
    derived_flag_ = 1;
  }
  if (m == kQam64)
    Write16(*this, k1411Qam64, false);
  else if (m == kQam256)
    Write16(*this, k1411Qam256, false);
  else
    Write16(*this, k1411Vsb, false);
  // Written after the modulation table on each change, so the serial setting is applied again.
  WriteRegister16(0xBD, serial_wanted_ ? 0x1101 : 0x1001);
  if (tuner_) tuner_->set_catv_mode(m != kVsb8);
}

int CXc5000Sh14xxAtscTuner::XcvInitBasicFirmware() {
  bool ok = false;
  if (tuner_ && tuner_->load_i2c_sequence(Xc5000Firmware()) == kXcOk) {
    Delay(1);
    tuner_->initialize();
    Delay(100);
    uint16_t id = 0;
    tuner_->read_product_id(&id);
    // A successful download is not enough: the firmware counts as loaded only if the chip then
    // reports 5000.
    ok = id == 5000;
    if (ok) tuner_->read_version(nullptr, nullptr);
    Delay(100);
  }
  fw_loaded_ = ok;
  return fw_loaded_;
}

int CXc5000Sh14xxAtscTuner::XcvInitSpecificFirmware(bool digital) {
  if (!tuner_) return 0;
  uint16_t id = 0;
  tuner_->read_product_id(&id);
  // Entry 17 of the standards table is used for digital and entry 1 for analog.
  const Xc5000Standard& s = kXc5000Standards[digital ? 17 : 1];
  tuner_->set_tv_standard(s.video_mode, s.audio_mode);
  Delay(1);
  tuner_->set_if_frequency(if_hz_);
  // The chip is programmed whatever id was read; the result only reports whether it was 5000.
  return id == 5000;
}

int CXc5000Sh14xxAtscTuner::XcvLoadFirmware() {
  if (fw_loaded_ && fw_mode_ == tv_mode_) return 1;
  fw_mode_ = tv_mode_;
  if (!fw_loaded_) {
    if (tuner_) tuner_->reset();
    Delay(5);
    XcvInitBasicFirmware();
  }
  // If the load failed, firmware_flag_ keeps its value and the next tune tries again; the return
  // value is 1 either way.
  if (fw_loaded_ && tuner_) {
    XcvInitSpecificFirmware(tv_mode_ == 1);
    Delay(5);
    tuner_->set_catv_mode(modulation_ != kVsb8);
    firmware_flag_ = 0;
  }
  return 1;
}

uint16_t CXc5000Sh14xxAtscTuner::XcvGetProductId() {
  uint16_t id = 0;
  if (tuner_) tuner_->read_product_id(&id);
  return id;
}

int CXc5000Sh14xxAtscTuner::XcvSetRfFrequency(uint32_t hz) {
  if (!tuner_) return 0;
  int r = tuner_->set_rf_frequency(hz) == kXcOk;
  // For QAM the signal gets 250 ms before the interleaver is handled. This step does not affect
  // the returned result.
  if (digital_ && modulation_ != kVsb8) {
    Delay(250);
    HandleInterleave4Qam();
  }
  return r;
}

int CXc5000Sh14xxAtscTuner::CommitTune(uint32_t hz) {
  // Loading comes first because a freshly loaded tuner would not hold the frequency; the soft
  // reset comes last so the demodulator starts on the new signal.
  XcvLoadFirmware();
  frequency_ = hz;
  int r = XcvSetRfFrequency(hz);
  PostCommitTune();
  return r;
}

void CXc5000Sh14xxAtscTuner::PostCommitTune() {
  if (digital_) SoftReset();
}

int CXc5000Sh14xxAtscTuner::XcvIsLocked() {
  if (firmware_flag_ || !tuner_) return 0;
  uint16_t lock = 0, quality = 0;
  for (int i = 0; i < 3; ++i) {
    if (tuner_->read_lock(&lock) != kXcOk) return 0;
    // A value of 2 ends the polling and fails the test below. A value of 1 does not end it early,
    // so quality is that of the third round: lock 1 with quality 2 is locked, with quality 1 it is
    // not.
    if (lock == 2) break;
    tuner_->read_quality(&quality);
    Delay(10);
  }
  return lock == 1 && quality >= 2;
}

int CXc5000Sh14xxAtscTuner::IsLocked(uint32_t* out) {
  if (digital_) return CSh14xxDemod::IsLocked(out);
  int locked = XcvIsLocked();
  if (out) *out = locked ? 100 : 0;
  return locked;
}

void CXc5000Sh14xxAtscTuner::XcvPowerDown() {
  if (tuner_) tuner_->shutdown();
  // As in the XC3028 class, this forces a reload on the next tune and makes lock checks answer 0.
  fw_loaded_ = 0;
  firmware_flag_ = 1;
}

int CXc5000Sh14xxAtscTuner::GetInfo(uint32_t kind, void* out, uint32_t size) {
  switch (kind) {
    case 12: return Put32(out, size, XcvGetProductId());
    case 13: return Put32(out, size, firmware_flag_);
    case 15: return Put32(out, size, uint32_t(XcvIsLocked()));
    default: return CSh14xxDemod::GetInfo(kind, out, size);
  }
}

int CXc5000Sh14xxAtscTuner::SetInfo(uint32_t kind, const void* data, uint32_t size) {
  if (kind == 13) {
    PowerDown(1);
    XcvPowerDown();
    return 0;
  }
  // Answered as done without effect, since this class has no air and cable channel tables to
  // choose from.
  if (kind == 18) return 0;
  return CSh14xxDemod::SetInfo(kind, data, size);
}

}  // namespace chiplib
