// The stick's KQ4417 as the digital demodulator: the 8-VSB, 64-QAM and 256-QAM programs, the
// automatic QAM acquisition, lock, SNR and quality, and the polling that watches lock and
// restarts the decoder. Every register access is one transaction of the bridge.
#pragma once

#include <atomic>

#include "ks/kernel.h"
#include "usbstick/records.h"
#include "usbstick/system_thread.h"

namespace usbstick {

// What the demodulator needs of the bridge.
class CDemodHost {
 public:
  virtual ~CDemodHost() = default;
  virtual NTSTATUS DemodWrite(uint16_t reg, uint8_t value) = 0;
  virtual NTSTATUS DemodRead(uint16_t reg, uint8_t* value) = 0;
  virtual NTSTATUS DemodSoftReset() = 0;
  virtual NTSTATUS TunerPowerOn() = 0;
  virtual void ReapplyTunerFrequency() = 0;
  virtual void PauseTs(bool pause) = 0;
  // GPIO 1 high: the demodulator is bypassed and reports lock.
  virtual bool GetGpio1() = 0;
};

// Modulation codes of the digital-demodulator property.
enum : ULONG { kCodeQam64 = 3, kCodeQam256 = 11, kCodeVsb8 = 23 };
ULONG ModulationOfCode(ULONG code);  // 3 -> 0, 11 -> 1, anything else -> 2 (8-VSB)
ULONG CodeOfModulation(ULONG modulation);

// SNR in hundredths of a dB from the chip's error measures (the tables' entries).
LONG VsbSnrEntry(ULONG index);
LONG Qam256SnrEntry(ULONG index);
LONG Qam64SnrEntry(ULONG index);

class CKq4417Demod {
 public:
  enum : ULONG { kSideStopped = 0, kSideDigital = 1, kSideAnalog = 2 };
  CKq4417Demod(CDemodHost* host, const CBoardConfig* config);
  ~CKq4417Demod();
  void BindTsSettings(CTsSettings* ts) { ts_ = ts; }
  void BindVideoState(CVideoState* video) { video_ = video; }

  NTSTATUS Start(ULONG side);
  NTSTATUS Stop();
  // The digital side's acquisition for the request's acquisition word.
  NTSTATUS Tune();
  ULONG GetLock();
  LONG GetSnr();
  ULONG GetQuality();
  void RestartDecoder();

  void SetModulationCode(ULONG code) { modulationCode_ = code; }
  ULONG ModulationCode() const { return modulationCode_; }
  ULONG Locked() const { return locked_; }
  const std::atomic<ULONG>* LockedWord() const { return &locked_; }
  ULONG Side() const { return side_; }
  ULONG PollPeriod() const { return polling_.pollPeriodMs; }

  // The analog decoder. Picture controls 0 brightness (register 0x00A), 1 contrast (0x00B),
  // 2 hue (0x00E and 0x00F), 3 saturation (0x00C and 0x00D), 4 sharpness (0x009): a set
  // writes the chip and keeps the value only when the write went through.
  enum : ULONG { kBrightness = 0, kContrast, kHue, kSaturation, kSharpness, kPictureControls };
  LONG GetPicture(ULONG control) const { return control < kPictureControls ? picture_[control] : 0; }
  NTSTATUS SetPicture(ULONG control, LONG value);
  // The decoder's input program: the TV (tuner) program, composite (channel 7) or S-video.
  NTSTATUS SetInput(ULONG input);
  // Sound: mode 0 and 2 mono, 1 stereo, 3 second language, for the country's system.
  NTSTATUS SetAudioMode(ULONG mode, ULONG countryCode);
  // Stereo sound seen clipping holds the decoder off stereo: while the hold is set, the
  // broadcast's follow-up puts a stereo output back to mono and picks nothing else. Each
  // analog tune lets go of it.
  void SetAudioModeHold() { audioModeHold_ = 1; }
  void ClearAudioModeHold() { audioModeHold_ = 0; }
  bool AudioModeHold() const { return audioModeHold_ != 0; }
  NTSTATUS Mute(bool on);
  // Three pictures in a row seen in at most ten looks at the decoder's status (register
  // 0x000: 0xA2 for 525-line standard 0, 0xB5 for the others); sets the locked word.
  ULONG IsLocked(ULONG tvStandard);
  // One look at the decoder's status for a picture of the standard; sets the locked word.
  ULONG IsVideoPresent(ULONG tvStandard);
  NTSTATUS ReadRegister(uint16_t reg, uint8_t* value);

  // The activity LED (only on boards configured with LED control): its power follows the
  // decoder's start and stop (register 0x0E0), its state 0 dark, 1 and 2 the two patterns of
  // register 0x0E2. The analog poll shows state 2 while a picture is present, else 0; the
  // digital poll 0 without lock, 2 while the signal is good, else 1.
  void SetLedPower(bool on);
  void SetLedState(uint8_t state);
  uint8_t LedState() const { return ledState_; }

  // The polling thread runs while a stream is started.
  NTSTATUS StartPolling();
  void StopPolling();
  bool Polling() const { return pollingRunning_; }
  // One poll: the digital side watches lock; the analog side, not while the capture is
  // paused, shows on the LED whether a picture is present (outside radio reception) and
  // follows the broadcast's sound every second poll (outside radio reception).
  void Poll();

 private:
  void SetAgc();
  void ProgramQam(bool q256);
  void ProgramVsb();
  bool LookForLock(ULONG looks, ULONG waitMs);
  void AutomaticAcquisition();
  void PollDigital();
  // The LED's measure of a locked signal: its SNR in tenths of a dB from the error measure
  // (smoothed for QAM) against the modulation's threshold, which leans towards the LED's
  // current state by 1 dB either way so that a signal at the edge does not flicker.
  bool SignalGood();
  void FollowBroadcastAudio();
  // The decoder's sound output: classes 0 to 2 the main sound's levels, 3 the second
  // language's; then the output mode `value` (register 0x0F1).
  NTSTATUS SwitchAudio(ULONG modeClass, uint8_t value);
  void StartDigital();
  void Write(uint16_t reg, uint8_t value);
  uint8_t Read(uint16_t reg);
  static void PollEntry(void* self);

  CDemodHost* host_;
  const CBoardConfig* config_;
  CTsSettings* ts_ = nullptr;
  CVideoState* video_ = nullptr;
  std::atomic<ULONG> modulationCode_{kCodeVsb8};
  std::atomic<ULONG> side_{kSideStopped};
  std::atomic<ULONG> locked_{0};
  std::atomic<ULONG> acquiring_{0};
  std::atomic<ULONG> audioModeHold_{0};
  std::atomic<uint8_t> ledState_{0};
  LONG snrAccumulator_ = 0, snrHeld_ = 0;  // the QAM error measure's smoothing
  CPollingObject polling_;
  bool pollingRunning_ = false;
  uint8_t pollCounter_ = 0;
  // The 8-VSB equaliser's watch: reset by a tune on the property thread while the poll runs.
  std::atomic<uint8_t> holdOff_{0};
  std::atomic<ULONG> eqTimer_{0};
  ULONG lastModulation_ = ~0u;
  LONG picture_[kPictureControls] = {-14, 128, 3, 121, 1};
};

}  // namespace usbstick
