// The CX2388x analog video decoder: standard set-up (NTSC, PAL and SECAM, on either clock of
// the board), input type, picture controls, VActive and 656-output settings, the video port
// and the decoder registers kept across power-down. Every register field is a register
// object, so each operation is a short sequence of field writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "cx88/regs.h"

namespace cx88 {

// Analog video standard bits as user mode names them.
namespace vstd {
constexpr uint32_t NtscM = 0x1, NtscMJ = 0x2, Ntsc433 = 0x4, PalB = 0x10, PalD = 0x20, PalG = 0x40, PalH = 0x80,
                   PalI = 0x100, PalM = 0x200, PalN = 0x400, Pal60 = 0x800, SecamB = 0x1000, SecamD = 0x2000,
                   SecamG = 0x4000, SecamH = 0x8000, SecamK = 0x10000, SecamK1 = 0x20000, SecamL = 0x40000,
                   SecamL1 = 0x80000, PalNCombo = 0x100000;
constexpr uint32_t kSecam = 0xFF000;
constexpr uint32_t kPal = PalB | PalD | PalG | PalH | PalI | PalN | Pal60 | PalNCombo;
// Standards of 525 lines (the others have 625).
constexpr uint32_t k525 = NtscM | NtscMJ | PalM;
}  // namespace vstd

// Register fields by (offset, high bit, low bit), made on first use and kept, each with its
// own access mode and shadow.
class FieldBank {
 public:
  explicit FieldBank(RegisterSpace* space) : space_(space) {}
  HwRegister& reg(uint32_t off);
  HwRegisterField& f(uint32_t off, unsigned hi, unsigned lo, Access mode = Access::ReadWrite);
  RegisterSpace* space() const { return space_; }

 private:
  RegisterSpace* space_;
  std::map<uint32_t, std::unique_ptr<HwRegister>> regs_;
  std::map<uint64_t, std::unique_ptr<HwRegisterField>> fields_;
};

class Decoder {
 public:
  // `revision`: low byte of the chip's revision register; `pll27`: the board runs the
  // decoder from the 27 MHz clock; `fifoEnable`: bit 15 of the output format control.
  Decoder(RegisterSpace* space, uint32_t revision, bool pll27, bool fifoEnable = true);
  virtual ~Decoder() = default;

  // VActive values (odd 525, even 525, odd 625, even 625) and the 656 output delays.
  void SetVActive(uint32_t odd525, uint32_t even525, uint32_t odd625, uint32_t even625);
  uint32_t VActiveOdd525() const { return vactiveOdd525_; }
  uint32_t VActiveEven525() const { return vactiveEven525_; }
  uint32_t VActiveOdd625() const { return vactiveOdd625_; }
  uint32_t VActiveEven625() const { return vactiveEven625_; }
  void Set656Delays(uint32_t odd625, uint32_t even625, uint32_t odd525, uint32_t even525);
  void SetPinMux(uint32_t v) { pinMux_ = v; }
  void SetVbosControl(uint32_t v) { vbos_ = v; }
  void SetExternalVideoPort(bool on) { externalVideoPort_ = on; }
  void SetI2sClock(bool on) { i2sClock_ = on; }

  // Status register 0x310100 (whole).
  uint32_t Status();
  // The decoder sees a video signal it can lock on (horizontal and vertical lock).
  bool Locked();

  int SetInputType(uint32_t type);
  uint32_t InputMux();
  void SetInputMux(uint32_t mux);
  int SetInputFormat(uint32_t code);
  uint32_t GetInputFormat();
  uint32_t CurrentStandard() const { return standard_; }
  int SetVideoStandard(uint32_t mask);
  // 525 when the current standard is a 525-line one, else 625.
  uint32_t Lines() const { return (standard_ & vstd::k525) ? 525 : 625; }
  bool Pll27() const { return pll27_; }

  // Picture controls, 0..10000 (sharpness 0..4, gamma and colour enable 0..1); setters
  // return 0, or 1 for a value out of range (or a hue on a PAL or SECAM standard).
  int SetBrightness(int32_t v);
  int SetContrast(int32_t v);
  int SetSaturation(int32_t v);
  int SetHue(int32_t v);
  int SetSharpness(int32_t v);
  int SetGamma(int32_t v);
  int SetColorEnable(int32_t v);
  int32_t GetBrightness() const;
  int32_t GetContrast() const;
  int32_t GetSaturation() const;
  int32_t GetHue() const;
  int32_t GetSharpness() const { return sharpness_; }
  int32_t GetGamma() const { return gamma_; }
  int32_t GetColorEnable() const { return colorEnable_; }
  // The defaults the proc-amp reports (0..10000 of the construction values).
  int32_t DefaultBrightness() const { return defBrightness_; }
  int32_t DefaultContrast() const { return defContrast_; }
  int32_t DefaultSaturation() const { return defSaturation_; }
  int32_t DefaultHue() const { return defHue_; }

  bool HasVideoPortOutput();
  void EnableVideoPort();
  int SetVideoPort(bool on);
  bool VideoPortOn();
  void SetAudioClockRouting(uint32_t type);
  uint32_t ReadFieldStatus();

  // Colour kill (stored and written to bit 9 of the input control).
  void SetColorKill(bool on);
  bool ColorKill() const { return colorKill_; }
  // Around a channel change: colour enable and colour kill off, then back from the members.
  void HoldColour(bool hold);

  // The decoder registers across power-down: saved at power-down, written back (in the same
  // order) at power-up; nothing is written without a saved set.
  void SaveRegisters();
  void RestoreRegisters();
  static const std::vector<uint32_t>& SavedRegisterList();

 private:
  HwRegisterField& f(uint32_t off, unsigned hi, unsigned lo, Access m = Access::ReadWrite) {
    return bank_.f(off, hi, lo, m);
  }
  // The same field of both filter registers (0x31015C and 0x310160).
  void both(unsigned hi, unsigned lo, uint32_t v);
  int SetControl(int32_t v, int32_t lo, int32_t hi, int32_t* member, HwRegisterField& field);
  struct Setup;
  void RunSetup(const Setup& v, bool is525);
  void ApplySetup();
  void NtscSetup();
  void PalSetup();
  void SecamSetup();
  void Apply656(bool is525);
  bool SecamVideoPortCheck();
  void RefreshSaturationDefault();

  FieldBank bank_;
  std::mutex lock_;  // field status read (briefly changes the input control)
  uint32_t revision_;
  bool pll27_;
  int32_t saturation_ = 127, contrast_ = 57, hue_ = 0, brightness_ = 0, sharpness_ = 1, gamma_ = 0,
          colorEnable_ = 0;
  uint32_t standard_ = vstd::NtscM;
  bool colorKill_ = true;
  uint32_t secamSecond_ = 0x42, secamFirst_ = 0x43;
  bool externalVideoPort_ = false, i2sClock_ = false;
  uint32_t vactiveOdd525_ = 480, vactiveEven525_ = 480, vactiveOdd625_ = 576, vactiveEven625_ = 576;
  uint32_t delayOdd625_ = 46, delayEven625_ = 46, delayOdd525_ = 32, delayEven525_ = 32;
  uint32_t pinMux_ = 0, vbos_ = 0x40A00;
  int32_t defBrightness_ = 0, defContrast_ = 0, defSaturation_ = 0, defHue_ = 0;
  std::vector<uint32_t> saved_;
};

}  // namespace cx88
