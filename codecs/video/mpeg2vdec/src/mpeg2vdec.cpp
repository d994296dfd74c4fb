// kx_mpeg2vdec: the software MPEG-2 codec of the codec container, on libavcodec's MPEG-2
// decoder (opened and closed through the decoder the platform's MPEG-2 filter uses). It takes
// one whole picture per Decode and hands out pictures in display order as NV12-style planes;
// in the reduced mode (1) frame pictures come at half width.
#include <algorithm>
#include <deque>
#include <new>
#include <numeric>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "avvideo/avvideo.h"
#include "vcwrap/vcwrap.h"

namespace {

using vantra::vcwrap::IMpeg2VDec;

constexpr int kMaxDimension = 4096;
constexpr size_t kMaxQueued = 4;  // pictures waiting for GetPicture

// The picture_coding_type of the first picture header in `data`, 0 when there is none.
int CodingType(const uint8_t* data, int32_t length) {
  for (int32_t i = 0; i + 5 < length; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0) return (data[i + 5] >> 3) & 7;
  return 0;
}

class CMpeg2VDec final : public IMpeg2VDec {
 public:
  ~CMpeg2VDec() { Close(); }

  int32_t Open(int32_t threads, int32_t mode) override {
    Close();
    mode_ = mode;
    draining_ = false;
    const int count = std::clamp(threads, 1, 2);
    const bool ok = dec_.Open(AV_CODEC_ID_MPEG2VIDEO, [count](AVCodecContext* ctx) {
      ctx->thread_count = count;
      ctx->thread_type = count > 1 ? FF_THREAD_SLICE : 0;
    });
    return ok ? 1 : 0;
  }

  void Close() override {
    Clear();
    dec_.Close();
  }

  void Flush() override {
    if (dec_.IsOpen()) avcodec_flush_buffers(dec_.ctx);
    Clear();
    b_count_ = 0;
    draining_ = false;
  }

  int32_t Decode(const uint8_t* data, int32_t length, uint32_t time_low, uint32_t time_high, uint32_t flags) override {
    dropped_ = false;
    if (dec_.IsOpen() && length == 0) {
      // End of stream: the pictures the decoder still holds are queued, once.
      if (!draining_ && avcodec_send_packet(dec_.ctx, nullptr) >= 0) ReceiveAll();
      draining_ = true;
      return queue_.empty() ? 0 : 1;
    }
    if (!dec_.IsOpen() || !data || length <= 0) return 0;
    if (draining_) {
      // More stream after its end: the decoder starts afresh.
      avcodec_flush_buffers(dec_.ctx);
      draining_ = false;
    }
    // Skipped pictures never reach the decoder: B pictures are no references, and with only
    // I pictures kept nothing refers to the ones left out.
    const int type = CodingType(data, length);
    const uint32_t skip = flags & 0xF;
    bool drop = (skip == 1 && type != 1) || (skip == 2 && type == 3);
    if (skip == 3 && type == 3) drop = (b_count_++ & 1) != 0;
    if (drop) {
      dropped_ = true;
      return length;
    }
    const uint64_t t = (uint64_t{time_high} << 32) | time_low;
    dec_.packet->data = const_cast<uint8_t*>(data);
    dec_.packet->size = length;
    dec_.packet->pts = t ? static_cast<int64_t>(t) : AV_NOPTS_VALUE;
    const int r = avcodec_send_packet(dec_.ctx, dec_.packet);
    dec_.packet->data = nullptr;
    dec_.packet->size = 0;
    ReceiveAll();
    return r < 0 && r != AVERROR(EAGAIN) ? 0 : length;
  }

  int32_t GetStreamInfo(int32_t* width, int32_t* height, int32_t* progressive, int32_t* aspect_x, int32_t* aspect_y,
                        float* frame_rate) override {
    if (width) *width = width_;
    if (height) *height = height_;
    if (progressive) *progressive = progressive_;
    if (aspect_x) *aspect_x = aspect_x_;
    if (aspect_y) *aspect_y = aspect_y_;
    if (frame_rate) {
      const AVRational r = dec_.IsOpen() ? dec_.ctx->framerate : AVRational{0, 1};
      *frame_rate = r.num > 0 && r.den > 0 ? static_cast<float>(av_q2d(r)) : 0.0f;
    }
    return 1;
  }

  int32_t GetPicture(uint8_t** luma, uint8_t** chroma, uint8_t** third, int32_t* picture_flags, int32_t* dropped,
                     int64_t* timestamp, int32_t* available, int32_t* progressive, int32_t* field_flag,
                     int32_t* repeat_first_field) override {
    if (dropped) *dropped = dropped_ ? 1 : 0;
    if (queue_.empty()) {
      if (available) *available = 0;
      return 0;
    }
    // The picture handed out stays valid until the next GetPicture.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    width_ = current_.width;
    height_ = current_.height;
    progressive_ = current_.progressive;
    aspect_x_ = current_.aspect_x;
    aspect_y_ = current_.aspect_y;
    if (luma) *luma = current_.planes.data();
    if (chroma) *chroma = current_.planes.data() + current_.luma_bytes;
    if (third) *third = nullptr;
    if (picture_flags) *picture_flags = 3;  // frame pictures
    if (timestamp) *timestamp = current_.time;
    if (available) *available = 1;
    if (progressive) *progressive = current_.progressive;
    if (field_flag) *field_flag = current_.top_field_first;
    if (repeat_first_field) *repeat_first_field = current_.repeat_first_field;
    return 1;
  }

 private:
  struct Picture {
    std::vector<uint8_t> planes;  // luma, then interleaved Cb,Cr
    size_t luma_bytes = 0;
    int32_t width = 0, height = 0, progressive = 1, top_field_first = 0, repeat_first_field = 0;
    int32_t aspect_x = 4, aspect_y = 3;
    int64_t time = 0;
  };

  void ReceiveAll() {
    while (avcodec_receive_frame(dec_.ctx, dec_.frame) >= 0) {
      Queue(dec_.frame);
      av_frame_unref(dec_.frame);
    }
  }

  void Clear() {
    queue_.clear();
    dropped_ = false;
  }

  // Copies a decoded picture into NV12-style planes (half width in the reduced mode).
  void Queue(const AVFrame* f) {
    if (f->format != AV_PIX_FMT_YUV420P) return;
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension) return;
    const int step = mode_ == 1 ? 2 : 1;
    const int ow = w / step;
    if (ow <= 0) return;
    const int cstride = (ow + 1) & ~1, cw = cstride / 2, ch = (h + 1) / 2;
    const int src_cw = (w + 1) / 2;
    Picture p;
    p.luma_bytes = static_cast<size_t>(ow) * h;
    p.planes.resize(p.luma_bytes + static_cast<size_t>(cstride) * ch);
    for (int r = 0; r < h; ++r) {
      const uint8_t* s = f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0];
      uint8_t* d = p.planes.data() + static_cast<size_t>(r) * ow;
      for (int c = 0; c < ow; ++c) d[c] = s[c * step];
    }
    for (int r = 0; r < ch; ++r) {
      const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
      const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
      uint8_t* d = p.planes.data() + p.luma_bytes + static_cast<size_t>(r) * cstride;
      for (int c = 0; c < cw; ++c) {
        const int sc = std::min(c * step, src_cw - 1);
        d[2 * c] = u[sc];
        d[2 * c + 1] = v[sc];
      }
    }
    p.width = w;
    p.height = h;
    p.progressive = f->interlaced_frame ? 0 : 1;
    p.top_field_first = f->top_field_first;
    p.repeat_first_field = f->repeat_pict;
    p.time = f->pts != AV_NOPTS_VALUE ? f->pts : 0;
    const AVRational sar = f->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
      const int64_t x = int64_t{w} * sar.num, y = int64_t{h} * sar.den, g = std::gcd(x, y);
      p.aspect_x = static_cast<int32_t>(x / g);
      p.aspect_y = static_cast<int32_t>(y / g);
    }
    if (queue_.size() == kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(p));
  }

  dshow::avvideo::Decoder dec_;
  int32_t mode_ = 0;
  std::deque<Picture> queue_;
  Picture current_;
  bool dropped_ = false;
  bool draining_ = false;  // the end of stream was given: the decoder holds nothing more
  uint32_t b_count_ = 0;
  int32_t width_ = 0, height_ = 0, progressive_ = 1, aspect_x_ = 4, aspect_y_ = 3;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) IMpeg2VDec* CreateIMpeg2VDec() { return new (std::nothrow) CMpeg2VDec(); }

__attribute__((visibility("default"))) void CloseIMpeg2VDec(IMpeg2VDec* object) {
  delete static_cast<CMpeg2VDec*>(object);
}

}  // extern "C"
