// osk88vcap's TV sound manager: the sound settings of DriverData, the country that chooses the
// primary and fallback sound standards, and the tracking thread that builds one sound object
// per pass (the chip-level objects of the CX2388x core, or the I2S pass-through below), lets
// it follow the signal and destroys it. The stream, access and property paths reach the
// sound through its operations; they only store values and ask the current object to end
// its pass, so the thread rebuilds it from the new settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cx88/audio_tracker.h"
#include "ks/io.h"

namespace vcap88 {

// Audio sources of the manager.
namespace asource {
constexpr uint32_t Tv = 1, Fm = 2, I2s = 16;
}

// The I2S pass-through: the sound comes in on the I2S input at `rate` Hz and leaves as it came.
class I2SPT final : public cx88::TVAudio {
 public:
  I2SPT(cx88::AudioOwner* owner, uint32_t rate);
  void SetMode(uint32_t) override {}
};

class VCAP_Audio : public cx88::AudioTracker {
 public:
  static constexpr uint32_t kInitialVolume = 448;
  // `pdo` reaches DriverData (null: no settings); `demodSerial` is the board's stored
  // demodulator-serial-mode value. Reads the settings at once.
  VCAP_Audio(cx88::RegisterSpace* space, uint32_t revision, PDEVICE_OBJECT pdo, uint32_t demodSerial);
  ~VCAP_Audio() override;

  // Stores the values, then the country's standards and de-emphasis from the tables when
  // the country has a row; records the country in DriverData and re-programs.
  void SetCountryInfo(uint32_t country, uint32_t primaryStandard, uint32_t fallbackStandard, uint32_t modeBits,
                      uint32_t language);
  // The TV audio mode of user mode: stored and given to the current object.
  void SetMode(uint32_t mode);
  void Mute(bool on);
  void SetInputFlag(bool on);
  void SetPassThrough(bool on);
  void SetAudioSource(uint32_t source);
  void SetI2sOutput(bool on);
  void SetSampleRateFlag(bool on);
  void SetDemodSerial(uint32_t v) { demodSerial_ = v; }
  // A new primary standard, re-programmed.
  void SetPrimary(uint32_t standard);

  // TV audio capabilities (mode bits) of the primary standard.
  uint32_t Capabilities() const;
  struct Status {
    uint32_t country, primary, fallback, stereo, language;
  };
  Status Report() const;

  uint32_t Primary() const { return primary; }
  uint32_t Fallback() const { return fallback_; }
  uint32_t Country() const { return country_; }
  uint32_t AudioSource() const { return source_; }
  bool SampleRateFlag() const { return sampleRateFlag_; }
  bool PassThrough() const { return passThrough_; }
  bool I2sOutput() const { return i2sOutput_; }
  bool InputFlag() const { return inputFlag_; }
  uint32_t SampleRate() const { return sampleRate_; }
  // The standard of the object now live (0: none).
  uint32_t LiveStandard() const { return liveStandard_; }
  // Passes the tracking thread has begun.
  uint64_t Passes() const { return passes_; }

  uint32_t InitialReasons() override;
  bool ReadDword(const char* name, uint32_t* v) override;
  virtual void WriteDword(const char* name, uint32_t v);

 protected:
  // Derived test managers read their settings in their own constructors, then call this.
  struct NoSettings {};
  VCAP_Audio(cx88::RegisterSpace* space, uint32_t revision, PDEVICE_OBJECT pdo, uint32_t demodSerial, NoSettings);
  void ReadSettings();

 private:
  void Thread() override;
  std::unique_ptr<cx88::TVAudio> Make(uint32_t standard, uint32_t* made);

  PDEVICE_OBJECT pdo_;
  std::atomic<uint32_t> fallback_{0}, country_{0}, sampleRate_{48000}, source_{asource::Tv}, demodSerial_{0},
      liveStandard_{0};
  std::atomic<bool> inputFlag_{true}, passThrough_{false}, sampleRateFlag_{false}, i2sOutput_{false},
      muted_{false};
  std::atomic<uint64_t> passes_{0};
  uint32_t preferred_ = 0;
};

}  // namespace vcap88
