#include "tdmb/dmb_audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tdmb {

namespace {
// Object types libavcodec's AAC decoder handles: main, LC, LTP, SBR, PS.
bool Decodable(unsigned aot) { return aot == 1 || aot == 2 || aot == 4 || aot == 5 || aot == 29; }
}  // namespace

struct DmbAudioDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int swrRate = 0;
  int swrChannels = 0;
  int swrFormat = -1;

  ~Impl() { Close(); }
  void Close() {
    avcodec_free_context(&ctx);
    swr_free(&swr);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    swrRate = swrChannels = 0;
    swrFormat = -1;
  }
};

DmbAudioDecoder::DmbAudioDecoder() : impl_(std::make_unique<Impl>()) {}
DmbAudioDecoder::~DmbAudioDecoder() = default;

void DmbAudioDecoder::Reset() { impl_->Close(); }

bool DmbAudioDecoder::Supported() const { return impl_->ctx != nullptr; }

bool DmbAudioDecoder::Configure(const DmbAudioConfig& c) {
  Reset();
  sampleRate_ = c.samplingFrequencyIndex == 15 ? c.samplingFrequency : SampleRateFromIndex(c.samplingFrequencyIndex);
  frameLength_ = c.frameLengthFlag ? 960 : 1024;
  if (!Decodable(c.audioObjectType) || sampleRate_ == 0) return false;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return false;
  Impl& d = *impl_;
  d.ctx = avcodec_alloc_context3(codec);
  d.pkt = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.ctx || !d.pkt || !d.frame) {
    d.Close();
    return false;
  }
  // The AudioSpecificConfig the description stands for.
  uint8_t asc[5] = {};
  unsigned bits = 0;
  auto put = [&](unsigned n, uint32_t v) {
    for (unsigned i = n; i-- > 0; ++bits)
      if (v >> i & 1) asc[bits / 8] |= static_cast<uint8_t>(0x80 >> (bits % 8));
  };
  put(5, c.audioObjectType);
  put(4, c.samplingFrequencyIndex);
  if (c.samplingFrequencyIndex == 15) put(24, c.samplingFrequency);
  put(4, c.channelConfiguration);
  put(1, c.frameLengthFlag ? 1 : 0);
  put(2, 0);
  size_t size = (bits + 7) / 8;
  d.ctx->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!d.ctx->extradata) {
    d.Close();
    return false;
  }
  std::copy(asc, asc + size, d.ctx->extradata);
  d.ctx->extradata_size = static_cast<int>(size);
  if (avcodec_open2(d.ctx, codec, nullptr) < 0) {
    d.Close();
    return false;
  }
  return true;
}

bool DmbAudioDecoder::Decode(const uint8_t* data, size_t length, std::vector<int16_t>& pcm) {
  Impl& d = *impl_;
  if (!d.ctx || length == 0 || length > (1u << 20)) return false;
  if (av_new_packet(d.pkt, static_cast<int>(length)) < 0) return false;
  std::copy(data, data + length, d.pkt->data);
  int r = avcodec_send_packet(d.ctx, d.pkt);
  av_packet_unref(d.pkt);
  if (r < 0) return false;
  bool any = false;
  while (avcodec_receive_frame(d.ctx, d.frame) == 0) {
    AVFrame* f = d.frame;
    int channels = f->ch_layout.nb_channels;
    if (!d.swr || d.swrRate != f->sample_rate || d.swrChannels != channels || d.swrFormat != f->format) {
      swr_free(&d.swr);
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      if (swr_alloc_set_opts2(&d.swr, &stereo, AV_SAMPLE_FMT_S16, 48000, &f->ch_layout,
                              static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
          swr_init(d.swr) < 0) {
        swr_free(&d.swr);
        av_frame_unref(f);
        return false;
      }
      d.swrRate = f->sample_rate;
      d.swrChannels = channels;
      d.swrFormat = f->format;
    }
    int room = swr_get_out_samples(d.swr, f->nb_samples);
    size_t at = pcm.size();
    pcm.resize(at + static_cast<size_t>(room) * 2);
    uint8_t* out = reinterpret_cast<uint8_t*>(pcm.data() + at);
    int got = swr_convert(d.swr, &out, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    pcm.resize(at + static_cast<size_t>(got > 0 ? got : 0) * 2);
    any = any || got > 0;
    av_frame_unref(f);
  }
  return any;
}

}  // namespace tdmb
