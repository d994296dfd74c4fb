#include "tdmb/avi_converter.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tdmb/trace.h"
#include "win/debug.h"

namespace tdmb {

namespace {
constexpr int kDummyStart = 1;
constexpr int kDummyBroken = 2;
const char* const kReasons[] = {"", "AUDIO_DUMMY_START", "AUDIO_DUMMY_BROKEN", "AUDIO_DUMMY_VIDEO_FRMAME",
                                "AUDIO_DUMMY_OTHERS"};
constexpr unsigned kAotErBsac = 22;
}  // namespace

CAviConverter::~CAviConverter() { Close(); }

void CAviConverter::Trace(bool always, const char* fmt, ...) {
  if (!always && !verbose_) return;
  va_list ap;
  va_start(ap, fmt);
  ParserTraceV(fmt, ap);
  va_end(ap);
}

void CAviConverter::EnableConvert(const std::string& name) {
  std::lock_guard lock(lock_);
  name_ = name.substr(0, 1023);
  size_t dot = name_.rfind('.');
  // Without an extension the split files follow the whole name (not the start of the path).
  nameOffset_ = dot == std::string::npos ? name_.size() : dot;
  counter_ = 0;
  wanted_ = true;
}

void CAviConverter::DisableConvert() {
  std::lock_guard lock(lock_);
  wanted_ = false;
}

bool CAviConverter::SetConvertSize(uint32_t mb) {
  std::lock_guard lock(lock_);
  if (mb < 5 || mb > 1024) return false;
  sizeMb_ = mb;
  sizeLimit_ = uint64_t{mb} * 1048576 - kAviHeaderArea;
  return true;
}

void CAviConverter::SetPictureSize(uint32_t width, uint32_t height) {
  std::lock_guard lock(lock_);
  width_ = width;
  height_ = height;
}

void CAviConverter::CheckEnable() {
  std::lock_guard lock(lock_);
  if (enabled_) {
    if (wanted_ && open_ && writer_ && writer_->IsOpen() && static_cast<uint64_t>(writer_->GetSize()) > sizeLimit_)
      RotateLocked();
    if (!wanted_) {
      CloseLocked();
      enabled_ = false;
      Trace(false, "AVI writer: Enable -> Disable\n");
    }
  } else if (wanted_) {
    OpenLocked();
    enabled_ = true;
    Trace(false, "AVI writer: Disable -> Enable\n");
  }
}

HRESULT CAviConverter::OpenLocked() {
  if (open_) return S_OK;
  configured_ = false;
  if (!decoder_) decoder_ = std::make_unique<DmbAudioDecoder>();
  if (!encoder_) {
    auto e = std::make_unique<CMp3Encoder>();
    e->Configure(48000, mp3Kbps_, 0);
    if (!e->Init()) {
      Trace(true, "AVI Converter: MP3 encoder creation failed!\n");
      return E_FAIL;
    }
    encoder_ = std::move(e);
  }
  if (!writer_) writer_ = std::make_unique<CAviWriter>();
  refSet_ = false;
  open_ = true;
  framesWritten_ = audioFrames_ = previousDelta_ = 0;
  return S_OK;
}

void CAviConverter::Close() {
  std::lock_guard lock(lock_);
  CloseLocked();
}

void CAviConverter::CloseLocked() {
  if (!open_) return;
  if (decoder_) decoder_->Reset();
  decoder_.reset();
  configured_ = false;
  if (encoder_) {
    // The encoder's last frames belong to the recording: they end the audio track.
    encoder_->Close(mp3_);
    if (refSet_ && audioFrames_ > 0 && !mp3_.empty() && writer_)
      writer_->WriteChunk(mp3_.data(), static_cast<uint32_t>(mp3_.size()), true, kAviChunkAudio);
    encoder_.reset();
  }
  Trace(false, "Video Avg Frame rate = %f\n", 30.0);
  if (writer_) {
    writer_->SetFrameRate(30.0);
    if (writer_->Close() != S_OK)
      Trace(true, "AVI writer: the file could not be written completely( %s )\n", name_.c_str());
    writer_.reset();
  }
  open_ = false;
  refSet_ = false;
  previousDelta_ = framesWritten_ = audioFrames_ = 0;
}

void CAviConverter::RotateLocked() {
  CloseLocked();
  Trace(false, "AVI writer : Change filename.\n");
  Trace(false, "      previous file name: %s\n", name_.c_str());
  char number[16];
  std::snprintf(number, sizeof number, "%03d.avi", counter_);
  name_ = name_.substr(0, nameOffset_) + number;
  Trace(false, "      current  file name: %s\n", name_.c_str());
  ++counter_;
  OpenLocked();
}

void CAviConverter::WriteFailed() {
  // A full or failing disk: the file is closed with what it holds and conversion waits until
  // it is switched off and on again.
  Trace(true, "AVI writer: write failed, file closed( %s )\n", name_.c_str());
  CloseLocked();
}

void CAviConverter::OnVideoSample(const ConvertSample& s) {
  std::lock_guard lock(lock_);
  if (!open_ || !s.data || s.length == 0) return;
  bool key = s.length > 4 && (s.data[4] & 0x1F) == 7;
  if (!refSet_) {
    if (!key) return;
    if (writer_->Open(name_) != S_OK) {
      Trace(true, "Cannot Open avi file( %s )\n", name_.c_str());
      return;
    }
    writer_->SetVideoFormat(30.0, width_, height_);
    writer_->SetAudioFormat(48000, 2, mp3Kbps_ * 1000);
    reference_ = s.start;
    Trace(true, "AVI writer: Reference time = %lld\n", static_cast<long long>(reference_));
    framesWritten_ = audioFrames_ = previousDelta_ = 0;
    refSet_ = true;
  }
  if (s.length > UINT32_MAX) return;
  int64_t delta = s.start - reference_;
  // The picture's place on the 30 fps timeline, to the nearest frame: times in whole 100 ns
  // units fall just short of the frame boundaries, and truncating them would lose a frame.
  auto missing = std::llround(static_cast<double>(delta) / 333333.333) - framesWritten_;
  if (missing > 0) {
    // Bounded: a jump of hours must not write millions of empty chunks.
    int64_t fill = std::min<int64_t>(missing, 30 * 60);
    for (int64_t i = 0; i < fill; ++i)
      if (writer_->WriteChunk(nullptr, 0, true, kAviChunkVideo) != S_OK) return WriteFailed();
    framesWritten_ += missing;
    Trace(false, "Skipped Frames = %d\n", static_cast<int>(missing));
  } else if (missing < 0) {
    Trace(false, "AVI Writer: Warnning ( SkippedFrames < 0 , %d )\n", static_cast<int>(missing));
  }
  if (writer_->WriteChunk(s.data, static_cast<uint32_t>(s.length), key, kAviChunkVideo) != S_OK) return WriteFailed();
  ++framesWritten_;
  previousDelta_ = delta;
}

void CAviConverter::OnAudioSample(const ConvertSample& s) {
  std::lock_guard lock(lock_);
  if (!open_ || !s.data || s.length <= sizeof(DmbAudioConfig)) return;
  DmbAudioConfig cfg;
  std::memcpy(&cfg, s.data, sizeof cfg);
  if (!configured_ || cfg.samplingFrequencyIndex != current_.samplingFrequencyIndex ||
      cfg.channelConfiguration != current_.channelConfiguration || cfg.frameLengthFlag != current_.frameLengthFlag ||
      cfg.audioObjectType != current_.audioObjectType) {
    current_ = cfg;
    configured_ = true;
    if (!decoder_->Configure(cfg) && !unsupportedTraced_) {
      Trace(true, "AVI Converter: audio object type %u is not decoded; the audio track is silence\n",
            cfg.audioObjectType);
      unsupportedTraced_ = true;
    }
  }
  const uint8_t* p = s.data + sizeof cfg;
  size_t left = s.length - sizeof cfg;
  bool bsac = cfg.audioObjectType == kAotErBsac;
  for (int i = 0; left > 0; ++i) {
    size_t frame = left;
    if (bsac) {
      // Each ER-BSAC frame begins with its own 11-bit byte length.
      if (left < 2) break;
      frame = size_t{p[0]} * 8 + (p[1] >> 5);
      if (frame == 0 || frame > left) break;
    }
    pcm_.clear();
    if (decoder_->Supported()) {
      if (!decoder_->Decode(p, frame, pcm_)) pcm_.clear();
    } else if (decoder_->SampleRate() > 0) {
      // Silence for the frame's duration keeps the audio track in step with the video.
      pcm_.assign(size_t{decoder_->FrameLength()} * 48000 / decoder_->SampleRate() * 2, 0);
    }
    if (!pcm_.empty()) Mp3Path(pcm_, s, i > 0);
    if (!open_) return;
    p += frame;
    left -= frame;
  }
}

void CAviConverter::Mp3Path(const std::vector<int16_t>& pcm, const ConvertSample& s, bool continuation) {
  if (!refSet_ || pcm.empty()) return;
  int64_t frames = static_cast<int64_t>(pcm.size() / 2);
  int64_t since = s.start - reference_;
  if (audioFrames_ == 0) {
    if (since <= 0) return;
    InsertSilence(since, kDummyStart);
    audioFrames_ = since * 3 / 625 + frames;
  } else if (continuation) {
    audioFrames_ += frames;
  } else {
    int64_t gap = since - audioFrames_ * 625 / 3;
    if (gap > 240000 || s.discontinuity) {
      if (gap > 0) InsertSilence(gap, kDummyBroken);
      audioFrames_ += gap * 3 / 625;
    }
    audioFrames_ += frames;
  }
  if (!open_) return;
  EncodeAndWrite(pcm.data(), pcm.size());
}

void CAviConverter::InsertSilence(int64_t duration, int reason) {
  int64_t frames = duration * 3 / 625;
  Trace(false, "AVI writer: Add audio dummy sample = %d( %s )\n", static_cast<int>(frames), kReasons[reason]);
  static const int16_t kZeros[512] = {};
  // Bounded like the video filler: at most a minute of silence per gap.
  frames = std::min<int64_t>(frames, 48000 * 60);
  while (frames > 0 && open_) {
    int64_t n = std::min<int64_t>(frames, 256);
    EncodeAndWrite(kZeros, static_cast<size_t>(n) * 2);
    frames -= n;
  }
}

void CAviConverter::EncodeAndWrite(const int16_t* pcm, size_t values) {
  if (encoder_ && encoder_->Encode(pcm, values, mp3_)) WriteAudio(mp3_);
}

void CAviConverter::WriteAudio(const std::vector<uint8_t>& mp3) {
  if (writer_->WriteChunk(mp3.data(), static_cast<uint32_t>(mp3.size()), true, kAviChunkAudio) != S_OK) WriteFailed();
}

}  // namespace tdmb
