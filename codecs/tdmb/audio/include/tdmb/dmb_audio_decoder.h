// Decodes the audio access units of a DMB service (MPEG-4 audio, described by a
// DmbAudioConfig) to 16-bit interleaved stereo PCM at 48 kHz, whatever the stream's rate.
// libavcodec serves the AAC object types (LC, main, LTP, with SBR and PS); ER-BSAC, the object
// type T-DMB broadcasts use, has no decoder here: Configure reports it unsupported and the
// caller keeps the stream's timing with silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tdmb/systems.h"

namespace tdmb {

class DmbAudioDecoder {
 public:
  DmbAudioDecoder();
  ~DmbAudioDecoder();
  DmbAudioDecoder(const DmbAudioDecoder&) = delete;
  DmbAudioDecoder& operator=(const DmbAudioDecoder&) = delete;

  // False when the object type is not decoded here (or the decoder cannot be opened).
  bool Configure(const DmbAudioConfig& config);
  void Reset();
  bool Supported() const;
  // Samples per channel of one frame at the stream's own rate (1024 or 960) and that rate.
  uint32_t FrameLength() const { return frameLength_; }
  uint32_t SampleRate() const { return sampleRate_; }
  // Decodes one raw frame, appending 48 kHz stereo PCM to `pcm`; false when the frame is
  // refused (nothing appended).
  bool Decode(const uint8_t* data, size_t length, std::vector<int16_t>& pcm);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t frameLength_ = 1024;
  uint32_t sampleRate_ = 48000;
};

}  // namespace tdmb
