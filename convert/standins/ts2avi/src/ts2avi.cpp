/*
 * Converts one programme of a transport stream to AVI: video is decoded, scaled and encoded as
 * MPEG-4, audio is copied as AC-3 or decoded, resampled and encoded as MP3. Ts2Avi takes the
 * process-wide lock, opens an Input by PIDs and hands it to a Job, whose Run sets up the encoders,
 * pumps packets through Convert and drains with Flush. StatusProcess takes no lock and works
 * through the atomics in Progress: it reads the byte counts and raises the stop flag that Convert
 * tests before each packet. GetAvInfo only probes the input and shares none of this state.
 */
#include "ts2avi/ts2avi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace ts2avi {
namespace {

constexpr int kMaxSide = 4096;

// The one conversion of the process: what StatusProcess reports and how it stops it.
struct Progress {
  std::mutex running;  // held by the running Ts2Avi
  std::atomic<bool> active{false}, stop{false};
  std::atomic<int64_t> read{0}, total{0};
  std::atomic<int64_t> startedMs{0};
};
Progress& State() {
  static Progress p;
  return p;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// An opened input with the programme's streams found by their PIDs.
struct Input {
  AVFormatContext* ctx = nullptr;
  int video = -1, audio = -1;
  ~Input() {
    if (ctx) avformat_close_input(&ctx);
  }
  // The stream id of a transport stream is its PID. A missing video PID is a failure, but an audio
  // PID that is zero, negative or not found just leaves audio at -1, and the result has no sound.
  // The destructor closes the context also after a failure here.
  bool Open(const char* name, int32_t videoPid, int32_t audioPid) {
    if (!name || !*name || avformat_open_input(&ctx, name, nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(ctx, nullptr) < 0) return false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVStream* s = ctx->streams[i];
      if (s->id == videoPid && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = int(i);
      if (audioPid > 0 && s->id == audioPid && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = int(i);
    }
    // Only MPEG-2 video is converted; a programme of other video is refused.
    return video >= 0 && ctx->streams[video]->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO &&
           ctx->streams[video]->codecpar->width > 0 && ctx->streams[video]->codecpar->height > 0;
  }
  AVRational FrameRate() const {
    AVRational r = ctx->streams[video]->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0) r = ctx->streams[video]->r_frame_rate;
    // Each encoded picture lasts one tick of this rate, so it must be plausible: 30000/1001
    // (29.97) passes, while 90000/1, or a rate unknown in both fields, becomes 25/1. The signs are
    // tested first, so av_q2d never divides by zero.
    if (r.num <= 0 || r.den <= 0 || av_q2d(r) > 120 || av_q2d(r) < 1) r = AVRational{25, 1};
    return r;
  }
};

AVCodecContext* OpenDecoder(const AVStream* s) {
  const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c || avcodec_parameters_to_context(c, s->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

// One conversion: decoders, encoders, converters and the AVI output.
class Job {
 public:
  // The input is borrowed and must outlive the job; the parameters are copied.
  Job(Input& in, const Ts2AviParams& p) : in_(in), p_(p) {}
  ~Job() {
    avcodec_free_context(&videoDec_);
    avcodec_free_context(&videoEnc_);
    avcodec_free_context(&audioDec_);
    avcodec_free_context(&audioEnc_);
    sws_freeContext(scale_);
    swr_free(&resample_);
    av_channel_layout_uninit(&inLayout_);
    if (fifo_) av_audio_fifo_free(fifo_);
    av_frame_free(&frame_);
    av_frame_free(&scaled_);
    av_frame_free(&audioFrame_);
    av_packet_free(&packet_);
    if (out_) {
      if (out_->pb) avio_closep(&out_->pb);
      avformat_free_context(out_);
    }
  }

  int32_t Run(const char* output) {
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return kBadOutput;
    if (avformat_alloc_output_context2(&out_, nullptr, "avi", output) < 0 || !out_) return kBadOutput;
    if (!OpenVideo()) return kBadInput;
    if (in_.audio >= 0 && !OpenAudio()) return kBadInput;
    // The file is opened only now, after the encoders, so an input that cannot be converted fails
    // before this step. The header in turn needs all streams to exist.
    if (avio_open(&out_->pb, output, AVIO_FLAG_WRITE) < 0) return kBadOutput;
    if (avformat_write_header(out_, nullptr) < 0) return kBadOutput;
    int32_t result = Convert();
    // A stopped conversion still ends with a complete file of what was converted.
    if (!Flush() && result == kOk) result = kBadOutput;
    // In both tests the call stands before the result check, so draining and trailer happen also
    // after kStopped, while an earlier error code is kept.
    if (av_write_trailer(out_) < 0 && result == kOk) result = kBadOutput;
    return result;
  }

 private:
  bool OpenVideo() {
    const AVStream* s = in_.ctx->streams[in_.video];
    videoDec_ = OpenDecoder(s);
    if (!videoDec_) return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) return false;
    videoEnc_ = avcodec_alloc_context3(codec);
    if (!videoEnc_) return false;
    const AVRational rate = in_.FrameRate();
    // Zero asks for the source's size. An asked size is rounded down to even, 721 to 720, because
    // 4:2:0 chroma has half the luma's width and height.
    videoEnc_->width = p_.width > 0 ? p_.width & ~1 : s->codecpar->width;
    videoEnc_->height = p_.height > 0 ? p_.height & ~1 : s->codecpar->height;
    videoEnc_->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one picture, matching the picture count used as pts: at 30000/1001, pts 300 is
    // 10.01 s.
    videoEnc_->time_base = av_inv_q(rate);
    videoEnc_->framerate = rate;
    videoEnc_->bit_rate = int64_t(std::clamp(p_.bitRate, 100'000.0f, 20'000'000.0f));
    videoEnc_->gop_size = std::clamp(p_.keyInterval, 1, 600);
    videoEnc_->max_b_frames = 0;
    videoEnc_->mb_decision = p_.quality <= 0 ? FF_MB_DECISION_RD : p_.quality == 1 ? FF_MB_DECISION_BITS : FF_MB_DECISION_SIMPLE;
    // The picture keeps the source's shape at the new size.
    AVRational sar = s->codecpar->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    // A 720x480 source with 32:27 pixels shows a 16:9 picture; at 640x480 that gives 16*480 to
    // 9*640, reduced to 4:3 pixels. The limit of 255 fits the 8 bits MPEG-4 part 2 has for each
    // number.
    const AVRational dar = av_mul_q(sar, AVRational{s->codecpar->width, s->codecpar->height});
    av_reduce(&videoEnc_->sample_aspect_ratio.num, &videoEnc_->sample_aspect_ratio.den,
              int64_t(dar.num) * videoEnc_->height, int64_t(dar.den) * videoEnc_->width, 255);
    videoEnc_->codec_tag = p_.mode == 2 ? MKTAG('D', 'X', '5', '0') : MKTAG('X', 'V', 'I', 'D');
    if (avcodec_open2(videoEnc_, codec, nullptr) < 0) return false;
    AVStream* o = avformat_new_stream(out_, nullptr);
    if (!o || avcodec_parameters_from_context(o->codecpar, videoEnc_) < 0) return false;
    o->time_base = videoEnc_->time_base;
    o->avg_frame_rate = rate;
    o->sample_aspect_ratio = videoEnc_->sample_aspect_ratio;
    videoOut_ = o->index;
    scaled_ = av_frame_alloc();
    if (!scaled_) return false;
    scaled_->format = AV_PIX_FMT_YUV420P;
    scaled_->width = videoEnc_->width;
    scaled_->height = videoEnc_->height;
    return av_frame_get_buffer(scaled_, 0) >= 0;
  }

  bool OpenAudio() {
    const AVStream* s = in_.ctx->streams[in_.audio];
    AVStream* o = avformat_new_stream(out_, nullptr);
    if (!o) return false;
    audioOut_ = o->index;
    // Copying needs both the mode and an AC-3 source; when AC-3 is asked for but the source is
    // something else, the audio goes on to MP3 below.
    if (p_.audioMode == kKeepAc3 && s->codecpar->codec_id == AV_CODEC_ID_AC3) {
      if (avcodec_parameters_copy(o->codecpar, s->codecpar) < 0) return false;
      o->codecpar->codec_tag = 0;
      o->time_base = AVRational{1, std::max(1, s->codecpar->sample_rate)};
      copyAudio_ = true;
      return true;
    }
    audioDec_ = OpenDecoder(s);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (!audioDec_ || !codec) return false;
    audioEnc_ = avcodec_alloc_context3(codec);
    if (!audioEnc_) return false;
    static constexpr int kRates[] = {48000, 44100, 32000};
    const int wanted = p_.sampleRate > 0 ? p_.sampleRate : audioDec_->sample_rate;
    // Rates other than these three become 48000, so 22050 gives 48000 while 44100 stays; Resample
    // does the conversion. More than two channels are mixed down to stereo.
    audioEnc_->sample_rate = std::find(std::begin(kRates), std::end(kRates), wanted) != std::end(kRates) ? wanted : 48000;
    const int channels = std::clamp(p_.channels > 0 ? p_.channels : audioDec_->ch_layout.nb_channels, 1, 2);
    av_channel_layout_default(&audioEnc_->ch_layout, channels);
    audioEnc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (codec->sample_fmts) {
      audioEnc_->sample_fmt = codec->sample_fmts[0];
      for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_FLTP) audioEnc_->sample_fmt = *f;
    }
    // A bit rate out of range is replaced, not clamped: 500 gives 128 kbit/s. A fraction is cut
    // off, so 192.5 gives 192000 bit/s.
    const float kbps = p_.mp3Kbps >= 32 && p_.mp3Kbps <= 320 ? p_.mp3Kbps : 128;
    audioEnc_->bit_rate = int64_t(kbps) * 1000;
    audioEnc_->time_base = AVRational{1, audioEnc_->sample_rate};
    if (avcodec_open2(audioEnc_, codec, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(o->codecpar, audioEnc_) < 0) return false;
    o->time_base = audioEnc_->time_base;
    // The frame size is known only once the encoder is open. Four frames is just a starting size,
    // since the queue grows when a write needs more room.
    fifo_ = av_audio_fifo_alloc(audioEnc_->sample_fmt, channels, 4 * std::max(1, audioEnc_->frame_size));
    audioFrame_ = av_frame_alloc();
    return fifo_ && audioFrame_;
  }

  int32_t Convert() {
    State().total = in_.ctx->pb ? std::max<int64_t>(0, avio_size(in_.ctx->pb)) : 0;
    for (;;) {
      if (State().stop) return kStopped;
      const int r = av_read_frame(in_.ctx, packet_);
      if (r < 0) break;
      // The packet's own place in the file: the reader itself runs ahead by what it probed.
      if (packet_->pos >= 0) State().read = std::max(State().read.load(), packet_->pos);
      bool ok = true;
      if (packet_->stream_index == in_.video) {
        ok = DecodeVideo(packet_);
      } else if (packet_->stream_index == in_.audio) {
        ok = copyAudio_ ? CopyAudio(packet_) : DecodeAudio(packet_);
      }
      av_packet_unref(packet_);
      if (!ok) return kBadOutput;
    }
    State().read = State().total.load();
    return kOk;
  }

  // Drains decoders and encoders; false when a write failed.
  bool Flush() {
    bool ok = true;
    // The order matters: each decoder is emptied before its encoder, as its last frames still have
    // to be encoded, and the short rest of the sample queue goes in between. "ok" is tested last
    // so that a failure does not skip the later steps. With copied audio both audio contexts are
    // null.
    if (videoDec_) ok = DecodeVideo(nullptr) && ok;
    if (videoEnc_) ok = Encode(videoEnc_, nullptr, videoOut_) && ok;
    if (audioDec_) ok = DecodeAudio(nullptr) && ok;
    if (audioEnc_) {
      ok = DrainFifo(true) && ok;
      ok = Encode(audioEnc_, nullptr, audioOut_) && ok;
    }
    return ok;
  }

  bool DecodeVideo(const AVPacket* pkt) {
    // A damaged packet is skipped; the decoder starts again at the next picture it can read.
    if (avcodec_send_packet(videoDec_, pkt) < 0 && pkt) return true;
    // One packet can give no picture or several. The loop ends on any negative code, be it that
    // more input is needed or that the drain started by a null packet is complete.
    while (avcodec_receive_frame(videoDec_, frame_) >= 0) {
      const bool ok = ScaleAndEncode(frame_);
      av_frame_unref(frame_);
      if (!ok) return false;
    }
    return true;
  }

  bool ScaleAndEncode(const AVFrame* f) {
    if (f->width <= 0 || f->height <= 0 || f->width > kMaxSide || f->height > kMaxSide) return true;
    scale_ = sws_getCachedContext(scale_, f->width, f->height, AVPixelFormat(f->format), scaled_->width, scaled_->height,
                                  AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    // The encoder may still hold a reference to the previous picture, so the shared frame gets a
    // buffer of its own before it is overwritten.
    if (!scale_ || av_frame_make_writable(scaled_) < 0) return false;
    sws_scale(scale_, f->data, f->linesize, 0, f->height, scaled_->data, scaled_->linesize);
    // Pictures are numbered as they come, so the file keeps its rate across time-stamp wraps
    // and gaps of the broadcast.
    scaled_->pts = pictures_++;
    scaled_->pict_type = AV_PICTURE_TYPE_NONE;
    return Encode(videoEnc_, scaled_, videoOut_);
  }

  bool Encode(AVCodecContext* enc, const AVFrame* f, int stream) {
    if (avcodec_send_frame(enc, f) < 0 && f) return false;
    AVPacket* out = av_packet_alloc();
    if (!out) return false;
    bool ok = true;
    while (avcodec_receive_packet(enc, out) >= 0) {
      av_packet_rescale_ts(out, enc->time_base, out_->streams[stream]->time_base);
      out->stream_index = stream;
      // A failed write is remembered, but the encoder is still emptied of its waiting packets.
      if (av_interleaved_write_frame(out_, out) < 0) ok = false;
      av_packet_unref(out);
    }
    av_packet_free(&out);
    return ok;
  }

  bool CopyAudio(AVPacket* pkt) {
    const AVStream* s = in_.ctx->streams[in_.audio];
    if (s->codecpar->sample_rate <= 0) return true;
    // A packet of 2880 ticks at 1/90000 is 1536 samples at 48 kHz, or 32 ms. That is the length of
    // one AC-3 frame, which is also the last fallback.
    int64_t samples = pkt->duration > 0 ? av_rescale_q(pkt->duration, s->time_base, AVRational{1, s->codecpar->sample_rate})
                                        : s->codecpar->frame_size;
    if (samples <= 0) samples = 1536;
    // Counted in samples, then in the time base the muxer chose when it wrote its header.
    const AVRational samplesBase{1, s->codecpar->sample_rate};
    const AVRational outBase = out_->streams[audioOut_]->time_base;
    // Times come from the running sample count and not from the input: after two packets of 1536
    // samples the third starts at 3072, or 64 ms. Converting the total each time keeps rounding
    // errors from adding up.
    pkt->pts = pkt->dts = av_rescale_q(audioSamples_, samplesBase, outBase);
    pkt->duration = av_rescale_q(samples, samplesBase, outBase);
    audioSamples_ += samples;
    pkt->stream_index = audioOut_;
    pkt->pos = -1;
    return av_interleaved_write_frame(out_, pkt) >= 0;
  }

  bool DecodeAudio(const AVPacket* pkt) {
    if (avcodec_send_packet(audioDec_, pkt) < 0 && pkt) return true;
    while (avcodec_receive_frame(audioDec_, frame_) >= 0) {
      const bool ok = Resample(frame_);
      av_frame_unref(frame_);
      if (!ok) return false;
    }
    return true;
  }

  bool Resample(const AVFrame* f) {
    if (f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0) return true;
    // The source's rate, layout or sample format can change in mid-stream. The resampler is
    // rebuilt when any differs from the values kept here, while its output side stays what the
    // encoder was opened with.
    if (!resample_ || f->sample_rate != inRate_ || av_channel_layout_compare(&f->ch_layout, &inLayout_) != 0 ||
        f->format != inFormat_) {
      swr_free(&resample_);
      av_channel_layout_uninit(&inLayout_);
      if (av_channel_layout_copy(&inLayout_, &f->ch_layout) < 0) return false;
      inRate_ = f->sample_rate;
      inFormat_ = f->format;
      if (swr_alloc_set_opts2(&resample_, &audioEnc_->ch_layout, audioEnc_->sample_fmt, audioEnc_->sample_rate,
                              &inLayout_, AVSampleFormat(f->format), f->sample_rate, 0, nullptr) < 0 ||
          swr_init(resample_) < 0)
        return false;
    }
    // This is an upper bound that includes samples held back in the resampler: 1152 samples from
    // 32000 to 48000 Hz need 1728 places plus those.
    const int room = swr_get_out_samples(resample_, f->nb_samples);
    if (room <= 0) return true;
    uint8_t** planes = nullptr;
    if (av_samples_alloc_array_and_samples(&planes, nullptr, audioEnc_->ch_layout.nb_channels, room,
                                           audioEnc_->sample_fmt, 0) < 0)
      return false;
    const int got = swr_convert(resample_, planes, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    const bool ok = got < 0 || av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), got) == got;
    // All planes lie in one allocation, so freeing the first frees the samples; the pointer array
    // goes separately.
    av_freep(&planes[0]);
    av_freep(&planes);
    return ok && DrainFifo(false);
  }

  // Encodes whole MP3 frames from the queue (at the end also the last short one).
  bool DrainFifo(bool last) {
    const int frame = audioEnc_->frame_size > 0 ? audioEnc_->frame_size : 1152;
    // With frames of 1152 and 1536 samples arriving each time, the queue gives one frame and keeps
    // 384, then one and keeps 768, then two and is empty. A shorter frame is allowed only as the
    // encoder's last, hence the flag.
    while (av_audio_fifo_size(fifo_) >= frame || (last && av_audio_fifo_size(fifo_) > 0)) {
      const int n = std::min(frame, av_audio_fifo_size(fifo_));
      av_frame_unref(audioFrame_);
      audioFrame_->nb_samples = n;
      audioFrame_->format = audioEnc_->sample_fmt;
      audioFrame_->sample_rate = audioEnc_->sample_rate;
      if (av_channel_layout_copy(&audioFrame_->ch_layout, &audioEnc_->ch_layout) < 0 ||
          av_frame_get_buffer(audioFrame_, 0) < 0)
        return false;
      if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(audioFrame_->data), n) != n) return false;
      audioFrame_->pts = audioSamples_;
      audioSamples_ += n;
      if (!Encode(audioEnc_, audioFrame_, audioOut_)) return false;
    }
    return true;
  }

  Input& in_;
  const Ts2AviParams p_;
  AVFormatContext* out_ = nullptr;
  AVCodecContext *videoDec_ = nullptr, *videoEnc_ = nullptr, *audioDec_ = nullptr, *audioEnc_ = nullptr;
  SwsContext* scale_ = nullptr;
  SwrContext* resample_ = nullptr;
  AVChannelLayout inLayout_{};
  int inRate_ = 0, inFormat_ = -1;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame *frame_ = nullptr, *scaled_ = nullptr, *audioFrame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int videoOut_ = -1, audioOut_ = -1;
  bool copyAudio_ = false;
  int64_t pictures_ = 0, audioSamples_ = 0;
};

}  // namespace
}  // namespace ts2avi

using namespace ts2avi;

// The record stays zeroed when the input cannot be opened. No lock is taken, so this can run
// beside a conversion.
extern "C" __attribute__((visibility("default"))) int32_t GetAvInfo(const char* input, int32_t videoPid,
                                                                    int32_t audioPid, int32_t, AvInfo* info) {
  if (!info) return kBadParams;
  *info = AvInfo{};
  Input in;
  if (!in.Open(input, videoPid, audioPid)) return kBadInput;
  const AVCodecParameters* v = in.ctx->streams[in.video]->codecpar;
  const AVRational rate = in.FrameRate();
  info->width = v->width;
  info->height = v->height;
  info->frameRateNum = rate.num;
  info->frameRateDen = rate.den;
  // libavformat gives microseconds: 4000000 becomes 4000 ms. An unknown duration is negative and
  // becomes 0.
  info->durationMs = in.ctx->duration > 0 ? int32_t(std::min<int64_t>(in.ctx->duration / 1000, INT32_MAX)) : 0;
  info->videoBitRate = int32_t(std::clamp<int64_t>(v->bit_rate, 0, INT32_MAX));
  if (in.audio >= 0) {
    const AVCodecParameters* a = in.ctx->streams[in.audio]->codecpar;
    info->sampleRate = a->sample_rate;
    info->channels = a->ch_layout.nb_channels;
    info->audioBitRate = int32_t(std::clamp<int64_t>(a->bit_rate, 0, INT32_MAX));
  }
  return kOk;
}

extern "C" __attribute__((visibility("default"))) int32_t Ts2Avi(const char* input, int32_t, int32_t, int32_t,
                                                                 int32_t, const char* output, int32_t videoPid,
                                                                 int32_t audioPid, int32_t, const Ts2AviParams* params) {
  if (!params || !output || !*output || params->width < 0 || params->height < 0 || params->width > kMaxSide ||
      params->height > kMaxSide || (params->mode != 1 && params->mode != 2))
    return kBadParams;
  Progress& st = State();
  // A second caller gets kBusy at once instead of waiting. The lock is held until the return, so
  // the resets at the end still belong to this conversion.
  std::unique_lock running(st.running, std::try_to_lock);
  if (!running.owns_lock()) return kBusy;
  st.read = 0;
  st.total = 0;
  st.startedMs = NowMs();
  // Raised after the counters are reset, so a status query that sees it does not read the last
  // conversion's counts. Stops are accepted from here on, which is why the flag is tested even
  // before the input is opened.
  st.active = true;
  int32_t result = kBadInput;
  {
    // This block ends before a failed file is removed, so the job has closed the output by then.
    Input in;
    if (!st.stop && in.Open(input, videoPid, audioPid)) {
      Job job(in, *params);
      result = job.Run(output);
    } else if (st.stop) {
      result = kStopped;
    }
  }
  // A file that could not be made whole goes; a stopped one keeps what was converted.
  if (result != kOk && result != kStopped) std::remove(output);
  // Cleared before the stop flag: a stop request that finds nothing running is ignored and does
  // not reach the next conversion.
  st.active = false;
  st.stop = false;
  return result;
}

extern "C" __attribute__((visibility("default"))) int32_t StatusProcess(int32_t code, void* record) {
  Progress& st = State();
  if (code == kStatusStop) {
    // Only a running conversion is stopped; a stop with nothing running is not kept for later.
    if (st.active) st.stop = true;
    return kOk;
  }
  if (code != kStatusQuery || !record) return kBadParams;
  StatusInfo info{};
  info.running = st.active ? 1 : 0;
  const int64_t total = st.total, read = std::min(st.read.load(), total);
  const double elapsed = st.startedMs ? double(NowMs() - st.startedMs) / 1000.0 : 0.0;
  const double fraction = total > 0 ? double(read) / double(total) : 0.0;
  info.percentage = float(fraction * 100.0);
  info.elapsed_time = float(elapsed);
  // The rest is estimated from the speed so far: 30 s for a fraction of 0.25 leaves 90 s, so
  // elapsedDone is -60. Before any progress the rest counts as 0.
  const double remaining = fraction > 0 ? elapsed * (1.0 - fraction) / fraction : 0.0;
  info.elapsedDone = float(elapsed - remaining);
  // Copied as bytes, so the caller's record needs no particular alignment.
  std::memcpy(record, &info, sizeof info);
  return kOk;
}
