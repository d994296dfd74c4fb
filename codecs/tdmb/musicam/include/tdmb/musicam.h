// MUSICAM (MPEG audio layer II) of DAB and T-DMB services: the four decoder entry points of
// dmbaudio over the MPEG audio core (each handle with its own state), the framer that cuts the
// unframed byte stream into frames, and the decode path the filter's Receive runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tdmb {

extern "C" {
// A decoder with its own state; null on failure.
void* MP2_decode_init();
// Decodes one frame into `pcm` (18,432 bytes) as 16-bit interleaved stereo; *outBytes gets
// the byte count. Non-zero when PCM was produced.
int MP2_decode_frame(void* handle, int16_t* pcm, int* outBytes, const uint8_t* frame, int length);
void MP2_decode_close(void* handle);
// Clears the synthesis history; 0.
int MP2_clear_synth_buffer(void* handle);
}

constexpr size_t kMusicamPcmBytes = 18432;
constexpr size_t kMusicamBufferSize = 0x80000;

struct MusicamHeader {
  bool lsf = false;         // the low-sampling-frequency rows (24, 22.05, 16 kHz)
  uint32_t bitRate = 0;     // kbit/s
  uint32_t sampleRate = 0;  // Hz
  uint32_t length = 0;      // frame bytes
};

// Layer II header test on four bytes; false for anything else (free format, reserved values).
bool ParseMusicamHeader(const uint8_t* h, MusicamHeader& out);

class CMusicamFrameBuffer {
 public:
  CMusicamFrameBuffer() : storage_(kMusicamBufferSize) {}
  // False (bytes dropped, traced) when they do not fit.
  bool Append(const uint8_t* data, size_t n);
  // Length of the frame at the first valid header (bytes before it dropped); 0 for none.
  size_t FindFrame(MusicamHeader* header = nullptr);
  // The next n bytes, or null (the unread bytes moved to the start) while incomplete.
  const uint8_t* Take(size_t n);
  void Reset() { filled_ = read_ = write_ = 0; }
  size_t Filled() const { return filled_; }

 private:
  void Compact();
  std::vector<uint8_t> storage_;
  size_t filled_ = 0, read_ = 0, write_ = 0;
};

// The Receive path: bytes in, PCM blocks out with the sampling rate of the frame they came
// from (48 kHz for DAB, 24 kHz for its half-rate services).
class CMusicamDecoder {
 public:
  using Sink = std::function<void(const int16_t* pcm, size_t bytes, uint32_t sampleRate)>;
  CMusicamDecoder();
  ~CMusicamDecoder();
  CMusicamDecoder(const CMusicamDecoder&) = delete;
  CMusicamDecoder& operator=(const CMusicamDecoder&) = delete;

  bool Ready() const { return handle_ != nullptr; }
  // A discontinuity clears the framer and restarts the decoder; its bytes are dropped.
  void Receive(const uint8_t* data, size_t n, bool discontinuity, const Sink& sink);
  uint32_t FramesDecoded() const { return frames_; }

 private:
  void* handle_ = nullptr;
  CMusicamFrameBuffer buffer_;
  std::vector<int16_t> pcm_;
  uint32_t frames_ = 0;
};

}  // namespace tdmb
