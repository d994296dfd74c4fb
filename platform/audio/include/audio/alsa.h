// Sound out through ALSA: the audio renderer's device for a machine with a sound card
// (2- and 6-channel 16-bit PCM, AC-3 bursts to "iec958"), the mixer lines of the default
// card, and the S/PDIF probe. Where the sound seam says there is no card, the renderer keeps
// the null device and no mixer line is listed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dshow/audio_device.h"

namespace audio {

// The time of a device that plays frames. While frames play it follows them; while the
// device is starved (all written frames played, an underrun) it goes on with the time source,
// so a graph waiting on it does not stall; when frames come again it goes on from where it
// stands, without a jump. Monotonic; stands while halted.
class PlayClock {
 public:
  void SetRate(DWORD rate, uint64_t played, REFERENCE_TIME source_now);
  void Start(uint64_t played, REFERENCE_TIME source_now);
  void Halt(uint64_t played, uint64_t written, REFERENCE_TIME source_now);
  REFERENCE_TIME Now(uint64_t played, uint64_t written, REFERENCE_TIME source_now);
  bool Running() const { return running_; }

 private:
  REFERENCE_TIME FramesTime(uint64_t played) const;
  DWORD rate_ = 48000;
  bool running_ = false;
  bool starving_ = false;
  REFERENCE_TIME base_time_ = 0;
  uint64_t base_frames_ = 0;
  REFERENCE_TIME starve_clock_ = 0, starve_source_ = 0;
  REFERENCE_TIME last_ = 0;
};

// An ALSA playback device. PCM goes to `pcm_name` ("default"), AC-3 bursts over S/PDIF to
// `spdif_name` ("iec958"), both as 16-bit interleaved frames.
std::shared_ptr<dshow::AudioDevice> MakeAlsaDevice(const std::string& pcm_name = "default",
                                                   const std::string& spdif_name = "iec958");

// Makes every audio renderer created from now on play through ALSA where the sound seam
// (win::seams::sound_device) says a card is present, through the null device elsewhere.
void InstallAlsaAudio(const std::string& pcm_name = "default");

// Whether the S/PDIF output opens for 2-channel 16-bit 48 kHz bursts ("iec958").
bool CanOpenSpdifWaveOut(const std::string& spdif_name = "iec958");

// A line of the card's simple mixer: playback volume range (raw steps and hundredths of a
// dB) and mute switch.
struct MixerLine {
  std::string name;
  bool has_volume = false;
  bool has_switch = false;
  long min = 0, max = 0;
  long min_db = 0, max_db = 0;  // 1/100 dB
};
// The mixer lines of `card` ("default"); none without a sound card.
std::vector<MixerLine> MixerLines(const std::string& card = "default");
// Sets or reads a line's playback volume on every channel (raw steps within its range).
bool SetMixerVolume(const std::string& card, const std::string& line, long value);
std::optional<long> GetMixerVolume(const std::string& card, const std::string& line);
// Mutes (true) or unmutes a line; reads whether it is muted.
bool SetMixerMute(const std::string& card, const std::string& line, bool mute);
std::optional<bool> GetMixerMute(const std::string& card, const std::string& line);

}  // namespace audio
