/*
 * Turns input samples into PCM or bursts, one frame at a time. Receive fills the splitter and
 * TakeFrames loops over it: Extract brings a whole frame to the buffer's start, CheckFormat
 * reports a new rate or channel count, Ac3Frame or MpegAacFrame fills out_, and Deliver stamps the
 * result and passes it on. OpenDecoder must run before ConfigureOutput, which acts only while AC-3
 * is open. lock_ is held through all of this, delivery included, while the values the engine polls
 * are atomics read without it. Where both locks are needed, lock_ is taken before
 * MpegDecoderLock().
 */
#include "ac3dec/audio_decoder_manager.h"

#include <cstring>

#include "vantra/audiofilt/iec61937.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"
#include "win/sync.h"

namespace ac3dec {
namespace {

constexpr size_t kSplitterBytes = 102400;
// 4 blocks of 1024 samples in 6 channels of 2 bytes make 49152.
constexpr size_t kOutputBytes = 49152;  // an ADTS frame of four raw blocks in 5.1

}  // namespace

AudioDecoderManager::AudioDecoderManager(DeliverFn deliver)
    : deliver_(std::move(deliver)), splitter_(kSplitterBytes), out_(kOutputBytes),
      ac3_(vantra::ac3::Ac3Build::kNewer) {}

AudioDecoderManager::~AudioDecoderManager() {
  // The reset is explicit because the member's own destruction would come after this lock had been
  // released.
  std::lock_guard mpeg(MpegDecoderLock());
  mpeg_.reset();
}

// ---- IAudioDec -------------------------------------------------------------------------------

bool AudioDecoderManager::SetAudioOutMode(int mode) {
  if (!IsValidOutMode(mode)) return false;  // no output type exists for it
  std::lock_guard lock(lock_);
  out_mode_ = mode;
  ac3_lfe_out_ = mode != kModeStereo;
  ConfigureOutput();
  return true;
}

bool AudioDecoderManager::SetAudioFormat(int format) {
  if (!IsValidStreamType(format)) return false;
  std::lock_guard lock(lock_);
  // Kept for later starts, where StartStreaming lets it replace the type that SetInputType stored.
  format_forced_ = true;
  forced_format_ = format;
  if (stream_type_ == kStreamAc3) {  // an AC-3 stream switches at once; others at the next start
    stream_type_ = format;
    OpenDecoder(format);
    ConfigureOutput();
  }
  return true;
}

void AudioDecoderManager::SetControl(int code, const void* value) {
  switch (code) {
    case kCtlMuteOn0: case kCtlMuteOn2: case kCtlMuteOn4:
      drop_ = true;
      break;
    case kCtlMuteOff1: case kCtlMuteOff3: case kCtlMuteOff5:
      drop_ = false;
      break;
    case kCtlSpdifOn:  // the digital output carries the stream
      spdif_enable_ = true;
      break;
    case kCtlSpdifOff:  // the digital output carries silence; PCM is untouched
      spdif_enable_ = false;
      break;
    case kCtlSetEvent:
      event_ = value ? *static_cast<const HANDLE*>(value) : nullptr;
      break;
    case kCtlCompRf:
    case kCtlCompLine: {
      // The streaming thread may be inside the AC-3 decoder, so this case takes the lock; the
      // other cases only store atomics.
      std::lock_guard lock(lock_);
      comp_mode_ = code == kCtlCompRf ? 3 : 2;
      int32_t v = comp_mode_;
      ac3_.SetParam(vantra::ac3::kAc3ParamCompression, &v);
      break;
    }
    default:
      break;
  }
}

bool AudioDecoderManager::GetStreamInfo(int code, int32_t* value) const {
  if (!value) return false;
  switch (code) {
    case kInfoNumOfChAc3: *value = full_channels_; return true;
    case kInfoLfeOnAc3: *value = lfe_on_; return true;
    case kInfoEventCode: *value = event_code_; return true;
    case kInfoChangeFsInfo: *value = sample_rate_; return true;
    case kInfoCompMode: *value = comp_mode_; return true;
    default: return false;
  }
}

void AudioDecoderManager::SetInputType(int stream_type, int sample_rate) {
  stream_type_ = stream_type;
  sample_rate_ = sample_rate;
}

int AudioDecoderManager::SamplesPerFrame() const {
  switch (stream_type_) {
    case kStreamAc3: return 1536;
    case kStreamAac: return 1024;
    case kStreamMpeg1:
    case kStreamMpeg2: return 1152;
    default: return 0;
  }
}

void AudioDecoderManager::SetOutputFormat(const OutputFormat& f) {
  std::lock_guard lock(lock_);
  stamper_.Agree(f);
}

// ---- decoders --------------------------------------------------------------------------------

void AudioDecoderManager::OpenDecoder(int type) {
  decoder_type_ = type;
  // Bytes gathered for the previous type are thrown away, but in_offset_ counts on, so stream
  // offsets are not used twice.
  splitter_.Clear();
  times_.Reset();
  split_kind_ = type == kStreamAc3 ? FrameKind::kAc3 : type == kStreamAac ? FrameKind::kAdts : FrameKind::kMpeg;
  if (type == kStreamAc3) {
    ac3_.Reset();
  } else if (type == kStreamAac) {
    aac_.Open();
  } else {
    std::lock_guard mpeg(MpegDecoderLock());
    // Created at the first MPEG start and kept by CloseDecoder, so a reused decoder needs the
    // reset that follows.
    if (!mpeg_) mpeg_ = std::make_unique<vantra::mpa::CMpegAudioDecoder>();
    mpeg_->SetParam(vantra::mpa::kParamSynthReset, nullptr);
  }
}

void AudioDecoderManager::CloseDecoder() {
  if (decoder_type_ == kStreamAac) aac_.Close();
  ac3_.Close();
  // With no decoder open, TakeFrames still removes frames from the splitter but decodes none.
  decoder_type_ = -1;
}

void AudioDecoderManager::ConfigureOutput() {
  if (decoder_type_ != kStreamAc3) return;
  // Two channels: the decoder's own 2/0 downmix without LFE; 5.1: every slot.
  int32_t lfe = ac3_lfe_out_, config = out_mode_ == kModeStereo ? 2 : 7, comp = comp_mode_;
  // For each output slot L, R, C, LFE, Ls, Rs this names the decoder's channel, counted in the
  // order L, C, R, Ls, Rs, LFE; slot 3 therefore takes channel 5.
  int32_t routing[6] = {0, 2, 1, 5, 3, 4};
  ac3_.Reset();
  ac3_.SetParam(vantra::ac3::kAc3ParamLfeOutput, &lfe);
  ac3_.SetParam(vantra::ac3::kAc3ParamOutputConfig, &config);
  ac3_.SetParam(vantra::ac3::kAc3ParamRouting, routing);
  ac3_.SetParam(vantra::ac3::kAc3ParamCompression, &comp);
}

void AudioDecoderManager::StartStreaming() {
  std::lock_guard lock(lock_);
  // The type has to be settled first, since OpenDecoder chooses both the decoder and the sync to
  // search for by it.
  if (format_forced_) stream_type_ = forced_format_;
  OpenDecoder(stream_type_);
  ConfigureOutput();
}

void AudioDecoderManager::StopStreaming() {
  std::lock_guard lock(lock_);
  // A mute ends with the run, so the next start is audible.
  drop_ = false;
  CloseDecoder();
}

void AudioDecoderManager::Flush() {
  std::lock_guard lock(lock_);
  // Bytes from before the flush must not join those after it into one frame, nor pass on their
  // times.
  splitter_.Clear();
  times_.Reset();
  if (decoder_type_ == kStreamAc3) ac3_.Reset();
}

void AudioDecoderManager::SignalEvent(int code) {
  // Stored before the event is set, so a thread woken by it reads the new code.
  event_code_ = code;
  if (HANDLE e = event_) SetEvent(e);
}

// ---- streaming -------------------------------------------------------------------------------

void AudioDecoderManager::Receive(const InputSample& s) {
  if (drop_ || !s.data) return;
  std::lock_guard lock(lock_);
  if (s.discontinuity) {
    channels_ = 0;  // the next frame reports its channels again
    splitter_.Clear();
    times_.Reset();
    if (decoder_type_ == kStreamAac) aac_.Open();  // initialised again by the next frame
  }
  const uint8_t* p = s.data;
  size_t n = s.size;
  // Ties the sample's start time to the stream offset of its first byte, so it must come before
  // Append moves in_offset_ on. Ac3Frame and MpegAacFrame look the time up again by the frame's
  // offset.
  times_.OnInput(in_offset_, s.has_time, s.start);
  // In pieces no larger than the room left, frames taken after each: a stream never
  // overflows the splitter, and data without any frame in it is dropped as it is scanned.
  while (n > 0) {
    // May take fewer than n bytes when the splitter is nearly full; the loop brings the rest once
    // frames have made room.
    size_t k = splitter_.Append(p, n, in_offset_);
    p += k;
    n -= k;
    in_offset_ += k;
    if (!TakeFrames(false)) return;
    if (splitter_.room() == 0) splitter_.Clear();  // nothing but unframed bytes: start afresh
  }
}

void AudioDecoderManager::EndOfStream() {
  if (drop_) return;
  std::lock_guard lock(lock_);
  TakeFrames(true);
  splitter_.Clear();
}

bool AudioDecoderManager::TakeFrames(bool last) {
  FrameHeader h;
  while (Extract(&h, last)) {
    CheckFormat(h);
    // A mute that arrives while frames are being taken stops here, before the next one is decoded.
    if (drop_) return false;
    if (decoder_type_ == kStreamAc3) Ac3Frame(h);
    else if (decoder_type_ >= kStreamAac && decoder_type_ <= kStreamMpeg2) MpegAacFrame(h);
    // Dropped only after decoding, because the frame is read in place from the splitter.
    splitter_.Drop(h.length);
  }
  return true;
}

bool AudioDecoderManager::Extract(FrameHeader* h, bool last) {
  const uint8_t* d = splitter_.data();
  size_t count = splitter_.size(), i = 0;
  bool ac3 = split_kind_ == FrameKind::kAc3;
  // When nothing is found, i ends kHeaderBytes - 1 bytes before the end of the data. The final
  // Drop keeps that tail, so a header split between two inputs is still found.
  for (; i + kHeaderBytes <= count; ++i) {
    FrameHeader f;
    if (ac3) {
      if (!IsSync(FrameKind::kAc3, d + i) || !ParseAc3Header(d + i, count - i, &f)) continue;
      full_channels_ = f.nfchans;  // every header met tells the engine the layout
      lfe_on_ = f.lfeon;
    } else if (!IsSync(FrameKind::kMpeg, d + i) || !ParseMpegOrAdtsHeader(d + i, count - i, &f)) {
      continue;
    }
    // The 2 extra bytes are the next frame's sync. An AC-3 frame of 1792 bytes waits until 1794
    // are there; at the stream's end 1792 are enough.
    if (count - i < f.length + 2) {
      // The frame and the next sync are not all here yet; at the end, the data ends with it.
      if (!last || count - i < f.length) break;
    } else if (!IsSync(ac3 ? FrameKind::kAc3 : FrameKind::kMpeg, d + i + f.length)) {
      // Without a sync right behind it the match was a chance pattern, so the search goes on from
      // the next byte.
      continue;
    }
    splitter_.Drop(i);
    if (!ac3 && f.kind == FrameKind::kAdts && split_kind_ != FrameKind::kAdts) {
      // ADTS frames on a stream announced as MPEG audio: decode them as AAC from here on.
      stream_type_ = kStreamAac;
      // Set by hand instead of through OpenDecoder, which would clear the splitter and lose the
      // frame just found.
      decoder_type_ = kStreamAac;
      split_kind_ = FrameKind::kAdts;
      aac_.Open();
    }
    *h = f;
    return true;
  }
  splitter_.Drop(i);
  return false;
}

void AudioDecoderManager::CheckFormat(const FrameHeader& h) {
  if (h.rate != sample_rate_) {
    // The output follows the new rate: the next delivered sample carries the new format.
    sample_rate_ = h.rate;
    SignalEvent(kEventSampleRate);
  }
  // Zero means no frame has been seen since the start or the last discontinuity, so the count is
  // reported even if it equals the earlier one.
  if (channels_ == 0) {
    channels_ = h.channels;
    SignalEvent(kEventChannels);
  } else if (channels_ != h.channels) {
    if (decoder_type_ == kStreamAac) aac_.Open();  // re-initialised for the new layout
    channels_ = h.channels;
    SignalEvent(kEventChannels);
  }
}

void AudioDecoderManager::Ac3Frame(const FrameHeader& h) {
  const uint8_t* frame = splitter_.data();
  // Taken before any early return, so a frame that fails to decode still uses up its place in the
  // timing.
  FrameTime t = times_.Take(splitter_.offset(), h.samples, h.rate);
  int mode = out_mode_;
  if (mode == kModeSpdif) {
    // The frame is packed undecoded, and the result goes out as two-channel data at the stream's
    // rate. With S/PDIF switched off the last argument asks for a silent burst, so output
    // continues.
    size_t bytes = PackBurst(kBurstAc3, frame, h.length, out_.data(), out_.size(), !spdif_enable_);
    Deliver(bytes, h.rate, 2, t);
    return;
  }
  size_t produced = 0;
  if (ac3_.DecodeFrameBytes(frame, h.length, reinterpret_cast<int16_t*>(out_.data()), vantra::ac3::kAc3PcmBufferBytes,
                            &produced) != vantra::ac3::kAc3Ok)
    return;  // the frame is dropped
  Deliver(produced, h.rate, ModeChannels(mode), t);
}

void AudioDecoderManager::MpegAacFrame(const FrameHeader& h) {
  const uint8_t* frame = splitter_.data();
  FrameTime t = times_.Take(splitter_.offset(), h.samples, h.rate);
  int mode = out_mode_;
  auto* pcm = reinterpret_cast<int16_t*>(out_.data());
  if (mode == kModeSpdif) {
    BurstType type = h.kind == FrameKind::kAdts ? kBurstAac : h.layer == 1 ? kBurstMpegLayer1 : kBurstMpegLayer2;
    Deliver(PackBurst(type, frame, h.length, out_.data(), out_.size(), !spdif_enable_), h.rate, 2, t);
    return;
  }
  if (h.kind == FrameKind::kAdts) {
    // The decoder is set up for one speaker mode, so a mode change reopens it with the current
    // frame. If Init fails, that frame is dropped.
    if (!aac_.Ready() || aac_mode_ != mode) {
      aac_.Open();
      aac_mode_ = mode;
      if (aac_.Init(frame, h.length, mode) < 0) return;
    }
    size_t bytes = aac_.Decode(frame, h.length, mode, pcm, out_.size());
    Deliver(bytes, aac_.rate() ? aac_.rate() : h.rate, ModeChannels(mode), t);
    return;
  }
  int32_t r;
  int frames, channels;
  {
    std::lock_guard mpeg(MpegDecoderLock());
    if (!mpeg_) return;
    r = mpeg_->Decode(frame, splitter_.size(), pcm);
    // Read under the same lock as Decode, so both values belong to this frame.
    frames = mpeg_->GetLastSampleFrames();
    channels = mpeg_->GetLastChannels();
  }
  if (r != vantra::mpa::kDecodeOk || frames <= 0) return;
  // The decoder writes a mono frame as two identical channels; the layout spreads the pair.
  size_t bytes = SpreadToMode(pcm, static_cast<size_t>(frames), channels, mode, pcm, out_.size());
  Deliver(bytes, h.rate, ModeChannels(mode), t);
}

void AudioDecoderManager::Deliver(size_t bytes, int rate, int channels, const FrameTime& t) {
  // Decoders that produced nothing end here, so no empty sample is sent.
  if (bytes == 0) return;
  OutputSample o = stamper_.Make(out_.data(), bytes, t, t.fresh, {rate, channels});
  // Runs with lock_ held, and lock_ is not recursive: the callback must not call a method that
  // takes it, such as SetAudioOutMode or Flush, on this thread. The next frame overwrites out_.
  deliver_(o);
}

}  // namespace ac3dec
