/*
 * Switches the USB bridge between its modes and runs the parts each mode needs: tuner,
 * demodulator, transport engine and video capture. The analog and the digital side each count
 * their users; the first user enters the mode if need be and the last one leaves it, and a stream
 * is opened, started, stopped and closed in that order. Tuner and demodulator reach the bus
 * through this class, while transport settings and video state are shared by pointer. DemodRead
 * and DemodWrite ask GPIO 1 before each access: while it is high, writes are dropped and reads
 * answer 0.
 */
#include "usbstick/hardware.h"

#include <cstring>

namespace usbstick {

namespace {

constexpr uint16_t kGpioOutLow = 0x000, kGpioOutHigh = 0x001, kGpioDirLow = 0x002, kGpioDirHigh = 0x003,
                   kI2cEnable = 0x2FF, kMode = 0x601, kTsSizeLow = 0x608, kTsSizeHigh = 0x609, kTsFormat = 0x60A,
                   kTsEnable = 0x60B;
constexpr uint16_t kCaptureControl = 0x100, kCaptureFormat = 0x103, kHStart = 0x110, kVStart = 0x112, kHEnd = 0x114,
                   kVEnd = 0x116, kAnalogPath = 0x50C;
constexpr uint8_t kCaptureRuns = 0xB3;
constexpr uint8_t kTuner = 0xC2, kDemod = 0x8E, kEeprom = 0xA0, kClockBlock = 0x20, kClockEeprom = 2;
// Register numbers from here on name the EEPROM's bytes, not demodulator registers.
constexpr ULONG kEepromWindow = 0xFF00;
// 0x0E0 holds the remote receiver's switch (bit 4) beside the LED; 0x0E1 bit 4 says samples
// wait in the FIFO at 0x0E3.
constexpr uint16_t kDemodLed = 0x0E0, kDemodGate = 0x106, kIrStatus = 0x0E1, kIrFifo = 0x0E3;
constexpr uint8_t kIrOn = 0x10, kIrWaiting = 0x10, kClockIr = 0x04;
constexpr ULONG kIrSamples = 40;

}  // namespace

// Tuner type 0 has its control bits in 0x0C and the other types in 0x02, which the power and reset
// methods seek in the low and the high GPIO output. The engine is given demod_'s lock word here,
// so the class has to declare demod_ before engine_.
CBridgeHardware::CBridgeHardware(CUsbDevice* usb, const CBoardConfig* config, uint32_t i2cModes)
    : usb_(usb),
      config_(config),
      regs_(usb, i2cModes),
      maskA_(config && config->tunerType == 0 ? 0xC0 : 0x88),
      maskB_(0x20),
      tunerMask_(config && config->tunerType == 0 ? 0x0C : 0x02),
      demod_(this, config),
      tuner_(this, config),
      engine_(usb, demod_.LockedWord()),
      video_(usb, this) {
  demod_.BindTsSettings(&ts_);
  tuner_.BindTsSettings(&ts_);
  engine_.BindTsSettings(&ts_);
}

// The poll thread comes back into this object for its register access, so it is stopped first.
CBridgeHardware::~CBridgeHardware() {
  demod_.StopPolling();
  engine_.Stop();
  video_.Stop();
}

NTSTATUS CBridgeHardware::SetRegisterBits(uint16_t reg, uint8_t set, uint8_t clear) {
  uint8_t v = 0;
  NTSTATUS st = regs_.ReadRegister(reg, &v);
  if (!NT_SUCCESS(st)) return st;
  // Set wins over clear for a bit in both masks. With set 0x40 and clear 0x03, 0x0F becomes 0x4C.
  return regs_.WriteRegister(reg, uint8_t((v & ~clear) | set));
}

NTSTATUS CBridgeHardware::PowerUp() {
  NTSTATUS st = regs_.WriteRegister(kMode, kModeIdle);
  const uint8_t ab = uint8_t(maskA_ | maskB_);
  if (config_ && config_->tunerType == 0) {
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioDirHigh, 0);
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioOutHigh, 0);
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioDirLow, uint8_t(ab | tunerMask_ | 0x10));
    // For type 0, ab is 0xE0: bits 0xFC become outputs and 0xE0 go high, which leaves the tuner's
    // bits 0x0C low until TunerPowerOn.
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioOutLow, uint8_t(ab & 0xEF));
  } else {
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioDirHigh, tunerMask_);
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioOutHigh, 0);
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioDirLow, uint8_t(ab | 0x18));
    // Here ab is 0xA8, so bits 0xB8 become outputs and 0xA8 go high; bit 4 is driven low. The
    // tuner's bit is in the high byte and still low.
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(kGpioOutLow, uint8_t((ab & 0xE7) | 0x08));
  }
  DelayMs(100);
  return st;
}

NTSTATUS CBridgeHardware::PowerDown() { return regs_.WriteRegister(kMode, kModeOff); }

// The results in between are not looked at, so each register is tried even after a failure, and
// the caller gets only the last write's status.
NTSTATUS CBridgeHardware::Shutdown() {
  const ULONG mode = GetMode();
  if (mode == kModeIdle || mode == kModeAnalogTuning || mode == 4 || mode == kModeAnalogCapture) PowerDown();
  regs_.WriteRegister(kGpioDirHigh, 0x80);
  regs_.ResetI2c();
  regs_.WriteRegister(kI2cEnable, 0);
  regs_.WriteRegister(0x500, 0);
  regs_.WriteRegister(0x50C, 0);
  return regs_.WriteRegister(0x600, 0);
}

NTSTATUS CBridgeHardware::TunerPowerOn() {
  NTSTATUS st = config_ && config_->tunerType == 0 ? SetRegisterBits(kGpioOutLow, uint8_t(maskA_ | tunerMask_), 0)
                                                  : SetRegisterBits(kGpioOutHigh, tunerMask_, 0);
  DelayMs(10);
  return st;
}

NTSTATUS CBridgeHardware::TunerPowerOff() {
  NTSTATUS st = SetRegisterBits(config_ && config_->tunerType == 0 ? kGpioOutLow : kGpioOutHigh, 0, tunerMask_);
  DelayMs(10);
  return st;
}

NTSTATUS CBridgeHardware::ResetTuner() {
  const uint16_t reg = config_ && config_->tunerType == 0 ? kGpioOutLow : kGpioOutHigh;
  uint8_t v = 0;
  NTSTATUS st = regs_.ReadRegister(reg, &v);
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(reg, uint8_t(v & ~tunerMask_));
  DelayMs(100);
  // The former value goes back whole, so a tuner that was off before the reset stays off.
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(reg, v);
  return st;
}

NTSTATUS CBridgeHardware::SetTunerGate(bool open) {
  if (!config_ || !config_->isNeedI2C2) return STATUS_SUCCESS;
  // Set before the write, so that PollRemote is already keeping off the FIFO status while the gate
  // opens.
  gate_ = open ? 1 : 0;
  return DemodWrite(kDemodGate, open ? 1 : 0);
}

NTSTATUS CBridgeHardware::WriteTuner(const uint8_t* bytes, ULONG count) {
  // Register writes (four bytes) at the fast divider, firmware blocks at the configured one.
  const uint8_t clock = count == 4 ? kClockBlock : uint8_t(config_ ? config_->useClockSpeed : 2);
  return regs_.I2cWrite(count, kTuner, bytes, clock);
}

NTSTATUS CBridgeHardware::ReadTuner(uint8_t* bytes, ULONG count) { return regs_.I2cRead(count, kTuner, bytes); }

bool CBridgeHardware::GetGpio1() {
  uint8_t v = 0;
  // A failed read counts as low, so the demodulator access that asked goes ahead and gives its own
  // result.
  return NT_SUCCESS(regs_.ReadRegister(kGpioOutLow, &v)) && (v & 0x02);
}

NTSTATUS CBridgeHardware::DemodWrite(uint16_t reg, uint8_t value) {
  if (GetGpio1()) return STATUS_SUCCESS;
  return regs_.DemodWrite(reg, value);
}

NTSTATUS CBridgeHardware::DemodWriteBlock(uint16_t reg, const uint8_t* bytes, ULONG count) {
  if (!bytes || !count || count > 0x80) return STATUS_INVALID_PARAMETER;
  if (GetGpio1()) return STATUS_SUCCESS;
  uint8_t block[0x82];
  // The register's upper four bits go first, joined with 0x80, then the low byte: 0x123 is sent as
  // 0x81, 0x23.
  block[0] = uint8_t(((reg >> 8) & 0x0F) | 0x80);
  block[1] = uint8_t(reg);
  for (ULONG i = 0; i < count; ++i) block[2 + i] = bytes[i];
  return regs_.I2cWrite(count + 2, kDemod, block, kClockDemod);
}

NTSTATUS CBridgeHardware::DemodRead(uint16_t reg, uint8_t* value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  if (GetGpio1()) {
    *value = 0;
    return STATUS_SUCCESS;
  }
  return regs_.DemodRead(reg, value);
}

NTSTATUS CBridgeHardware::ReadDemodOrEeprom(ULONG reg, uint8_t* buffer, ULONG length) {
  if (!buffer || !length || reg > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (!config_ || !config_->hasDemod) return STATUS_NOT_SUPPORTED;
  if (reg < kEepromWindow) {
    if (reg > 0xFFF) return STATUS_INVALID_PARAMETER;
    return DemodRead(uint16_t(reg), buffer);
  }
  // On entry the first byte holds the number of EEPROM bytes wanted and the data lands behind it,
  // so a length of 9 allows a count of 8. Register 0xFF10 reads from EEPROM address 0x10.
  const ULONG count = buffer[0];
  if (count == 0) return STATUS_INVALID_PARAMETER;
  if (count > length - 1) return STATUS_BUFFER_TOO_SMALL;
  return regs_.I2cReadSub16(count, kEeprom, uint8_t(reg), buffer + 1, kClockEeprom);
}

void CBridgeHardware::HoldBus(bool hold) {
  // A hold refused (no I2C in this mode) is simply not taken; nothing to release then.
  if (hold)
    held_ = NT_SUCCESS(regs_.HoldBus());
  else if (held_)
    regs_.ReleaseHold(), held_ = false;
}

NTSTATUS CBridgeHardware::DemodSoftReset() {
  uint8_t led = 0;
  // 0x0E0 also carries the remote receiver's switch, so its value is kept over the reset and
  // written back after the wait.
  DemodRead(kDemodLed, &led);
  static constexpr uint8_t reset[3] = {0x20, 0x00, 0x00};
  NTSTATUS st = regs_.I2cWrite(3, kDemod, reset, kClockDemod);
  DelayMs(50);
  DemodWrite(kDemodLed, led);
  return st;
}

void CBridgeHardware::ReapplyTunerFrequency() {
  // Only a tuner in TV mode is tuned again; in any other mode the call does nothing.
  if (tuner_.Mode() == CXc5000Tuner::kModeTv) tuner_.SetFrequency(tuner_.Frequency());
}

void CBridgeHardware::PauseTs(bool pause) {
  if (!tsStarted_) return;
  if (pause) {
    // The readers stop before the stream is switched off, and the resume below takes the opposite
    // order.
    demod_.StopPolling();
    engine_.Stop();
    regs_.WriteRegister(kTsEnable, 0);
  } else {
    regs_.WriteRegister(kTsEnable, 1);
    engine_.Start();
    demod_.StartPolling();
  }
}

NTSTATUS CBridgeHardware::SetGpio1(bool on) {
  NTSTATUS st = SetRegisterBits(kGpioDirLow, 0x02, 0);
  if (NT_SUCCESS(st)) st = SetRegisterBits(kGpioOutLow, on ? 0x02 : 0, on ? 0 : 0x02);
  return st;
}

NTSTATUS CBridgeHardware::RemoteOn() {
  if (GetGpio1()) return STATUS_SUCCESS;
  NTSTATUS st = STATUS_SUCCESS;
  if (GetMode() == kModeOff) st = PowerUp();
  if (NT_SUCCESS(st) && config_ && config_->hasDemod) {
    uint8_t v = 0;
    st = DemodRead(kDemodLed, &v);
    if (NT_SUCCESS(st)) st = DemodWrite(kDemodLed, uint8_t(v | kIrOn));
  }
  remotePolls_ = 0;
  return st;
}

NTSTATUS CBridgeHardware::RemoteOff() {
  if (GetGpio1()) return STATUS_SUCCESS;
  NTSTATUS st = STATUS_SUCCESS;
  if (config_ && config_->hasDemod) {
    uint8_t v = 0;
    st = DemodRead(kDemodLed, &v);
    if (NT_SUCCESS(st)) st = DemodWrite(kDemodLed, uint8_t(v & ~kIrOn));
  }
  remotePolls_ = 0;
  return st;
}

NTSTATUS CBridgeHardware::PollRemote(uint8_t* record, ULONG length) {
  if (!record || length < kRemoteRecord) return STATUS_BUFFER_TOO_SMALL;
  if (!config_ || !config_->hasDemod || GetGpio1()) return STATUS_SUCCESS;
  uint8_t control = 0;
  NTSTATUS st = DemodRead(kDemodLed, &control);
  if (!NT_SUCCESS(st)) return st;
  if (!(control & kIrOn)) {
    // The receiver was switched off (a mode change): every 16th poll switches it on again.
    if (++remotePolls_ > 15) return RemoteOn();
    return STATUS_SUCCESS;
  }
  // While the tuner's firmware goes through the demodulator's gate the bus is the tuner's.
  bool waiting = false;
  if (!gate_) {
    uint8_t status = 0;
    st = DemodRead(kIrStatus, &status);
    if (!NT_SUCCESS(st)) return st;
    waiting = (status & kIrWaiting) != 0;
  }
  if (!waiting) {
    // No samples are marked by a 0 in the first byte and 0xFF in the 40 after it; a frame has 1
    // there.
    record[0] = 0;
    std::memset(record + 1, 0xFF, kIrSamples);
    return STATUS_SUCCESS;
  }
  uint8_t samples[kIrSamples];
  st = regs_.DemodReadBlock(kIrFifo, samples, kIrSamples, kClockIr);
  if (!NT_SUCCESS(st)) return st;
  // Re-armed: off for 45 ms, then on again for the next frame.
  DemodWrite(kDemodLed, uint8_t(control & ~kIrOn));
  DelayMs(45);
  record[0] = 1;
  std::memcpy(record + 1, samples, kIrSamples);
  return DemodWrite(kDemodLed, uint8_t(control | kIrOn));
}

NTSTATUS CBridgeHardware::EnterDigitalMode() {
  // The receiver goes off while the mode changes; PollRemote finds it off later and switches it on
  // at its 16th poll.
  RemoteOff();
  const ULONG mode = GetMode();
  NTSTATUS st = STATUS_SUCCESS;
  if (mode == kModeOff || mode == kModeUnknown) st = PowerUp();
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(kMode, kModeDigital);
  if (!NT_SUCCESS(st)) return st;
  // The tuner has to be in its digital mode before Start, which programs the demodulator at once
  // and may look for lock.
  tuner_.SetMode(CXc5000Tuner::kModeDigital);
  return demod_.Start(CKq4417Demod::kSideDigital);
}

NTSTATUS CBridgeHardware::LeaveDigitalMode() {
  RemoteOff();
  demod_.Stop();
  tuner_.Standby();
  // The bridge stays powered in idle, so the next entry needs no PowerUp. LeaveAnalogMode ends in
  // PowerDown instead.
  return regs_.WriteRegister(kMode, kModeIdle);
}

NTSTATUS CBridgeHardware::EnterAnalogMode() {
  const ULONG mode = GetMode();
  if (mode == kModeAnalogCapture) return STATUS_SUCCESS;
  NTSTATUS st = STATUS_SUCCESS;
  // Digital and unknown modes are refused, so an analog user cannot take the bridge from a running
  // digital side.
  if (mode == kModeOff) st = PowerUp();
  else if (mode != kModeIdle && mode != 4 && mode != kModeAnalogTuning) return STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(kMode, kModeAnalogCapture);
  // From analog tuning only the mode register changes, because ToAnalogTuning has set up the
  // analog path, tuner and decoder already.
  if (!NT_SUCCESS(st) || mode == kModeAnalogTuning) return st;
  // The tuner's TV mode: the receiver off, the analog path on, the tuner and decoder set up.
  RemoteOff();
  st = regs_.WriteRegister(kAnalogPath, 1);
  if (!NT_SUCCESS(st)) return st;
  // A tuner not tuned yet answers its mode change with "out of range": no failure of the mode.
  tuner_.SetMode(CXc5000Tuner::kModeTv);
  st = demod_.Start(CKq4417Demod::kSideAnalog);
  return st;
}

NTSTATUS CBridgeHardware::LeaveAnalogMode() {
  RemoteOff();
  demod_.Stop();
  tuner_.Standby();
  regs_.WriteRegister(kAnalogPath, 0);
  return PowerDown();
}

void CBridgeHardware::BindVideoState(CVideoState* state) {
  videoState_ = state;
  demod_.BindVideoState(state);
  tuner_.BindVideoState(state);
  video_.BindVideoState(state);
}

NTSTATUS CBridgeHardware::OpenAnalogSide() {
  if (!usb_ || !usb_->GetHighSpeed()) return STATUS_UNSUCCESSFUL;
  if (analogUsers_ == 0 && !NT_SUCCESS(EnterAnalogMode())) return STATUS_UNSUCCESSFUL;
  // OpenVideoStream shares this count, so the mode is left only when both kinds of user are gone.
  ++analogUsers_;
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::CloseAnalogSide() {
  if (!analogUsers_) return STATUS_UNSUCCESSFUL;
  if (--analogUsers_ == 0) LeaveAnalogMode();
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::OpenVideoStream() {
  if (!usb_ || !usb_->GetHighSpeed() || !videoState_) return STATUS_UNSUCCESSFUL;
  if (analogUsers_ == 0 && !NT_SUCCESS(EnterAnalogMode())) return STATUS_UNSUCCESSFUL;
  ++analogUsers_;
  const NTSTATUS st = video_.Allocate();
  if (!NT_SUCCESS(st)) {
    // The user counted above is given back, and the mode too if there was no other.
    if (--analogUsers_ == 0) LeaveAnalogMode();
    return st;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::CloseVideoStream() {
  if (!analogUsers_) return STATUS_UNSUCCESSFUL;
  video_.Free();
  if (--analogUsers_ == 0) LeaveAnalogMode();
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::StartVideoStream() {
  if (!usb_ || !usb_->GetHighSpeed() || !videoState_ || !analogUsers_) return STATUS_UNSUCCESSFUL;
  const CVideoState& v = *videoState_;
  // The demodulator follows the broadcast's sound while the capture runs.
  NTSTATUS st = demod_.StartPolling();
  if (!NT_SUCCESS(st)) return st;
  st = v.halfWidth ? usb_->SelectHalfBandwidth() : usb_->SelectFullBandwidth();
  if (!NT_SUCCESS(st)) {
    demod_.StopPolling();
    return st;
  }
  // The window: 1,280 of the line's 1,440 bytes from byte 80 at width 640; the VBI lines
  // just above the first picture line (line 21 of a 525-line field, 22 of a 625-line one).
  const ULONG hStart = v.width == 640 ? 80 : 0, hEnd = v.width == 640 ? 1360 : 1440;
  const ULONG base = v.tvStandard == 0 ? 21 : 22;
  // At full width with standard 0, 12 VBI lines and 240 picture lines the window runs from 21 - 12
  // = 9 to 9 + 12 + 240 = 261. The numbers are unsigned, so vbiLines must not exceed base.
  const ULONG vStart = v.halfWidth ? 0 : base - v.vbiLines;
  const ULONG vEnd = vStart + v.vbiLines + v.linesPerField;
  static constexpr uint8_t half[4] = {0x00, 0x01, 0x00, 0x13}, full[4] = {0x01, 0x00, 0x00, 0x00};
  const uint8_t* format = v.halfWidth ? half : full;
  // Positions are split into a low byte and, one register up, a high byte: 1360 is 0x550 and goes
  // out as 0x50, 0x05. The control register is last, so the capture starts with the whole window
  // in place.
  const struct {
    uint16_t reg;
    uint8_t value;
  } window[] = {{kCaptureFormat, format[0]},     {kCaptureFormat + 1, format[1]}, {kCaptureFormat + 2, format[2]},
                {kCaptureFormat + 3, format[3]}, {kHStart, uint8_t(hStart)},     {kHStart + 1, uint8_t(hStart >> 8)},
                {kVStart, uint8_t(vStart)},      {kVStart + 1, uint8_t(vStart >> 8)}, {kHEnd, uint8_t(hEnd)},
                {kHEnd + 1, uint8_t(hEnd >> 8)}, {kVEnd, uint8_t(vEnd)},         {kVEnd + 1, uint8_t(vEnd >> 8)},
                {kCaptureControl, kCaptureRuns}};
  for (const auto& w : window)
    if (NT_SUCCESS(st)) st = regs_.WriteRegister(w.reg, w.value);
  if (NT_SUCCESS(st)) st = video_.Start();
  if (!NT_SUCCESS(st)) {
    // A failure in the window or the start undoes the bandwidth and the polling as well, so that
    // the next start begins from the same state.
    regs_.WriteRegister(kCaptureControl, 0);
    usb_->SelectIdle();
    demod_.StopPolling();
    return st;
  }
  // RestartCapture does nothing without this flag, so it is set before the call.
  videoStarted_ = 1;
  regs_.WriteRegister(kAnalogPath, 1);
  return RestartCapture();
}

NTSTATUS CBridgeHardware::StopVideoStream() {
  // Cleared first, so that a RestartCapture from now on leaves the capture off.
  videoStarted_ = 0;
  video_.Stop();
  demod_.StopPolling();
  NTSTATUS st = regs_.WriteRegister(kCaptureControl, 0);
  if (usb_) usb_->SelectIdle();
  regs_.WriteRegister(kAnalogPath, 0);
  return st;
}

NTSTATUS CBridgeHardware::RestartCapture() {
  // Tuning and input changes call this whether or not a capture runs; without one they must not
  // start it.
  if (!videoStarted_) return STATUS_SUCCESS;
  NTSTATUS st = regs_.WriteRegister(kCaptureControl, 0);
  DelayMs(1);
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(kCaptureControl, kCaptureRuns);
  return st;
}

NTSTATUS CBridgeHardware::ToAnalogTuning() {
  const ULONG mode = GetMode();
  // A running capture is kept as it is, since its mode can tune as well.
  if (mode == kModeAnalogTuning || mode == kModeAnalogCapture) return STATUS_SUCCESS;
  if (mode != kModeOff && mode != kModeIdle && mode != 4) return STATUS_UNSUCCESSFUL;
  NTSTATUS st = mode == kModeOff ? PowerUp() : STATUS_SUCCESS;
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(kMode, kModeAnalogTuning);
  if (!NT_SUCCESS(st)) return STATUS_UNSUCCESSFUL;
  RemoteOff();
  regs_.WriteRegister(kAnalogPath, 1);
  tuner_.SetMode(CXc5000Tuner::kModeTv);
  return demod_.Start(CKq4417Demod::kSideAnalog);
}

NTSTATUS CBridgeHardware::TuneAnalog(ULONG hz) {
  // Inputs 1 and 2 take no signal from the tuner, so the request succeeds without touching it.
  if (videoState_ && videoState_->input != 0) return STATUS_SUCCESS;
  if (!NT_SUCCESS(ToAnalogTuning())) return STATUS_UNSUCCESSFUL;
  if (videoState_ && videoState_->radio) DemodWrite(0x0F1, 1);
  // The sound is off while the tuner moves and the decoder restarts; it comes back below unless
  // output 3, mute, is selected.
  demod_.Mute(true);
  const int rc = tuner_.SetFrequency(hz);
  demod_.RestartDecoder();
  // A new station's sound may take stereo again.
  demod_.ClearAudioModeHold();
  demod_.Mute(videoState_ && videoState_->audioOutput == 3);
  RestartCapture();
  return rc == kXcOutOfRange ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::SelectInput(ULONG input) {
  if (input > 2 || !NT_SUCCESS(ToAnalogTuning())) return STATUS_UNSUCCESSFUL;
  if (videoState_) videoState_->input = input;
  const NTSTATUS st = demod_.SetInput(input);
  RestartCapture();
  return st;
}

NTSTATUS CBridgeHardware::SetAudioOutput(ULONG output) {
  if (output > 3) return STATUS_INVALID_PARAMETER;
  if (videoState_) videoState_->audioOutput = output;
  return demod_.Mute(output == 3);
}

NTSTATUS CBridgeHardware::TuneDigital(ULONG hz) {
  if (GetMode() != kModeDigital) return STATUS_UNSUCCESSFUL;
  const int rc = tuner_.SetFrequency(hz);
  ts_.modulation = ModulationOfCode(demod_.ModulationCode());
  demod_.Tune();
  return rc == kXcOutOfRange ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::OpenTsStream() {
  if (!usb_ || !usb_->GetHighSpeed()) return STATUS_UNSUCCESSFUL;
  // A tuner that tuned before the stream opened has entered digital mode already.
  if (digitalUsers_ == 0 && GetMode() != kModeDigital) {
    const NTSTATUS st = EnterDigitalMode();
    if (!NT_SUCCESS(st)) return STATUS_UNSUCCESSFUL;
  }
  ++digitalUsers_;
  const NTSTATUS st = engine_.Allocate();
  if (!NT_SUCCESS(st)) {
    if (--digitalUsers_ == 0) LeaveDigitalMode();
    return st;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::CloseTsStream() {
  if (!digitalUsers_) return STATUS_UNSUCCESSFUL;
  engine_.Free();
  if (--digitalUsers_ == 0) LeaveDigitalMode();
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::StartTsStream() {
  if (!usb_ || !usb_->GetHighSpeed()) return STATUS_UNSUCCESSFUL;
  // The size registers take half the transfer size, low byte first: 1024 gives 512, sent as 0x00
  // and 0x02.
  const ULONG half = ts_.transferSize / 2;
  NTSTATUS st = regs_.WriteRegister(kTsSizeLow, uint8_t(half));
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(kTsSizeHigh, uint8_t(half >> 8));
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(kTsFormat, 0x71);
  if (NT_SUCCESS(st)) st = regs_.WriteRegister(kTsEnable, 1);
  if (!NT_SUCCESS(st)) return st;
  st = engine_.Start();
  if (!NT_SUCCESS(st)) {
    regs_.WriteRegister(kTsEnable, 0);
    return st;
  }
  st = demod_.StartPolling();
  if (!NT_SUCCESS(st)) {
    // The engine runs already, so it is stopped before the stream is switched off.
    engine_.Stop();
    regs_.WriteRegister(kTsEnable, 0);
    return st;
  }
  // Set only once everything runs, so PauseTs never touches a stream that is half started.
  tsStarted_ = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CBridgeHardware::StopTsStream() {
  // Cleared first, so that a PauseTs from here on does not start the engine and the polling again.
  tsStarted_ = 0;
  demod_.StopPolling();
  engine_.Stop();
  return regs_.WriteRegister(kTsEnable, 0);
}

}  // namespace usbstick
