/*
 * Turns 4:2:0 pictures into an MPEG-2 elementary stream through libavcodec. After Init, the caller
 * fills the planes from Input, calls EncodeFrame and takes the bytes with GetEncodingData, picture
 * by picture; Drain at the end brings out the pictures still held. EncodeFrame and Drain both
 * finish in Collect, which appends the ready packets to out_, so one call may add nothing and
 * another several pictures.
 */
#include "mpeg2enc/encoding_core.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

namespace mpeg2enc {

namespace {

AVRational FrameDuration(int code) {
  static constexpr AVRational kDurations[8] = {{1001, 24000}, {1, 24}, {1, 25},   {1001, 30000},
                                               {1, 30},       {1, 50}, {1001, 60000}, {1, 60}};
  return code >= 1 && code <= 8 ? kDurations[code - 1] : kDurations[3];
}

AVRational DisplayAspect(int code) {
  switch (code) {
    case 3: return {16, 9};
    case 4: return {221, 100};
    default: return {4, 3};
  }
}

}  // namespace

bool EncodingCore::Init(const EncoderParams& p) {
  Close();
  const int width = p[4], height = p[5];
  if (width < 16 || height < 16 || width > 1920 || height > 1152 || (width & 1) || (height & 1) || p[8] <= 0)
    return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  // Close also clears ctx_, so after a failure at any step IsOpen reports false and nothing
  // half-built remains.
  if (!codec || !(ctx_ = avcodec_alloc_context3(codec)) || !(frame_ = av_frame_alloc()) ||
      !(packet_ = av_packet_alloc()))
    return Close(), false;
  ctx_->width = width;
  ctx_->height = height;
  ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx_->time_base = FrameDuration(p[7]);
  ctx_->framerate = av_inv_q(ctx_->time_base);
  ctx_->gop_size = p[0] > 0 ? p[0] : 15;
  ctx_->max_b_frames = p[1] > 1 ? p[1] - 1 : 0;
  ctx_->bit_rate = p[8];
  ctx_->thread_count = 1;
  if (p[14] == 0) ctx_->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  if (p[6] == 1) {
    ctx_->sample_aspect_ratio = {1, 1};
  } else {
    const AVRational dar = DisplayAspect(p[6]);
    // The stream's shape is set through the pixel shape, display aspect x height / width: 4:3 at
    // 720 x 576 gives 2304 / 2160, reduced to 16:15.
    av_reduce(&ctx_->sample_aspect_ratio.num, &ctx_->sample_aspect_ratio.den, int64_t(dar.num) * height,
              int64_t(dar.den) * width, 1 << 16);
  }
  av_opt_set_int(ctx_->priv_data, "sc_threshold", 1'000'000'000, 0);
  av_opt_set_int(ctx_->priv_data, "b_strategy", 0, 0);
  if (avcodec_open2(ctx_, codec, nullptr) < 0) return Close(), false;
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = width;
  frame_->height = height;
  if (av_frame_get_buffer(frame_, 32) < 0) return Close(), false;
  pts_ = 0;
  return true;
}

PlaneView EncodingCore::Input() {
  PlaneView v;
  // The encoder may still hold the last picture (B pictures wait for their reference).
  if (!frame_ || av_frame_make_writable(frame_) < 0) return v;
  v.y = frame_->data[0], v.u = frame_->data[1], v.v = frame_->data[2];
  v.yStride = frame_->linesize[0], v.cStride = frame_->linesize[1];
  v.width = frame_->width, v.height = frame_->height;
  return v;
}

bool EncodingCore::EncodeFrame(bool first) {
  if (!ctx_) return false;
  if (first) pts_ = 0;
  // The time base is one picture's duration, so the time stamp simply counts pictures.
  frame_->pts = pts_++;
  if (ctx_->flags & AV_CODEC_FLAG_INTERLACED_DCT) frame_->interlaced_frame = frame_->top_field_first = 1;
  return avcodec_send_frame(ctx_, frame_) >= 0 && Collect();
}

bool EncodingCore::Drain() {
  if (!ctx_) return false;
  // A null frame puts the encoder into draining, after which it takes no more pictures until Init
  // opens a new one.
  return avcodec_send_frame(ctx_, nullptr) >= 0 && Collect();
}

bool EncodingCore::Collect() {
  for (;;) {
    const int r = avcodec_receive_packet(ctx_, packet_);
    // EAGAIN means the encoder wants another picture first, EOF that draining is done; neither is
    // a failure.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    out_.insert(out_.end(), packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
  }
}

std::span<const uint8_t> EncodingCore::GetEncodingData() {
  // The returned span views handed_, so it holds only until the next call, Init or Close.
  handed_.swap(out_);
  out_.clear();
  return handed_;
}

void EncodingCore::Close() {
  if (ctx_) avcodec_free_context(&ctx_);
  if (frame_) av_frame_free(&frame_);
  if (packet_) av_packet_free(&packet_);
  out_.clear();
  handed_.clear();
}

}  // namespace mpeg2enc
