/*
 * Carries register and GPIO traffic to tuner and demodulator chips and holds the tuning state that
 * the chip classes share. CTunerI2c sets the bus clock and forwards each transfer, and
 * CVelmoTunerDemod builds register access, line control and band plans on top of it. For a PLL
 * tune, SelectBand picks a band entry, BuildTuneRecord combines it with the frequency, and
 * CommitGenericTunerFrequency computes the divider and sends it. The record can't be built until a
 * band entry has been selected. The intermediate classes add defaults and mode handling for
 * analog, ATSC, DVB-T and DMB tuners.
 */
#include <cstring>

#include "chiplib/base.h"

namespace chiplib {

// ---- CTunerI2c -------------------------------------------------------------------------------

int CTunerI2c::Read(uint8_t addr, uint8_t* buf, uint32_t len) {
  if (!i2c_) return 0;
  // Set again before each transfer, so this one runs at clock_ whatever rate was in force before.
  // Write and WriteRead do the same.
  i2c_->SetClockRate(clock_);
  return i2c_->Read(addr, len, buf) ? 1 : 0;
}

int CTunerI2c::Write(uint8_t addr, const uint8_t* buf, uint32_t len) {
  if (!i2c_) return 0;
  i2c_->SetClockRate(clock_);
  return i2c_->Write(addr, len, buf) ? 1 : 0;
}

int CTunerI2c::WriteRead(uint8_t addr, uint32_t wlen, const uint8_t* wbuf, uint32_t rlen, uint8_t* rbuf) {
  if (!i2c_) return 0;
  i2c_->SetClockRate(clock_);
  return i2c_->WriteThenRead(addr, wlen, wbuf, rlen, rbuf) ? 1 : 0;
}

int CTunerI2c::ReadRegisters(uint8_t addr, uint8_t reg, uint8_t* buf, uint32_t len, bool separate) {
  // With separate set, the register number and the read go out as two transactions; otherwise they
  // form one combined transfer. Address 0xFF takes the combined form even when the caller asks for
  // separate.
  if (separate && addr != 0xFF) {
    if (!Write(addr, &reg, 1)) return 0;
    return Read(addr, buf, len);
  }
  return WriteRead(addr, 1, &reg, len, buf);
}

int CTunerI2c::WriteRegisters(uint8_t addr, uint8_t reg, const uint8_t* data, uint32_t len) {
  // The register number takes one byte of the 256-byte buffer, so 255 data bytes is the most that
  // fits.
  if (len > 255) return 0;
  uint8_t buf[256];
  buf[0] = reg;
  // BoardControl passes a null pointer with length 0, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (len) std::memcpy(buf + 1, data, len);
  return Write(addr, buf, len + 1);
}

int CTunerI2c::GpioRead(uint32_t* out, uint32_t mask) {
  if (!gpio_) return 0;
  if (out) *out = gpio_->getInputs() & mask;
  return 1;
}

int CTunerI2c::GpioWrite(uint32_t value, uint32_t mask) {
  if (!gpio_) return 0;
  // The arguments swap places here: GpioWrite takes value then mask, setBits takes mask then
  // value.
  gpio_->setBits(mask, value);
  return 1;
}

// Kind 1 sends a bare register number, 0xF8 for a nonzero setting and 0xF7 for zero, and null data
// counts as zero. Kind 2 sends two bytes to 0xF6 and fails on null data. Other kinds report
// success and do nothing.
int CTunerI2c::BoardControl(uint32_t kind, const void* data) {
  if (kind == 1) {
    uint32_t v = 0;
    if (data) std::memcpy(&v, data, 4);
    return WriteRegisters(0xFF, v ? 0xF8 : 0xF7, nullptr, 0);
  }
  if (kind == 2) return data ? WriteRegisters(0xFF, 0xF6, static_cast<const uint8_t*>(data), 2) : 0;
  return 1;
}

// ---- CVelmoTunerDemod ------------------------------------------------------------------------

CVelmoTunerDemod::CVelmoTunerDemod(uint8_t tuner_address) : tuner_address_(tuner_address) {}

// Bit 0 resets the demodulator and bit 1 the tuner. With both set, as in ResetDevices(3), the
// pulses run one after the other, demodulator first.
void CVelmoTunerDemod::ResetDevices(uint32_t which) {
  if (which & 1) PulseGpio(gpio_[kLineDemodReset], reset_width_);
  if (which & 2) PulseGpio(gpio_[kLineTunerReset], reset_width_);
}

// Holds the line low for ms, then high, and waits a quarter of that time for the chip to come up:
// 100 gives 100 ms low and 25 ms after. A zero mask means no such line, and returns without
// waiting.
void CVelmoTunerDemod::PulseGpio(uint32_t mask, uint32_t ms) {
  if (!mask) return;
  GpioWrite(0, mask);
  Delay(ms);
  GpioWrite(mask, mask);
  Delay(ms / 4);
}

void CVelmoTunerDemod::GetTunerInfo(TunerInfo* info) {
  if (!info) return;
  *info = TunerInfo{min_hz_, max_hz_, if_hz_, inputs_, demod_kind_,
                    analog_standards_ | digital_standards_ | extra_standards_};
}

void CVelmoTunerDemod::SetAtvStandard(uint32_t key, uint32_t audio) {
  analog_key_ = key;
  audio_ = audio;
  // In digital mode the key is just stored; SetTvMode selects its band when the mode goes back to
  // analog.
  if (!digital_) SelectBand(key);
}

uint32_t CVelmoTunerDemod::GetStandardKey(uint32_t mode) {
  if (mode == 0) return analog_key_;
  if (mode == 1) return digital_key_;
  return digital_ ? digital_key_ : analog_key_;
}

int CVelmoTunerDemod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  return 1;
}

int CVelmoTunerDemod::CommitTune(uint32_t hz) {
  if (hz) frequency_ = hz;
  return 1;
}

// Mode 1 is digital and any other value analog. The band is selected again just when that flag
// changes, so subclasses store a new digital_key_ before they call this.
uint32_t CVelmoTunerDemod::SetTvMode(uint32_t mode) {
  uint32_t d = mode == 1 ? 1 : 0;
  tv_mode_ = mode;
  if (d != digital_) {
    digital_ = d;
    SelectBand(d ? digital_key_ : analog_key_);
  }
  return 1;
}

int CVelmoTunerDemod::MuteAudio(uint32_t on) {
  uint8_t line = gpio_[kLineMute];
  if (!line) return 0;
  return GpioWrite(on ? line : 0, line);
}

void CVelmoTunerDemod::SetTunerI2cGate(uint32_t on) {
  uint8_t line = gpio_[kLine1];
  // This is the same line that SetLine1 drives, so the two undo each other's setting.
  if (line && i2c_) GpioWrite(on ? line : 0, line);
}

int CVelmoTunerDemod::GetInfo(uint32_t kind, void* out, uint32_t size) {
  if (!out || size < 4) return 0;
  uint32_t v;
  if (kind == 13)
    v = firmware_flag_;
  else if (kind == 21)
    v = 1000;
  else
    return 0;
  std::memcpy(out, &v, 4);
  return 0;
}

int CVelmoTunerDemod::SetInfo(uint32_t kind, const void* data, uint32_t size) {
  if (!data) return 0;
  if (kind == 11 && size >= 4) {
    std::memcpy(&serial_wanted_, data, 4);
  } else if (kind == 17 && size >= 8) {
    const uint8_t* rec = static_cast<const uint8_t*>(data);
    // gpio_ holds bit masks, not line numbers. An incoming 0xFF keeps the present mask, while 0
    // removes the line, since the line methods skip a zero mask.
    for (int i = 0; i < 8; ++i)
      if (rec[i] != 0xFF) gpio_[i] = rec[i];
  }
  return 0;
}

int CVelmoTunerDemod::ReadRegisters(uint8_t reg, uint8_t* buf, uint32_t len) {
  return i2c_ ? i2c_->ReadRegisters(demod_address_, reg, buf, len, true) : 0;
}

int CVelmoTunerDemod::ReadRegistersCombined(uint8_t reg, uint8_t* buf, uint32_t len) {
  return i2c_ ? i2c_->ReadRegisters(demod_address_, reg, buf, len, false) : 0;
}

int CVelmoTunerDemod::WriteRegister(uint8_t reg, uint8_t value) {
  return i2c_ ? i2c_->WriteRegisters(demod_address_, reg, &value, 1) : 0;
}

int CVelmoTunerDemod::WriteRegisters(uint8_t reg, const uint8_t* buf, uint32_t len) {
  return i2c_ ? i2c_->WriteRegisters(demod_address_, reg, buf, len) : 0;
}

// Replaces the masked bits and keeps the others: old 0xF3, mask 0x0F and value 0x05 give 0xF5. The
// value must lie within the mask, because it is ORed in as it is. If the read fails nothing is
// written, so the unknown bits are not overwritten.
int CVelmoTunerDemod::UpdateRegister(uint8_t reg, uint8_t mask, uint8_t value) {
  uint8_t old = 0;
  if (!ReadRegisters(reg, &old, 1)) return 0;
  return WriteRegister(reg, uint8_t((old & ~mask) | value));
}

int CVelmoTunerDemod::ReadRegister16(uint16_t reg, uint16_t* out) {
  uint8_t b[2] = {0, 0};
  int r = i2c_ ? i2c_->ReadRegisters(demod_address_, uint8_t(reg), b, 2, true) : 0;
  // The high byte comes first: 0x12, 0x34 gives 0x1234. A failed read stores 0. WriteRegister16
  // sends the same byte order.
  if (out) *out = r ? uint16_t(b[0] << 8 | b[1]) : 0;
  return r;
}

int CVelmoTunerDemod::WriteRegister16(uint16_t reg, uint16_t value) {
  uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
  return i2c_ ? i2c_->WriteRegisters(demod_address_, uint8_t(reg), b, 2) : 0;
}

int CVelmoTunerDemod::CommitGenericTunerFrequency(uint32_t hz, const TuneRecord& rec) {
  if (!rec.step) return 0;
  uint32_t base = uint32_t(rec.if_hz + rec.offset);
  // The PLL divider is the frequency plus IF and offset, in units of the step. For 55.25 MHz with
  // a 45.75 MHz IF, no offset and a 62.5 kHz step, 101000000 / 62500 = 1616 = 0x0650, sent as
  // 0x06, 0x50 ahead of the two band bytes.
  uint64_t n = (uint64_t(base) + hz) / rec.step;
  uint8_t buf[4] = {uint8_t(n >> 8), uint8_t(n), uint8_t(rec.band_word >> 8), uint8_t(rec.band_word)};
  if (!WriteTuner(buf, 4)) return 0;
  if (rec.aux_kind == 2) {
    buf[0] = uint8_t(rec.aux_word >> 8);
    buf[1] = uint8_t(rec.aux_word);
    if (!WriteTuner(buf, 2)) return 0;
  } else if (rec.aux_kind == 1) {
    buf[0] = uint8_t(rec.aux_word);
    if (!WriteTuner(buf, 1)) return 0;
  }
  // Polls the tuner status up to ten times, 5 ms apart, until a bit of lock_mask shows up. A
  // failed read ends the tune at once. A zero mask skips the wait, and the tune then counts as
  // done once the writes succeed.
  if (rec.lock_mask) {
    bool locked = false;
    for (int i = 0; i < 10; ++i) {
      uint8_t status = 0;
      if (!ReadTuner(&status, 1)) return 0;
      if (status & rec.lock_mask) {
        locked = true;
        break;
      }
      Delay(5);
    }
    // A synthesiser that never locks is a failed tune, not a successful one.
    if (!locked) return 0;
    buf[2] = uint8_t(buf[2] & ~rec.lock_mask);
    if (!WriteTuner(buf, 4)) return 0;
    if (rec.aux_kind == 2 && !WriteTuner(buf, 2)) return 0;
  }
  return 1;
}

int CVelmoTunerDemod::GpioWrite(uint32_t value, uint32_t mask) { return i2c_ ? i2c_->GpioWrite(value, mask) : 0; }

void CVelmoTunerDemod::SetLine1(bool on) {
  if (gpio_[kLine1]) GpioWrite(on ? gpio_[kLine1] : 0, gpio_[kLine1]);
}

void CVelmoTunerDemod::SetLine4(bool on) {
  // Inverted compared with SetLine1: on drives this line low.
  if (gpio_[kLine4]) GpioWrite(on ? 0 : gpio_[kLine4], gpio_[kLine4]);
}

void CVelmoTunerDemod::SetLine(int line, bool high) {
  if (gpio_[line]) GpioWrite(high ? gpio_[line] : 0, gpio_[line]);
}

int CVelmoTunerDemod::SelectBand(uint32_t key) {
  if (band_plan_) {
    // Cleared before the search, so an unknown key leaves no entry and BuildTuneRecord fails
    // instead of using the former band. Without a band plan, the present entry is kept. Entries
    // with key 0 never match.
    band_entry_ = nullptr;
    for (uint32_t i = 0; i < band_plan_->count; ++i) {
      const BandEntry& e = band_plan_->entries[i];
      if (e.key && e.key == key) {
        band_entry_ = &e;
        break;
      }
    }
  }
  if (!band_entry_) return 0;
  pll_step_ = band_entry_->step;
  if_hz_ = uint32_t(band_entry_->if_hz);
  return 1;
}

int CVelmoTunerDemod::BuildTuneRecord(uint32_t hz, TuneRecord* rec) {
  if (!band_plan_ || !band_entry_ || !rec) return 0;
  *rec = TuneRecord{};
  const BandEntry& e = *band_entry_;
  uint16_t word = 0;
  // Bands must be listed from the highest lower limit down, with a zero limit ending the list. The
  // word is taken before the comparison, so a frequency below the last limit still gets the lowest
  // band. With kPlan1Entry, 200 MHz passes over 454 MHz and stops at 160 MHz with 0x8E04.
  for (const auto& b : e.bands) {
    if (!b.lower) break;
    word = b.word;
    if (hz >= b.lower) break;
  }
  rec->if_hz = e.if_hz;
  rec->offset = e.offset;
  rec->step = e.step;
  rec->band_word = word;
  rec->aux_word = e.aux_word;
  rec->aux_kind = e.aux_kind;
  rec->lock_mask = e.lock_mask;
  // A zero step is refused, as it would later be a divisor.
  return rec->step ? 1 : 0;
}

int CVelmoTunerDemod::ReadTuner(uint8_t* buf, uint32_t len) { return ReadFrom(tuner_address_, buf, len); }
int CVelmoTunerDemod::WriteTuner(const uint8_t* buf, uint32_t len) { return WriteTo(tuner_address_, buf, len); }
int CVelmoTunerDemod::ReadFrom(uint8_t addr, uint8_t* buf, uint32_t len) { return i2c_ ? i2c_->Read(addr, buf, len) : 0; }
int CVelmoTunerDemod::WriteTo(uint8_t addr, const uint8_t* buf, uint32_t len) {
  return i2c_ ? i2c_->Write(addr, buf, len) : 0;
}
int CVelmoTunerDemod::WriteBytesTo(uint8_t addr, std::initializer_list<uint8_t> bytes) {
  return WriteTo(addr, bytes.begin(), uint32_t(bytes.size()));
}
// Uses one combined transfer, unlike ReadRegisters, which sends the register number and the read
// separately.
int CVelmoTunerDemod::ReadRegistersAt(uint8_t addr, uint8_t reg, uint8_t* buf, uint32_t len) {
  return i2c_ ? i2c_->ReadRegisters(addr, reg, buf, len, false) : 0;
}
int CVelmoTunerDemod::WriteRegisterAt(uint8_t addr, uint8_t reg, uint8_t value) {
  return i2c_ ? i2c_->WriteRegisters(addr, reg, &value, 1) : 0;
}

// A failed read returns 0, the same as a register that holds 0. Callers compare with a nonzero
// pattern where the difference matters.
uint8_t CVelmoTunerDemod::ReadReg8(uint8_t reg) {
  uint8_t v = 0;
  if (!ReadRegisters(reg, &v, 1)) return 0;
  return v;
}

void CVelmoTunerDemod::ResetTuneState() {
  // Back to analog, so the next SetTvMode(1) counts as a change and selects the digital band.
  digital_ = 0;
  modulation_ = kVsb8;
  serial_output_ = 0;
  tune_state_ = 1;
  frequency_ = 0;
}

// ---- intermediate bases ----------------------------------------------------------------------

CNtscPllTuner::CNtscPllTuner(uint8_t addr) : CVelmoTunerDemod(addr) {
  analog_standards_ = kKeyNtscM;
  capabilities_ |= 0x1;
  modulation_ = kModNone;
  if_hz_ = 45750000;
  min_hz_ = 55250000;
  max_hz_ = 801250000;
}

int CNtscPllTuner::CommitTune(uint32_t hz) {
  // Zero means tune again to the stored frequency.
  if (hz) frequency_ = hz;
  TuneRecord rec;
  if (!BuildTuneRecord(frequency_, &rec)) return 0;
  return CommitGenericTunerFrequency(frequency_, rec);
}

CAtscTunerBase::CAtscTunerBase(uint8_t addr) : CVelmoTunerDemod(addr) {
  bandwidth_ = 6;
  capabilities_ |= 0x5;
  analog_standards_ = kKeyNtscM;
  digital_standards_ = kKeyAtsc;
  analog_key_ = kKeyNtscM;
  digital_key_ = kKeyAtsc;
  if_hz_ = 44000000;
  min_hz_ = 55250000;
  max_hz_ = 801250000;
}

int CAtscTunerBase::CommitTune(uint32_t hz) {
  frequency_ = hz;
  return 1;
}

uint32_t CAtscTunerBase::SetTvMode(uint32_t mode) {
  if (mode == 1) digital_key_ = kKeyAtsc;
  CVelmoTunerDemod::SetTvMode(mode);
  // Set after the base call, because SelectBand in there can overwrite if_hz_ from the band entry.
  if_hz_ = mode == 1 ? 44000000 : 45750000;
  return 1;
}

uint32_t CAtscTunerBase::SetTvModeAndRun(uint32_t mode) {
  // The qualified name runs this class's SetTvMode even if the object's own class overrides it.
  CAtscTunerBase::SetTvMode(mode);
  if (mode == 1) {
    if (modulation_ > 3) modulation_ = 3;
    Run(modulation_);
  }
  return 1;
}

CDvbtTunerBase::CDvbtTunerBase(uint8_t addr) : CVelmoTunerDemod(addr) {
  bandwidth_ = 8;
  capabilities_ |= 0x20;
  digital_standards_ = kKeyDvbt;
  digital_key_ = kKeyDvbt;
  if_hz_ = 36166667;
  min_hz_ = 170000000;
  max_hz_ = 862000000;
}

uint32_t CDvbtTunerBase::SetTvMode(uint32_t mode) {
  if (mode == 1) digital_key_ = kKeyDvbt;
  return CVelmoTunerDemod::SetTvMode(mode);
}

int CDvbtTunerBase::TunePll(uint32_t hz) {
  // 777.25 and 823.25 MHz are passed over as before, but reported as not tuned.
  if (hz == 777250000 || hz == 823250000) return 0;
  frequency_ = hz;
  PreCommitTune();
  int r = CommitTunerFrequency(hz);
  // Runs whether or not the tuner write worked, so whatever PreCommitTune opened is closed again;
  // CCx22702Demod uses the pair for its tuner gate.
  PostCommitTune();
  return r;
}

CDmbTunerBase::CDmbTunerBase(uint8_t addr) : CVelmoTunerDemod(addr) {
  bandwidth_ = 1536;
  capabilities_ |= 0x100;
  analog_standards_ = kKeyNtscM;
  digital_standards_ = kKeyAtsc;
  digital_key_ = kKeyAtsc;
  if_hz_ = 44000000;
  min_hz_ = 55250000;
  max_hz_ = 801250000;
}

int CDmbTunerBase::CommitTune(uint32_t hz) {
  frequency_ = hz;
  return 1;
}

uint32_t CDmbTunerBase::SetTvMode(uint32_t mode) {
  if (mode == 1) digital_key_ = kKeyAtsc;
  CVelmoTunerDemod::SetTvMode(mode);
  // The IF is 850 kHz in both modes. It comes after the base call for the same reason as in
  // CAtscTunerBase.
  if_hz_ = 850000;
  return 1;
}

// ---- generic analog tuner --------------------------------------------------------------------

namespace {
constexpr BandEntry kPlan1Entry{kKeyNtscM, 45750000, 0, 62500,
                                {{454000000, 0x8E01, 0}, {160000000, 0x8E04, 0}, {55250000, 0x8E02, 0}},
                                0x40, 0, 0, 0};
constexpr BandEntry kPlan9Entry{kKeyNtscM, 45750000, 0, 62500,
                                {{454000000, 0xC608, 0}, {160000000, 0xC602, 0}, {55250000, 0xC601, 0}},
                                0x40, 0, 0, 0};
constexpr BandPlan kPlan1{0, 1, 55250000, 801250000, 0x1, 1, &kPlan1Entry};
constexpr BandPlan kPlan9{0, 1, 55250000, 801250000, 0x1, 1, &kPlan9Entry};
}  // namespace

CGenericNtscTuner::CGenericNtscTuner(uint8_t addr, uint16_t type) : CNtscPllTuner(addr) {
  // Type 17 shares the band plan of type 9 and is stored as 9.
  if (type == 9 || type == 17) {
    tuner_type_ = 9;
    band_plan_ = &kPlan9;
    SelectBand(kKeyNtscM);
  } else {
    tuner_type_ = 1;
    band_plan_ = &kPlan1;
  }
}

}  // namespace chiplib
