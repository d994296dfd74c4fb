/*
 * Runs the XC5000 tuner and joins it to four base classes through the template CXc5000Combo. The
 * combination derives from its base, so calls that do not concern the XC5000 pass on to the base.
 * Mode, standard and width calls choose a standard index and an IF, which are kept in standard_
 * and if_hz_. CommitTune hands these to XcvLoadFirmware, which downloads the firmware if needed
 * and selects the standard, and then writes the frequency. GateOn and GateOff must enclose
 * accesses to the XC5000, because some types reach it through the demodulator.
 */
#include "frontend/xc5000.h"

#include <cstring>

#include "chiplib/firmware.h"
#include "chiplib/xccombo.h"

namespace frontend {

using chiplib::kXcOk;
using chiplib::RegPair16;

namespace {

constexpr uint32_t kMono = 4096;

// key and audio select a row; index is the position in kXc5000Standards that
// XcvInitSpecificFirmware reads later.
struct StandardRow {
  uint32_t key, audio, index;
  const char* name;
};
// The first row of a key is its fallback.
constexpr StandardRow kStandardRows[] = {
    {0x01, kMono, 3, "NTSC_MONO"},          {0x01, 256, 0, "NTSC_BTSC"},          {0x01, 512, 1, "NTSC_A2"},
    {0x01, 1024, 0, "NTSC_EIAJ"},           {0x02, kMono, 8, "PALI_MONO"},        {0x02, 2048, 7, "PALI_NICAM"},
    {0x04, kMono, 6, "PALBG_MONO"},         {0x04, 512, 4, "PALBG_A2"},           {0x04, 2048, 5, "PALBG_NICAM"},
    {0x08, kMono, 6, "PALBG_MONO"},         {0x08, 512, 4, "PALBG_A2"},           {0x08, 2048, 5, "PALBG_NICAM"},
    {0x10, kMono, 11, "PALDK_MONO"},        {0x10, 512, 9, "PALDK_MONO"},         {0x10, 2048, 10, "PALDK_NICAM"},
    {0x20, kMono, 15, "LSECAM_NICAM"},      {0x20, 2048, 15, "LSECAM_NICAM"},     {0x40, kMono, 16, "L1SECAM_NICAM"},
    {0x40, 2048, 16, "L1SECAM_NICAM"},
};

// The S5H1409's basic table for the XC5000's IF: its published head (the vendor's pairs after it
// are not part of this source). The S5H1411's and the per-modulation sets are the library's.
constexpr RegPair16 k1409Basic[] = {{0xE2, 0x0100}, {0x1C, 0x001D}, {0x1F, 0x002D},
                                    {0x20, 0x001D}, {0x22, 0x0022}, {0x23, 0x0010}};

// S5H1432 registers for the XC5000's IF and levels, written after its own initialisation.
constexpr chiplib::RegPair8 kS5h1432ForXc5000[] = {
    {0x04, 0xA8}, {0x05, 0x01}, {0x07, 0x70}, {0x19, 0x80}, {0x1B, 0x9D}, {0x1C, 0x34}, {0x1D, 0x20}, {0x1E, 0x41}, {0x2E, 0x40},
    {0x42, 0x04}, {0x50, 0x5A}, {0x5A, 0xD6}, {0x68, 0x50}, {0xB8, 0x3C}, {0xCC, 0x9C}, {0xE1, 0x94}, {0xF9, 0x00}};

template <size_t N>
void Write16(chiplib::CVelmoTunerDemod& d, const RegPair16 (&t)[N]) {
  for (const auto& p : t) d.WriteRegister16(p.reg, p.value);
}

// Writes nothing if the buffer is missing or shorter than four bytes, and returns 0 either way.
// memcpy avoids any demand on the alignment of the caller's buffer.
int Put32(void* out, uint32_t size, uint32_t v) {
  if (out && size >= 4) std::memcpy(out, &v, 4);
  return 0;
}

// These flags tell at compile time which base is in use. A branch under if constexpr is dropped
// for the other bases, so it may use members that only its own base has.
template <class D>
constexpr bool kSh = std::is_same_v<D, chiplib::CSh14xxDemod>;
template <class D>
constexpr bool kS5 = std::is_same_v<D, CS5h1432Demod>;
template <class D>
constexpr bool kBasic = std::is_same_v<D, chiplib::CNtscPllTuner>;
template <class D>
constexpr bool kZl = std::is_same_v<D, chiplib::CZarlinkDemod>;

}  // namespace

// Key 0x04 with audio 2048 gives 5. With audio 1024, which has no row there, the key's first row
// gives 6. Audio 0 is taken as mono, and an unknown key gives 0.
uint32_t XcvLookupStandard(uint32_t analog_key, uint32_t audio) {
  if (audio == 0) audio = kMono;
  const StandardRow* first = nullptr;
  for (const auto& r : kStandardRows) {
    if (r.key != analog_key) continue;
    if (!first) first = &r;
    if (r.audio == audio) return r.index;
  }
  return first ? first->index : 0;
}

// Returns the analog IF in Hz. Key 0x01 has no case of its own and takes the default of 45.75 MHz.
uint32_t XcvLookupAnalogIf(uint32_t analog_key) {
  switch (analog_key) {
    case 0x2: case 0x4: case 0x8: case 0x10: case 0x20: return 38900000;
    case 0x40: return 33950000;
    default: return 45750000;
  }
}

// 7 MHz gives 20 and 8 MHz gives 18; any other width, 6 MHz included, gives 17.
uint32_t XcvLookupDtvStandard(uint32_t mhz) { return mhz == 7 ? 20 : mhz == 8 ? 18 : 17; }

// ---- the XC5000 --------------------------------------------------------------------------------

uint16_t Xc5000Tuner::product_id() {
  // A failed read gives 0, which fails the comparison with 5000 in the callers just as a wrong
  // chip would.
  uint16_t id = 0;
  if (read_product_id(&id) != kXcOk) return 0;
  return id;
}

int Xc5000Tuner::XcvInitBasicFirmware() {
  if (load_i2c_sequence(chiplib::Xc5000PcieFirmware()) != kXcOk) {
    loaded_ = 0;
    return 0;
  }
  // The waits give the chip time to start before its product id is read. That id, and not the
  // download's own result, decides whether the firmware counts as loaded.
  ks::delay_ms(1);
  initialize();
  ks::delay_ms(100);
  loaded_ = product_id() == 5000 ? 1 : 0;
  if (loaded_) read_version(nullptr, nullptr);
  ks::delay_ms(100);
  return int(loaded_);
}

int Xc5000Tuner::XcvInitSpecificFirmware(uint32_t index, uint32_t if_hz) {
  // An IF of zero keeps the one set before.
  if (if_hz) if_hz_ = if_hz;
  // Guards the table access below, where 22 is the highest index accepted.
  if (index > 22) return 0;
  const uint16_t id = product_id();
  const chiplib::Xc5000Standard& s = chiplib::kXc5000Standards[index];
  // The audio mode follows only if the video mode was written. The IF is set in either case.
  if (write_register(1, s.video_mode) == kXcOk) write_register(2, s.audio_mode);
  ks::delay_ms(1);
  set_if_frequency(if_hz_);
  return id == 5000 ? 1 : 0;
}

// Returns 0 if the firmware is loaded and the index is already the current one, and 1 once it has
// tried to send something. The 1 does not mean success; loaded_ tells that.
int Xc5000Tuner::XcvLoadFirmware(uint32_t index, uint32_t if_hz) {
  if (loaded_ && int32_t(index) == standard_) return 0;
  standard_ = int32_t(index);
  if (!loaded_) {
    // The download starts from a freshly reset chip, and the old standard is forgotten with it.
    reset();
    loaded_ = 0;
    standard_ = -1;
    ks::delay_ms(2);
    XcvInitBasicFirmware();
  }
  if (loaded_) {
    // If the product id could not be confirmed this clears loaded_, so the next call starts again
    // with a reset and a full download.
    loaded_ = uint32_t(XcvInitSpecificFirmware(index, if_hz));
    ks::delay_ms(2);
    powered_down_ = 0;
  }
  return 1;
}

int Xc5000Tuner::set_rf_frequency(uint32_t hz, bool digital) {
  if (hz < 1000000 || hz > 1023000000) return chiplib::kXcOutOfRange;
  int64_t f = hz;
  // Digital channels are tuned below their centre by an amount that grows with the width: 474 MHz
  // at 8 MHz wide becomes 471.25 MHz, which in steps of 15625 Hz is 30160.
  if (digital) f += 1250000 - int64_t(bandwidth_) * 500000;
  // The lowest accepted frequencies can fall below zero after the offset: 1 MHz at 8 MHz wide
  // gives -1.75 MHz. The later cast to unsigned would turn that into a huge number.
  if (f < 0) f = 0;
  return write_register(3, uint16_t(uint64_t(f) / 15625));
}

int Xc5000Tuner::XcvIsLocked() {
  if (powered_down_) return 0;
  uint16_t lock = 0, quality = 0;
  // Reads up to three times, 10 ms apart, and the last reading decides. A lock value of 2 ends the
  // loop early and counts as not locked.
  for (int i = 0; i < 3; ++i) {
    if (read_lock(&lock) != kXcOk) lock = 0;
    if (lock == 2) break;
    if (read_quality(&quality) != kXcOk) quality = 0;
    ks::delay_ms(10);
  }
  return lock == 1 && quality > 1 ? 1 : 0;
}

void Xc5000Tuner::XcvPowerDown() {
  shutdown();
  // Clearing these makes the next XcvLoadFirmware download everything again, as -1 matches no
  // index. powered_down_ keeps XcvIsLocked from asking the chip meanwhile.
  loaded_ = 0;
  standard_ = -1;
  powered_down_ = 1;
}

// ---- the combinations ----------------------------------------------------------------------------

template <class D>
CXc5000Combo<D>::CXc5000Combo(uint8_t addr, uint16_t type) : D(addr) {
  using namespace chiplib;
  this->tuner_type_ = type;
  this->capabilities_ |= 0x400;
  this->analog_standards_ = 0x7F;
  this->serial_wanted_ = 1;
  // The values up to here are defaults for each type; the branches below add capability bits and
  // replace the analog key where needed.
  this->audio_ = kMono;
  this->analog_key_ = kKeyPalDK;
  if constexpr (kSh<D>) {
    this->capabilities_ |= 0x418;
    this->digital_key_ = kKeyAtsc;
    this->analog_key_ = kKeyNtscM;
    this->if_hz_ = 5380000;
    dtv_standard_ = 17;
    this->gpio_[kLineTunerReset] = 0x08;
    this->gpio_[kLine1] = 0x04;
    this->gpio_[kLineDemodReset] = 0x01;
  } else if constexpr (kBasic<D>) {
    this->capabilities_ |= 0x403;
    this->digital_key_ = 0;
    this->if_hz_ = 38900000;
    standard_ = 11;
    this->gpio_[kLineTunerReset] = 0x01;
  } else {
    this->capabilities_ |= 0x423;
    this->digital_key_ = kKeyDvbt;
    this->if_hz_ = 6000000;
    dtv_standard_ = 18;
    this->gpio_[kLineTunerReset] = 0x01;
    this->gpio_[kLineDemodReset] = 0x02;
    if constexpr (kZl<D>) this->demod_address_ = 0x1C;
  }
  this->digital_standards_ = this->digital_key_;
  // Created last because it takes the reset line that the branches above have just set. The pool
  // can return null, so the other methods test xc_ before using it.
  xc_ = ks::pool_new<Xc5000Tuner>(kPoolTag, addr, uint32_t(this->gpio_[kLineTunerReset]));
}

template <class D>
CXc5000Combo<D>::~CXc5000Combo() {
  ks::pool_delete(xc_, chiplib::kPoolTag);
}

template <class D>
int CXc5000Combo<D>::Initialize() {
  // Done on each call and before the hardware is set up, because the constructor gave the XC5000
  // no bus to talk over.
  if (xc_) {
    xc_->set_address(this->tuner_address_);
    xc_->attach_i2c(this->i2c_);
    xc_->set_reset_mask(this->gpio_[chiplib::kLineTunerReset]);
    xc_->forget();
  }
  if (this->tune_state_ == 0) {
    this->digital_ = 0;
    this->modulation_ = chiplib::kVsb8;
    this->serial_output_ = 0;
    this->tune_state_ = 1;
    this->frequency_ = 0;
    InitHardware();
  }
  return 1;
}

template <class D>
int CXc5000Combo<D>::InitHardware() {
  if constexpr (kSh<D>) {
    this->ResetDevices(1);
    this->power_down_ = 0;
    this->Identify();
    return 1;
  } else if constexpr (kS5<D>) {
    CS5h1432Demod::InitHardware();
    if (this->hw_ready_) {
      // The base has just written its own table, so these values must come after it: register
      // 0x1C, for example, goes from 0x30 to 0x34.
      for (const auto& p : kS5h1432ForXc5000) this->WriteRegister(p.reg, p.value);
      GateOn();
      if (xc_) xc_->set_catv_mode(0);
      GateOff();
    }
    this->hw_ready_ = 0;
    return 1;
  } else if constexpr (kBasic<D>) {
    this->ResetDevices(3);
    return 1;
  } else {
    const int r = chiplib::CZarlinkDemod::InitHardware();
    this->input_word_ = this->layout_a() ? 0x31B8 : 0x2217;
    return r;
  }
}

template <class D>
void CXc5000Combo<D>::AnalogStandard() {
  // Nothing is sent to the chip here; both values reach it with the next CommitTune.
  this->if_hz_ = XcvLookupAnalogIf(this->analog_key_);
  standard_ = XcvLookupStandard(this->analog_key_, this->audio_);
}

template <class D>
uint32_t CXc5000Combo<D>::SetTvMode(uint32_t mode) {
  const uint32_t r = D::SetTvMode(mode);
  if (mode == 1 && !kBasic<D>) {
    // The IF must be set before Run, which for the S5H1432 turns it into the carrier word. The
    // S5H14xx works with 5.38 MHz, the other two digital bases with 6 MHz.
    this->if_hz_ = kSh<D> ? 5380000 : 6000000;
    standard_ = dtv_standard_;
    // Codes above kVsb8 are brought down to it before Run passes the value on.
    if (this->modulation_ > chiplib::kVsb8) this->modulation_ = chiplib::kVsb8;
    Run(this->modulation_);
  } else {
    AnalogStandard();
  }
  return r;
}

// A new analog standard or sound system takes effect at the next analog tune.
template <class D>
void CXc5000Combo<D>::SetAtvStandard(uint32_t key, uint32_t audio) {
  D::SetAtvStandard(key, audio);
  if (!this->digital_ || kBasic<D>) AnalogStandard();
}

// The demodulator learns the channel width at once (types 35 and 37 have their own channel
// filter); the XC5000 takes the digital standard of that width.
template <class D>
void CXc5000Combo<D>::SetBandwidth(uint32_t mhz) {
  D::SetBandwidth(mhz);
  if constexpr (kS5<D> || kZl<D>) {
    dtv_standard_ = XcvLookupDtvStandard(mhz);
    // In analog mode the current standard stays as it is; dtv_standard_ holds the new one until
    // SetTvMode switches to digital.
    if (this->digital_) standard_ = dtv_standard_;
    if (xc_) xc_->set_bandwidth(mhz);
  }
}

template <class D>
int CXc5000Combo<D>::Run(uint32_t modulation) {
  if constexpr (kSh<D>) {
    this->modulation_ = uint16_t(modulation);
    this->PowerDown(0);
    SetModulation(modulation);
    this->EnableSerial(this->serial_wanted_);
    return 1;
  } else if constexpr (kS5<D>) {
    this->modulation_ = uint16_t(modulation);
    // In analog mode if_hz_ holds the analog IF, which the demodulator must not be given. The
    // digital value of 6 MHz becomes the word 0xE00000.
    if (this->digital_) this->SetIfFrequency(this->if_hz_);
    this->EnableSerial(this->serial_wanted_);
    return 1;
  } else if constexpr (kBasic<D>) {
    return 1;
  } else {
    return chiplib::CZarlinkDemod::Run(modulation);
  }
}

template <class D>
int CXc5000Combo<D>::SetModulation(uint32_t code) {
  if constexpr (kSh<D>) {
    // Kept in the analog mode too (as the S5H14xx keeps it): the switch to digital runs it.
    this->modulation_ = uint16_t(code);
    if (!this->digital_) return 0;
    this->PowerDown(0);
    InitSh14xxForXcv(code);
    GateOn();
    if (xc_) xc_->set_catv_mode(code != chiplib::kVsb8);
    GateOff();
    return 1;
  } else {
    return D::SetModulation(code);
  }
}

template <class D>
void CXc5000Combo<D>::InitSh14xxForXcv(uint32_t m) {
  if constexpr (kSh<D>) {
    const bool s1411 = this->s5h1411_ != 0;
    // The basic table is sent again only if it was lost or the demodulator is powered down; the
    // modulation set below is written on every call.
    if (!this->table_loaded_ || this->power_down_) {
      this->PowerDown(0);
      if (s1411)
        Write16(*this, chiplib::kXcS5h1411);
      else
        Write16(*this, k1409Basic);
      this->table_loaded_ = 1;
    }
    if (m == chiplib::kQam64)
      s1411 ? Write16(*this, chiplib::k1411Qam64) : Write16(*this, chiplib::k1409Qam64);
    else if (m == chiplib::kQam256)
      s1411 ? Write16(*this, chiplib::k1411Qam256) : Write16(*this, chiplib::k1409Qam256);
    else
      s1411 ? Write16(*this, chiplib::k1411Vsb) : Write16(*this, chiplib::k1409Vsb);
    if (!s1411 && (m == chiplib::kQam64 || m == chiplib::kQam256)) this->HandleInterleave4Qam();
    // Written after the tables so that they cannot replace it; bit 8 follows the choice of serial
    // output.
    if (s1411) this->WriteRegister16(0xBD, this->serial_wanted_ ? 0x1101 : 0x1001);
  }
}

template <class D>
void CXc5000Combo<D>::PreCommitTune() {
  if constexpr (kSh<D>) {
    const int applied = xc_ ? xc_->XcvLoadFirmware(standard_, this->if_hz_) : 0;
    // Loading the XC5000 pulls its reset line. If the demodulator hangs on the same line it is
    // reset too and loses its registers, so its table must be written again. The constructor sets
    // different lines, 0x08 and 0x01.
    const bool shared_reset = this->gpio_[chiplib::kLineDemodReset] == this->gpio_[chiplib::kLineTunerReset];
    if (!this->table_loaded_ || (applied && shared_reset)) {
      this->table_loaded_ = 0;
      InitSh14xxForXcv(this->modulation_);
    }
    // A download starts the XC5000 on its default input: the cable or air choice of the
    // modulation is given again (before the firmware ran, the chip took no register writes).
    if (applied && this->digital_ && xc_) xc_->set_catv_mode(this->modulation_ != chiplib::kVsb8);
  } else {
    D::PreCommitTune();
  }
}

// Types 31 and 35 reach the XC5000 through the demodulator's tuner gate, opened around every
// access (the tune included) and closed after it.
template <class D>
int CXc5000Combo<D>::CommitTune(uint32_t hz) {
  if constexpr (kS5<D>) {
    // A carrier-offset correction belongs to the carrier it was measured on.
    if (hz && hz != this->frequency_) this->offset_corrected_ = 0;
  }
  // Stored after the comparison above, which needs the previous frequency.
  this->frequency_ = hz;
  if (!xc_) return 0;
  int ok = 0;
  GateOn();
  if constexpr (kSh<D>) {
    PreCommitTune();
    // The S5H14xx types tune to the frequency as given, without the digital offset; PreCommitTune
    // has loaded the firmware by now.
    ok = xc_->set_rf_frequency(hz, false) == kXcOk;
    PostCommitTune();
    GateOff();
    return ok;
  } else {
    // The firmware and standard must be in place before the frequency is written, as a download
    // resets the chip.
    xc_->XcvLoadFirmware(standard_, this->if_hz_);
    PreCommitTune();
    ok = xc_->set_rf_frequency(hz, !kBasic<D> && this->digital_) == kXcOk;
    // Here the gate closes before the demodulator's own steps after the tune, while the S5H14xx
    // branch closes it after them.
    GateOff();
    PostCommitTune();
    return ok;
  }
}

template <class D>
void CXc5000Combo<D>::PostCommitTune() {
  if constexpr (kSh<D>) {
    if (!this->digital_) return;
    // QAM gets 250 ms to settle before the interleaving is handled. The soft reset comes last, so
    // the demodulator starts on the final settings.
    if (this->modulation_ != chiplib::kVsb8) {
      this->Delay(250);
      this->HandleInterleave4Qam();
    }
    this->SoftReset();
  } else {
    D::PostCommitTune();
  }
}

template <class D>
int CXc5000Combo<D>::IsLocked(uint32_t* out) {
  // In digital mode the demodulator judges the lock. In analog mode, and for the basic type, the
  // XC5000 is asked instead, and out carries 100 or 0 with no SNR in its upper half.
  if (this->digital_ && !kBasic<D>) return D::IsLocked(out);
  GateOn();
  const int locked = xc_ ? xc_->XcvIsLocked() : 0;
  GateOff();
  if (out) *out = locked ? 100 : 0;
  return locked;
}

template <class D>
int CXc5000Combo<D>::GetInfo(uint32_t kind, void* out, uint32_t size) {
  // Kind 12 reads the product id; kind 15 reads the tuner's lock for the S5H14xx alone and goes to
  // the base for the others. Without an XC5000 object the answer is 0.
  if (kind == 12 || (kind == 15 && kSh<D>)) {
    GateOn();
    const uint32_t v = !xc_ ? 0 : kind == 12 ? xc_->product_id() : uint32_t(xc_->XcvIsLocked());
    GateOff();
    return Put32(out, size, v);
  }
  // This flag is kept in memory, so the gate need not be opened.
  if (kind == 13) return Put32(out, size, xc_ ? xc_->powered_down() : 0);
  return D::GetInfo(kind, out, size);
}

template <class D>
int CXc5000Combo<D>::SetInfo(uint32_t kind, const void* data, uint32_t size) {
  // Powers the tuner down, and the S5H14xx or Zarlink demodulator with it. XcvPowerDown forgets
  // the firmware, so the next tune downloads it again.
  if (kind == 13) {
    if constexpr (kSh<D>) this->PowerDown(1);
    GateOn();
    if (xc_) xc_->XcvPowerDown();
    GateOff();
    if constexpr (kZl<D>) this->PowerDownDemod();
    return 0;
  }
  // Accepted without effect and kept from the base class.
  if (kind == 18) return 0;
  return D::SetInfo(kind, data, size);
}

// The member templates are defined in this source file, so other files can link only against the
// combinations instantiated here. A new base class needs its own line.
template class CXc5000Combo<chiplib::CSh14xxDemod>;
template class CXc5000Combo<CS5h1432Demod>;
template class CXc5000Combo<chiplib::CNtscPllTuner>;
template class CXc5000Combo<chiplib::CZarlinkDemod>;

// The type number is also passed to the constructor, which stores it in tuner_type_. An unknown
// type gives null, and so does a failed allocation, so callers must check the result.
chiplib::CVelmoTunerDemod* CreateXc5000Combination(uint32_t type, uint8_t address) {
  using chiplib::kPoolTag;
  switch (type) {
    case 31: return ks::pool_new<CXc5000Sh14xxAtscTuner>(kPoolTag, address, uint16_t(31));
    case 35: return ks::pool_new<CXc5000S5h1432DvbtTuner>(kPoolTag, address, uint16_t(35));
    case 36: return ks::pool_new<CXc5000BasicTuner>(kPoolTag, address, uint16_t(36));
    case 37: return ks::pool_new<CXc5000ZarlinkDvbtTuner>(kPoolTag, address, uint16_t(37));
    default: return nullptr;
  }
}

}  // namespace frontend
