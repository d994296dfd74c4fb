// The AVI conversion session of the T-DMB parser: while a service is delivered it writes the
// same service to AVI files, the H.264 access units as they are and the audio decoded and
// re-encoded as MP3. Every file starts at an IDR picture, video lies on a 30-frames-per-second
// timeline, audio gaps are filled with silence, and the recording is split into numbered
// files (name000.avi, name001.avi...) at the size limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tdmb/avi_writer.h"
#include "tdmb/dmb_audio_decoder.h"
#include "tdmb/mp3_encoder.h"
#include "win/types.h"

namespace tdmb {

// One delivered sample: start time in 100 ns units, the discontinuity mark and the data (video:
// one access unit with start codes; audio: the 40-byte DmbAudioConfig, then the frames).
struct ConvertSample {
  int64_t start = 0;
  bool discontinuity = false;
  const uint8_t* data = nullptr;
  size_t length = 0;
};

class CAviConverter {
 public:
  static constexpr uint64_t kDefaultSizeLimit = 1073731584;  // 1024 MB less the header area
  static constexpr uint32_t kMp3KbpsDefault = 128;

  CAviConverter() = default;
  ~CAviConverter();

  // The settings the engine changes (conversion on with a file name, off, size limit in MB;
  // the size is refused outside 5..1024).
  void EnableConvert(const std::string& name);
  void DisableConvert();
  bool SetConvertSize(uint32_t megabytes);
  void SetPictureSize(uint32_t width, uint32_t height);
  void SetVerbose(bool on) { verbose_ = on; }

  // Called before every delivered sample: opens, closes or rotates as the settings ask.
  void CheckEnable();
  void OnVideoSample(const ConvertSample& s);
  void OnAudioSample(const ConvertSample& s);
  // Closes the session (the filter's stop and end of stream).
  void Close();

  bool IsOpen() const { return open_; }
  bool FileOpen() const { return refSet_; }
  bool Enabled() const { return enabled_; }
  const std::string& FileName() const { return name_; }
  uint64_t SizeLimit() const { return sizeLimit_; }
  int64_t AudioFrames() const { return audioFrames_; }
  int64_t FramesWritten() const { return framesWritten_; }

 private:
  HRESULT OpenLocked();
  void CloseLocked();
  void RotateLocked();
  void Mp3Path(const std::vector<int16_t>& pcm, const ConvertSample& s, bool continuation);
  void InsertSilence(int64_t duration, int reason);
  void EncodeAndWrite(const int16_t* pcm, size_t values);
  void WriteAudio(const std::vector<uint8_t>& mp3);
  void WriteFailed();
  void Trace(bool always, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  std::mutex lock_;
  bool verbose_ = false;
  bool wanted_ = false;
  bool enabled_ = false;
  bool open_ = false;
  bool refSet_ = false;
  std::string name_;
  size_t nameOffset_ = 0;
  int counter_ = 0;
  uint64_t sizeLimit_ = kDefaultSizeLimit;
  uint32_t sizeMb_ = 0;
  uint32_t mp3Kbps_ = kMp3KbpsDefault;
  uint32_t width_ = 320, height_ = 240;

  std::unique_ptr<DmbAudioDecoder> decoder_;
  bool configured_ = false;
  bool unsupportedTraced_ = false;
  DmbAudioConfig current_{};
  std::unique_ptr<CMp3Encoder> encoder_;
  std::unique_ptr<CAviWriter> writer_;
  int64_t reference_ = 0;
  int64_t previousDelta_ = 0;
  int64_t framesWritten_ = 0;
  int64_t audioFrames_ = 0;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> mp3_;
};

}  // namespace tdmb
