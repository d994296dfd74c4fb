/*
 * Controls a DVB-T demodulator that comes in two register layouts, together with the PLL tuners of
 * several boards behind it. The chip ID picks the layout, and later register access goes through
 * that table, so detection has to come before tuning or gate control. Board classes supply a band
 * plan and adjust the tuner words, while the shared code computes the divider and sends it either
 * through the demodulator or straight to the tuner. Digital tuning also programs
 * bandwidth-dependent demodulator registers before and after the tuner write. The last class adds
 * analog reception through a separate IF modulator.
 */
#include "chiplib/zarlink.h"

namespace chiplib {
namespace {

// Values are matched to ZlLayout fields by position, so a field added or moved there needs the
// same change in both tables.
constexpr ZlLayout kLayoutA{0x00, 0x09, 0x8A, 0x89, 0x50, 0x67, 0x68, 0x53, 0x75, 0x88, 0x8C, 100, 0x51, 0x52,
                            0x54, 0x55, 0x56, 0x57, 0x58, 0x5D, 0x82, 0x83, 0x86, 0x85, 0x87, 0x8E, 0x38, 0x3105};
constexpr ZlLayout kLayoutB{0x06, 0x10, 0x50, 0x51, 0x55, 0x56, 0x89, 0x5E, 0x5F, 0x62, 0x63, 100, 0x6E, 0x6F,
                            0x65, 0x66, 0x6C, 0x6D, 0x67, 0x70, 0xE4, 0xE5, 0xE7, 0xE8, 0xE9, 0xEA, 0x26, 0xCD7E};

constexpr uint32_t kIf = 36166667;

constexpr BandEntry kDnos104z{kKeyDvbt, kIf, 83333, 166666,
                              {{817000000, 0xFC08, 0}, {767500000, 0xF408, 0}, {473000000, 0xBC08, 0},
                               {459000000, 0xFC02, 0}, {375000000, 0xF402, 0}, {177500000, 0xBC02, 0}},
                              0, 0, 0, 0};
constexpr BandEntry kDnos504z{kKeyDvbt, kIf, 83333, 166666, {{473000000, 0xBE08, 0}, {177500000, 0xBE02, 0}},
                              0, 0, 0, 0};
constexpr BandEntry kLgZ201{kKeyDvbt, kIf, 62500, 125000,
                            {{811000000, 0xF80C, 0}, {473500000, 0xF00C, 0}, {231000000, 0xF002, 0},
                             {170000000, 0xB802, 0}},
                            0, 2, 0, 0};
constexpr BandEntry kT7579{kKeyDvbt, kIf, 83333, 166666,
                           {{835000000, 0xFC08, 0}, {735000000, 0xF408, 0}, {462000000, 0xBC08, 0},
                            {177500000, 0xB402, 0}},
                           0, 2, 0, 0};
constexpr BandPlan kPlanDnos104z{0, 1, 177500000, 858000000, kKeyDvbt, 1, &kDnos104z};
constexpr BandPlan kPlanDnos504z{0, 1, 174000000, 862000000, kKeyDvbt, 1, &kDnos504z};
constexpr BandPlan kPlanLgZ201{0, 1, 170000000, 862000000, kKeyDvbt, 1, &kLgZ201};
constexpr BandPlan kPlanT7579{0, 1, 177500000, 858000000, kKeyDvbt, 1, &kT7579};

// The analog entries share one set of band limits and differ in key and IF alone.
#define FE6600_ANALOG(key, ifhz)                                                                         \
  BandEntry {                                                                                           \
    key, ifhz, 0, 62500,                                                                                \
        {{766150000, 0xFE18, 0}, {465150000, 0xF618, 0}, {422150000, 0xFE12, 0}, {148150000, 0xF612, 0}, \
         {136150000, 0xFE11, 0}},                                                                       \
        0x40, 0, 0, 0                                                                                   \
  }
constexpr BandEntry kFe6600Entries[] = {
    {kKeyDvbt, kIf, 83333, 166666,
     {{835000000, 0xFC08, 0}, {735000000, 0xF408, 0}, {462000000, 0xBC08, 0}, {177500000, 0xB402, 0}}, 0, 0, 0, 0},
    FE6600_ANALOG(kKeyPalI, 38900000),  FE6600_ANALOG(kKeyPalB, 38900000),   FE6600_ANALOG(kKeyPalG, 38900000),
    FE6600_ANALOG(kKeyPalDK, 38900000), FE6600_ANALOG(kKeySecamL, 38900000), FE6600_ANALOG(kKeySecamL1, 33950000),
};
#undef FE6600_ANALOG
// The 7 is the number of entries in kFe6600Entries, one digital and six analog; it has to follow
// when an entry is added or removed.
constexpr BandPlan kPlanFe6600{1, 2, 177500000, 858000000, kKeyDvbt, 7, kFe6600Entries};

// IF modulator set-up per analog standard: twelve (register, value) pairs.
constexpr uint16_t kIfModRegs[12] = {0x0020, 0x1001, 0x1010, 0x1012, 0x1013, 0x1016,
                                     0x1022, 0x1073, 0x1072, 0x1071, 0x1070, 0x10B0};
// Each values array runs parallel to kIfModRegs. The two rows with key 0 are skipped by the search
// in SetAtvStandard.
constexpr struct {
  uint32_t key;
  uint16_t values[12];
} kIfModRows[8] = {
    {kKeyPalB, {0x0103, 0x0021, 0x00CA, 0x0008, 0x000A, 0x01C0, 0x013D, 0x012E, 0x00C5, 0x0197, 0x000F, 0x0001}},
    {kKeyPalG, {0x0003, 0x0021, 0x00CA, 0x0008, 0x000A, 0x01C0, 0x0134, 0x012E, 0x00C5, 0x0197, 0x000F, 0x0001}},
    {kKeyPalDK, {0x0004, 0x0021, 0x00CA, 0x0008, 0x000A, 0x01C0, 0x0134, 0x018E, 0x00B0, 0x0198, 0x0001, 0x0001}},
    {kKeyPalI, {0x000A, 0x0021, 0x00CA, 0x0008, 0x000A, 0x01C0, 0x0134, 0x0192, 0x0028, 0x01F6, 0x0007, 0x0001}},
    {kKeySecamL, {0x0009, 0x0021, 0x00CA, 0x0008, 0x000A, 0x01C0, 0x0134, 0x0192, 0x0028, 0x01F6, 0x0007, 0x0001}},
    {kKeySecamL1, {0x0109, 0x0021, 0x00CA, 0x0008, 0x000A, 0x01C0, 0x0198, 0x0192, 0x0028, 0x01F6, 0x0007, 0x0001}},
    {0, {0, 0, 0, 0x0008, 0, 0, 0, 0, 0, 0, 0, 0x0001}},
    {0, {0, 0, 0, 0x0008, 0, 0, 0, 0, 0, 0, 0, 0x0001}},
};

void SetTunerLines(uint8_t* gpio) {
  gpio[kLineDemodReset] = 0x01;
  gpio[kLineMute] = 0x02;
  gpio[kLine4] = 0x20;
}

}  // namespace

CZarlinkDemod::CZarlinkDemod(uint8_t addr) : CDvbtTunerBase(addr) {
  demod_kind_ = 5;
  demod_address_ = 0x1E;
  gpio_[kLineDemodReset] = 0x01;
  bandwidth_ = 7;
  reset_width_ = 40;
}

int CZarlinkDemod::ReadRegisters(uint8_t reg, uint8_t* buf, uint32_t len) {
  return ReadRegistersCombined(reg, buf, len);
}

// ID 0x13 selects layout A and every other ID layout B, so the return value alone tells whether
// the ID was one of the two known ones. With fill false the table stays as it was, though
// layout_a_ is still updated.
int CZarlinkDemod::DetectChip(bool fill) {
  uint8_t id = ReadReg8(0x7F);
  layout_a_ = id == 0x13;
  if (fill) {
    l_ = layout_a_ ? kLayoutA : kLayoutB;
    lock_mask_ = l_.lock_mask;
    input_word_ = l_.input_word;
    layout_valid_ = 1;
  }
  return id == 0x13 || id == 0x14;
}

int CZarlinkDemod::InitHardware() {
  if (gpio_[kLine6]) GpioWrite(0, gpio_[kLine6]);
  if (gpio_[kLineTunerReset]) GpioWrite(gpio_[kLineTunerReset], gpio_[kLineTunerReset]);
  ResetDevices(1);
  SetLine4(true);
  // PreCommitTune and PostCommitTune do nothing while this is 0.
  digital_ = 0;
  modulation_ = kVsb8;
  serial_output_ = 0;
  tune_state_ = 1;
  first_run_ = 1;
  return DetectChip(true);
}

// Skips the bring-up and reports success once tune_state_ is nonzero, which InitHardware makes it.
int CZarlinkDemod::Initialize() { return tune_state_ == 0 ? InitHardware() : 1; }

// The ms wait comes before the reset write; the time after it is fixed at 1 ms.
void CZarlinkDemod::SoftReset(uint32_t ms) {
  Delay(ms);
  WriteRegister(l_.reset, 0x80);
  Delay(1);
}

// Starts the demodulator, first waking it if PowerDownDemod had set spare_. The modulation is just
// stored here.
int CZarlinkDemod::Run(uint32_t modulation) {
  modulation_ = uint16_t(modulation);
  if (spare_) {
    ResetDevices(1);
    SetLine4(true);
  }
  uint8_t id = ReadReg8(0x7F);
  // A chip whose layout was never detected (a board that skips the full bring-up) gets it
  // now; without it every register below would be the wrong one.
  if ((id == 0x13) != layout_a_ || !layout_valid_) DetectChip(true);
  if (layout_a_) {
    UpdateRegister(l_.config, 0x60, 0x20);
    WriteRegister(l_.clock_ctl, 0x38);
  } else if (ReadReg8(l_.config) != 3) {
    // Written only when the value differs, so a chip already set to 3 is left undisturbed.
    WriteRegister(l_.config, 3);
  }
  EnableSerial(serial_wanted_);
  Delay(1);
  // Set by InitHardware, so the soft reset with its 100 ms wait happens on the first run after
  // bring-up and not on each mode change.
  if (first_run_) {
    first_run_ = 0;
    SoftReset(100);
    ReadReg8(l_.input_hi);
    ReadReg8(l_.input_lo);
  }
  spare_ = 0;
  return 1;
}

int CZarlinkDemod::EnableSerial(uint32_t on) {
  serial_output_ = on;
  if (layout_a_) {
    // Both values hold 0x20 under mask 0x60, the same setting Run makes; PowerDownDemod puts 0x40
    // there instead.
    WriteRegister(l_.config, on ? 0x38 : 0x28);
  } else {
    // Fills four consecutive registers starting at clock_ctl. The serial choice shows in the first
    // one: 0x64 when on, 0x44 when off.
    const uint8_t v[4] = {uint8_t(0x44 | (on ? 0x20 : 0)), 0x46, 0x15, 0x0F};
    for (int i = 0; i < 4; ++i) WriteRegister(uint8_t(l_.clock_ctl + i), v[i]);
    ReadReg8(l_.config);
    ReadReg8(l_.clock_ctl);
  }
  return 1;
}

uint32_t CZarlinkDemod::SetTvMode(uint32_t mode) {
  CDvbtTunerBase::SetTvMode(mode);
  if (mode == 1) Run(kVsb8);
  return 1;
}

// Loads the demodulator for the coming channel: reset, the board's setup block, the input word and
// the nominal rate for the bandwidth. Analog mode returns at once.
void CZarlinkDemod::PreCommitTune() {
  if (!digital_) return;
  auto nominal = [&](uint16_t w) {
    WriteRegister(l_.nominal_hi, uint8_t(w >> 8));
    WriteRegister(l_.nominal_lo, uint8_t(w));
  };
  auto input = [&] {
    WriteRegister(l_.input_hi, uint8_t(input_word_ >> 8));
    WriteRegister(l_.input_lo, uint8_t(input_word_));
  };
  if (layout_a_) {
    WriteRegister(l_.reset, 0x80);
    WriteRegister(l_.strobe, 0x40);
    // The board class decides the content: CDnos504zDvbtTuner, for one, fills ten bytes and sets
    // setup_len_ to match.
    WriteRegisters(l_.setup, setup_, setup_len_);
    WriteRegister(l_.rate_a, 0x41);
    WriteRegister(l_.rate_b, 0x15);
    WriteRegister(l_.acq, 0xF4);
    input();
    // The three values are proportional to bandwidth: 0x6400 is 25600 for 7 MHz, and 25600 * 6 / 7
    // rounds to 21943, or 0x55B7. Any width other than 6 or 8 gets the 7 MHz value.
    nominal(bandwidth_ == 6 ? 0x55B7 : bandwidth_ == 8 ? 0x7249 : 0x6400);
    WriteRegister(l_.filter, 0x33);
    WriteRegister(l_.acq2, 0x31);
    ReadReg8(l_.setup);
    ReadReg8(l_.setup_readback);
  } else {
    WriteRegister(l_.reset, 0x80);
    Delay(1);
    WriteRegister(l_.strobe, 1);
    Delay(1);
    WriteRegister(l_.strobe, 0);
    WriteRegisters(l_.setup, setup_, setup_len_);
    WriteRegister(l_.acq, 0);
    // Nominal rate = bw * 8/7 MHz * 2^17 / 45.056 MHz ADC clock: 0x4DEC, 0x5AE9, 0x67E5.
    nominal(bandwidth_ == 6 ? 0x4DEC : bandwidth_ == 7 ? 0x5AE9 : 0x67E5);
    input();
    for (int i = 0; i < 4; ++i) ReadReg8(uint8_t(l_.clock_ctl + i));
    ReadReg8(l_.config);
  }
}

// Puts the bytes into consecutive registers from tuner_data, the tuner address first. A failed
// write does not stop the rest, but it clears the result.
int CZarlinkDemod::WriteTunerThroughDemod(const uint8_t* bytes, uint32_t count) {
  int ok = WriteRegister(l_.tuner_ctl, 0x0A);
  for (uint32_t i = 0; i < count; ++i) ok &= WriteRegister(uint8_t(l_.tuner_data + i), bytes[i]);
  return ok;
}

void CZarlinkDemod::SetTunerGate(bool open) {
  // Before detection l_ holds no usable register numbers, so the request is dropped. Open and
  // closed differ in bit 0x10.
  if (layout_valid_) WriteRegister(l_.tuner_ctl, open ? 0x1A : 0x0A);
}

// Sends the PLL divider and band bytes. With if_hz 36166667, offset 83333 and step 166666, 474 MHz
// gives 510250000 / 166666 = 3061, sent as 0x0B 0xF5. An offset of half a step makes the
// truncating division round to nearest. A zero step fails before anything is sent.
int CZarlinkDemod::CommitGenericTunerFrequency(uint32_t hz, const TuneRecord& rec) {
  if (!rec.step) return 0;
  uint64_t n = ((uint64_t(uint32_t(rec.if_hz + rec.offset)) + hz) / rec.step) & 0x7FFF;
  uint8_t b[5] = {tuner_address_, uint8_t(n >> 8), uint8_t(n), uint8_t(rec.band_word >> 8), uint8_t(rec.band_word)};
  // The leading address byte is needed only on the path through the demodulator; the direct write
  // starts at b[1].
  auto send = [&] { return through_demod_ ? WriteTunerThroughDemod(b, 5) : WriteTuner(b + 1, 4); };
  if (!send()) return 0;
  WriteRegister(l_.tuner_go, 1);
  Delay(1);
  // The second message repeats the divider and replaces just the band bytes with the aux word.
  if (rec.aux_kind == 2) {
    b[3] = uint8_t(rec.aux_word >> 8);
    b[4] = uint8_t(rec.aux_word);
    if (!send()) return 0;
  }
  return 1;
}

int CZarlinkDemod::CommitTunerFrequency(uint32_t hz) {
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  return CommitGenericTunerFrequency(hz, rec);
}

void CZarlinkDemod::PostCommitTune() {
  if (!digital_) return;
  WriteRegister(l_.tuner_go, 1);
  Delay(1);
  if (bandwidth_ >= 6 && bandwidth_ <= 8) {
    WriteRegister(l_.step_hi, 0);
    // The low byte is six times the bandwidth: 36, 42 or 48. Widths outside 6 to 8 leave these
    // registers untouched.
    WriteRegister(l_.step_lo, bandwidth_ == 6 ? 0x24 : bandwidth_ == 7 ? 0x2A : 0x30);
    WriteRegister(l_.lock3, 2);
    WriteRegister(l_.lock1, 0x40);
    WriteRegister(l_.lock2, 0x10);
  }
}

int CZarlinkDemod::IsLocked(uint32_t* out) {
  uint8_t status = ReadReg8(l_.status);
  ReadReg8(0x7F);
  // All bits of the mask must be set. A zero mask counts as unlocked, since the comparison alone
  // would then always pass.
  bool locked = lock_mask_ && (status & lock_mask_) == lock_mask_;
  if (out) *out = locked ? SignalStrength() : 0;
  return locked ? 1 : 0;
}

// Packs the scaled reading into the upper 16 bits and a percentage, with 2420 as full scale, into
// the lower. In layout A a raw 200 becomes 2000 and 82 percent; in layout B it becomes 2500, which
// is capped at 100.
uint32_t CZarlinkDemod::SignalStrength() {
  uint32_t s = ReadReg8(l_.snr);
  uint32_t v = layout_a_ ? s * 10 : s * 100 / 8;
  uint32_t pct = v * 100 / 2420;
  if (pct > 100) pct = 100;
  return v << 16 | pct;
}

void CZarlinkDemod::PowerDownDemod() {
  if (spare_) return;
  if (layout_a_)
    UpdateRegister(l_.config, 0x60, 0x40);
  else
    WriteRegister(l_.config, 0x0C);
  // Makes a repeated call return early and tells the next Run to reset the devices.
  spare_ = 1;
}

// ---- PLL tuner classes -----------------------------------------------------------------------

CDnos104zDvbtTuner::CDnos104zDvbtTuner(uint8_t addr) : CZarlinkDemod(addr) {
  tuner_type_ = 21;
  SetTunerLines(gpio_);
  bandwidth_ = 7;
  capabilities_ |= 0x80;
  band_plan_ = &kPlanDnos104z;
  min_hz_ = kPlanDnos104z.min_hz;
  max_hz_ = kPlanDnos104z.max_hz;
  SelectBand(kKeyDvbt);
}

// The width is stored in all cases, but the registers are written only for a detected layout B
// chip, which is why 0xCC can be a literal. Width 6 leaves the filter register alone, and anything
// except 6 or 7 is treated as 8.
void CDnos104zDvbtTuner::SetBandwidth(uint32_t bw) {
  bandwidth_ = bw;
  if (layout_a_ || !layout_valid_) return;
  if (bw == 6) {
    WriteRegister(0xCC, 0xDC);
  } else if (bw == 7) {
    WriteRegister(l_.filter, 0x83);
    WriteRegister(0xCC, 0xA0);
  } else {
    WriteRegister(l_.filter, 0x8B);
    WriteRegister(0xCC, 0x73);
  }
}

CDnos504zDvbtTuner::CDnos504zDvbtTuner(uint8_t addr) : CDnos104zDvbtTuner(addr) {
  tuner_type_ = 25;
  // Drops the flag that the base constructor has just set.
  capabilities_ &= ~0x80u;
  static const uint8_t setup[10] = {0x10, 0x20, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x40, 0x40};
  for (int i = 0; i < 10; ++i) setup_[i] = setup[i];
  setup_len_ = 10;
  band_plan_ = &kPlanDnos504z;
  min_hz_ = kPlanDnos504z.min_hz;
  max_hz_ = kPlanDnos504z.max_hz;
  // Repeated because the base constructor made its selection with its own plan.
  SelectBand(kKeyDvbt);
}

CLgZ201DvbtTuner::CLgZ201DvbtTuner(uint8_t addr) : CZarlinkDemod(addr) {
  tuner_type_ = 10;
  SetTunerLines(gpio_);
  bandwidth_ = 7;
  band_plan_ = &kPlanLgZ201;
  min_hz_ = kPlanLgZ201.min_hz;
  max_hz_ = kPlanLgZ201.max_hz;
  SelectBand(kKeyDvbt);
}

int CLgZ201DvbtTuner::CommitTunerFrequency(uint32_t hz) {
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  // Keeps the band bits under 0xDF20 and forces 0x1820, so band word 0xF00C gives aux word 0xD820.
  rec.aux_word = uint16_t((rec.band_word & 0xDF20) | 0x1820);
  return CommitGenericTunerFrequency(hz, rec);
}

CT7579ZarlinkDvbtTuner::CT7579ZarlinkDvbtTuner(uint8_t addr) : CZarlinkDemod(addr) {
  tuner_type_ = 11;
  SetTunerLines(gpio_);
  bandwidth_ = 7;
  band_plan_ = &kPlanT7579;
  min_hz_ = kPlanT7579.min_hz;
  max_hz_ = kPlanT7579.max_hz;
  SelectBand(kKeyDvbt);
}

int CT7579ZarlinkDvbtTuner::CommitTunerFrequency(uint32_t hz) {
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  // Band word 0xF408 gives aux word 0xDC20. The mask drops the low byte, so the 0x10 added below
  // for 7 MHz would not reach the aux word in either order.
  rec.aux_word = uint16_t((rec.band_word & 0xDC00) | 0x9C20);
  if (bandwidth_ == 7) rec.band_word |= 0x10;
  return CommitGenericTunerFrequency(hz, rec);
}

// ---- FE6600 ----------------------------------------------------------------------------------

CFe6600ZarlinkDvbtTuner::CFe6600ZarlinkDvbtTuner(uint8_t addr) : CT7579ZarlinkDvbtTuner(addr) {
  tuner_type_ = 20;
  // Sends the digital tuner bytes directly with WriteTuner instead of through the demodulator
  // registers.
  through_demod_ = 0;
  analog_standards_ = 0x7E;
  extra_standards_ |= 0x8000;
  analog_key_ = kKeyPalB;
  // min_hz_ and max_hz_ keep the values from the base constructor, which equal this plan's 177.5
  // and 858 MHz.
  band_plan_ = &kPlanFe6600;
  SelectBand(kKeyDvbt);
  SetBandwidth(7);
  capabilities_ |= 0x80;
}

// ifmod_gpio_ shadows the output byte so that SetBandwidth (bit 0x04) and SetTvMode (bit 0x08) do
// not disturb each other: 0x08 with mask and value 0x04 becomes 0x0C. value must lie within mask,
// because it is ORed in unmasked.
int CFe6600ZarlinkDvbtTuner::WriteIfModulatorGpio(uint8_t mask, uint8_t value) {
  ifmod_gpio_ = uint8_t(value | (ifmod_gpio_ & ~mask));
  return WriteBytesTo(ifmod_address_, {0x03, ifmod_gpio_});
}

int CFe6600ZarlinkDvbtTuner::WriteIfModulatorInfo() {
  // A negative row means no analog standard has been matched yet, so there is nothing to send.
  if (row_ < 0) return 0;
  int ok = 1;
  for (int i = 0; i < 12; ++i) {
    uint16_t r = kIfModRegs[i], v = kIfModRows[row_].values[i];
    // Each message is 0x10, then register and value, high byte first; the first one for kKeyPalB
    // is 10 00 20 01 03 in hex.
    ok &= WriteBytesTo(ifmod_address_, {0x10, uint8_t(r >> 8), uint8_t(r), uint8_t(v >> 8), uint8_t(v)});
  }
  return ok;
}

void CFe6600ZarlinkDvbtTuner::SetBandwidth(uint32_t bw) {
  bandwidth_ = bw;
  WriteIfModulatorGpio(0x04, bw == 7 ? 0x04 : 0);
}

// In digital mode only the IF and step are restored and the modulator is left alone. For an analog
// key without a row, row_ keeps its earlier value and that row is sent again.
void CFe6600ZarlinkDvbtTuner::SetAtvStandard(uint32_t key, uint32_t audio) {
  CVelmoTunerDemod::SetAtvStandard(key, audio);
  if (digital_) {
    if_hz_ = kIf;
    pll_step_ = 166666;
    return;
  }
  if_hz_ = AnalogIf(key);
  pll_step_ = 62500;
  for (int i = 0; i < 8; ++i)
    if (kIfModRows[i].key && kIfModRows[i].key == key) row_ = i;
  WriteIfModulatorInfo();
}

uint32_t CFe6600ZarlinkDvbtTuner::SetTvMode(uint32_t mode) {
  CZarlinkDemod::SetTvMode(mode);
  if (mode == 1) {
    if_hz_ = kIf;
    pll_step_ = 166666;
    SelectBand(digital_key_);
  } else {
    if_hz_ = AnalogIf(analog_key_);
    pll_step_ = 62500;
    SetAtvStandard(analog_key_, 0);
  }
  // Bit 0x08 is cleared for mode 2 and set for every other mode. The return value reflects this
  // write alone, not the steps before it.
  return uint32_t(WriteIfModulatorGpio(0x08, mode == 2 ? 0 : 0x08));
}

// The analog path names the CVelmoTunerDemod version explicitly, which bypasses the CZarlinkDemod
// one and its write to the demodulator's tuner_go register. frequency_ is updated even when no
// record can be built for hz.
int CFe6600ZarlinkDvbtTuner::CommitTune(uint32_t hz) {
  if (digital_) return TunePll(hz);
  frequency_ = hz;
  TuneRecord rec;
  if (!BuildTuneRecord(hz, &rec)) return 0;
  return CVelmoTunerDemod::CommitGenericTunerFrequency(hz, rec);
}

}  // namespace chiplib
