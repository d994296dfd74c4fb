// MPEG-1/2 audio decoder: layers I and II (with the MPEG-2 multichannel extension) by our
// own decoder, layer III through libmpg123. One frame per call into 16-bit interleaved PCM.
//
// All decoding state is process-wide: calls on any object must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantra::mpa {

// Results of Decode.
enum : int32_t {
  kDecodeOk = 0,
  kDecodeFailed = -1,
  // A layer I/II frame whose CRC word does not match: its PCM block is silence.
  kDecodeCrcError = -2,
};

// Results of GetParam / SetParam.
enum : int32_t { kParamOk = 0, kParamUnsupported = 5 };

// Parameter codes.
enum : int32_t {
  kParamOutputMode = 8,     // speaker layout 0..9 (AC-3 audio coding modes; 2 = stereo)
  kParamLfeOut = 9,         // 0 or 1: one more output slot for LFE
  kParamChannelMap = 10,    // six int32: output slots of L, C, R, Ls, Rs, LFE
  kParamLayer3Reset = 12,   // reset layer III; non-null argument: start-up phase
  kParamSynthReset = 13,    // clear the synthesis histories
  kParamChannelConfig = 14, // stream channel configuration (+8 with LFE)
};

// Bytes the caller's PCM buffer must hold: 1152 sample frames x 6 channels x 2 bytes.
constexpr size_t kPcmBufferBytes = 0x3600;

class IMpegAudioDecoder {
 public:
  virtual ~IMpegAudioDecoder() = default;
  virtual int32_t GetLastResult() = 0;
  // `frame` points at a frame's 4-byte header; `size` is how many bytes the caller holds
  // from there (the frame, and for a multichannel stream the extension frame behind it).
  // Nothing outside [frame, frame + size) is read. `pcm` holds kPcmBufferBytes.
  virtual int32_t Decode(const uint8_t* frame, size_t size, int16_t* pcm) = 0;
  virtual int32_t GetParam(int32_t code, int32_t* value) = 0;
  virtual int32_t SetParam(int32_t code, const void* arg) = 0;
};

class CMpegAudioDecoder : public IMpegAudioDecoder {
 public:
  CMpegAudioDecoder();
  ~CMpegAudioDecoder() override;
  int32_t GetLastResult() override { return last_result_; }
  int32_t Decode(const uint8_t* frame, size_t size, int16_t* pcm) override;
  int32_t GetParam(int32_t code, int32_t* value) override;
  int32_t SetParam(int32_t code, const void* arg) override;

  // Sample frames and interleaved channels of the last Decode's PCM block (0 when nothing
  // was written): 1152 for layer II and MPEG-1 layer III, 576 for LSF layer III, 384 for
  // layer I.
  int32_t GetLastSampleFrames() const { return last_sample_frames_; }
  int32_t GetLastChannels() const { return last_channels_; }

 private:
  std::unique_ptr<struct MpegAudioState> state_;  // this decoder's own state
  int32_t last_result_ = 0;
  int32_t last_sample_frames_ = 0;
  int32_t last_channels_ = 0;
};

// A parsed frame header, for framers that cut a stream into frames.
struct MpegAudioFrameInfo {
  int32_t lsf = 0;
  int32_t layer = 0;
  int32_t error_protection = 0;
  int32_t bitrate = 0;      // kbit/s
  int32_t sample_rate = 0;  // Hz
  int32_t mode = 0;
  int32_t nch = 0;
  int32_t frame_bytes = 0;  // layers I and II; 0 for layer III
};

// Checks a header word the way the decoder does (free format refused) and fills `info`.
bool ParseMpegAudioHeader(uint32_t header_word, MpegAudioFrameInfo* info);

// Length of the multichannel extension frame that starts at `p` (its own header checked,
// CRC not), or 0 when none starts there. A framer adds it to a layer II frame's length.
size_t MpegExtensionFrameBytes(const uint8_t* p, size_t size);

}  // namespace vantra::mpa
