// The CX2388x TV sound decoder, one class per sound system. Constructing an object programs
// the decoder for its system; SetMode picks mono, stereo or a language; TrackingThread follows
// what is received until the board's audio manager stops it. The manager keeps one object at
// a time and hands each the settings and services it needs through an AudioOwner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "cx88/regs.h"
#include "cx88/tone_detector.h"

namespace cx88 {

class GpioAccessor;

// TV audio mode bits of user mode.
namespace tvmode {
constexpr uint32_t Mono = 0x01, Stereo = 0x02, LangA = 0x10, LangB = 0x20, LangC = 0x40;
}

// Reasons the decoder's output is muted.
namespace mutereason {
constexpr uint32_t NoPicture = 0x01, Reprogramming = 0x02, InputMuted = 0x04, Destroyed = 0x08, Disabled = 0x20,
                   ChannelChange = 0x40;
}

// Audio standard codes of the registry and the country table.
namespace astd {
constexpr uint32_t None = 0, Btsc = 1, NicamI = 2, NicamBgdkl = 3, FmMonoI = 4, A2BG = 5, A2DK = 6, A2M = 7, Eiaj = 8,
                   AmL = 9, CapabilityOnly = 10, Baseband = 11;
}

// What the audio objects read from and report to the board's audio manager. The fields the
// property path or the tracking change while another thread reads them are atomic.
class AudioOwner {
 public:
  AudioOwner(RegisterSpace* space, uint32_t revision) : space(space), revision(revision) {}
  virtual ~AudioOwner() = default;

  RegisterSpace* space;
  uint32_t revision;
  std::atomic<uint32_t> preferredMode{0x12};
  std::atomic<bool> nicamAllowed{true}, nicamLost{false}, audioCapture{false};
  std::atomic<int> runningStreams{0};
  std::atomic<uint32_t> pollMs{125};
  std::atomic<uint32_t> systemMGain{0x600};
  std::atomic<uint32_t> primary{astd::Btsc};
  uint32_t volume = 0, i2sBypass = 0, fmDeemphasis = 2, i2sOutFormat = 0, i2sOutEnable = 0, muteDacs = 0,
           lineInToI2s = 0, equalize = 1, zType = 0, enableAF = 0, currentInput = 2;
  GpioAccessor* gpio = nullptr;

  // A sleep of the audio thread (the tests' owners only count them).
  virtual void Sleep(uint32_t ms);
  // Mute reasons for the outside audio driver that shares the board's sound.
  virtual void PartnerSet(uint32_t /*bits*/) {}
  virtual void PartnerClear(uint32_t /*bits*/) {}
  // Mute reasons a new object starts with (the manager's input mute and disabled output), so
  // its programming never unmutes what the manager keeps muted.
  virtual uint32_t InitialReasons() { return 0; }
  // A DriverData value of the device; false when absent.
  virtual bool ReadDword(const char* /*name*/, uint32_t* /*v*/) { return false; }
};

class TVAudio {
 public:
  static constexpr uint32_t kControl = 0x32058C, kVolume = 0x320594, kStatus = 0x320590, kNicamStatus = 0x32055C;

  virtual ~TVAudio();
  TVAudio(const TVAudio&) = delete;
  TVAudio& operator=(const TVAudio&) = delete;

  virtual void SetMode(uint32_t /*mode*/) {}
  // The modes only while the decoder reports a picture, else mono.
  uint32_t GetAvailableModes();
  uint32_t GetCurrentMode();
  virtual void Enable(bool on);
  // Follows the signal until stopped; true asks for the fallback standard next.
  virtual bool TrackingThread();
  virtual void SetupSampleDma();

  void Stop() { stop_ = true; }
  bool SapActive() const { return sapActive_; }
  void SetReason(uint32_t bits);
  void ClearReason(uint32_t bits);
  uint32_t Reasons() const { return reasons_; }
  uint32_t available() const { return available_; }
  uint32_t current() const { return current_; }

  // Bits 4..1 of the NICAM status equal 2: NICAM is on the carrier.
  static bool NicamReported(RegisterSpace* s) { return ((s->read32(kNicamStatus) >> 1) & 0xF) == 2; }

 protected:
  explicit TVAudio(AudioOwner* owner);
  void Write(uint32_t off, uint32_t v) { owner_->space->write32(off, v); }
  uint32_t Read(uint32_t off) { return owner_->space->read32(off); }
  void WriteByte(uint32_t off, uint8_t v);
  void WriteTable(const std::pair<uint32_t, uint32_t>* t, size_t n);
  template <size_t N>
  void WriteTable(const std::pair<uint32_t, uint32_t> (&t)[N]) { WriteTable(t, N); }
  void Control(uint32_t clear, uint32_t set);
  // Decoder code, start and hold; Release ends the hold.
  void Frame(uint32_t code);
  void I2sStep();
  // The FM sound carrier's level limits and demodulator bytes (A2, FM mono, AM, NICAM); the
  // last byte pair differs between the system-I carrier and the others.
  void CarrierLevels();
  void CarrierBytes(uint8_t a, uint8_t b);
  void Release() { Write(0x320108, 0); }
  void ApplyOutput();
  bool Picture();
  // Mute reason 0x01 from the picture and the running capture streams, and the partner's
  // no-picture reason.
  void PresenceUpdate();
  // The sound carrier's offset is within range (or the input is not the tuner).
  bool CarrierOk();
  // Sleeps of one poll period; false when stopped.
  bool Poll();
  bool SleepMs(uint32_t ms);
  bool stopped() const { return stop_; }

  AudioOwner* owner_;
  std::atomic<uint8_t> sapActive_{0};
  std::atomic<uint32_t> available_{0x11}, current_{0x11};
  uint32_t stereoPreference_ = 2;
  std::atomic<bool> stop_{false};
  std::mutex lock_;  // mode re-programming (a passive-level lock: the paths sleep)

 private:
  std::atomic<uint32_t> reasons_{0};
  std::mutex outputLock_;
};

class BTSCAudio final : public TVAudio {
 public:
  explicit BTSCAudio(AudioOwner* owner);
  void SetMode(uint32_t mode) override;
  bool TrackingThread() override;
  void InitializeBTSCRegisters();
  void InitializeBTSCSAPRegisters();
  void StatusUpdate();
  bool SapAvailable() const { return sapAvailable_; }

 private:
  void ProgramByPreference(bool force);
  void MainChannel(uint32_t pref);
  void Sap();
  std::atomic<bool> sapAvailable_{false};
  bool stereoConfirmed_ = false;
  ToneDetector tones_;
};

class A2Audio final : public TVAudio {
 public:
  A2Audio(AudioOwner* owner, uint32_t standard, uint32_t stereoPreference);
  void SetMode(uint32_t mode) override;
  bool TrackingThread() override;
  void ProgramType(uint32_t type, bool force);
  uint32_t type() const { return type_; }

 private:
  int Detect();
  void Switch(uint32_t t);
  bool Holds(uint32_t t, int checks);
  uint32_t standard_, type_ = 0;
  ToneDetector tones_;
};

class EIAJAudio final : public TVAudio {
 public:
  EIAJAudio(AudioOwner* owner, uint32_t stereoPreference);
  void SetMode(uint32_t mode) override;
  bool TrackingThread() override;
  void ProgramType(uint32_t type, bool force);
  uint32_t type() const { return type_; }

 private:
  uint32_t type_ = 0;
  ToneDetector tones_;
};

class NICAMAudio final : public TVAudio {
 public:
  NICAMAudio(AudioOwner* owner, uint32_t standard);
  void SetMode(uint32_t mode) override;
  bool TrackingThread() override;
  uint32_t type() const { return type_; }
  // The NICAM type of the status register: 3 stereo, 1 or 2 dual (2: dual reported with the
  // analogue carrier), 0 none; `recheck` reads the dual case up to 3 times 2 ms apart.
  static uint32_t NicamType(AudioOwner* owner, bool recheck);
  // NICAM has been stable for 4 polls 25 ms apart (240 once it was lost).
  static bool HandOver(AudioOwner* owner, const std::atomic<bool>& stop);

 private:
  void Initialise(uint32_t type);
  void Mode(uint32_t type);
  bool ErrorCheck(int samples, int limit);
  uint32_t standard_, type_ = 3;
  std::atomic<bool> leave_{false};
};

class FMMonoAudio final : public TVAudio {
 public:
  explicit FMMonoAudio(AudioOwner* owner);
  void SetMode(uint32_t mode) override;
  bool TrackingThread() override;
};

class AMAudio final : public TVAudio {
 public:
  explicit AMAudio(AudioOwner* owner);
  ~AMAudio() override;
  void SetMode(uint32_t mode) override;
  bool TrackingThread() override;

 private:
  void Program();
  void ExternalSource(uint32_t level);
  uint32_t selection_ = 1, pin_ = 1;
  bool external_ = false;
};

class FMRadioAudio final : public TVAudio {
 public:
  explicit FMRadioAudio(AudioOwner* owner);
  void SetMode(uint32_t mode) override;
};

class BasebandAudio final : public TVAudio {
 public:
  BasebandAudio(AudioOwner* owner, uint8_t externalFm);
  void SetMode(uint32_t) override {}
  void Enable(bool) override {}
  bool TrackingThread() override;
  void SetupSampleDma() override;

 private:
  uint8_t arg_;
};

// The object for an audio standard code, or none (codes 0, 10 and unknown codes).
std::unique_ptr<TVAudio> MakeTVAudio(AudioOwner* owner, uint32_t standard, uint32_t stereoPreference);

// The mode requests of the analogue carrier beside NICAM (AM and FM mono): a language or a
// stereo request lets the tracking take NICAM again.
void NicamHandBackRequest(AudioOwner* owner, uint32_t mode);

}  // namespace cx88
