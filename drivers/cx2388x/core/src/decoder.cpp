/*
 * Drives the video decoder through register and bit-field objects that FieldBank creates on first
 * use. SetVideoStandard turns one standard into a format code, SetInputFormat writes that code
 * with the stored line counts, and ApplySetup then loads the timing values for the family.
 * SetVActive and Set656Delays just store numbers, so they must run before the standard is selected
 * to have an effect on it. Picture controls are kept in members in register units and converted to
 * and from a 0 to 10000 user range.
 */
#include "cx88/decoder.h"

namespace cx88 {

namespace {
constexpr uint32_t kStatus = 0x310100, kInput = 0x310104, kAgcBurst = 0x31010C, kContrBright = 0x310110,
                   kUvSat = 0x310114, kHue = 0x310118, kHTotal = 0x310120, kFilterEven = 0x31015C,
                   kFilterOdd = 0x310160, kOutput = 0x310164, kPll = 0x310168, kPllAdj = 0x31016C,
                   kSconv = 0x310170, kSubStep = 0x310178, kSubStepDr = 0x31017C, kColor = 0x310184,
                   kVbiPacket = 0x310188, kVip = 0x310194, kTuneB = 0x310198, kTuneC = 0x31019C,
                   kVbos = 0x3101A8, kSyncTip = 0x310208, kAgcGain = 0x310214, kClamp = 0x31072C,
                   kPinMux = 0x35C044, kPinCtl = 0x35C04C;
constexpr uint32_t kPll27Value = 0xF15F18;

// Maps a register-unit value in lo..hi to the user range, and gives 0 when RescaleLinear reports
// an error.
int32_t to_ui(int32_t lo, int32_t hi, int32_t v) {
  int32_t out = 0;
  return RescaleLinear(lo, hi, v, 0, 10000, &out) ? 0 : out;
}
}  // namespace

// Returns the one object for an offset, so fields cut from the same register share it.
HwRegister& FieldBank::reg(uint32_t off) {
  auto& r = regs_[off];
  if (!r) r = std::make_unique<HwRegister>(space_, off);
  return *r;
}

// The key packs offset, high bit and low bit, so each distinct range has its own object. For bits
// 15..8 the field starts at 8 with a width of 15 - 8 + 1 = 8. The mode counts just on the first
// request for a range; later calls get the existing object whatever mode they pass.
HwRegisterField& FieldBank::f(uint32_t off, unsigned hi, unsigned lo, Access mode) {
  auto& fp = fields_[uint64_t(off) << 16 | hi << 8 | lo];
  if (!fp) fp = std::make_unique<HwRegisterField>(&reg(off), lo, hi - lo + 1, mode);
  return *fp;
}

Decoder::Decoder(RegisterSpace* space, uint32_t revision, bool pll27, bool fifoEnable)
    : bank_(space), revision_(revision), pll27_(pll27) {
  f(kContrBright, 15, 8).set(0x39);
  f(kContrBright, 7, 0).set(0);
  f(kUvSat, 15, 8).set(90);
  f(kUvSat, 7, 0).set(127);
  f(kTuneB, 15, 8).set(122);
  both(9, 9, 1);
  both(8, 7, 2);
  f(kInput, 10, 10).set(1);
  f(kInput, 11, 11).set(0);
  SetColorKill(true);
  f(0x31011C, 14, 14).set(0);
  f(kColor, 12, 12).set(1);
  f(kOutput, 25, 16).set(0xFF);
  f(kSyncTip, 28, 0).set(0x380000F);
  f(kAgcGain, 8, 7).set(1);
  // Also records the choice in colorEnable_, which HoldColour later uses to restore the bit.
  SetColorEnable(revision_ >= 4 ? 1 : 0);
  // Selects the SECAM saturation pair used by SetVideoStandard and SetSaturation. Without pll27_
  // the members keep their initial values.
  if (pll27_) {
    if (revision_ > 4) {
      secamSecond_ = 0x54;
      secamFirst_ = 0x4D;
    } else {
      secamSecond_ = 0x32;
      secamFirst_ = 0x33;
    }
  }
  f(kColor, 15, 15).set(fifoEnable ? 1 : 0);
  // The defaults are captured in user units from the members as they stand at this point. Hue is
  // negated because hue_ holds the inverted sign, as SetHue stores it.
  defSaturation_ = to_ui(0, 255, saturation_);
  defContrast_ = to_ui(0, 255, contrast_);
  defBrightness_ = to_ui(-128, 127, brightness_);
  defHue_ = to_ui(-128, 127, -hue_);
}

// Writes the same bits for the even and the odd field, so that both fields are filtered alike.
void Decoder::both(unsigned hi, unsigned lo, uint32_t v) {
  f(kFilterEven, hi, lo).set(v);
  f(kFilterOdd, hi, lo).set(v);
}

void Decoder::SetVActive(uint32_t odd525, uint32_t even525, uint32_t odd625, uint32_t even625) {
  vactiveOdd525_ = odd525;
  vactiveEven525_ = even525;
  vactiveOdd625_ = odd625;
  vactiveEven625_ = even625;
}

void Decoder::Set656Delays(uint32_t odd625, uint32_t even625, uint32_t odd525, uint32_t even525) {
  delayOdd625_ = odd625;
  delayEven625_ = even625;
  delayOdd525_ = odd525;
  delayEven525_ = even525;
}

uint32_t Decoder::Status() { return bank_.reg(kStatus).get(); }

// Horizontal (bit 5) and vertical (bit 6) lock.
bool Decoder::Locked() { return (Status() & 0x60) == 0x60; }

// Remembers the request as well as writing it, since HoldColour and SetInputType recompute bit 9
// from colorKill_.
void Decoder::SetColorKill(bool on) {
  colorKill_ = on;
  f(kInput, 9, 9).set(on ? 1 : 0);
}

// Holding clears the colour enable and colour kill bits on the chip but leaves the members alone,
// so a call with false puts back what was last asked for.
void Decoder::HoldColour(bool hold) {
  f(kInput, 10, 10).set(hold ? 0 : uint32_t(colorEnable_));
  f(kInput, 9, 9).set(hold || !colorKill_ ? 0 : 1);
}

// Types 1 to 3 are analogue paths that switch the video port bits off; type 4 turns the port on
// instead. Type 4 returns 0 even where HasVideoPortOutput is false, because EnableVideoPort then
// does nothing.
int Decoder::SetInputType(uint32_t type) {
  if (type < 1 || type > 4) return 1;
  if (type == 4) {
    EnableVideoPort();
    return 0;
  }
  // Colour kill is active for type 2 alone, and then just if it was requested. colorKill_ itself
  // is not changed, so going back to type 2 restores it.
  f(kInput, 9, 9).set(type == 2 && colorKill_ ? 1 : 0);
  f(kInput, 17, 17).set(0);
  f(kVip, 0, 0).set(0);
  uint32_t comp = type == 1 ? 1 : 0;
  f(kInput, 4, 4).set(comp);
  f(kInput, 16, 16).set(comp);
  f(kPinCtl, 0, 0).set(comp);
  f(kFilterEven, 13, 13).set(comp);
  f(kFilterOdd, 13, 13).set(comp);
  both(19, 19, 0);
  f(kInput, 11, 11).set(type == 1 || type == 3 ? 1 : 0);
  both(12, 12, comp);
  return 0;
}

uint32_t Decoder::InputMux() { return f(kInput, 15, 14).get(); }

void Decoder::SetInputMux(uint32_t mux) { f(kInput, 15, 14).set(mux & 3); }

// Refuses codes above 9 before touching a register. Code 0 is written first and then replaced by 4
// or 1, depending on status bit 3.
int Decoder::SetInputFormat(uint32_t code) {
  if (code > 9) return 1;
  f(kInput, 3, 0).set(code);
  if (code == 0) return SetInputFormat((Status() & 0x8) ? 4 : 1);
  // Codes 1 to 3 and 5 take the stored 525-line counts, the rest the 625-line ones. Register
  // 0x310144 gets the even field and 0x310148 the odd one.
  bool is525 = code <= 3 || code == 5;
  uint32_t lines = (code <= 3 || code == 9) ? 0x9F : 0x1C;
  f(kOutput, 25, 16).set(lines);
  bank_.reg(0x310144).set(is525 ? vactiveEven525_ : vactiveEven625_);
  bank_.reg(0x310148).set(is525 ? vactiveOdd525_ : vactiveOdd625_);
  return 0;
}

uint32_t Decoder::GetInputFormat() {
  uint32_t v = f(kInput, 3, 0).get();
  if (v) return v;
  return (Status() & 0x8) ? 9 : 1;
}

void Decoder::RefreshSaturationDefault() { defSaturation_ = to_ui(0, 255, saturation_); }

// Accepts exactly one standard per call; a mask that combines several matches no case and returns
// 1. On success the order is format, contrast, standard_, then the timing setup.
int Decoder::SetVideoStandard(uint32_t mask) {
  contrast_ = 57;
  saturation_ = 127;
  f(kUvSat, 15, 8).set(90);
  f(kUvSat, 7, 0).set(127);
  uint32_t code = 0;
  switch (mask) {
    case vstd::NtscM: code = 1; break;
    case vstd::NtscMJ: code = 2; break;
    case vstd::Ntsc433: code = 3; break;
    case vstd::PalB:
    case vstd::PalD:
    case vstd::PalG:
    case vstd::PalH:
    case vstd::PalI: code = 4; break;
    case vstd::PalM: code = 5; break;
    case vstd::PalN: code = 6; break;
    case vstd::PalNCombo: code = 7; break;
    case vstd::Pal60: code = 8; break;
    default:
      // The SECAM variants share code 9, but the mask must lie wholly inside kSecam and have one
      // bit set. For example 0x30 & 0x2F leaves 0x20, so two bits together are refused.
      if (mask && (mask & vstd::kSecam) == mask && !(mask & (mask - 1))) {
        code = 9;
        saturation_ = int32_t(secamFirst_);
        f(kUvSat, 7, 0).set(secamFirst_);
        f(kUvSat, 15, 8).set(secamSecond_);
      }
  }
  if (!code) return 1;
  if (SetInputFormat(code)) return 1;
  RefreshSaturationDefault();
  f(kContrBright, 15, 8).set(uint32_t(contrast_));
  // ApplySetup and the setups below it read standard_, so it has to be stored before the call.
  standard_ = mask;
  ApplySetup();
  return 0;
}

// The first matching family wins. What is neither SECAM, PAL nor Ntsc433 ends in NtscSetup, which
// also carries the PalM variant.
void Decoder::ApplySetup() {
  if (standard_ & vstd::kSecam) {
    SecamSetup();
  } else if (standard_ & vstd::kPal) {
    PalSetup();
  } else if (standard_ == vstd::Ntsc433) {
    return;  // the chip's defaults serve it
  } else {
    NtscSetup();
  }
}

// The NTSC and PAL set-ups write the same fields in the same order; only the values differ.
struct Decoder::Setup {
  // The initializer lists in NtscSetup and PalSetup are positional, so a new or moved field means
  // changing all four of them. htotalHi and htotal are the upper and lower parts of one register,
  // and out2728 goes to output bits 27 and 28 alike.
  uint32_t pllAdj, pll, sconv, substep, agcHi, agcLo, htotalHi, htotal, clamp, out2728, vbiDelay, bit26;
  bool bit26First;  // output bit 26 goes before the subcarrier step
};

// is525 does not choose timing here, as that is already in v. It picks filter bits 26..24 and the
// line delays for the 656 output, and both matter just with pll27_.
void Decoder::RunSetup(const Setup& v, bool is525) {
  bank_.reg(kPllAdj).set(v.pllAdj);
  f(kPll, 28, 0).set(v.pll);
  f(kSconv, 18, 0).set(v.sconv);
  if (v.bit26First) f(kOutput, 26, 26).set(v.bit26);
  f(kSubStep, 22, 0).set(v.substep);
  both(11, 10, 0);
  f(kAgcBurst, 15, 8).set(v.agcHi);
  f(kAgcBurst, 7, 0).set(v.agcLo);
  f(kHTotal, 12, 11).set(v.htotalHi);
  f(kHTotal, 10, 0).set(v.htotal);
  f(kClamp, 2, 0).set(v.clamp);
  both(15, 14, 0);
  both(16, 16, 0);
  both(17, 17, 0);
  both(18, 18, 0);
  f(kOutput, 27, 27).set(v.out2728);
  f(kOutput, 28, 28).set(v.out2728);
  if (pll27_) both(26, 24, is525 ? 0 : 6);
  f(kVbiPacket, 16, 11).set(v.vbiDelay);
  if (!v.bit26First) f(kOutput, 26, 26).set(v.bit26);
  if (pll27_ && HasVideoPortOutput()) Apply656(is525);
  both(9, 9, 0);
}

void Decoder::NtscSetup() {
  // PalM uses the NTSC numbers with output bit 26 set. Without pll27_ it also gets a subcarrier
  // step of its own.
  const uint32_t palm = standard_ == vstd::PalM ? 1 : 0;
  if (pll27_) {
    RunSetup({0x3F9F190, kPll27Value, 0x21F08, 0x43E0F7, 0x6C, 0x6A, 2, 0x35A, 0, 1, 14, palm, false}, true);
  } else {
    RunSetup({0x3F9F190, 0x1000000, 0x20000, palm ? 0x3FEE00u : 0x400000u, 0x72, 0x70, 0, 0x38E, 2, 1, 16, palm, true},
             true);
  }
}

void Decoder::PalSetup() {
  // PalN and PalNCombo are told apart because, without pll27_, just the latter has its own
  // subcarrier step.
  const bool paln = standard_ == vstd::PalN, combo = standard_ == vstd::PalNCombo;
  if (pll27_) {
    RunSetup({0x3F9D8D0, kPll27Value, 0x21F07, 0x541315, 0x6D, 0x6B, 3, 0x360, 0, 0, 16, paln ? 1u : 0u, false}, false);
  } else {
    RunSetup({0x3F9F190, 0x13D14C9, 0x19D5F, combo ? 0x33B522u : 0x400000u, 0x88, 0x88, 0, 0x46F, 5, 0, 32,
              paln || combo ? 1u : 0u, false},
             false);
  }
}

// Input mux 2 with the S-video chroma bit: the SECAM sharpness set-up is left out.
bool Decoder::SecamVideoPortCheck() { return InputMux() == 2 && f(kInput, 4, 4).get() == 1; }

// SECAM carries its two colour-difference signals on separate subcarriers, so two step registers
// are loaded where RunSetup loads one. That, and the many filter bits, is why it does not go
// through Setup.
void Decoder::SecamSetup() {
  if (pll27_) {
    bank_.reg(kPllAdj).set(0x3F9D8D0);
    f(kPll, 28, 0).set(kPll27Value);
    f(kSconv, 18, 0).set(0x21F07);
    f(kHTotal, 10, 0).set(0x360);
    f(kClamp, 2, 0).set(0);
    f(kOutput, 26, 26).set(0);
    f(kInput, 3, 0).set(9);
    f(kAgcBurst, 7, 0).set(0x80);
    f(kHTotal, 12, 11).set(3);
    // Finishes all bits of the even register before starting on the odd one, unlike both(), which
    // alternates between them.
    for (uint32_t r : {kFilterEven, kFilterOdd}) {
      f(r, 26, 24).set(0);
      f(r, 23, 23).set(0);
      for (unsigned b : {22u, 21u, 20u, 19u}) f(r, b, b).set(1);
      f(r, 18, 18).set(0);
      f(r, 17, 17).set(1);
      f(r, 16, 16).set(1);
      f(r, 15, 14).set(2);
      f(r, 13, 13).set(0);
      f(r, 12, 12).set(0);
      f(r, 11, 10).set(0);
      f(r, 8, 7).set(3);
      f(r, 4, 4).set(0);
    }
    f(kVbiPacket, 16, 11).set(16);
    f(kSubStep, 22, 0).set(0x5097B4);
    f(kSubStepDr, 22, 0).set(0x538E39);
    f(kSubStepDr, 23, 23).set(1);
    f(kAgcBurst, 15, 8).set(0x90);
    // Bit 9 switches the sharpness filter and bits 8..7 hold its level, the same fields
    // SetSharpness writes.
    if (SecamVideoPortCheck()) {
      both(9, 9, 0);
    } else {
      both(9, 9, 1);
      both(8, 7, 3);
    }
    if (HasVideoPortOutput()) Apply656(false);
  } else {
    bank_.reg(kPllAdj).set(0x3F9F190);
    f(kPll, 28, 0).set(0x13D14C9);
    f(kSconv, 18, 0).set(0x19D5F);
    f(kSubStep, 22, 0).set(0x3D5985);
    f(kSubStepDr, 22, 0).set(0x3F9AEE);
    both(11, 10, 0);
    f(kAgcBurst, 7, 0).set(0xA3);
    f(kHTotal, 12, 11).set(0);
    f(kHTotal, 10, 0).set(0x46F);
    f(kClamp, 2, 0).set(5);
    both(15, 14, 2);
    both(16, 16, 1);
    both(17, 17, 1);
    both(18, 18, 0);
    for (uint32_t r : {kFilterEven, kFilterOdd})
      for (unsigned b : {23u, 22u, 21u, 20u}) f(r, b, b).set(1);
    f(kSubStepDr, 23, 23).set(0);
    f(kVbiPacket, 16, 11).set(32);
    if (SecamVideoPortCheck()) {
      both(9, 9, 0);
      // The AGC value in this branch depends on the chip revision: below 5 it is 0xA8, from 5 on
      // 0xA0.
      f(kAgcBurst, 15, 8).set(revision_ < 5 ? 0xA8 : 0xA0);
    } else {
      both(9, 9, 1);
      both(8, 7, 3);
      f(kAgcBurst, 15, 8).set(0x9F);
    }
  }
  f(kOutput, 27, 27).set(0);
  f(kOutput, 28, 28).set(0);
}

// The 656 output's line delays, VBOS control and pin mux; values at their defaults are left
// to the chip.
void Decoder::Apply656(bool is525) {
  // For 525 lines a delay of 32 causes no write, while 36 would be written; for 625 lines the
  // value skipped is 46.
  uint32_t even = is525 ? delayEven525_ : delayEven625_, odd = is525 ? delayOdd525_ : delayOdd625_;
  uint32_t def = is525 ? 32 : 46;
  if (even != def) bank_.reg(0x310134).set(even);
  if (odd != def) bank_.reg(0x310138).set(odd);
  if (vbos_ != 0x40A00) bank_.reg(kVbos).set(vbos_);
  if (pinMux_ != 0) bank_.reg(kPinMux).set(pinMux_);
}

// Bit 15 of 0x35C028 counts in opposite senses for the two ids: it must be set for 0x8801 and
// clear for 0x8811. Other ids have no port output.
bool Decoder::HasVideoPortOutput() {
  uint32_t id = bank_.space()->read32(0x2F0100) >> 16;
  bool b = bank_.space()->read32(0x35C028) & 0x8000;
  return (id == 0x8801 && b) || (id == 0x8811 && !b);
}

void Decoder::EnableVideoPort() {
  if (!HasVideoPortOutput()) return;
  f(kInput, 17, 17).set(1);
  f(kVip, 0, 0).set(1);
}

// Switching on is refused, with nothing changed, unless the PLL holds the kPll27Value setting and
// kVbos bit 17 is set. Switching off needs just a chip with the port.
int Decoder::SetVideoPort(bool on) {
  if (!HasVideoPortOutput()) return 1;
  if (on) {
    if (f(kPll, 28, 0).get() != kPll27Value || !f(kVbos, 17, 17).get()) return 1;
    f(kInput, 17, 17).set(1);
    f(kVip, 0, 0).set(1);
  } else {
    f(kInput, 17, 17).set(0);
    f(kVip, 0, 0).set(0);
  }
  return 0;
}

// Checks the two conditions SetVideoPort demands and the two bits it sets, so it reflects the
// registers and not a remembered state.
bool Decoder::VideoPortOn() {
  return f(kPll, 28, 0).get() == kPll27Value && f(kVbos, 17, 17).get() && f(kVip, 0, 0).get() &&
         f(kInput, 17, 17).get();
}

void Decoder::SetAudioClockRouting(uint32_t type) {
  // The audio decoder is held while its clock bit changes and let go again afterwards; keep the
  // three writes in this order.
  auto i2s = [&](bool set) {
    bank_.reg(0x320108).set(1);  // hold the audio decoder
    f(0x32058C, 13, 13).set(set ? 1 : 0);
    bank_.reg(0x320108).set(0);
  };
  // Type 4 sets the I2S clock bit, types 1 to 3 clear it, and both do so just when i2sClock_ is
  // on. Other types change nothing.
  if (type == 4) {
    if (externalVideoPort_) {
      f(kInput, 7, 7).set(0);
      f(kInput, 15, 14).set(3);
    }
    if (i2sClock_) i2s(true);
  } else if (type >= 1 && type <= 3) {
    f(kInput, 7, 7).set(1);
    if (i2sClock_) i2s(false);
  }
}

// Clears bit 8 of the input register for the duration of one status read, then writes the saved
// word back. The lock keeps two callers from interleaving, where the second could save the word
// with the bit already cleared.
uint32_t Decoder::ReadFieldStatus() {
  std::lock_guard g(lock_);
  HwRegister& in = bank_.reg(kInput);
  uint32_t saved = in.get();
  in.set(saved & ~0x100u);
  uint32_t v = bank_.space()->read32(0x310700);
  in.set(saved);
  return v & 3;
}

// A picture control from its 0..10000 user range onto [lo, hi] into the member and the
// register field (two's complement for the signed ones).
int Decoder::SetControl(int32_t v, int32_t lo, int32_t hi, int32_t* member, HwRegisterField& field) {
  int32_t out;
  // On an error neither the member nor the register changes, so the two stay in step.
  if (RescaleLinear(0, 10000, v, lo, hi, &out)) return 1;
  *member = out;
  // Masking to 8 bits keeps the two's complement form: a brightness of -128 goes out as 0x80.
  field.set(uint32_t(out) & 0xFF);
  return 0;
}

int Decoder::SetBrightness(int32_t v) { return SetControl(v, -128, 127, &brightness_, f(kContrBright, 7, 0)); }

int Decoder::SetContrast(int32_t v) { return SetControl(v, 0, 255, &contrast_, f(kContrBright, 15, 8)); }

int Decoder::SetSaturation(int32_t v) {
  if (SetControl(v, 0, 255, &saturation_, f(kUvSat, 7, 0))) return 1;
  const int32_t s = saturation_;
  // The second saturation field follows the first in a fixed ratio. Outside SECAM a value of 127
  // gives 127 * 90 / 127 = 90, the pair the constructor writes. With format code 9 the ratio is
  // secamSecond_ to secamFirst_, so 0x4D gives 0x54 when those are the chosen pair.
  uint32_t second = f(kInput, 3, 0).get() == 9 ? uint32_t(s) * secamSecond_ / secamFirst_ : uint32_t(s) * 90 / 127;
  f(kUvSat, 15, 8).set(second);
  return 0;
}

int Decoder::SetHue(int32_t v) {
  // Hue is refused for PAL, PalM and SECAM before anything is stored.
  if (standard_ & (vstd::kPal | vstd::PalM | vstd::kSecam)) return 1;
  int32_t out;
  if (RescaleLinear(0, 10000, v, -128, 127, &out)) return 1;
  // The register runs opposite to the user scale. Negating -128 gives 128, which does not fit a
  // signed byte, so it is limited to 127.
  out = std::min(-out, 127);
  hue_ = out;
  f(kHue, 7, 0).set(uint32_t(out) & 0xFF);
  return 0;
}

// Level 0 switches the filter off, and 1 to 4 become 0 to 3 in the two-bit field. Level 3, for
// example, sets bit 9 and writes 2.
int Decoder::SetSharpness(int32_t v) {
  if (v < 0 || v > 4) return 1;
  sharpness_ = v;
  both(9, 9, v ? 1 : 0);
  both(8, 7, v ? uint32_t(v - 1) : 0);
  return 0;
}

int Decoder::SetGamma(int32_t v) {
  if (v < 0 || v > 1) return 1;
  gamma_ = v;
  f(kOutput, 3, 3).set(uint32_t(v));
  return 0;
}

int Decoder::SetColorEnable(int32_t v) {
  if (v < 0 || v > 1) return 1;
  colorEnable_ = v;
  f(kInput, 10, 10).set(uint32_t(v));
  return 0;
}

// The getters convert the stored members and read no register.
int32_t Decoder::GetBrightness() const { return to_ui(-128, 127, brightness_); }
int32_t Decoder::GetContrast() const { return to_ui(0, 255, contrast_); }
int32_t Decoder::GetSaturation() const { return to_ui(0, 255, saturation_); }
int32_t Decoder::GetHue() const { return to_ui(-128, 127, -hue_); }

// Built once, on the first call, and constant after that. SaveRegisters and RestoreRegisters pair
// values with addresses by index, so both depend on this order.
const std::vector<uint32_t>& Decoder::SavedRegisterList() {
  static const std::vector<uint32_t> list = [] {
    std::vector<uint32_t> l;
    for (uint32_t base : {0x2F0100u, 0x2F0200u, 0x2F0300u, 0x2F0400u})
      for (uint32_t off : {0x04u, 0x0Cu, 0x10u, 0x3Cu}) l.push_back(base + off);
    // The ranges include their last address and step around 0x310174 and 0x310190, which are not
    // saved.
    for (uint32_t r = 0x310104; r <= 0x310170; r += 4) l.push_back(r);
    for (uint32_t r = 0x310178; r <= 0x31018C; r += 4) l.push_back(r);
    for (uint32_t r = 0x310194; r <= 0x3101A8; r += 4) l.push_back(r);
    for (uint32_t r : {0x310208u, 0x31072Cu, 0x35C044u, 0x35C04Cu}) l.push_back(r);
    return l;
  }();
  return list;
}

void Decoder::SaveRegisters() {
  saved_.clear();
  for (uint32_t r : SavedRegisterList()) saved_.push_back(bank_.space()->read32(r));
}

void Decoder::RestoreRegisters() {
  const auto& list = SavedRegisterList();
  // Without a preceding save the sizes differ and nothing is written. saved_ is emptied at the
  // end, so each save can be restored once.
  if (saved_.size() != list.size()) return;
  for (size_t i = 0; i < list.size(); ++i) bank_.space()->write32(list[i], saved_[i]);
  saved_.clear();
  saved_.shrink_to_fit();
}

}  // namespace cx88
