/*
 * Drives a satellite receiver made of an STV0299 demodulator and a tuner reached through it.
 * Callers set LNB, symbol rate, FEC, tone and voltage through SetDvbsInfo; the values live in
 * rec_, and a whole-record or LNB write touches no register until the next CommitTune applies it.
 * CommitTune programs the tuner first, because that step decides high_band_ and derot_, which the
 * tone and symbol-rate steps then use. MasterClock, read back from the chip, scales both the
 * symbol-rate word and the frequency correction, so the register table has to be loaded before
 * tuning.
 */
#include "chiplib/dvbs.h"

#include <cstring>

namespace chiplib {
namespace {

// Power-up register values in write order. The 49 explicit pairs, the 15 zeros for 0x40 to 0x4E
// and the final 0x4F fill the 65 slots exactly, so adding a pair means resizing the array as well.
struct Stv0299Table {
  RegPair8 pairs[65];
  Stv0299Table() {
    const RegPair8 head[] = {
        {0x00, 0xA1}, {0x01, 0x15}, {0x02, 0x30}, {0x03, 0x00}, {0x04, 0x7D}, {0x05, 0x85}, {0x06, 0x02},
        {0x07, 0x00}, {0x08, 0x83}, {0x09, 0x00}, {0x0A, 0xC2}, {0x0B, 0x00}, {0x0C, 0xF1}, {0x0D, 0x81},
        {0x0E, 0x44}, {0x0F, 0x09}, {0x10, 0x3C}, {0x11, 0x84}, {0x12, 0xDA}, {0x13, 0x97}, {0x14, 0x95},
        {0x15, 0xC9}, {0x16, 0x19}, {0x17, 0x8C}, {0x18, 0x59}, {0x19, 0xF8}, {0x1A, 0x1D}, {0x1B, 0x99},
        {0x1C, 0x7F}, {0x1D, 0x00}, {0x1E, 0x00}, {0x1F, 0x50}, {0x20, 0x00}, {0x21, 0x00}, {0x22, 0x00},
        {0x23, 0x00}, {0x24, 0x00}, {0x25, 0x00}, {0x26, 0x00}, {0x28, 0x02}, {0x29, 0x28}, {0x2A, 0x14},
        {0x2B, 0x0F}, {0x2C, 0x09}, {0x2D, 0x09}, {0x31, 0x1F}, {0x32, 0x18}, {0x33, 0xFC}, {0x34, 0x13}};
    size_t n = 0;
    for (auto p : head) pairs[n++] = p;
    for (uint8_t r = 0x40; r <= 0x4E; ++r) pairs[n++] = {r, 0x00};
    pairs[n++] = {0x4F, 0x40};
  }
};
const Stv0299Table& Table() {
  static const Stv0299Table t;
  return t;
}

}  // namespace

// ---- satellite base --------------------------------------------------------------------------

CDvbsTunerBase::CDvbsTunerBase(uint8_t addr) : CVelmoTunerDemod(addr) {
  min_hz_ = 5000000;
  max_hz_ = 20000000;
  if_hz_ = 10750000;
  capabilities_ |= 0x40;
  digital_standards_ |= kKeyDvbs;
  digital_key_ = kKeyDvbs;
}

// Returns 0 for a null pointer, an unknown code or a buffer too small for the answer. Values go
// out through memcpy, so the caller's buffer needs no alignment.
int CDvbsTunerBase::GetDvbsInfo(uint32_t code, void* data, uint32_t size) {
  if (!data) return 0;
  uint32_t v;
  switch (code) {
    case kSatRecord:
      if (size < sizeof rec_) return 0;
      std::memcpy(data, &rec_, sizeof rec_);
      return 1;
    case kSatTone: v = rec_.tone; break;
    case kSatVoltage: v = rec_.voltage; break;
    default: return 0;
  }
  if (size < 4) return 0;
  std::memcpy(data, &v, 4);
  return 1;
}

int CDvbsTunerBase::SetDvbsInfo(uint32_t code, const void* data, uint32_t size) {
  if (!data) return 0;
  uint32_t w[3] = {0, 0, 0};
  // At most 12 bytes are copied and the rest of w stays zero, so short input is never read past
  // its end. Each case still checks the size it needs before using w.
  std::memcpy(w, data, size < 12 ? size : 12);
  switch (code) {
    case kSatRecord:
      if (size < sizeof rec_) return 0;
      std::memcpy(&rec_, data, sizeof rec_);
      return 1;
    case kSatLnb:
      if (size < 12) return 0;
      rec_.lnb_low = w[0];
      rec_.lnb_high = w[1];
      rec_.lnb_switch = w[2];
      return 1;
    case kSatSymbolRate: return size >= 4 ? SetSymbolRate(w[0]) : 0;
    case kSatInversion: return size >= 4 ? SetInversion(w[0]) : 0;
    case kSatFec: return size >= 4 ? SetFecRate(w[0]) : 0;
    case kSatTone: return size >= 4 ? SetTone(w[0]) : 0;
    case kSatVoltage: return size >= 4 ? SetLnbVoltage(w[0]) : 0;
    case kSatDiseqc:
    case kSatDiseqcMaster: {
      // The length comes from the caller: it must fit the record it came with.
      if (!HasDiseqc() || size < 8 || w[1] > size - 8) return 0;
      // The payload follows an 8-byte header whose second word is the length. With size 14,
      // lengths up to 6 pass; testing size < 8 first keeps size - 8 from wrapping around.
      const uint8_t* bytes = static_cast<const uint8_t*>(data) + 8;
      return code == kSatDiseqc ? DiseqcSendCommand(w[1], bytes) : DiseqcSendMasterCommand(w[1], bytes);
    }
    case kSatBurst: {
      if (!HasDiseqc() || size < 52) return 0;
      uint32_t which;
      // The burst selector sits at byte 48 of the record, hence the 52-byte minimum.
      std::memcpy(&which, static_cast<const uint8_t*>(data) + 48, 4);
      return DiseqcSendBurst(which);
    }
    default: return 0;
  }
}

// ---- STV0299 ---------------------------------------------------------------------------------

CStv0299Demod::CStv0299Demod(uint8_t addr) : CDvbsTunerBase(addr) {
  demod_kind_ = 7;
  demod_address_ = 0xD0;
  gpio_[kLineDemodReset] = 0x01;
}

void CStv0299Demod::WriteTable() {
  for (const auto& p : Table().pairs) WriteRegister(p.reg, p.value);
}

// Clears table_loaded_ while the table is being written and sets it afterwards; CommitTune reloads
// the table whenever the flag is clear.
int CStv0299Demod::InitHardware() {
  ResetDevices(3);
  Delay(200);
  SetLine4(true);
  digital_ = 1;
  modulation_ = kQpsk;
  serial_output_ = 0;
  tune_state_ = 1;
  table_loaded_ = 0;
  ReadReg8(0x00);
  WriteTable();
  table_loaded_ = 1;
  return 1;
}

int CStv0299Demod::Run(uint32_t modulation) {
  modulation_ = uint16_t(modulation);
  // InitHardware sets modulation_ to kQpsk, so the argument stored just above does not outlast
  // this call.
  InitHardware();
  EnableSerial(1);
  Delay(1);
  return 1;
}

int CStv0299Demod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  return WriteRegister(0x28, on ? 0x02 : 0x00);
}

uint32_t CStv0299Demod::SetTvMode(uint32_t mode) {
  CVelmoTunerDemod::SetTvMode(mode);
  if (mode == 1) Run(kVsb8);
  return 1;
}

// Rebuilds the clock in Hz from the multiplier and dividers in registers 0x01 and 0x02. With the
// table's 0x15 and 0x30, m is 22, d is 1 and k is 4, giving 4000000 * 22 * 4 / 4 = 88000000.
uint32_t CStv0299Demod::MasterClock() {
  uint32_t r1 = ReadReg8(0x01), r2 = ReadReg8(0x02);
  uint32_t m = (r1 & 0x1F) + 1, d = (r1 >> 6) + 1, x = r2 & 0x07;
  uint32_t k = (1u << ((x >> 1) + 1)) * ((x & 1) + 2);
  return ((4000000 / d) * m * 4) / k;
}

int CStv0299Demod::SetSymbolRate(uint32_t ksps) {
  rec_.symbol_rate = ksps;
  uint32_t clock = MasterClock();
  WriteRegister(0x13, 0x97);
  WriteRegister(0x14, 0x95);
  // Symbol-rate word: rate * 2^20 / master clock (20 bits).
  uint32_t c = clock ? uint32_t((uint64_t(ksps) * 1000 << 20) / clock) : 0;
  // The 20-bit word is left-aligned over three registers. At 27500 and an 88 MHz clock it is
  // 327680, or 0x50000, written as 0x50, 0x00, 0x00. A zero clock yields a zero word instead of a
  // division by zero.
  WriteRegister(0x1F, uint8_t(c >> 12));
  WriteRegister(0x20, uint8_t(c >> 4));
  WriteRegister(0x21, uint8_t(c << 4));
  // The frequency correction is written again after the symbol rate, from the value
  // CommitTunerFrequency left in derot_.
  WriteRegister(0x22, uint8_t(uint16_t(derot_) >> 8));
  return WriteRegister(0x23, uint8_t(derot_));
}

int CStv0299Demod::SetFecRate(uint32_t v) {
  rec_.fec = v;
  return WriteRegister(0x31, 0x1F);
}

int CStv0299Demod::SetInversion(uint32_t mode) {
  rec_.inversion = mode;
  if (mode == 2) return 1;  // automatic: searched at the next tune
  if (mode > 2) return 0;
  uint8_t v = ReadReg8(0x0C);
  cur_inversion_ = mode;
  return WriteRegister(0x0C, mode ? uint8_t(v | 1) : uint8_t(v & ~1));
}

// Polls register 0x0A up to ten times with Delay(10) after each miss. With fifo set it waits for
// bit 0 to clear, meaning another byte may be queued; otherwise the low two bits must read 10, the
// idle state.
bool CStv0299Demod::WaitDiseqc(bool fifo) {
  for (int i = 0; i < 100 / 10; ++i) {
    uint8_t v = ReadReg8(0x0A);
    if (fifo ? !(v & 0x01) : (v & 0x03) == 0x02) return true;
    Delay(10);
  }
  return false;
}

int CStv0299Demod::SetTone(uint32_t on) {
  rec_.tone = on;
  if (!WaitDiseqc(false)) return 0;
  uint8_t v = ReadReg8(0x08);
  return WriteRegister(0x08, on ? uint8_t(v | 0x03) : uint8_t((v & 0xFE) | 0x02));
}

int CStv0299Demod::SetLnbVoltage(uint32_t v) {
  rec_.voltage = v;
  return WriteRegister(0x03, v ? 1 : 0);
}

int CStv0299Demod::DiseqcSendMasterCommand(uint32_t length, const uint8_t* bytes) {
  // Messages longer than 16 bytes are cut to 16.
  uint32_t n = length < 16 ? length : 16;
  if (!WaitDiseqc(false)) return 0;
  uint8_t v = ReadReg8(0x08);
  // The low three bits become 110 for message bytes, while DiseqcSendBurst uses 010. The mode may
  // change only when idle, hence the wait before it.
  WriteRegister(0x08, uint8_t((v & 0xFE) | 0x06));
  for (uint32_t i = 0; i < n; ++i) {
    if (!WaitDiseqc(true)) return 0;
    WriteRegister(0x09, bytes[i]);
  }
  return WaitDiseqc(false) ? 1 : 0;
}

int CStv0299Demod::DiseqcSendBurst(uint32_t which) {
  if (!WaitDiseqc(false)) return 0;
  uint8_t v = ReadReg8(0x08);
  WriteRegister(0x08, uint8_t((v & 0xFA) | 0x02));
  WriteRegister(0x09, which ? 0xFF : 0x00);
  if (!WaitDiseqc(false)) return 0;
  WriteRegister(0x08, v);
  return 1;
}

int CStv0299Demod::DiseqcSendCommand(uint32_t length, const uint8_t* bytes) {
  // Saved first because SetTone(0) overwrites rec_.tone.
  uint32_t tone = rec_.tone;
  SetLnbVoltage(rec_.voltage);
  SetTone(0);
  Delay(20);
  int ok = DiseqcSendMasterCommand(length, bytes);
  Delay(20);
  // The tone the band needs comes back even when the command failed.
  SetTone(tone);
  return ok;
}

uint32_t CStv0299Demod::StatusBits() {
  uint32_t agc = ReadReg8(0x18), st = ReadReg8(0x1B), bits = 0;
  if (0xFF - agc > 10) bits |= 0x01;
  if (st & 0x80) bits |= 0x02;
  if (st & 0x10) bits |= 0x04;
  if (st & 0x08) bits |= 0x08;
  // Bit 0x10 needs all three status bits of 0x98 together; IsLocked and AutoInversion treat it as
  // lock.
  if ((st & 0x98) == 0x98) bits |= 0x10;
  status_ = bits;
  return bits;
}

uint32_t CStv0299Demod::StrengthPercent() {
  // A smaller AGC word means a stronger signal. A word of 0x8000 leaves 32767, scaled to 40958,
  // which is 62 percent; the clamp holds both ends to 0..100.
  int64_t v = (int64_t(0xFFFF) - (int64_t(ReadReg8(0x18)) << 8) - ReadReg8(0x19)) * 5 / 4;
  v = v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v;
  return uint32_t(v * 100 / 0xFFFF);
}

uint32_t CStv0299Demod::QualityPercent() {
  int64_t v = (int64_t(0x5EFF) - (int64_t(ReadReg8(0x24)) << 8) - ReadReg8(0x25)) * 3;
  v = v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v;
  return uint32_t(v * 100 / 0xFFFF);
}

// The tuner is reached only between the two writes to register 0x05. The second one runs even if
// the transfer failed, and the transfer's own result is returned.
int CStv0299Demod::RepeaterWrite(const uint8_t* buf, uint32_t len) {
  WriteRegister(0x05, 0xB5);
  int r = WriteTuner(buf, len);
  WriteRegister(0x05, 0x25);
  return r;
}

int CStv0299Demod::RepeaterRead(uint8_t* buf, uint32_t len) {
  WriteRegister(0x05, 0xB5);
  int r = ReadTuner(buf, len);
  WriteRegister(0x05, 0x25);
  return r;
}

int CStv0299Demod::IsLocked(uint32_t* out) {
  uint8_t tuner_status = 0;
  RepeaterRead(&tuner_status, 1);
  bool locked = StatusBits() & 0x10;
  // Quality goes in the upper 16 bits and strength in the lower: 73 and 62 give 0x0049003E.
  if (out) *out = locked ? (QualityPercent() << 16 | StrengthPercent()) : 0;
  return locked ? 1 : 0;
}

// Tries the current polarity for up to 30 polls, Delay(50) apart, then the opposite one. Two
// misses flip cur_inversion_ back to where it began, and the result is 1 with or without lock.
int CStv0299Demod::AutoInversion() {
  for (int round = 0; round < 2; ++round) {
    SetInversion(cur_inversion_);
    WriteRegister(0x12, 0xB9);
    for (int i = 0; i < 30; ++i) {
      if (StatusBits() & 0x10) return 1;
      Delay(50);
    }
    cur_inversion_ ^= 1;
  }
  return 1;
}

// ---- LG001 -----------------------------------------------------------------------------------

CLg001DvbsTuner::CLg001DvbsTuner(uint8_t addr) : CStv0299Demod(addr) {
  tuner_type_ = 16;
  gpio_[kLineMute] = 0x02;
  gpio_[kLine4] = 0x20;
}

int CLg001DvbsTuner::CommitTunerFrequency(uint32_t khz) {
  uint32_t clock = MasterClock();
  band_switching_ = rec_.lnb_switch != 0;
  high_band_ = 0;
  uint32_t osc = rec_.lnb_low;
  if (band_switching_ && khz > rec_.lnb_switch) {
    osc = rec_.lnb_high;
    high_band_ = 1;
  }
  // The absolute difference serves oscillators both above and below the wanted frequency.
  uint32_t ifk = khz > osc ? khz - osc : osc - khz;
  uint32_t n = uint32_t((uint64_t(ifk) * 1000 + 62500) / 125000);  // nearest 125 kHz step
  uint8_t b[4] = {uint8_t(n >> 8), uint8_t(n), 0x84, uint8_t(ifk > 1530000 ? 0x00 : 0x10)};
  int r = RepeaterWrite(b, 4);
  // What the 125 kHz step cannot express is left to the demodulator. An ifk of 1178040 gives n =
  // 9424 and an offset of 40, so at 88 MHz derot_ is 40 * 65536 / 88000 = 29.
  int64_t off = int64_t(ifk) - int64_t(n) * 125;
  derot_ = clock >= 1000 ? int32_t(off * 65536 / int64_t(clock / 1000)) : 0;
  WriteRegister(0x22, uint8_t(uint16_t(derot_) >> 8));
  WriteRegister(0x23, uint8_t(derot_));
  return r;
}

int CLg001DvbsTuner::CommitTune(uint32_t khz) {
  if (!table_loaded_) {
    WriteTable();
    table_loaded_ = 1;
  }
  frequency_ = khz;
  SetLnbVoltage(rec_.voltage);
  Delay(10);
  int r = CommitTunerFrequency(khz);
  // Must follow CommitTunerFrequency, which has just chosen the band.
  SetTone(high_band_);
  SetFecRate(rec_.fec);
  SetSymbolRate(rec_.symbol_rate);
  if (rec_.inversion == 2) {
    AutoInversion();
  } else {
    SetInversion(rec_.inversion);
    WriteRegister(0x12, 0xB9);
  }
  return r;
}

}  // namespace chiplib
