// The stick's hardware object on its digital road: power and GPIO, the tuner's power, reset
// and gate, the demodulator's register accesses, digital mode and tuning, and the
// transport-stream stream (open, start, pause, stop, close) over the bridge's registers. It
// owns the demodulator, the tuner and the transport-stream engine.
#pragma once

#include <atomic>
#include <memory>

#include "usbstick/bridge.h"
#include "usbstick/demod.h"
#include "usbstick/records.h"
#include "usbstick/ts_engine.h"
#include "usbstick/usb_device.h"
#include "usbstick/video_engine.h"
#include "usbstick/xc5000.h"

namespace usbstick {

// Operating modes of register 0x601.
enum : ULONG { kModeOff = 0, kModeIdle = 1, kModeAnalogTuning = 2, kModeAnalogCapture = 3, kModeDigital = 5 };
// I2C admitted in modes 1, 4 and 5 (the digital builds); 1, 2 and 3 (analog capture).
constexpr uint32_t kDigitalI2cModes = (1u << 1) | (1u << 4) | (1u << 5);
constexpr uint32_t kAnalogI2cModes = (1u << 1) | (1u << 2) | (1u << 3);

class CBridgeHardware : public CTunerHost, public CDemodHost, public CVideoHost {
 public:
  CBridgeHardware(CUsbDevice* usb, const CBoardConfig* config, uint32_t i2cModes = kDigitalI2cModes);
  ~CBridgeHardware() override;
  CBridgeHardware(const CBridgeHardware&) = delete;
  CBridgeHardware& operator=(const CBridgeHardware&) = delete;

  NTSTATUS PowerUp();
  NTSTATUS PowerDown();
  NTSTATUS Shutdown();
  ULONG GetMode() { return regs_.GetMode(); }

  // CTunerHost
  NTSTATUS TunerPowerOn() override;
  NTSTATUS TunerPowerOff() override;
  NTSTATUS ResetTuner() override;
  NTSTATUS SetTunerGate(bool open) override;
  NTSTATUS WriteTuner(const uint8_t* bytes, ULONG count) override;
  NTSTATUS ReadTuner(uint8_t* bytes, ULONG count) override;
  NTSTATUS DemodWrite(uint16_t reg, uint8_t value) override;
  NTSTATUS DemodWriteBlock(uint16_t reg, const uint8_t* bytes, ULONG count) override;
  NTSTATUS DemodRead(uint16_t reg, uint8_t* value) override;
  void HoldBus(bool hold) override;
  // CDemodHost
  NTSTATUS DemodSoftReset() override;
  void ReapplyTunerFrequency() override;
  void PauseTs(bool pause) override;
  bool GetGpio1() override;

  // Registers below 0xFF00: one demodulator register into buffer[0]. From 0xFF00: the
  // EEPROM at 0xA0 from index = the register's low byte, buffer[0] bytes into the rest of
  // the buffer (`length` bytes in all); a count that does not fit is refused. Boards without
  // the demodulator have neither.
  NTSTATUS ReadDemodOrEeprom(ULONG reg, uint8_t* buffer, ULONG length);

  // GPIO 1: high while a raw EEPROM or serial-bus access runs; demodulator accesses and the
  // remote's polls stand aside meanwhile.
  NTSTATUS SetGpio1(bool on);

  // The remote receiver in the demodulator. PollRemote fills a 41-byte record (valid byte,
  // 40 sample bytes: 0 and forty 0xFF without samples); while the receiver is off it is left
  // as it was, and the 16th such poll switches the receiver on again. On and off restart that
  // count; boards without the demodulator have no receiver (nothing done).
  static constexpr ULONG kRemoteRecord = 41;
  NTSTATUS PollRemote(uint8_t* record, ULONG length);
  NTSTATUS RemoteIdle() { return STATUS_SUCCESS; }
  NTSTATUS RemoteOn();
  NTSTATUS RemoteOff();

  NTSTATUS EnterDigitalMode();
  NTSTATUS LeaveDigitalMode();
  // Only in digital mode: tunes, converts the demodulator's modulation code and acquires.
  NTSTATUS TuneDigital(ULONG hz);

  // The transport stream (kind 1 of the stream operations).
  NTSTATUS OpenTsStream();
  NTSTATUS CloseTsStream();
  NTSTATUS StartTsStream();
  NTSTATUS StopTsStream();

  // Analog mode (3, capture) and the analog video stream (kind 0 of the stream operations):
  // open enters analog mode with the first analog stream and allocates the engine's buffers,
  // start runs the demodulator's polling, selects alternate setting 4 (half width) or 5, writes
  // the capture window and starts the engine; stop and close undo that. A full-speed stick
  // opens and starts nothing.
  NTSTATUS EnterAnalogMode();
  NTSTATUS LeaveAnalogMode();
  void BindVideoState(CVideoState* state);
  // The analog side without the video engine (kind 2: the VBI and sound users): analog mode
  // with the first analog stream, left with the last.
  NTSTATUS OpenAnalogSide();
  NTSTATUS CloseAnalogSide();
  NTSTATUS OpenVideoStream();
  NTSTATUS CloseVideoStream();
  NTSTATUS StartVideoStream();
  NTSTATUS StopVideoStream();
  // While the video stream is started: 0x100 = 0, 1 ms, 0xB3 (the bridge starts its lines over).
  NTSTATUS RestartCapture() override;
  CVideoEngine& VideoEngine() { return video_; }
  CVideoState* VideoState() { return videoState_; }
  // Analog tuning (mode 2 first, from off or idle): the tuner on the picture carrier with the
  // sound muted meanwhile, the decoder started over. Nothing while the input is not the tuner.
  NTSTATUS TuneAnalog(ULONG hz);
  // The decoder's input (0 tuner, 1 composite, 2 S-video), in mode 2 as a tune gets there.
  NTSTATUS SelectInput(ULONG input);
  // The sound output: 0 tuner, 1 line A, 2 line B; 3 mutes.
  NTSTATUS SetAudioOutput(ULONG output);

  CTsSettings& TsSettings() { return ts_; }
  CKq4417Demod& Demod() { return demod_; }
  CXc5000Tuner& Tuner() { return tuner_; }
  CTsEngine& TsEngine() { return engine_; }
  CBridgeRegisters& Registers() { return regs_; }
  CUsbDevice* Usb() { return usb_; }

 private:
  NTSTATUS SetRegisterBits(uint16_t reg, uint8_t set, uint8_t clear);
  NTSTATUS ToAnalogTuning();

  CUsbDevice* usb_;
  const CBoardConfig* config_;
  CBridgeRegisters regs_;
  uint8_t maskA_, maskB_, tunerMask_;
  CTsSettings ts_;
  CKq4417Demod demod_;
  CXc5000Tuner tuner_;
  CTsEngine engine_;
  CVideoEngine video_;
  CVideoState* videoState_ = nullptr;
  ULONG digitalUsers_ = 0, analogUsers_ = 0;
  std::atomic<ULONG> videoStarted_{0};
  std::atomic<ULONG> tsStarted_{0};
  std::atomic<ULONG> gate_{0};
  bool held_ = false;  // the bus kept across a firmware load
  std::atomic<uint8_t> remotePolls_{0};  // empty polls while the receiver is off
};

}  // namespace usbstick
