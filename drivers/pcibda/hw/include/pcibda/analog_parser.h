// The analog stream parser: the chip's BT.656 byte stream (4:2:2 lines framed by timing
// reference codes, the caption line, in half-width mode the audio in ancillary packets) read
// from the DMA ring one byte at a time into an interlaced frame buffer, the VBI buffer's
// caption slot, caption pairs and audio blocks; plus the conversions and the clock smoothing
// the deliveries use.
#pragma once

#include <cstdint>

#include "ks/kernel.h"

namespace pcibda {

constexpr ULONG kAnalogLine = 1440, kAnalogHalfLine = 720, kAnalogFieldLines = 240;
constexpr ULONG kVbiLineBytes = 1600, kVbiBufferBytes = 25600, kCaptionSlotOffset = 17600;
constexpr ULONG kAncillaryMax = 36;
// The largest audio block (48 kHz: 10 ms of 16-bit stereo).
constexpr ULONG kMaxAudioBlock = 1920;
// The timing codes (the last byte of a timing reference).
enum TimingCode : uint8_t {
  kField1Start = 0x80, kField1End = 0x9D, kBlank1Start = 0xAB, kBlank1End = 0xB6,
  kField2Start = 0xC7, kField2End = 0xDA, kBlank2Start = 0xEC, kBlank2End = 0xF1
};

// What the parser hands on, called on the parser's thread.
struct AnalogOutputs {
  virtual ~AnalogOutputs() = default;
  // Both fields are in the frame buffer (480 lines of the line length, interlaced).
  virtual void VideoFrame(const uint8_t* frame) = 0;
  // The end of a field without a whole frame, or a broken code sequence: the video clocks move.
  virtual void ClockStep() = 0;
  // The caption line of `field` (1 or 2) is in the VBI buffer's caption slot.
  virtual void VbiFrame(int field, const uint8_t* captionLine) = 0;
  virtual void VbiDropped() = 0;
  virtual void Captions(uint8_t first, uint8_t second) = 0;
  // A whole audio block as collected (16-bit samples in stream order).
  virtual void AudioBlock(const uint8_t* block, ULONG length) = 0;
};

struct AnalogParserSettings {
  bool halfWidth = false;
  ULONG chipModel = 2;
  bool sVideo = false;  // the selected input
  bool vbiRunning = false, captionsRunning = false;
  ULONG audioBlock = 1920;  // bytes of one audio block (half-width mode)
};

class AnalogParser {
 public:
  // `frame` holds 480 lines of the line length, `vbi` kVbiBufferBytes, `audio` one audio
  // block (half-width mode); all stay the caller's.
  void Init(const AnalogParserSettings& s, uint8_t* frame, uint8_t* vbi, uint8_t* audio, AnalogOutputs* out);
  // Clears the parser's state; the buffers keep what they hold.
  void Reset();
  // Reads up to `unread` bytes of the ring from `*readPos` (wrapping at `ringLength`) and
  // returns the bytes it used; a pending line copy or skip waits for a whole line.
  ULONG Run(const uint8_t* ring, ULONG ringLength, ULONG* readPos, ULONG unread);
  void SetSettings(const AnalogParserSettings& s) { s_ = s; }
  ULONG LineLength() const { return s_.halfWidth ? kAnalogHalfLine : kAnalogLine; }

  // State for the tests and the power-down check.
  int Last() const { return last_; }
  ULONG FieldLines(int field) const { return field == 1 ? f1_ : f2_; }
  int CaptionState() const { return cc_; }
  ULONG AudioFill() const { return audioFill_; }

 private:
  void consume(uint8_t b);
  void on_code(uint8_t xy);
  void reset_sequence();
  void skip_line();
  void copy_line(int field, ULONG index);
  void vbi_slot(bool noActionWithoutVbi);
  void start_line(int field, ULONG index, bool afterMissed);
  void missed_start(int field, uint8_t endCode);
  void end_audio_packet();

  AnalogParserSettings s_;
  uint8_t* frame_ = nullptr;
  uint8_t* vbi_ = nullptr;
  uint8_t* audio_ = nullptr;
  AnalogOutputs* out_ = nullptr;
  uint32_t shift_ = 0;
  int last_ = 0;  // 0, 1, 2 (blanking states) or the last start or end code
  ULONG f1_ = 0, f2_ = 0, blank1_ = 0, blank2_ = 0;
  uint8_t* copyTo_ = nullptr;
  ULONG skip_ = 0;
  bool toggle_ = false;
  int cc_ = 0;
  ULONG ccCount_ = 0;
  uint8_t ccBytes_[2] = {};
  bool collecting_ = false;
  ULONG stored_ = 0;
  uint8_t packet_[kAncillaryMax + 1] = {};
  ULONG audioFill_ = 0;
};

// The caption slot of a VBI frame (kAnalogLine bytes) from the captured caption line: in
// half-width mode each of the 360 samples at odd offsets four times; in full width each even
// byte replaced by the mean of its odd neighbours and the line from byte 1 on.
void CaptionSlotFromLine(const uint8_t* line, bool halfWidth, uint8_t* slot);
// An audio block as delivered: the two bytes of every 16-bit sample swapped.
void SwapSampleBytes(const uint8_t* in, uint8_t* out, ULONG length);

// The smoothed presentation time of a video pin (100 ns), moved on at each frame end.
struct FrameClock {
  int64_t time = 0, step = 0;
  int64_t period = 330000;
  // The new time for a frame that ends at `clock`.
  int64_t Tick(int64_t clock);
};

}  // namespace pcibda
