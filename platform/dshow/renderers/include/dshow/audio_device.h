// What the audio renderer plays through: the null device (no sound card; it "plays" at the
// stream's rate on the time source) or a real one (the ALSA device of platform/audio). The
// renderer's reference clock reads the device's time, so the graph runs at the pace of the
// sound actually played.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dshow/interfaces.h"
#include "dshow/mediatype.h"

namespace dshow {

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Takes the stream's format (PCM, extensible PCM, or AC-3 bursts over S/PDIF, already
  // checked by the renderer); false when this device cannot play it.
  virtual bool SetFormat(const WAVEFORMATEX& format) = 0;
  virtual void Start() = 0;  // plays; time moves
  virtual void Halt() = 0;   // paused or stopped; time stands
  // Plays whole frames of the format; may block while the device's buffer is full.
  virtual void Play(const BYTE* data, size_t bytes) = 0;
  // IBasicAudio's volume, -10,000 (silence) .. 0 in 1/100 dB; it scales PCM, never bursts.
  virtual void SetVolume(LONG level) = 0;
  virtual uint64_t FramesWritten() = 0;
  virtual uint64_t FramesPlayed() = 0;
  // Device time in 100-ns units: monotonic, standing while halted, following the frames
  // played while they play.
  virtual REFERENCE_TIME Now() = 0;
  virtual bool Running() = 0;
};

std::shared_ptr<AudioDevice> MakeNullAudioDevice();

using AudioDeviceFactory = std::function<std::shared_ptr<AudioDevice>()>;
// Installs what makes the device of each audio renderer created from then on (empty: the
// null device); returns the previous factory.
AudioDeviceFactory SetAudioDeviceFactory(AudioDeviceFactory factory);

// The gain factor of a volume level (-10,000 .. 0 hundredths of a dB; -10,000 is silence).
double GainOfVolume(LONG level);
// Scales 16-bit little-endian samples in place by a gain factor (1.0 leaves them).
void ApplyGain16(BYTE* data, size_t bytes, double gain);

}  // namespace dshow
