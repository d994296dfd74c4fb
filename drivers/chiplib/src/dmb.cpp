/*
 * Drives a DMB and DAB demodulator and the ITD3010 tuner behind it. CommitTune splits the
 * requested number into a frequency and a sub-channel, sets the tuner PLL, loads the demodulator
 * registers and then selects the DAB or DMB path. Demodulator registers are banked, so SelectBank
 * has to come before accesses that depend on the bank. Tuner accesses first write demodulator
 * register 0x02. FIC blocks are fetched from device address 0xFF instead.
 */
#include "chiplib/dmb.h"

#include <cmath>
#include <cstring>

namespace chiplib {
namespace {

struct QualityTable {
  uint16_t t[176];
  QualityTable() {
    const uint16_t head[] = {3265, 3176, 3093, 3015, 2941};
    for (int i = 0; i < 16; ++i) t[i] = 3360;
    for (int i = 0; i < 5; ++i) t[16 + i] = head[i];
    // Between the published rows (2941 at 20, 641 at 157) the curve falls geometrically.
    for (int i = 21; i < 157; ++i) t[i] = uint16_t(std::lround(2941.0 * std::pow(641.0 / 2941.0, (i - 20) / 137.0)));
    t[157] = 641;
    t[158] = 636;
    t[159] = 632;
    for (int i = 160; i < 176; ++i) t[i] = 627;
  }
};

struct TunerEntry {
  uint32_t low, high;
  uint8_t vco, band, div;
};
// Each row starts where the one before ends. The lower limit is exclusive and the upper inclusive,
// so a shared limit belongs to the lower row. CommitTunerFrequency also steps to neighbouring
// rows, so the rows must stay in rising order.
constexpr TunerEntry kItdTable[19] = {
    {170000000, 171600000, 2, 0x03, 1}, {171600000, 174800000, 2, 0x04, 1}, {174800000, 176350000, 2, 0x05, 1},
    {176350000, 179850000, 2, 0x06, 1}, {179850000, 183350000, 2, 0x07, 1}, {183350000, 188850000, 2, 0x08, 1},
    {188850000, 191850000, 2, 0x09, 1}, {191850000, 195850000, 2, 0x0A, 1}, {195850000, 200850000, 2, 0x0B, 1},
    {200850000, 205850000, 2, 0x0C, 1}, {205850000, 211850000, 2, 0x0D, 1}, {211850000, 216850000, 2, 0x0E, 1},
    {216850000, 221850000, 2, 0x0F, 1}, {221850000, 226850000, 0, 0x06, 2}, {226850000, 231850000, 0, 0x07, 2},
    {231850000, 236850000, 0, 0x08, 2}, {236850000, 240850000, 0, 0x09, 2}, {240850000, 250850000, 0, 0x0A, 2},
    {250850000, 254000000, 0, 0x0B, 2}};
// Indexed by the row's div: 1 multiplies the frequency by 4, and 2 multiplies it by 2.
constexpr uint32_t kMult[4] = {8, 4, 2, 1};
constexpr uint8_t kDivBits[4] = {0x80, 0x88, 0x90, 0xB0};

constexpr RegPair8 kTunerInit[] = {
    {0x73, 0x80}, {0x74, 0x9A}, {0x76, 0xC3}, {0x77, 0x11}, {0x78, 0x03}, {0x79, 0x00}, {0x7A, 0x20}, {0x7B, 0x40},
    {0x7C, 0x20}, {0x7D, 0x06}, {0x7E, 0x05}, {0x7F, 0x90}, {0x80, 0x00}, {0x81, 0x33}, {0x83, 0x09}, {0x89, 0xFF},
    {0x8A, 0xB2}, {0x8B, 0x94}, {0x8C, 0xCE}, {0x8D, 0x55}, {0x8E, 0x2A}, {0x8F, 0x7F}, {0x90, 0x81}, {0x91, 0x7F},
    {0x92, 0x81}, {0x93, 0x01}, {0x94, 0xC6}, {0x95, 0x40}, {0x96, 0x46}, {0x97, 0x7E}, {0x98, 0x13}, {0x99, 0x05},
    {0x9A, 0x00}, {0x9B, 0x02}, {0x9C, 0x00}, {0x9D, 0x00}, {0x9E, 0xE0}, {0x9F, 0x80}, {0xA0, 0x01}, {0xA1, 0xB0},
    {0xA2, 0x7E}, {0xA3, 0x7F}, {0xA4, 0x00}};

// Order matters: register 0x03 is written as 0x80 and, after 0x06 and 0x09, as 0x00. The 0x4A in
// register 0x10 is temporary, since ProgramDemod ends by writing 0xCB there.
constexpr RegPair8 kBank0[] = {{0x03, 0x80}, {0x06, 0x10}, {0x09, 0x00}, {0x03, 0x00}, {0x10, 0x4A}, {0x12, 0x85},
                               {0x16, 0x69}, {0x19, 0x44}, {0x1E, 0x64}, {0x1F, 0x64}, {0x25, 0x09}, {0x33, 0x22},
                               {0x42, 0x90}, {0x43, 0x1A}, {0x53, 0x17}, {0x6B, 0x2D}, {0x6F, 0x01}, {0x73, 0x0C},
                               {0x8B, 0x37}, {0xAF, 0x08}, {0xD0, 0x0F}, {0x91, 0x07}, {0x92, 0x37}, {0x93, 0x1E},
                               {0x98, 0x5D}, {0x99, 0x53}, {0x9A, 0x4D}, {0x9B, 0x43}, {0x9C, 0x3D}, {0x9D, 0x33},
                               {0x9E, 0x2D}, {0xC8, 0x50}, {0xCC, 0x09}, {0xCD, 0x51}};
constexpr RegPair8 kBank1[] = {{0x12, 0x09}, {0x14, 0xF6}};
constexpr RegPair8 kBank2[] = {{0x20, 0x00}, {0x22, 0x1A}, {0x25, 0x17}, {0x26, 0x7C},
                               {0x59, 0x01}, {0xF5, 0x07}, {0x08, 0x67}};

}  // namespace

const uint16_t* Pnp3030SnrTable() {
  // Built on the first call and then kept, so the curve is computed once and does not depend on
  // the start-up order of static objects.
  static const QualityTable q;
  return q.t;
}

CPnp3030Demod::CPnp3030Demod(uint8_t addr) : CDmbTunerBase(addr) {
  demod_kind_ = 9;
  demod_address_ = 0xD0;
  gpio_[kLineDemodReset] = 0x10;
}

// The bank goes into the low five bits of register 0x04, and the upper three are kept. It stays
// selected for later accesses until the next call.
void CPnp3030Demod::SelectBank(uint8_t bank) { WriteRegister(0x04, uint8_t((ReadReg8(0x04) & 0xE0) | bank)); }

int CPnp3030Demod::TunerWrite(uint8_t reg, uint8_t value) {
  WriteRegister(0x02, 0xE1);
  return WriteBytesTo(tuner_address_, {reg, value});
}

uint8_t CPnp3030Demod::TunerRead(uint8_t reg) {
  uint8_t v = 0;
  WriteRegister(0x02, 0xE1);
  WriteTuner(&reg, 1);
  // Repeated because sending the register number and reading the value are two separate tuner
  // transactions.
  WriteRegister(0x02, 0xE1);
  ReadTuner(&v, 1);
  return v;
}

int CPnp3030Demod::InitHardware() {
  ResetDevices(3);
  ResetTuneState();
  ReadReg8(0x00);
  ReadReg8(0x01);
  WriteRegister(0x05, 0x03);
  uint8_t v;
  // Success rests on this last read alone; the two reads above have their values dropped.
  return ReadRegisters(0x05, &v, 1);
}

int CPnp3030Demod::Run(uint32_t modulation) {
  modulation_ = uint16_t(modulation);
  EnableSerial(serial_wanted_);
  modulation_ = uint16_t(modulation);
  return 1;
}

uint32_t CPnp3030Demod::SetTvMode(uint32_t mode) {
  CDmbTunerBase::SetTvMode(mode);
  if (mode == 1) {
    if (modulation_ > 3) modulation_ = 3;
    Run(modulation_);
  }
  return 1;
}

uint32_t CPnp3030Demod::QualityWord() {
  SelectBank(0);
  UpdateRegister(0x82, 0x01, 0x01);
  uint32_t lo = ReadReg8(0x7E), hi = ReadReg8(0x7F);
  uint32_t x = ((hi & 0x1F) << 8) + lo;
  // The reading has 13 bits but the table 176 entries, so larger values use the last one, 627.
  uint32_t snr = Pnp3030SnrTable()[x < 176 ? x : 175];
  // The lowest table value, 627, gives 41 percent, and values of 1523 and above are capped at 100.
  uint32_t pct = snr * 100 / 1523;
  return snr << 16 | (pct > 100 ? 100 : pct);
}

int CPnp3030Demod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  for (int i = 0; i < 5; ++i) {
    SelectBank(2);
    uint8_t d5 = ReadReg8(0xD5), d6 = ReadReg8(0xD6);
    if (d5 == 0xFF) continue;
    // Bit 4 of register 0xD6 in bank 2 is the lock flag. Without it the loop waits 10 ms and tries
    // again, up to five rounds in all.
    if (d6 & 0x10) {
      if (out) *out = QualityWord();
      return 1;
    }
    Delay(10);
  }
  ReadReg8(0x01);
  return 0;
}

// Returns 0 on success and 2 on failure, with count 0 on failure. After the write to 0xF9 it polls
// the status for up to 25 rounds, 10 ms apart, until the first byte is nonzero, and then reads 360
// bytes.
int CPnp3030Demod::ReadFic(FicRecord* rec) {
  rec->count = 0;
  if (!i2c_) return 2;
  uint8_t zero = 0, st[3] = {0, 0, 0};
  i2c_->WriteRegisters(0xFF, 0xF9, &zero, 1);
  bool ready = false;
  for (int i = 0; i < 25; ++i) {
    if (!i2c_->ReadRegisters(0xFF, 0xFB, st, 3, true)) return 2;
    if (st[0]) {
      ready = true;
      break;
    }
    Delay(10);
  }
  if (!ready) return 2;
  if (!i2c_->ReadRegisters(0xFF, 0xFC, rec->data, 360, true)) return 2;
  rec->count = 360;
  // A set bit marks one of the twelve 30-byte blocks as unusable. The others are moved together in
  // order: mask 0x0002 drops block 1, moves blocks 2 to 11 down by 30 bytes and leaves a count of
  // 330.
  uint16_t mask = uint16_t(st[1] << 8 | st[2]);
  if (mask) {
    uint32_t out = 0;
    for (uint32_t j = 0; j < 12; ++j) {
      if (mask & (1u << j)) continue;
      if (out + 30 > sizeof rec->data) break;
      std::memmove(rec->data + out, rec->data + j * 30, 30);
      out += 30;
    }
    rec->count = out;
  }
  return 0;
}

int CPnp3030Demod::GetInfo(uint32_t kind, void* out, uint32_t size) {
  // 257 is the current FIC data; 258, the second FIC item, has its form and the same source.
  if (kind == 257 || kind == 258) {
    // The record must hold the count and a whole FIC read (12 blocks of 30 bytes).
    if (!out || size < 4 + 360) return 2;
    FicRecord rec;
    int r = ReadFic(&rec);
    // Copies the count and the filled part of the data. After a failed read count is 0, so just
    // the first four bytes are copied.
    uint32_t n = 4 + rec.count;
    std::memcpy(out, &rec, n < size ? n : size);
    return r;
  }
  if (kind == 260) {
    uint8_t zero = 0;
    return i2c_ && i2c_->WriteRegisters(0xFF, 0xFA, &zero, 1) ? 0 : 2;
  }
  if (kind == 262) {
    if (!out || size < 5) return 2;
    uint8_t* rec = static_cast<uint8_t*>(out);
    // Byte 0 holds the register number and byte 4 the value; SetInfo kind 262 uses the same layout
    // for writing.
    rec[4] = TunerRead(rec[0]);
    return 0;
  }
  return CDmbTunerBase::GetInfo(kind, out, size);
}

int CPnp3030Demod::SetInfo(uint32_t kind, const void* data, uint32_t size) {
  const uint8_t* rec = static_cast<const uint8_t*>(data);
  if (kind == 261) {
    if (rec && size >= 1) dab_gpio_ = rec[0];
    return 0;
  }
  if (kind == 262) {
    if (!rec || size < 5) return 2;
    return TunerWrite(rec[0], rec[4]) ? 0 : 2;
  }
  return CDmbTunerBase::SetInfo(kind, data, size);
}

// With full set, sub goes to register 0x67 and the path registers are set up; otherwise it goes to
// 0x68 and the rest stays as it is. Bit 7 is added to the number, so 5 is written as 0x85.
int CPnp3030Demod::SetDabPath(uint8_t sub, bool full) {
  GpioWrite(dab_gpio_, dab_gpio_);
  SelectBank(2);
  if (full) {
    WriteRegister(0x67, uint8_t(sub | 0x80));
    WriteRegister(0x20, 0x1C);
    WriteRegister(0x57, 0x00);
    WriteRegister(0x58, 0x9C);
  } else {
    WriteRegister(0x68, uint8_t(sub | 0x80));
  }
  return 1;
}

int CPnp3030Demod::SetDmbPath(uint8_t sub) {
  // Drives the line low, the opposite of SetDabPath. SetInfo kind 261 sets which line this is.
  GpioWrite(0, dab_gpio_);
  SelectBank(2);
  WriteRegister(0x67, uint8_t(sub | 0x80));
  WriteRegister(0x20, 0x00);
  WriteRegister(0x57, 0x10);
  WriteRegister(0x58, 0x9C);
  WriteRegister(0xB0, 0x21);
  return 1;
}

// ---- ITD3010 ---------------------------------------------------------------------------------

CItd3010Pnp3030DmbTuner::CItd3010Pnp3030DmbTuner(uint8_t addr) : CPnp3030Demod(addr) {
  tuner_type_ = 23;
  frequency_ = 0;
  SelectBand(kKeyAtsc);
  if_hz_ = 850000;
  min_hz_ = 170000000;
  max_hz_ = 254000000;
}

int CItd3010Pnp3030DmbTuner::Initialize() {
  // The demodulator comes first, because the tuner writes below depend on its register 0x02.
  int r = CPnp3030Demod::Initialize();
  for (auto p : kTunerInit) TunerWrite(p.reg, p.value);
  for (uint8_t reg = 0xA5; reg <= 0xB4; ++reg) TunerWrite(reg, 0x1F);
  TunerWrite(0xB5, 0x21);
  TunerWrite(0xB6, 0x08);
  TunerWrite(0xA2, 0x00);
  TunerWrite(0xA3, 0x08);
  TuneFrequencyCutOff();
  tuner_init_ = 1;
  return r;
}

// Sets the top two bits of register 0x7F to 01, reads a result from 0x68 after 1 ms, then sets
// them to 10. The upper four bits of the result, limited to 13, go into register 0x74: 0x73 gives
// 0x7A, and 0xF2 gives 0xDA.
void CItd3010Pnp3030DmbTuner::TuneFrequencyCutOff() {
  uint8_t v = TunerRead(0x7F);
  TunerWrite(0x7F, uint8_t((v & 0x3F) | 0x40));
  Delay(1);
  uint8_t c = TunerRead(0x68);
  TunerWrite(0x7F, uint8_t((v & 0x3F) | 0x80));
  uint8_t cut = c >> 4 < 13 ? c >> 4 : 13;
  TunerWrite(0x74, uint8_t(cut << 4 | 0x0A));
}

// Pulses bit 1 of register 0x83, with the other bits held at 0x09.
void CItd3010Pnp3030DmbTuner::PllReset() {
  TunerWrite(0x83, 0x09);
  TunerWrite(0x83, 0x0B);
  TunerWrite(0x83, 0x09);
}

int CItd3010Pnp3030DmbTuner::CommitTunerFrequency(uint32_t hz) {
  uint32_t f = hz - hz % 10;
  if (f < 170000000 || f > 254000000) return 0;
  uint32_t lo = f + if_hz_;
  int i = -1;
  for (int k = 0; k < 19; ++k)
    if (kItdTable[k].low < lo && lo <= kItdTable[k].high) {
      i = k;
      break;
    }
  if (i < 0) return 0;
  uint8_t prev_vco = 0xFF;
  // Each round programs one row and reads back a 4-bit value. From 4 to 12 the row is accepted;
  // below that the next lower row is tried, above it the next higher. Stepping off either end of
  // the table fails the tune.
  for (int round = 0; round < 15; ++round) {
    const TunerEntry& e = kItdTable[i];
    uint64_t vco = uint64_t(lo) * (e.div < 4 ? kMult[e.div] : 0);
    TunerWrite(0x75, uint8_t(e.band | 0x80));
    TunerWrite(0x82, uint8_t((((e.vco << 2) | e.div) << 4) & 0xFF));
    // In the table div changes together with vco, so the divider stays valid while vco does. The
    // initial 0xFF matches no row, which forces the write in the first round.
    if (e.vco != prev_vco) {
      // f_VCO = (N + F / 2^20) * 16.384 MHz
      uint64_t n = vco / 16384000;
      // For 200 MHz, lo is 200850000, the row has div 1 and vco is 803400000. That gives n = 49
      // and frac = 37376 = 0x9200, so 0x84 gets 0x31, 0x85 gets 0x88, 0x86 gets 0x00, 0x87 gets
      // 0x92 and 0x88 gets 0x20. The shift needs 64 bits.
      uint64_t frac = (vco << 20) / 16384000 - (n << 20);
      TunerWrite(0x84, uint8_t(n));
      TunerWrite(0x85, uint8_t(kDivBits[e.div & 3] | ((n >> 8) & 0x03)));
      TunerWrite(0x86, uint8_t(frac));
      TunerWrite(0x87, uint8_t(frac >> 8));
      TunerWrite(0x88, uint8_t(((frac >> 16) & 0x0F) | 0x20));
      PllReset();
      Delay(1);
    }
    prev_vco = e.vco;
    uint8_t c = TunerRead(0x70) >> 4;
    if (c < 4)
      --i;
    else if (c > 12)
      ++i;
    else
      return 1;
    if (i < 0 || i > 18) return 0;
  }
  return 1;
}

void CItd3010Pnp3030DmbTuner::ProgramDemod() {
  SelectBank(0);
  for (auto p : kBank0) WriteRegister(p.reg, p.value);
  SelectBank(1);
  for (auto p : kBank1) WriteRegister(p.reg, p.value);
  SelectBank(2);
  for (auto p : kBank2) WriteRegister(p.reg, p.value);
  SelectBank(0);
  WriteRegister(0x10, 0xCB);
}

int CItd3010Pnp3030DmbTuner::CommitTune(uint32_t hz) {
  // The last three digits carry the service, not the frequency: the lower two are the sub-channel,
  // and 100 or more selects DAB. So 208736105 tunes 208736000 with DAB sub-channel 5, and
  // 208736005 tunes the same frequency with DMB sub-channel 5.
  uint32_t r = hz % 1000;
  uint8_t sub = uint8_t(r % 100);
  bool dab = r >= 100;
  if (hz < 170000000 || hz > 254000000) return 0;
  if (!CommitTunerFrequency(hz - r)) return 0;
  frequency_ = hz - r;
  // Has to run before the path is chosen, because its tables write registers 0x20 and 0x58 in bank
  // 0 or 2, and SetDabPath and SetDmbPath set up bank 2 afterwards.
  ProgramDemod();
  if (dab) {
    // These two registers are in bank 1; SetDabPath then switches to bank 2 itself.
    SelectBank(1);
    WriteRegister(0x15, 0xF0);
    WriteRegister(0x17, 0xF0);
    SetDabPath(sub, true);
  } else {
    SetDmbPath(sub);
  }
  return 1;
}

}  // namespace chiplib
