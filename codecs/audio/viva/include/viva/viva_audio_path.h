// Streaming logic of the VIVA audio decoder filter and of its older AC-3 build: collects the
// elementary stream, cuts AC-3, MPEG audio (and, in the older build, ADTS AAC) frames, decodes
// them to PCM for the speaker mode or wraps them in IEC 61937 bursts, and delivers one output
// sample per frame with its time. All state belongs to the object.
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

namespace viva {

using namespace vantra::audiofilt;

enum class VivaBuild {
  kViva,   // stream type from the media subtype, S/PDIF enable flag, no AAC path
  kOlder,  // the older AC-3 filter: AAC path, AC-3 bursts always carry the frame
  kPassThrough,  // the audio information filter: frames delivered unchanged, one per sample
};

// Results of the streaming calls, as the filter returns them.
enum class PathResult { kOk, kDropped, kFail };

class VivaAudioPath {
 public:
  VivaAudioPath(VivaBuild build, DeliverFn deliver);
  ~VivaAudioPath();
  VivaAudioPath(const VivaAudioPath&) = delete;
  VivaAudioPath& operator=(const VivaAudioPath&) = delete;

  // Settings, read by the streaming thread once per frame.
  void set_out_mode(int mode) { out_mode_ = mode; }
  int out_mode() const { return out_mode_; }
  void set_stream_type(int type) { stream_type_ = type; }
  int stream_type() const { return stream_type_; }
  void set_spdif_enable(bool on) { spdif_enable_ = on; }
  bool spdif_enable() const { return spdif_enable_; }
  void set_mute(bool on) { mute_ = on; }
  bool mute() const { return mute_; }
  void set_drop_input(bool on) { drop_input_ = on; }
  bool drop_input() const { return drop_input_; }

  // The output format agreed at connection; a frame of another rate or channel count is
  // delivered with that new format attached.
  void set_output_format(const OutputFormat& f) { stamper_.Agree(f); }

  // The last frame header cut (stream information for the property pages).
  FrameHeader last_header() const {
    std::lock_guard lock(info_lock_);
    return last_header_;
  }

  // Channel layout of the last AC-3 syncframe parsed: full-bandwidth channels and LFE flag.
  int ac3_nfchans() const { return ac3_nfchans_; }
  int ac3_lfeon() const { return ac3_lfeon_; }

  bool HandlesStreamType(int type) const;
  PathResult StartStreaming();
  PathResult StopStreaming();
  PathResult BeginFlush();
  PathResult EndFlush();
  PathResult Receive(const InputSample& s);

 private:
  void ResetFraming();
  PathResult ReceiveFramed(const InputSample& s);
  enum class Step { kFrame, kWait, kAgain };
  Step HeaderStep(FrameKind kind, FrameHeader* h);
  void ResetMpegSynthesis();
  void FrameLoop();
  bool NextAc3();
  bool NextMpeg();
  bool NextAac();
  void Deliver(size_t bytes, const FrameTime& t, int rate, int channels);
  // The information filter's step: the frame at the buffer's start goes out as it is.
  void PassFrame(const FrameHeader& h);

  const VivaBuild build_;
  DeliverFn deliver_;
  std::atomic<int> out_mode_{2};
  std::atomic<int> stream_type_{0};
  std::atomic<bool> spdif_enable_{true};
  std::atomic<bool> mute_{false};
  std::atomic<bool> drop_input_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> ac3_nfchans_{0};
  std::atomic<int> ac3_lfeon_{0};

  mutable std::mutex info_lock_;
  FrameHeader last_header_;
  bool need_sync_ = true;
  int path_type_ = -1;  // stream type the framing state belongs to
  uint64_t in_offset_ = 0;
  size_t id3_skip_ = 0;
  AssemblyBuffer buf_;
  TimeTracker times_;
  std::vector<uint8_t> out_;
  OutputStamper stamper_;
  vantra::ac3::Ac3Decoder ac3_;
  std::unique_ptr<vantra::mpa::CMpegAudioDecoder> mpeg_;
  AacDecoder aac_;
  int aac_mode_ = 0;
};

}  // namespace viva
