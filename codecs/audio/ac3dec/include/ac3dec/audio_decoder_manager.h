// Streaming logic and settings of the newer audio decoder filter ("Velmo AC3 Decoder"): a
// frame splitter that takes a frame once the next frame's sync follows it, the decoder for the
// stream type (AC-3, MPEG audio layers I/II, ADTS AAC, switching to AAC when ADTS frames
// appear), channel and sampling-rate change events for the engine, PCM for two or six
// speakers or IEC 61937 bursts, and the IAudioDec settings. All state belongs to the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vantra/ac3/ac3.h"
#include "vantra/audiofilt/aac_decoder.h"
#include "vantra/audiofilt/assembly_buffer.h"
#include "vantra/audiofilt/headers.h"
#include "vantra/audiofilt/sample.h"
#include "vantra/audiofilt/time_tracker.h"
#include "vantra/mpa/mpeg_audio_decoder.h"
#include "win/types.h"

namespace ac3dec {

using namespace vantra::audiofilt;

// IAudioDec control and information codes.
enum AudioDecCode : int32_t {
  kCtlMuteOn0 = 0, kCtlMuteOff1 = 1, kCtlMuteOn2 = 2, kCtlMuteOff3 = 3, kCtlMuteOn4 = 4, kCtlMuteOff5 = 5,
  kInfoNumOfChAc3 = 6,   // IAUDIODEC_NUMOFCH_AC3
  kInfoLfeOnAc3 = 7,     // IAUDIODEC_LFEON_AC3
  kCtlSpdifOn = 8,
  kCtlSpdifOff = 9,
  kCtlSetEvent = 10,
  kInfoEventCode = 11,   // IAUDIODEC_EVENT_CODE
  kEventChannels = 12,
  kEventSampleRate = 13,
  kInfoChangeFsInfo = 13,  // IAUDIODEC_CHANGE_FSINFO
  kInfoCompMode = 14,      // IAUDIODEC_COMP_MODE
  kCtlCompRf = 15,
  kCtlCompLine = 16,
};

class AudioDecoderManager {
 public:
  explicit AudioDecoderManager(DeliverFn deliver);
  ~AudioDecoderManager();
  AudioDecoderManager(const AudioDecoderManager&) = delete;
  AudioDecoderManager& operator=(const AudioDecoderManager&) = delete;

  // IAudioDec. Setters return false (nothing changed) for values without a meaning.
  bool SetAudioOutMode(int mode);
  int GetAudioOutMode() const { return out_mode_; }
  bool SetAudioFormat(int format);
  int GetAudioFormat() const { return stream_type_; }
  // `value` is the int32 (or, for code 10, the event handle) the caller points to.
  void SetControl(int code, const void* value);
  // False (value untouched) for codes without information.
  bool GetStreamInfo(int code, int32_t* value) const;

  // From the accepted input type.
  void SetInputType(int stream_type, int sample_rate);
  int sample_rate() const { return sample_rate_; }
  int out_mode() const { return out_mode_; }
  int stream_type() const { return stream_type_; }
  bool drop() const { return drop_; }
  // Sample frames per output sample for the current stream type (1536, 1024 or 1152; 0 unknown).
  int SamplesPerFrame() const;
  // The output format agreed at connection (see VivaAudioPath::set_output_format).
  void SetOutputFormat(const OutputFormat& f);

  void StartStreaming();
  void StopStreaming();
  void Flush();
  void Receive(const InputSample& s);
  // The stream ended: a whole frame left at the end of the data is decoded.
  void EndOfStream();

 private:
  void OpenDecoder(int type);
  void CloseDecoder();
  void ConfigureOutput();
  void SignalEvent(int code);
  // One frame out of the splitter: true with h filled and the frame at the buffer's start.
  // A frame is taken once the next frame's sync follows it, or at the stream's end (`last`)
  // when the data ends with it.
  bool Extract(FrameHeader* h, bool last = false);
  // Every frame the splitter holds, decoded and delivered; false once the stream is dropped.
  bool TakeFrames(bool last);
  void CheckFormat(const FrameHeader& h);
  void Ac3Frame(const FrameHeader& h);
  void MpegAacFrame(const FrameHeader& h);
  void Deliver(size_t bytes, int rate, int channels, const FrameTime& t);

  DeliverFn deliver_;
  mutable std::mutex lock_;  // decoders and splitter: streaming against the settings calls

  // Filter fields the engine reads and writes through IAudioDec.
  std::atomic<int> stream_type_{0};
  bool format_forced_ = false;
  int forced_format_ = 0;
  std::atomic<int> out_mode_{2};
  std::atomic<int> sample_rate_{0};
  std::atomic<int> channels_{0};
  std::atomic<int> comp_mode_{3};
  int ac3_lfe_out_ = 0;
  std::atomic<int> lfe_on_{1};
  std::atomic<int> full_channels_{0};
  std::atomic<bool> drop_{false};
  std::atomic<bool> spdif_enable_{true};
  std::atomic<HANDLE> event_{nullptr};
  std::atomic<int> event_code_{0};

  // Decoding.
  int decoder_type_ = -1;
  FrameKind split_kind_ = FrameKind::kAc3;
  uint64_t in_offset_ = 0;
  AssemblyBuffer splitter_;
  TimeTracker times_;
  std::vector<uint8_t> out_;
  OutputStamper stamper_;
  vantra::ac3::Ac3Decoder ac3_;
  std::unique_ptr<vantra::mpa::CMpegAudioDecoder> mpeg_;
  AacDecoder aac_;
  int aac_mode_ = 0;
};

}  // namespace ac3dec
