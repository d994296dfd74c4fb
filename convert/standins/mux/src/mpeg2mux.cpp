/*
 * Joins one MPEG-2 video file and one audio file into a program stream by copying packets through
 * libavformat. Mux runs a whole join on the caller's thread: Join opens the inputs and the output
 * and writes header and trailer, and Interleave moves the packets in between. Another thread can
 * poll GetStatus or call Abort meanwhile, since the phase, the percent and the abort flag are
 * atomics. The mutex is held for the whole join, so a second Mux waits its turn and Release waits
 * for the end.
 */
#include "mpeg2mux/mpeg2mux.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
}

namespace mpeg2mux {
namespace {

class Muxer final : public Mpeg2Mux {
 public:
  int32_t GetStatus(int32_t* phase, int32_t* percent) override {
    if (phase) *phase = phase_.load();
    if (percent) *percent = percent_.load();
    return 0;
  }

  int32_t Mux(const char* video, const char* audio, const char* output, uint8_t dvd) override {
    std::lock_guard running(running_);
    phase_ = kOpening;
    percent_ = 0;
    const int32_t r = Join(video, audio, output, dvd != 0);
    if (r != 0) std::remove(output ? output : "");
    // Interleave stops at 99, so 100 appears only on success. The percent is stored before the
    // phase and GetStatus reads them the other way round, so a caller that sees kDone also gets
    // the final percent.
    percent_ = r == 0 ? 100 : percent_.load();
    phase_ = kDone;
    return r;
  }

  void Release() override {
    // The flag goes up before the wait, so a running join ends at its next packet and not at the
    // end of the files. The lock is dropped before the delete, since the mutex is itself a member.
    abort_ = true;
    // Even a caller breaking the rule does not free the object under a running Mux.
    { std::lock_guard wait(running_); }
    delete this;
  }
  void Abort() override { abort_ = true; }

 private:
  struct Input {
    AVFormatContext* ctx = nullptr;
    int stream = -1, out = -1;
    int64_t size = 0;
    ~Input() {
      if (ctx) avformat_close_input(&ctx);
    }
  };

  static bool Open(const char* name, AVMediaType type, Input* in) {
    if (!name || avformat_open_input(&in->ctx, name, nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(in->ctx, nullptr) < 0) return false;
    in->stream = av_find_best_stream(in->ctx, type, -1, -1, nullptr, 0);
    in->size = in->ctx->pb ? avio_size(in->ctx->pb) : 0;
    return in->stream >= 0;
  }

  int32_t Join(const char* video, const char* audio, const char* output, bool dvd) {
    Input in[2];
    if (!Open(video, AVMEDIA_TYPE_VIDEO, &in[0]) ||
        in[0].ctx->streams[in[0].stream]->codecpar->codec_id != AV_CODEC_ID_MPEG2VIDEO)
      return 1;
    if (!Open(audio, AVMEDIA_TYPE_AUDIO, &in[1])) return 2;
    AVFormatContext* out = nullptr;
    if (!output || avformat_alloc_output_context2(&out, nullptr, dvd ? "dvd" : "vob", output) < 0) return 3;
    int32_t result = 0;
    for (Input& i : in) {
      AVStream* s = avformat_new_stream(out, nullptr);
      if (!s || avcodec_parameters_copy(s->codecpar, i.ctx->streams[i.stream]->codecpar) < 0) {
        result = 3;
        break;
      }
      s->codecpar->codec_tag = 0;
      s->time_base = i.ctx->streams[i.stream]->time_base;
      i.out = s->index;
    }
    if (result == 0 && avio_open(&out->pb, output, AVIO_FLAG_WRITE) < 0) result = 4;
    if (result == 0 && avformat_write_header(out, nullptr) < 0) result = 4;
    // The trailer may only follow a successful header. It is then written even when the join
    // failed or was aborted, and Mux removes the file afterwards.
    const bool headerWritten = result == 0;
    if (result == 0) {
      phase_ = kJoining;
      result = Interleave(in, out);
    }
    if (headerWritten) {
      phase_ = kFinishing;
      if (av_write_trailer(out) < 0 && result == 0) result = 4;
    }
    if (out->pb) avio_closep(&out->pb);
    avformat_free_context(out);
    return result;
  }

  // Reads both inputs, the one behind in time first, and writes their packets in order.
  int32_t Interleave(Input (&in)[2], AVFormatContext* out) {
    AVPacket* next[2] = {av_packet_alloc(), av_packet_alloc()};
    bool have[2] = {false, false}, ended[2] = {false, false};
    int32_t result = 0;
    const int64_t total = in[0].size + in[1].size;
    for (;;) {
      if (abort_) {
        result = 5;
        break;
      }
      for (int k = 0; k < 2; ++k) {
        while (!have[k] && !ended[k]) {
          const int r = av_read_frame(in[k].ctx, next[k]);
          if (r < 0) {
            ended[k] = true;
          } else if (next[k]->stream_index != in[k].stream) {
            av_packet_unref(next[k]);
          } else {
            have[k] = true;
          }
        }
      }
      if (!have[0] && !have[1]) break;
      int k = have[0] ? 0 : 1;
      if (have[0] && have[1]) {
        const AVRational t0 = in[0].ctx->streams[in[0].stream]->time_base, t1 = in[1].ctx->streams[in[1].stream]->time_base;
        const int64_t d0 = next[0]->dts == AV_NOPTS_VALUE ? 0 : next[0]->dts, d1 = next[1]->dts == AV_NOPTS_VALUE ? 0 : next[1]->dts;
        // The time stamps have different units: video dts 3 at 1/25 is 0.12 s and audio dts 9000
        // at 1/90000 is 0.1 s, so the audio packet goes first. Equal times favour the video.
        k = av_compare_ts(d0, t0, d1, t1) <= 0 ? 0 : 1;
      }
      AVPacket* p = next[k];
      av_packet_rescale_ts(p, in[k].ctx->streams[in[k].stream]->time_base, out->streams[in[k].out]->time_base);
      p->stream_index = in[k].out;
      p->pos = -1;
      // The write takes over the packet's data and leaves p blank, even when it fails, so the slot
      // is free for the next read and needs no unref.
      have[k] = false;
      if (av_interleaved_write_frame(out, p) < 0) {
        result = 4;
        break;
      }
      if (total > 0) {
        int64_t done = 0;
        for (const Input& i : in) done += i.ctx->pb ? avio_tell(i.ctx->pb) : 0;
        percent_ = int32_t(std::min<int64_t>(99, done * 100 / total));
      }
    }
    for (AVPacket*& p : next) av_packet_free(&p);
    return result;
  }

  std::atomic<int32_t> phase_{kOpening}, percent_{0};
  std::atomic<bool> abort_{false};
  std::mutex running_;
};

}  // namespace
}  // namespace mpeg2mux

extern "C" __attribute__((visibility("default"))) mpeg2mux::Mpeg2Mux* CreateMpeg2MuxClass() { return new (std::nothrow) mpeg2mux::Muxer(); }
