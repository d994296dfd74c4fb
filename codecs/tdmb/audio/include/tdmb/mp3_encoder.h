// The MP3 encoder of the AVI conversion: 48 kHz interleaved stereo PCM in, MP3 out, encoded in
// chunks of 1152 sample frames on libmp3lame's own API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tdmb {

class CMp3Encoder {
 public:
  CMp3Encoder() = default;
  ~CMp3Encoder();
  CMp3Encoder(const CMp3Encoder&) = delete;
  CMp3Encoder& operator=(const CMp3Encoder&) = delete;

  // mode 1 mono, 2 joint stereo, 3 dual channel, other stereo; bit rate in kbps.
  void Configure(uint32_t sampleRate, uint32_t bitRateKbps, int mode);
  bool Init();
  bool Ready() const { return lame_ != nullptr; }
  // Appends PCM (16-bit interleaved stereo); encodes at most one whole chunk. True when MP3
  // bytes came out (in `out`).
  bool Encode(const int16_t* pcm, size_t values, std::vector<uint8_t>& out);
  // Encodes what is left and flushes the encoder: the end of the stream (in `out`).
  void Close(std::vector<uint8_t>& out);

 private:
  void* lame_ = nullptr;
  uint32_t sampleRate_ = 48000;
  uint32_t bitRate_ = 128;
  int mode_ = 0;
  std::vector<int16_t> pending_;
};

}  // namespace tdmb
