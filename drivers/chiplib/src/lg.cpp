/*
 * Drives the LGDT3302, LGDT3303 and LGDT3304 demodulators and the tuner modules built around them.
 * Each demodulator class supplies its own register access, modulation setup, lock test and signal
 * reading; the combination classes add a band plan, GPIO lines and the tuning sequence. A tune
 * looks up the band, writes the tuner and then lets PostCommitTune finish the job. Lock results
 * carry a word with SNR in the upper half and a percentage in the lower, and modulation_, digital_
 * and serial_wanted_ steer most of these paths.
 */
#include "chiplib/lg.h"

#include <cmath>

namespace chiplib {
namespace {

// SNR in hundredths of a dB, indexed by a scaled error reading, so larger indices mean a worse
// signal. The first vsb entry is 1000 * log10(25571 / 4) = 3806, or 38.06 dB.
struct SnrTables {
  uint16_t vsb[512], qam[512], vsb3302[1024];
  SnrTables() {
    for (int x = 0; x < 512; ++x) {
      vsb[x] = uint16_t(std::lround(1000.0 * std::log10(25571.0 / (8.0 * x + 4))));
      qam[x] = uint16_t(std::lround(5235.0 - 1000.0 * std::log10(8.0 * x + 1)));
    }
    // Has to follow the loop, which computes 3716 for this index.
    qam[4] = 3717;  // the QAM table follows the rule only approximately; published row
    for (int x = 0; x < 1024; ++x) vsb3302[x] = uint16_t(std::lround(1000.0 * std::log10(14384.0 / (8.0 * x + 8))));
  }
};
const SnrTables& Snr() {
  static const SnrTables t;
  return t;
}

// Packs SNR and its percentage of full, capped at 100. An SNR of 2000 against 2700 gives 74 in the
// low half.
uint32_t Word(uint32_t snr, uint32_t full) {
  uint32_t pct = snr * 100 / full;
  return snr << 16 | (pct > 100 ? 100 : pct);
}
uint32_t Percent(uint32_t w) { return w & 0xFFFF; }

// The three band limits fall from high to low, and the lowest is fixed at 55250000, the same
// figure the plans use as their lower bound.
constexpr BandEntry Entry(uint32_t key, int32_t ifhz, int32_t off, uint32_t b1, uint16_t w1, uint32_t b2, uint16_t w2,
                          uint16_t w3, uint8_t lock, uint8_t aux_kind, uint16_t aux) {
  return BandEntry{key, ifhz, off, 62500, {{b1, w1, 0}, {b2, w2, 0}, {55250000, w3, 0}}, lock, aux_kind, aux, 0};
}

// In the digital entry 1750000 is the distance from a picture carrier to the centre of its 6 MHz
// channel (55.25 to 57 MHz), and equally the gap between the 45.75 and 44 MHz intermediate
// frequencies.
constexpr BandEntry kLg062f[2] = {
    Entry(kKeyNtscM, 45750000, 0, 450000000, 0x8604, 165000000, 0x8602, 0x8601, 0, 2, 0x9E40),
    Entry(kKeyAtsc, 44000000, 1750000, 450000000, 0x8604, 165000000, 0x8602, 0x8601, 0, 2, 0x9E50)};
// Same as kLg062f except that the two last words are swapped between analog and digital.
constexpr BandEntry kLg081f[2] = {
    Entry(kKeyNtscM, 45750000, 0, 450000000, 0x8604, 165000000, 0x8602, 0x8601, 0, 2, 0x9E50),
    Entry(kKeyAtsc, 44000000, 1750000, 450000000, 0x8604, 165000000, 0x8602, 0x8601, 0, 2, 0x9E40)};
constexpr BandEntry kTemic[2] = {
    Entry(kKeyNtscM, 45750000, 0, 454000000, 0x8E32, 160000000, 0x8E92, 0x8EA2, 0x40, 0, 0),
    Entry(kKeyAtsc, 44000000, 1750000, 453000000, 0x8E30, 160000000, 0x8E90, 0x8EA0, 0, 0, 0)};
constexpr BandEntry kT7611[2] = {
    Entry(kKeyNtscM, 45750000, 0, 415250000, 0x8E14, 145250000, 0x8E12, 0x8E11, 0x40, 2, 0x9E70),
    Entry(kKeyAtsc, 44000000, 1750000, 415250000, 0x8E3C, 145250000, 0x8E3A, 0x8E39, 0, 2, 0x9E50)};
constexpr BandPlan kLg062fPlan{0, 1, 55250000, 801250000, 0x10001, 2, kLg062f};
constexpr BandPlan kLg081fPlan{0, 1, 55250000, 801250000, 0x10001, 2, kLg081f};
constexpr BandPlan kT7611Plan{0, 1, 55250000, 801250000, 0x10001, 2, kT7611};

}  // namespace

const BandPlan kTemic4042Plan{0, 2, 55250000, 801250000, 0x10001, 2, kTemic};

const uint16_t* LgVsbSnrTable() { return Snr().vsb; }
const uint16_t* LgQamSnrTable() { return Snr().qam; }
const uint16_t* Lg3302VsbSnrTable() { return Snr().vsb3302; }

// ---- common ----------------------------------------------------------------------------------

CLgDemodBase::CLgDemodBase(uint8_t addr, uint16_t kind) : CAtscTunerBase(addr) {
  demod_kind_ = kind;
  // Default address; a combination wired differently replaces it in its own constructor, as
  // CLg081fAtscTuner does.
  demod_address_ = 0x1C;
  gpio_[kLineDemodReset] = 0x01;
  capabilities_ |= 0x18;
}

void CLgDemodBase::BasicInit() {
  ResetDevices(3);
  ResetTuneState();
}

int CLgDemodBase::Run(uint32_t modulation) {
  // Stored before EnableSerial, because the LGDT3302 and LGDT3303 versions rebuild all of register
  // 0x00 from modulation_ plus the serial bit.
  modulation_ = uint16_t(modulation);
  EnableSerial(serial_wanted_);
  SetModulation(modulation);
  return 1;
}

// Waits before each reading and stops once the percentage exceeds 70. If that never happens, the
// last reading is returned, so four rounds cost up to 400 units of Delay and twelve up to 1200.
uint32_t CLgDemodBase::PollQuality(int rounds) {
  uint32_t w = 0;
  for (int i = 0; i < rounds; ++i) {
    Delay(100);
    w = QualityWord();
    if (Percent(w) > 70) break;
  }
  return w;
}

// ---- LGDT3302 --------------------------------------------------------------------------------

int CLg3302Demod::InitHardware() {
  BasicInit();
  return 0;
}

int CLg3302Demod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  int r = WriteRegister(0x00, uint8_t(modulation_ | (on ? 0x04 : 0)));
  ReadReg8(0x00);
  return r;
}

void CLg3302Demod::SoftReset() {
  WriteRegister(0x01, 0x00);
  WriteRegister(0x01, 0x4F);
}

void CLg3302Demod::SetAuxMode(uint32_t v) {
  aux_mode_ = v;
  GpioWrite(v ? 0x10 : 0, 0x10);
}

int CLg3302Demod::SetModulation(uint32_t code) {
  modulation_ = uint16_t(code);
  WriteRegister(0x00, uint8_t(code | (serial_wanted_ ? 0x04 : 0)));
  Delay(1);
  if (code == kQam64 || code == kQam256) {
    ReadReg8(0x39);
    // Read before the block is written, because its value is copied into register 0x2C.
    uint8_t r3b = ReadReg8(0x3B);
    const RegPair8 qam[] = {{0x2A, 0x07}, {0x2C, r3b}, {0x2E, 0x00}, {0x2F, 0x00},
                            {0x33, 0xC6}, {0x34, 0x40}, {0x30, 0x08}, {0x31, 0x9A}};
    for (auto p : qam) WriteRegister(p.reg, p.value);
  } else if (code == kVsb8) {
    const RegPair8 vsb[] = {{0x16, 0x00}, {0x17, 0x87}, {0x18, 0x8E}, {0x19, 0x01},
                            {0x2E, 0x00}, {0x2F, 0x00}, {0x33, 0xC6}, {0x34, 0x40}};
    for (auto p : vsb) WriteRegister(p.reg, p.value);
  }
  ReadReg8(0x00);
  SetAuxMode(aux_mode_);
  // The reset follows the register block so that the demodulator restarts with the new settings.
  SoftReset();
  return 1;
}

uint32_t CLg3302Demod::QualityWord() {
  uint32_t snr;
  if (modulation_ == kVsb8) {
    uint32_t x = ((uint32_t(ReadReg8(0x47) & 0x07) << 16) | uint32_t(ReadReg8(0x48)) << 8 | ReadReg8(0x49)) >> 3;
    // The table starts at a reading of 1, so the index is one lower. A raw value of 80 becomes 10,
    // then 9, and entry 9 is 1000 * log10(14384 / 80) = 2255, which is 83 percent.
    if (x) --x;
    snr = x < 1024 ? Lg3302VsbSnrTable()[x] : 0;
  } else {
    uint8_t r[4];
    for (int i = 0; i < 4; ++i) r[i] = ReadReg8(uint8_t(0x6A + i));
    // A linear scale in which 0 is best: 0x4000 gives 49151 * 2700 / 65535 = 2024, or 74 percent.
    snr = (65535 - (uint32_t(r[0]) << 8 | r[1])) * 2700 / 65535;
  }
  uint32_t pct = snr / 27;
  return snr << 16 | (pct > 100 ? 100 : pct);
}

int CLg3302Demod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  // Analog mode counts as locked but reports a zero quality word.
  if (!digital_) return 1;
  uint8_t r00 = ReadReg8(0x00), r02 = ReadReg8(0x02);
  ReadReg8(0x3F);
  ReadReg8(0x1C);
  bool locked = r02 & 1;
  if (modulation_ != kVsb8) locked = locked && (ReadReg8(0x69) & 0x05) == 0x05;
  // Polling can take a while, so a caller that needs just the lock state can pass null and skip
  // it.
  if (out && locked) *out = PollQuality(modulation_ == kVsb8 ? 4 : 12);
  if (((r00 & 0x04) != 0) != (serial_wanted_ != 0))
    WriteRegister(0x00, uint8_t(modulation_ | (serial_wanted_ ? 0x04 : 0)));
  return locked ? 1 : 0;
}

uint32_t CLg3302Demod::IsChipPresent() {
  InitHardware();
  SoftReset();
  EnableSerial(serial_wanted_);
  // 0x07 is what EnableSerial writes when modulation_ is 3 and serial output is wanted. The test
  // resets the devices first, so it disturbs a running tune.
  chip_present_ = ReadReg8(0x00) == 0x07;
  return chip_present_;
}

// ---- LGDT3303 --------------------------------------------------------------------------------

int CLg3303Demod::InitHardware() {
  BasicInit();
  ReadReg8(0x00);
  return 1;
}

int CLg3303Demod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  int r = WriteRegister(0x00, uint8_t(modulation_ | (on ? 0x40 : 0)));
  ReadReg8(0x00);
  return r;
}

void CLg3303Demod::SoftReset() {
  WriteRegister(0x02, 0x00);
  WriteRegister(0x02, 0x01);
}

int CLg3303Demod::SetModulation(uint32_t code) {
  // Codes of 4 and above are treated as 0. The choice is stored even in analog mode, where nothing
  // is written and 0 is returned.
  if (code >= 4) code = 0;
  modulation_ = uint16_t(code);
  uint8_t sb = serial_wanted_ ? 0x40 : 0;
  if (!digital_) return 0;
  if (code == kVsb8) WriteRegister(0x00, uint8_t(0x03 | sb));
  if (code != 2) {
    WriteRegister(0x00, uint8_t(code | sb));
    const RegPair8 block[] = {{0x0D, 0x00}, {0x0E, 0x00}, {0x0F, 0x00}, {0x10, 0x00}, {0x51, 0x63}, {0x47, 0x66},
                              {0x48, 0x66}, {0x4D, 0x1A}, {0x4C, 0x14}, {0x49, 0x08}, {0x4A, 0x9B}};
    for (auto p : block) WriteRegister(p.reg, p.value);
  }
  SoftReset();
  return 1;
}

// Returns the value read at the start, even if the register is then rewritten; force rewrites it
// without a mismatch.
uint8_t CLg3303Demod::SerialBitCheck(bool force) {
  uint8_t r = ReadReg8(0x00);
  if (((r & 0x40) != 0) == (serial_wanted_ != 0) && !force) return r;
  WriteRegister(0x00, uint8_t(modulation_ | (serial_output_ ? 0x40 : 0)));
  return r;
}

uint32_t CLg3303Demod::QualityWord() {
  uint32_t snr;
  if (modulation_ == kVsb8) {
    uint32_t x = ((uint32_t(ReadReg8(0x71)) << 8) + ReadReg8(0x72)) >> 3;
    // Past the table, fixed steps continue the falling curve, whose last entry is 796. A raw 400
    // gives index 50 and an SNR of 1801, or 66 percent, so PollQuality would go on polling.
    snr = x < 512 ? LgVsbSnrTable()[x] : x < 768 ? 614 : x < 1024 ? 504 : 0;
    return Word(snr, 2700);
  }
  uint32_t x = ((uint32_t(ReadReg8(0x1A)) << 8) + ReadReg8(0x1B)) >> 5;
  snr = x < 512 ? LgQamSnrTable()[x] : x < 1024 ? 1600 : x < 1536 ? 1300 : x < 2048 ? 1100 : 0;
  return Word(snr, 3400);
}

int CLg3303Demod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  if (!digital_) return 1;
  if (modulation_ > 3) return 0;
  ReadReg8(0x00);
  uint8_t r58 = ReadReg8(0x58), r1c = ReadReg8(0x1C), r05 = ReadReg8(0x05);
  bool locked;
  if (modulation_ == kVsb8)
    locked = r05 & 1;
  else
    locked = (r58 & 0x21) == 0x01 && (r1c & 0x07) == 0x07 && (ReadReg8(0x8A) & 0x05) == 0x05;
  if (out && locked) *out = PollQuality(modulation_ == kVsb8 ? 4 : 12);
  SerialBitCheck(false);
  return locked ? 1 : 0;
}

// Restarts the demodulator on the new frequency, then checks that the serial bit still matches.
void CLg3303Demod::PostCommitTune() {
  SoftReset();
  SerialBitCheck(false);
}

uint32_t CLg3303Demod::IsChipPresent() {
  InitHardware();
  SoftReset();
  EnableSerial(serial_wanted_);
  chip_present_ = ReadReg8(0x00) == 0x03;
  return chip_present_;
}

// ---- LGDT3304 --------------------------------------------------------------------------------

uint8_t CLg3304Demod::Rd16(uint16_t reg) {
  uint8_t a[2] = {uint8_t(reg >> 8), uint8_t(reg)}, v = 0;
  if (!WriteTo(demod_address_, a, 2)) return 0;
  ReadFrom(demod_address_, &v, 1);
  return v;
}

int CLg3304Demod::Wr16(uint16_t reg, uint8_t value) {
  return WriteBytesTo(demod_address_, {uint8_t(reg >> 8), uint8_t(reg), value});
}

// Bits missing from and_mask are cleared before those in or_mask are set: 0xBD with 0x00 clears
// bits 1 and 6, and 0xFF with 0x14 sets bits 2 and 4 without clearing others.
void CLg3304Demod::Update16(uint16_t reg, uint8_t and_mask, uint8_t or_mask) {
  Wr16(reg, uint8_t((Rd16(reg) & and_mask) | or_mask));
}

int CLg3304Demod::InitHardware() {
  BasicInit();
  Rd16(0x000);
  return 1;
}

// Pulses bit 0 low and then high while keeping the other bits of the register.
void CLg3304Demod::SoftReset() {
  uint8_t v = Rd16(0x002);
  Wr16(0x002, uint8_t(v & ~1));
  Delay(1);
  Wr16(0x002, uint8_t(v | 1));
}

int CLg3304Demod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  uint8_t v = uint8_t(Rd16(0x50E) & ~0x20);
  if (on) v |= 0x20;
  int r = Wr16(0x50E, v);
  SoftReset();
  return r;
}

// The bit works in reverse: clearing 0x20 opens the path to the tuner and setting it closes the
// path.
void CLg3304Demod::SetTunerI2cGate(uint32_t on) {
  uint8_t v = Rd16(0x001);
  Wr16(0x001, on ? uint8_t(v & ~0x20) : uint8_t(v | 0x20));
}

int CLg3304Demod::SetModulation(uint32_t code) {
  if (code >= 4) code = 0;
  modulation_ = uint16_t(code);
  if (!digital_) return 0;
  // The two QAM modes differ only in registers 0x000 and 0x013.
  if (code == kQam64 || code == kQam256) {
    Wr16(0x000, code == kQam64 ? 0x00 : 0x01);
    Wr16(0x012, 0x2A);
    Wr16(0x013, code == kQam64 ? 0x00 : 0x80);
    Wr16(0x00D, 0x02);
    Wr16(0x314, 0xE3);
    Update16(0x30E, 0xBD, 0x00);
    Wr16(0x308, 0x66);
    Wr16(0x309, 0x66);
    Wr16(0x30A, 0x08);
    Wr16(0x30B, 0x9B);
    Update16(0x30D, 0xFF, 0x14);
    SoftReset();
    return 1;
  }
  if (code == kVsb8) {
    Update16(0x000, 0xFF, 0x03);
    Wr16(0x00D, 0x02);
    Wr16(0x00E, 0x02);
    Wr16(0x012, 0x32);
    Wr16(0x013, 0xC4);
    Update16(0x112, 0xF7, 0x07);
    Update16(0x113, 0xFD, 0x05);
    Update16(0x114, 0xFE, 0x00);
    Wr16(0x115, 0xFF);
    Update16(0x116, 0xFC, 0x04);
    Update16(0x214, 0xF7, 0x04);
    Wr16(0x424, 0x8D);
    Wr16(0x427, 0x12);
    Wr16(0x428, 0x4F);
    Wr16(0x308, 0x80);
    Wr16(0x309, 0x00);
    Update16(0x30D, 0xFF, 0x14);
    Update16(0x30E, 0xBD, 0x00);
    Wr16(0x314, 0xE1);
    SoftReset();
    return 1;
  }
  // Reached by codes with no setup here: nothing is written and the code itself is returned.
  return int(code);
}

uint32_t CLg3304Demod::QualityWord() {
  uint32_t snr;
  if (modulation_ == kVsb8) {
    uint32_t x = ((uint32_t(Rd16(0x417) & 0x0F) << 16) | uint32_t(Rd16(0x418)) << 8 | Rd16(0x419)) >> 3;
    snr = x < 512 ? LgVsbSnrTable()[x] : x < 768 ? 614 : x < 1024 ? 504 : 0;
    return Word(snr, 2700);
  }
  uint32_t x = ((uint32_t(Rd16(0x11B)) << 8) | Rd16(0x11C)) >> 5;
  snr = x < 512 ? LgQamSnrTable()[x] : x < 1024 ? 1600 : x < 1536 ? 1300 : x < 2048 ? 1100 : 0;
  return Word(snr, 3400);
}

int CLg3304Demod::IsLocked(uint32_t* out) {
  if (out) *out = 0;
  if (!digital_) return 1;
  uint8_t carrier = Rd16(0x11D) & (modulation_ == kVsb8 ? 0x80 : 0x02);
  if (modulation_ > 3) return 0;
  bool locked = false;
  // With the carrier bit set, lock means bit 3 of register 0x003 clears within six polls,
  // Delay(50) apart. Without it there is no waiting at all.
  if (carrier) {
    for (int i = 0; i < 6; ++i) {
      if (!(Rd16(0x003) & 0x08)) {
        Rd16(0x50A);
        locked = true;
        break;
      }
      Delay(50);
    }
  }
  if (out && locked) {
    Delay(50);
    *out = QualityWord();
  }
  return locked ? 1 : 0;
}

uint32_t CLg3304Demod::IsChipPresent() {
  InitHardware();
  EnableSerial(serial_wanted_);
  SoftReset();
  Rd16(0x000);
  return chip_present_;
}

// ---- combinations ----------------------------------------------------------------------------

template <class D>
void CLgModuleTuner<D>::PreCommitTune() {
  if (!this->digital_ && this->gpio_[kLine5]) {
    this->SetLine(kLine5, true);
    this->Delay(20);
  }
}

template <class D>
void CLgModuleTuner<D>::PostCommitTune() {
  if (this->digital_)
    D::PostCommitTune();
  else
    this->SetLine(kLine5, false);
}

// A frequency of 0 repeats the current one. The I2C gate is open only around the tuner write.
// After success, analog always runs PostCommitTune, but digital does so only on a changed
// frequency, so a repeat leaves the demodulator alone. A missing band or a failed write ends in
// FailedTuneRead and 0.
template <class D>
int CLgModuleTuner<D>::CommitTune(uint32_t hz) {
  uint32_t old = this->frequency_;
  PreCommitTune();
  if (hz) this->frequency_ = hz;
  TuneRecord rec;
  int r = 0;
  if (this->BuildTuneRecord(this->frequency_, &rec)) {
    this->SetTunerI2cGate(1);
    r = this->CommitGenericTunerFrequency(this->frequency_, rec);
    this->SetTunerI2cGate(0);
  }
  if (r) {
    if (!this->digital_ || this->frequency_ != old) PostCommitTune();
    return r;
  }
  FailedTuneRead();
  return 0;
}

template <class D>
uint32_t CLgModuleTuner<D>::SetTvMode(uint32_t mode) {
  bool digital = mode == 1;
  // power line 5, demodulator reset, then the tuner's IF demodulator at 0x86
  if (uint8_t line5 = this->gpio_[kLine5]) {
    this->GpioWrite(digital ? line5 : 0, line5);
    this->Delay(20);
  }
  if (uint8_t reset = this->gpio_[kLineDemodReset]) {
    this->GpioWrite(digital ? reset : 0, reset);
    this->Delay(10);
  }
  const uint8_t v[3] = {uint8_t(digital ? 0x20 : 0x16), uint8_t(digital ? 0x00 : 0x30),
                        uint8_t(digital ? 0x00 : 0x44)};
  // Sends index and value pairs to 0x86: 20 00 00 in digital mode, 16 30 44 in analog. This and
  // the line changes are finished before SetTvModeAndRun starts.
  for (uint8_t i = 0; i < 3; ++i) this->WriteBytesTo(0x86, {i, v[i]});
  return this->SetTvModeAndRun(mode);
}

// Analog has no demodulator lock to test, so it reports locked with a value of 100.
template <class D>
int CLgModuleTuner<D>::IsLocked(uint32_t* out) {
  if (this->digital_) return D::IsLocked(out);
  if (out) *out = 100;
  return 1;
}

// The template bodies live in this source file, so a module using another demodulator class needs
// its own instantiation here or it will not link.
template class CLgModuleTuner<CLg3303Demod>;
template class CLgModuleTuner<CLg3304Demod>;

CLg062fAtscTuner::CLg062fAtscTuner(uint8_t addr) : CLgModuleTuner(addr) {
  tuner_type_ = 14;
  gpio_[kLineMute] = 0x02;
  gpio_[kLine5] = 0x20;
  band_plan_ = &kLg062fPlan;
  // Must come after band_plan_ is set, since the band is picked from that plan.
  SelectBand(kKeyAtsc);
}

CLg081fAtscTuner::CLg081fAtscTuner(uint8_t addr) : CLgModuleTuner(addr) {
  tuner_type_ = 30;
  demod_address_ = 0xB2;
  band_plan_ = &kLg081fPlan;
  SelectBand(kKeyAtsc);
}

CLg3302TemicAtscTuner::CLg3302TemicAtscTuner(uint8_t addr) : CLg3302Demod(addr) {
  tuner_type_ = 8;
  gpio_[kLineMute] = 0x02;
  inputs_ = 2;
  band_plan_ = &kTemic4042Plan;
  SelectBand(kKeyAtsc);
}

void CLg3302TemicAtscTuner::SetInputPort(uint32_t port) {
  input_port_ = port;
  GpioWrite(port == 0 ? 0x08 : 0, 0x08);
}

// Shared by both LGDT3302 modules. It returns 0 without touching the tuner when no band covers hz,
// and runs PostCommitTune only for a digital tune to a different frequency.
int CLg3302Demod::TunePll(uint32_t hz, bool select_input) {
  uint32_t old = frequency_;
  frequency_ = hz;
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  if (select_input) SetInputPort(input_port_);
  int r = CommitGenericTunerFrequency(hz, rec);
  if (digital_ && hz != old) PostCommitTune();
  return r;
}

int CLg3302TemicAtscTuner::CommitTune(uint32_t hz) { return TunePll(hz, true); }

CLg3302T7611AtscTuner::CLg3302T7611AtscTuner(uint8_t addr) : CLg3302Demod(addr) {
  tuner_type_ = 12;
  gpio_[kLineMute] = 0x02;
  band_plan_ = &kT7611Plan;
  SelectBand(kKeyAtsc);
}

int CLg3302T7611AtscTuner::CommitTune(uint32_t hz) { return TunePll(hz, false); }

// Overridden for analog, where the demodulator's version would report lock with a quality of 0
// instead of 100.
int CLg3302T7611AtscTuner::IsLocked(uint32_t* out) {
  if (digital_) return CLg3302Demod::IsLocked(out);
  if (out) *out = 100;
  return 1;
}

}  // namespace chiplib
