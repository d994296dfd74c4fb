#include "viva/viva_audio_path.h"

#include <cstring>

#include "vantra/audiofilt/headers.h"
#include "vantra/audiofilt/iec61937.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"

namespace viva {
namespace {

constexpr size_t kAssemblyBytes = 38400;
// Decoded PCM or one burst: an AC-3 5.1 frame is 18,432 bytes; an ADTS frame with four raw
// blocks in 5.1 is 49,152.
constexpr size_t kOutputBytes = 49152;

}  // namespace

VivaAudioPath::VivaAudioPath(VivaBuild build, DeliverFn deliver)
    : build_(build), deliver_(std::move(deliver)), buf_(kAssemblyBytes), out_(kOutputBytes),
      ac3_(vantra::ac3::Ac3Build::kViva) {
  // Full 3/2 decode with LFE, routed to L, R, C, LFE, Ls, Rs; the speaker layout folds it.
  int32_t config = 7, lfe = 1, routing[6] = {0, 2, 1, 5, 3, 4};
  ac3_.SetParam(vantra::ac3::kAc3ParamOutputConfig, &config);
  ac3_.SetParam(vantra::ac3::kAc3ParamLfeOutput, &lfe);
  ac3_.SetParam(vantra::ac3::kAc3ParamRouting, routing);
  std::lock_guard lock(MpegDecoderLock());
  mpeg_ = std::make_unique<vantra::mpa::CMpegAudioDecoder>();
}

VivaAudioPath::~VivaAudioPath() {
  std::lock_guard lock(MpegDecoderLock());
  mpeg_.reset();
}

bool VivaAudioPath::HandlesStreamType(int type) const {
  if (type == kStreamAac) return build_ == VivaBuild::kOlder;  // the information filter has no output type for it
  return type == kStreamAc3 || type == kStreamMpeg1 || type == kStreamMpeg2;
}

void VivaAudioPath::ResetFraming() {
  buf_.Clear();
  times_.Reset();
  need_sync_ = true;
  id3_skip_ = 0;
  stopping_ = false;
}

PathResult VivaAudioPath::StartStreaming() {
  int type = stream_type_;
  if (!HandlesStreamType(type)) return PathResult::kFail;
  drop_input_ = false;
  ResetFraming();
  path_type_ = type;
  ac3_.Reset();
  aac_.Close();
  ResetMpegSynthesis();
  return PathResult::kOk;
}

void VivaAudioPath::ResetMpegSynthesis() {
  std::lock_guard lock(MpegDecoderLock());
  mpeg_->SetParam(vantra::mpa::kParamSynthReset, nullptr);
}

PathResult VivaAudioPath::StopStreaming() {
  if (!HandlesStreamType(stream_type_)) return PathResult::kFail;
  stopping_ = true;
  aac_.Close();
  return PathResult::kOk;
}

PathResult VivaAudioPath::BeginFlush() {
  if (!HandlesStreamType(stream_type_)) return PathResult::kFail;
  stopping_ = true;
  return PathResult::kOk;
}

PathResult VivaAudioPath::EndFlush() {
  if (!HandlesStreamType(stream_type_)) return PathResult::kFail;
  ResetFraming();
  ac3_.Reset();
  aac_.Close();  // opened afresh on the next frame
  ResetMpegSynthesis();
  return PathResult::kOk;
}

PathResult VivaAudioPath::Receive(const InputSample& s) {
  if (drop_input_) return PathResult::kOk;
  int type = stream_type_;
  if (!HandlesStreamType(type)) return PathResult::kFail;
  if (!s.data) return PathResult::kOk;
  if (type != path_type_) {  // the stream type was changed while streaming: start afresh
    ResetFraming();
    path_type_ = type;
  }
  if (s.discontinuity) {
    ResetFraming();
    if (type == kStreamAc3) ac3_.Reset();
  } else if (stopping_) {
    return PathResult::kOk;
  }
  return ReceiveFramed(s);
}

PathResult VivaAudioPath::ReceiveFramed(const InputSample& s) {
  const uint8_t* p = s.data;
  size_t n = s.size;
  uint64_t at = in_offset_;
  in_offset_ += n;
  times_.OnInput(at, s.has_time, s.start);
  // Collect in pieces no larger than the room left, cutting frames after each, so no input
  // is lost however large the sample.
  while (n > 0 && !stopping_) {
    if (buf_.room() == 0) buf_.Drop(1);  // cannot happen with frames below the capacity; keeps moving
    size_t k = buf_.Append(p, n, at);
    p += k;
    n -= k;
    at += k;
    FrameLoop();
  }
  return PathResult::kOk;
}

void VivaAudioPath::FrameLoop() {
  for (;;) {
    if (stopping_) return;
    bool more = false;
    switch (path_type_) {
      case kStreamAc3: more = NextAc3(); break;
      case kStreamAac: more = NextAac(); break;
      default: more = NextMpeg(); break;
    }
    if (!more) return;
  }
}

// One step of the AC-3 framer: false when it must wait for more data.
bool VivaAudioPath::NextAc3() {
  const uint8_t* b = buf_.data();
  size_t fill = buf_.size();
  if (fill < kHeaderBytes) return false;
  if (!IsSync(FrameKind::kAc3, b)) {
    size_t k = 1;
    while (k + 1 < fill && !IsSync(FrameKind::kAc3, b + k)) ++k;
    buf_.Drop(k);  // keeps a last 0x0B that may start a sync word
    return true;
  }
  FrameHeader h;
  if (!ParseAc3Header(b, fill, &h)) {
    buf_.Drop(1);  // a false or damaged sync word: look past it
    return true;
  }
  ac3_nfchans_ = h.nfchans;
  ac3_lfeon_ = h.lfeon;
  if (fill < h.length) return false;
  if (build_ == VivaBuild::kPassThrough) {
    PassFrame(h);
    return true;
  }
  int mode = out_mode_;
  FrameTime t = times_.Take(buf_.offset(), h.samples, h.rate);
  if (mode == kModeSpdif) {
    bool silent = build_ == VivaBuild::kViva && !spdif_enable_;
    size_t bytes = PackBurst(kBurstAc3, b, h.length, out_.data(), out_.size(), silent);
    buf_.Drop(h.length);
    Deliver(bytes, t, build_ == VivaBuild::kViva ? 48000 : h.rate, 2);
    return true;
  }
  ac3_.SetSpeakerLayout(mode);
  size_t produced = 0;
  int r = ac3_.DecodeFrameBytes(b, h.length, reinterpret_cast<int16_t*>(out_.data()),
                                vantra::ac3::kAc3PcmBufferBytes, &produced);
  if (r != vantra::ac3::kAc3Ok) {
    buf_.Drop(2);  // skip the damaged frame's sync word and search on
    return true;
  }
  buf_.Drop(h.length);
  Deliver(produced, t, h.rate, ModeChannels(mode));
  return true;
}

// Judges the header at the buffer's start: kFrame when a whole frame is there, kWait for more
// data, kAgain after dropping a false start. MPEG and ADTS sync words are common inside frame
// data, so while a frame start is sought a header counts only when the next frame's sync
// follows it.
VivaAudioPath::Step VivaAudioPath::HeaderStep(FrameKind kind, FrameHeader* h) {
  size_t fill = buf_.size();
  if (fill < kHeaderBytes) return Step::kWait;
  if (!ParseHeader(kind, buf_.data(), fill, h)) {
    buf_.Drop(1);
    return Step::kAgain;
  }
  if (need_sync_ && kind != FrameKind::kAc3) {
    if (fill < h->length + 2) return Step::kWait;
    if (!IsSync(kind, buf_.data() + h->length)) {
      buf_.Drop(1);
      return Step::kAgain;
    }
    need_sync_ = false;
  }
  return fill < h->length ? Step::kWait : Step::kFrame;
}

bool VivaAudioPath::NextMpeg() {
  FrameHeader h;
  if (Step st = HeaderStep(FrameKind::kMpeg, &h); st != Step::kFrame) return st == Step::kAgain;
  if (build_ == VivaBuild::kPassThrough) {
    PassFrame(h);
    return true;
  }
  const uint8_t* b = buf_.data();
  size_t fill = buf_.size();
  int mode = out_mode_;
  FrameTime t = times_.Take(buf_.offset(), h.samples, h.rate);
  if (mode == kModeSpdif) {
    size_t bytes = PackBurst(h.layer == 1 ? kBurstMpegLayer1 : kBurstMpegLayer2, b, h.length, out_.data(),
                             out_.size());
    buf_.Drop(h.length);
    Deliver(bytes, t, build_ == VivaBuild::kViva ? 48000 : h.rate, 2);
    return true;
  }
  int32_t r;
  int frames, channels;
  {
    std::lock_guard lock(MpegDecoderLock());
    r = mpeg_->Decode(b, fill, reinterpret_cast<int16_t*>(out_.data()));
    frames = mpeg_->GetLastSampleFrames();
    channels = mpeg_->GetLastChannels();
  }
  buf_.Drop(h.length);
  if (r != vantra::mpa::kDecodeOk || frames <= 0) return true;  // a failed frame delivers nothing
  auto* pcm = reinterpret_cast<int16_t*>(out_.data());
  size_t bytes = SpreadToMode(pcm, static_cast<size_t>(frames), channels, mode, pcm, out_.size());
  if (bytes) Deliver(bytes, t, h.rate, ModeChannels(mode));
  return true;
}

bool VivaAudioPath::NextAac() {
  if (id3_skip_ > 0) {  // a tag longer than what was buffered: skip it as it arrives
    size_t k = std::min(id3_skip_, buf_.size());
    buf_.Drop(k);
    id3_skip_ -= k;
    return id3_skip_ == 0 && buf_.size() > 0;
  }
  if (size_t tag = Id3v2TagSize(buf_.data(), buf_.size())) {
    id3_skip_ = tag;
    return true;
  }
  FrameHeader h;
  if (Step st = HeaderStep(FrameKind::kAdts, &h); st != Step::kFrame) return st == Step::kAgain;
  const uint8_t* b = buf_.data();
  int mode = out_mode_;
  if (mode != kModeSpdif && (!aac_.Ready() || aac_mode_ != mode)) {
    aac_.Open();
    aac_mode_ = mode;
    long used = aac_.Init(b, h.length, mode);
    if (used < 0) {
      buf_.Drop(h.length);  // not decodable: drop it rather than stall on it
      return true;
    }
  }
  FrameTime t = times_.Take(buf_.offset(), h.samples, h.rate);
  if (mode == kModeSpdif) {
    size_t bytes = PackBurst(kBurstAac, b, h.length, out_.data(), out_.size());
    buf_.Drop(h.length);
    if (bytes) Deliver(bytes, t, h.rate, 2);
    return true;
  }
  size_t bytes = aac_.Decode(b, h.length, mode, reinterpret_cast<int16_t*>(out_.data()), out_.size());
  buf_.Drop(h.length);
  if (bytes) Deliver(bytes, t, aac_.rate() ? aac_.rate() : h.rate, ModeChannels(mode));
  return true;
}

void VivaAudioPath::PassFrame(const FrameHeader& h) {
  {
    std::lock_guard lock(info_lock_);
    last_header_ = h;
  }
  FrameTime t = times_.Take(buf_.offset(), h.samples, h.rate);
  std::memcpy(out_.data(), buf_.data(), h.length);
  buf_.Drop(h.length);
  if (stopping_) return;
  deliver_(stamper_.Make(out_.data(), h.length, t, true, {h.rate, 2}));  // the type always says 2 channels
}

void VivaAudioPath::Deliver(size_t bytes, const FrameTime& t, int rate, int channels) {
  if (stopping_ || bytes == 0) return;
  if (mute_) std::memset(out_.data(), 0, bytes);
  OutputSample o = stamper_.Make(out_.data(), bytes, t, true, {rate, channels});
  deliver_(o);
}

}  // namespace viva
