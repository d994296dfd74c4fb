// The TV sound of one CX2388x board: the audio settings of the device, the standard derived
// from the country, and the audio thread that builds the sound object for the current
// standard, lets it follow the signal and rebuilds it whenever something asks for a change.
// Mode requests, channel-change notices and the device's input and tuner-mode changes all
// reach the sound through here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cx88/audio_tracker.h"

namespace osk88avs {

class VCAP_Audio : public cx88::AudioTracker {
 public:
  // Tuner modes of user mode.
  static constexpr uint32_t kTunerTv = 1, kTunerFm = 2, kTunerAtsc = 16;

  // Reads the device's settings (ReadDword) at once: construct, then Init.
  VCAP_Audio(cx88::RegisterSpace* space, uint32_t revision, uint32_t boardId, cx88::GpioAccessor* gpio);
  ~VCAP_Audio() override;
  VCAP_Audio(const VCAP_Audio&) = delete;
  VCAP_Audio& operator=(const VCAP_Audio&) = delete;

  // Reads the registry values and sets the GPIO wiring (after construction, so a subclass's
  // registry answers).
  void Init();

  // Called by the audio thread each time it has stopped the PCM capture DMA before the next
  // sound object programs it again: the capture's ring starts over from its first block.
  virtual void SampleDmaStopped() {}

  void SetTVAudioMode(uint32_t mode);
  void NotifyPreChannelChange();
  void NotifyPostChannelChange();
  void SetCountryInfo(uint32_t country);
  void SetAudioEnabled(bool on);
  void SetExternalInput(bool on);
  void SetInputMute(bool unmuted);
  void SetTunerMode(uint32_t mode);
  void SetCurrentInput(uint32_t input);

  uint32_t Primary() const { return primary; }
  uint32_t Fallback() const { return fallback_; }
  uint32_t Country() const { return country_; }
  uint32_t PartnerWord() const { return partner_; }
  // The partner's state as it last confirmed it.
  bool PartnerMuted() const { return partnerMuted_; }
  // TV audio capabilities of the primary standard (mode bits).
  uint32_t Capabilities() const;
  uint32_t BoardId() const { return boardId_; }
  // The standard of the object now live (0: none).
  uint32_t LiveStandard() const { return liveStandard_; }

  uint32_t InitialReasons() override;
  void PartnerSet(uint32_t bits) override;
  void PartnerClear(uint32_t bits) override;
  // DriverData writes at the end of the audio thread.
  virtual void WriteDword(const char* /*name*/, uint32_t /*v*/) {}

 protected:
  // Partner commands: 1 mute, 3 unmute; true when the partner of this board (the one that
  // identifies with our board id) confirmed it. None here: no partner.
  virtual bool PartnerCommand(uint32_t /*command*/) { return false; }

 private:
  void Thread() override;
  // Brings the partner to the state the reasons ask for; one settle at a time, so the last
  // change of the reasons always wins.
  void Settle();
  std::unique_ptr<cx88::TVAudio> Make(bool useFallback, uint32_t* standard);
  void Gpio(uint32_t v) { space->write32(0x350010, v); }

  uint32_t boardId_;
  std::atomic<uint32_t> fallback_{0}, country_{1}, tunerMode_{kTunerTv};
  std::atomic<bool> enabled_{true}, external_{false}, inputMuted_{false};
  uint32_t stereoPref_ = 2, demodSerial_ = 1;
  std::atomic<uint32_t> partner_{0}, liveStandard_{0};
  std::mutex settleM_;
  std::atomic<bool> partnerMuted_{false};
};

}  // namespace osk88avs
