/*
 * Drives the CX22702 DVB-T demodulator and the PLL tuner that sits behind its I2C gate. The chip
 * settings live in two register sets in memory: init_ goes out in InitHardware, and tune_ after
 * each tune. PreCommitTune prepares tune_ and opens the gate, CommitTunerFrequency writes the
 * tuner, and PostCommitTune closes the gate and sends tune_. IsLocked turns raw readings into a
 * word with strength in the upper half and quality in the lower.
 */
#include "chiplib/cx22702.h"

#include <algorithm>
#include <cstring>

namespace chiplib {
namespace {

// PostCommitTune sends these in table order, so register 0x00 must stay last: its write then finds
// the other values in place.
constexpr RegPair8 kTuneInit[CCx22702Demod::kTuneRegs] = {{0x06, 0x00}, {0x07, 0x00}, {0x08, 0x00},
                                                          {0x0B, 0x00}, {0x0C, 0x00}, {0x00, 0x01}};
constexpr RegPair8 kInitInit[CCx22702Demod::kInitRegs] = {
    {0x00, 0x00}, {0x0B, 0x02}, {0x09, 0x00}, {0x0D, 0x41}, {0x16, 0x32}, {0x20, 0x0A}, {0x21, 0x17},
    {0x24, 0x3E}, {0x26, 0xFF}, {0x27, 0x10}, {0x28, 0x00}, {0x29, 0x00}, {0x2A, 0x10}, {0x2B, 0x00},
    {0x2C, 0x00}, {0x2D, 0x00}, {0x48, 0xD4}, {0x49, 0x56}, {0x6B, 0x1E}, {0xC8, 0x02}, {0xF8, 0x00},
    {0xF9, 0x00}, {0xFA, 0x00}, {0xFB, 0x00}, {0xFC, 0x00}, {0xFD, 0x00}};

constexpr uint8_t kChipId = 0x03;  // register 0x1F of the CX22702

// The tuner of the combination: a Thomson-style DVB-T PLL module at 36.1667 MHz IF.
constexpr BandEntry kCx22702Pll{kKeyDvbt, 36166667, 83333, 166666,
                                {{835000000, 0xFC08, 0}, {735000000, 0xF408, 0}, {470000000, 0xBC08, 0},
                                 {264000000, 0xBC02, 0}, {177500000, 0xB402, 0}},
                                0, 2, 0, 0};
constexpr BandPlan kPlanCx22702{0, 1, 177500000, 858000000, kKeyDvbt, 1, &kCx22702Pll};

// Returns a reference into the set, so callers can change single bits in place before the set is
// written.
uint8_t& ValueOf(RegPair8* set, size_t n, uint8_t reg) {
  for (size_t i = 0; i < n; ++i)
    if (set[i].reg == reg) return set[i].value;
  static uint8_t none;  // every register asked for is in its set; a stray one lands here
  return none;
}

}  // namespace

// The rows cover 33 to 78 without a gap, and the two tests above them take the rest. A higher
// reading gives a higher level, which IsLocked turns into a lower strength.
int32_t Cx22702SignalLevel(uint8_t r) {
  if (r <= 32) return -3000;
  if (r >= 79) return 41000;
  static constexpr struct {
    uint8_t lo, hi;
    int32_t level;
  } kTable[] = {{33, 33, -1000}, {34, 35, 0},     {36, 36, 1000},  {37, 39, 3000},  {40, 41, 5000},
                {42, 44, 7000},  {45, 46, 9000},  {47, 48, 11000}, {49, 50, 13000}, {51, 53, 15000},
                {54, 55, 17000}, {56, 57, 19000}, {58, 59, 21000}, {60, 61, 23000}, {62, 64, 25000},
                {65, 67, 27000}, {68, 69, 29000}, {70, 71, 31000}, {72, 73, 33000}, {74, 75, 35000},
                {76, 77, 37000}, {78, 78, 39000}};
  for (const auto& e : kTable)
    if (r >= e.lo && r <= e.hi) return e.level;
  return 41000;
}

// Multiplies before dividing to keep precision. The largest product, 32767 * 15625, still fits in
// 32 bits. Example: 0x01 and 0x00 give 256 * 15625 / 13056 = 306.
uint32_t Cx22702ErrorValue(uint8_t de, uint8_t df) { return (uint32_t(de & 0x7F) * 256 + df) * 15625u / 13056u; }

// Falls in straight pieces that meet at their ends: 95 at 1000, 90 at 8000, 80 at 11000 and 20 at
// 12500, then a flat 10. An input of 9500 gives 90 - 1500 / 300 = 85.
uint32_t Cx22702Quality(uint32_t b) {
  if (b == 0) return 100;
  if (b <= 1000) return 100 - b / 200;
  if (b <= 8000) return 95 - (b - 1000) / 1400;
  if (b <= 11000) return 90 - (b - 8000) / 300;
  if (b > 12500) return 10;
  return 80 - (b - 11000) / 25;
}

CCx22702Demod::CCx22702Demod(uint8_t addr) : CDvbtTunerBase(addr) {
  demod_address_ = 0x8E;
  // Copied because InitHardware, SetBandwidth and PreCommitTune edit the values per object.
  std::copy(std::begin(kTuneInit), std::end(kTuneInit), tune_);
  std::copy(std::begin(kInitInit), std::end(kInitInit), init_);
  gpio_[kLineDemodReset] = 0x01;
}

uint8_t& CCx22702Demod::TuneValue(uint8_t reg) { return ValueOf(tune_, kTuneRegs, reg); }
uint8_t& CCx22702Demod::InitValue(uint8_t reg) { return ValueOf(init_, kInitRegs, reg); }

// ResetTuneState at the end of InitHardware sets tune_state_ to 1, so later calls return at once.
int CCx22702Demod::Initialize() { return tune_state_ == 0 ? InitHardware() : 1; }

int CCx22702Demod::InitHardware() {
  // The demodulator's reset line; this combination has no tuner reset line.
  if (uint8_t line = gpio_[kLineDemodReset]) {
    GpioWrite(0, line);
    Delay(100);
    GpioWrite(line, line);
    Delay(50);
  }
  int ok = 1;
  if (ReadReg8(0x1F) == kChipId) ok &= WriteRegister(0x00, 0x02);
  InitValue(0x09) |= 0x01;
  InitValue(0x21) &= uint8_t(~0x80);
  uint8_t& r20 = InitValue(0x20);
  // Sets the low four bits to 0xA and then clears bits 7 and 4; the other bits keep their table
  // value.
  r20 = uint8_t((r20 & ~0x0F) | 0x02 | 0x08);
  r20 &= uint8_t(~0x90);
  uint8_t& r2c = InitValue(0x2C);
  r2c = uint8_t((r2c & ~0x18) | 0x10);
  // Bit 2 stays set through later tunes, because PreCommitTune clears just bits 0 and 1 of this
  // register.
  TuneValue(0x0B) |= 0x04;
  TuneValue(0x0C) &= uint8_t(~0x01);
  if (ReadReg8(0x1F) == kChipId) {
    InitValue(0x00) |= 0x02;
    InitValue(0xC8) |= 0x80;
  }
  for (const RegPair8& p : init_) ok &= WriteRegister(p.reg, p.value);
  // Comes after the table, which also writes 0xF8 and 0x0D; the output mode and the open gate
  // would otherwise be overwritten.
  ok &= WriteOutputMode();
  ok &= WriteGate(false);
  ResetTuneState();
  return ok;
}

int CCx22702Demod::WriteOutputMode() {
  return WriteRegister(0xF8, uint8_t((InitValue(0xF8) & ~0x07) | (serial_wanted_ ? 0x02 : 0)));
}

int CCx22702Demod::WriteGate(bool closed) {
  // Bit 0 of register 0x0D clear lets the bus through to the tuner.
  return WriteRegister(0x0D, uint8_t((InitValue(0x0D) & ~0x01) | (closed ? 0x01 : 0)));
}

int CCx22702Demod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  // A failed read gives 0, which does not match 6 and so counts as not locked.
  const bool locked = (ReadReg8(0x1B) & 0x07) == 0x06;
  ReadReg8(0x0A);  // the second lock flag, not used for the answer
  locked_ = locked;
  if (!locked) return 0;
  const int32_t level = Cx22702SignalLevel(ReadReg8(0x23));
  uint32_t sum = 0, quality = 0;
  int pass = 0;
  // Averages seven error readings 67 ms apart, so a locked call blocks for about 470 ms. Losing
  // lock on the way leaves quality at 0, but strength is still reported.
  for (; pass < 7; ++pass) {
    if ((ReadReg8(0x1B) & 0x07) != 0x06) break;  // lost during the measurement: quality 0
    last_error_ = Cx22702ErrorValue(ReadReg8(0xDE), ReadReg8(0xDF));
    sum += last_error_;
    Delay(67);
  }
  if (pass == 7) quality = Cx22702Quality(sum / 7);
  // Levels from -3000 to 41000 give strengths from 2884 down to 184, so the result is positive and
  // fits the upper 16 bits.
  const int32_t strength = (44000 - level) / 10 * 2700 / 4400;
  if (out) *out = uint32_t(strength) << 16 | (quality & 0xFFFF);
  return 1;
}

int CCx22702Demod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  return WriteOutputMode();
}

int CCx22702Demod::SetInfo(uint32_t kind, const void* data, uint32_t size) {
  // Code 1 at the demodulator is its serial-output setting, as code 11 is.
  if (kind == 1 && data && size >= 4) {
    std::memcpy(&serial_wanted_, data, 4);
    return 0;
  }
  return CDvbtTunerBase::SetInfo(kind, data, size);
}

// Changes the copy in tune_; the chip gets it with the next PostCommitTune.
void CCx22702Demod::SetBandwidth(uint32_t mhz) {
  CDvbtTunerBase::SetBandwidth(mhz);
  uint8_t bits;
  switch (mhz) {
    case 6: bits = 0x20; break;
    case 7: bits = 0x10; break;
    case 8: bits = 0x00; break;
    default: return;  // no channel bandwidth of this chip: the register keeps its value
  }
  uint8_t& r = TuneValue(0x0C);
  r = uint8_t((r & ~0x30) | bits);
}

uint32_t CCx22702Demod::SetTvMode(uint32_t mode) {
  CDvbtTunerBase::SetTvMode(mode);
  if (mode == 1) Run(3);
  return 1;
}

int CCx22702Demod::Run(uint32_t value) {
  modulation_ = uint16_t(value);
  int ok = EnableSerial(serial_wanted_);
  Delay(1);
  return ok;
}

void CCx22702Demod::PostCommitTune() {
  // The gate closes before the demodulator is programmed, which ends tuner access for this tune.
  WriteGate(true);
  for (const RegPair8& p : tune_) WriteRegister(p.reg, p.value);
}

void CCx22702Demod::PreCommitTune() {
  uint8_t& r06 = TuneValue(0x06);
  r06 = uint8_t((r06 & ~0x1F) | 0x10);
  uint8_t& r07 = TuneValue(0x07);
  r07 = uint8_t((r07 & ~0x3F) | 0x08 | 0x01);
  uint8_t& r08 = TuneValue(0x08);
  r08 = uint8_t((r08 & ~0x0F) | 0x0C | 0x01);
  TuneValue(0x0B) &= uint8_t(~0x03);
  TuneValue(0x0C) |= 0x40;
  SetBandwidth(bandwidth_);
  // Opens the gate last, right before the tuner write that needs it.
  WriteGate(false);
}

CCx22702DvbtTuner::CCx22702DvbtTuner(uint8_t addr) : CCx22702Demod(addr) {
  tuner_type_ = 13;
  if_hz_ = 36166667;
  pll_step_ = 166666;
  bandwidth_ = 7;
  band_plan_ = &kPlanCx22702;
  min_hz_ = kPlanCx22702.min_hz;
  max_hz_ = kPlanCx22702.max_hz;
  // Needs band_plan_ to be set first, and takes pll_step_ and if_hz_ from the entry it finds.
  SelectBand(kKeyDvbt);
  // The switch line: the two-stage control's mask bit 0 drives it (high for nonzero).
  gpio_[kLineMute] = 0x02;
}

int CCx22702DvbtTuner::CommitTunerFrequency(uint32_t hz) {
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  if (bandwidth_ == 7) rec.band_word |= 0x10;
  // For 506 MHz at 7 MHz bandwidth, 0xBC08 becomes 0xBC18 and the second word 0x9C20. Of the band
  // bits just 0x4000 can change this word, so bands from 735 MHz up give 0xDC20.
  rec.aux_word = uint16_t((rec.band_word & 0xDC20) | 0x9C20);
  // The entry's offset of 83333 is half the step, so the truncating division rounds to the nearest
  // step: 542250000 / 166666 gives 3253.
  return CommitGenericTunerFrequency(hz, rec);
}

}  // namespace chiplib
