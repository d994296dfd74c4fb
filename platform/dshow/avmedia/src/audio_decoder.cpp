// Audio decoders on libavcodec for the sound the file splitters deliver and the suite's own
// decoders do not take: MP3, Windows Media Audio and AAC, and the MPEG audio decoder of
// MPEG-1 system files. Each takes the splitter's wave
// format (the tag, rate, channels and the codec's set-up bytes after it) and gives 16-bit PCM
// of the same rate and channel count, every packet's samples in one output sample stamped
// from the packet's time. They are registered with a merit so that the graph's Render and
// RenderFile find them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "avmedia/audio_decoder.h"
#include "com/factory.h"
#include "dshow/base.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/transform.h"

namespace dshow::avmedia {
namespace {

constexpr LONG kOutputBuffer = 512 * 1024;  // over a second of 8-channel 48 kHz sound
constexpr WORD kMaxChannels = 8;
constexpr size_t kMaxSetup = 4096;

struct CodecOfTag {
  WORD tag;
  AVCodecID codec;
};

// What sets one decoder class apart from another. A decoder keeps a reference to its kind, and the
// kinds serve as template arguments of NewDecoder, so they have to stay objects of static storage.
struct DecoderKind {
  const char* name;
  const CLSID* clsid;
  std::vector<CodecOfTag> tags;
};

const DecoderKind kMp3Kind{"MP3 Audio Decoder", &CLSID_Mp3AudioDecoder, {{0x55, AV_CODEC_ID_MP3}}};
const DecoderKind kWmaKind{"WMA Audio Decoder",
                           &CLSID_WmaAudioDecoder,
                           {{0x160, AV_CODEC_ID_WMAV1}, {0x161, AV_CODEC_ID_WMAV2}, {0x162, AV_CODEC_ID_WMAPRO}}};
// MPEG-1 layer I/II sound of MPEG-1 system files, asked for by class identifier only.
const DecoderKind kMpegKind{"MPEG Audio Decoder", &CLSID_MpegAudioDecoder, {{0x50, AV_CODEC_ID_MP2}}};
const DecoderKind kAacKind{"AAC Audio Decoder", &CLSID_AacAudioDecoder, {{0xFF, AV_CODEC_ID_AAC}, {0x1610, AV_CODEC_ID_AAC}}};

// The sample at (frame f, channel c) of a decoded frame as a 16-bit value.
int16_t SampleAt(const AVFrame* fr, int c, int i) {
  // A planar format keeps a plane per channel, indexed by i alone; a packed one interleaves.
  // Sample 3 of channel 1 in stereo is element 3 of plane 1 or element 7 of plane 0.
  const auto fmt = AVSampleFormat(fr->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int ch = fr->ch_layout.nb_channels;
  const uint8_t* base = planar ? fr->extended_data[c] : fr->extended_data[0];
  const size_t at = planar ? size_t(i) : size_t(i) * size_t(ch) + size_t(c);
  // As libswresample converts: scaled by 2^15, rounded, clipped.
  auto clip = [](double v) { return int16_t(std::clamp(std::lrint(v * 32768.0), -32768L, 32767L)); };
  // The packed form of the format folds planar and interleaved variants into one case. 32-bit
  // samples keep their upper half, floats scale so that 0.5 gives 16384 and 1.0 clips to 32767,
  // and a format not listed gives silence.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(base)[at];
    case AV_SAMPLE_FMT_S32: return int16_t(reinterpret_cast<const int32_t*>(base)[at] >> 16);
    case AV_SAMPLE_FMT_FLT: return clip(double(reinterpret_cast<const float*>(base)[at]));
    case AV_SAMPLE_FMT_DBL: return clip(reinterpret_cast<const double*>(base)[at]);
    // Unsigned 8-bit sound is centred on 128, so 0 becomes -32768 and 255 becomes 32512.
    case AV_SAMPLE_FMT_U8: return int16_t((int(base[at]) - 128) << 8);
    default: return 0;
  }
}

// Parse is the one judge of input types, used when pins connect and again when streaming starts.
// Open then builds the codec state, Transform feeds input samples through it, and Close frees it
// when streaming stops, so Transform outside that span gives E_UNEXPECTED.
class CAvAudioDecoder final : public CTransformFilter {
 public:
  CAvAudioDecoder(IUnknown* outer, const DecoderKind& kind) : CTransformFilter(kind.name, outer, *kind.clsid), kind_(kind) {}
  ~CAvAudioDecoder() override { Close(); }

  HRESULT CheckInputType(const CMediaType* mt) override {
    AVCodecID codec = AV_CODEC_ID_NONE;
    WAVEFORMATEX w{};
    return Parse(mt, &codec, &w, nullptr) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (FAILED(CheckInputType(in))) return VFW_E_TYPE_NOT_ACCEPTED;
    return out->majortype == MEDIATYPE_Audio && out->subtype == MEDIASUBTYPE_PCM ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Offers a single type, derived from the connected input; before the input is connected there is
  // no rate or channel count to give. Stereo at 48 kHz makes 4-byte blocks and 192,000 bytes a
  // second.
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    AVCodecID codec = AV_CODEC_ID_NONE;
    WAVEFORMATEX in{};
    if (!Parse(&m_pInput->CurrentMediaType(), &codec, &in, nullptr)) return E_UNEXPECTED;
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = in.nChannels;
    w.nSamplesPerSec = in.nSamplesPerSec;
    w.wBitsPerSample = 16;
    w.nBlockAlign = WORD(w.nChannels * 2);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
    *mt = CMediaType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_PCM);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
    mt->SetSampleSize(w.nBlockAlign);
    return S_OK;
  }
  // Raises the requested properties to the decoder's own floor, and fails when the allocator
  // grants less, since a packet's whole output goes into one buffer.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    props->cBuffers = std::max<LONG>(props->cBuffers, 4);
    props->cbBuffer = std::max<LONG>(props->cbBuffer, kOutputBuffer);
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < kOutputBuffer ? E_FAIL : S_OK;
  }
  HRESULT StartStreaming() override { return Open() ? S_OK : E_FAIL; }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }
  HRESULT EndFlush() override {
    {
      // The lock keeps the codec from being flushed while Transform runs on the streaming thread.
      // Clearing haveTime_ makes the next stamp count as it stands instead of being measured
      // against the time before the flush.
      CAutoLock l(&m_csReceive);
      if (ctx_) avcodec_flush_buffers(ctx_);
      haveTime_ = false;
    }
    return CTransformFilter::EndFlush();
  }

  // The packet's sound, as 16-bit PCM; a packet that gives none is not delivered.
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    if (!ctx_ || !packet_ || !frame_) return E_UNEXPECTED;
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    if (FAILED(in->GetPointer(&src)) || FAILED(out->GetPointer(&dst)) || !dst) return E_FAIL;
    const LONG length = in->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT timed = in->GetTime(&start, &stop);
    if (timed == S_OK || timed == VFW_S_NO_STOP_TIME) {
      // next_ is where the last output ended. A stamp within 10,000 units (1 ms) of it is ignored,
      // so small rounding in the stamps leaves no gaps: with next_ at 261,224 a stamp of 261,000
      // changes nothing, while 300,000 replaces it. A discontinuity takes the stamp regardless,
      // and unstamped input simply follows on.
      if (!haveTime_ || in->IsDiscontinuity() == S_OK || start > next_ + 10'000 || start < next_ - 10'000) next_ = start;
      haveTime_ = true;
    }
    const size_t room = size_t(std::max<LONG>(out->GetSize(), 0));
    size_t written = 0;
    if (length > 0 && src) {
      packet_->data = src;
      packet_->size = int(length);
      if (avcodec_send_packet(ctx_, packet_) < 0) return S_FALSE;  // a damaged packet: skipped
    }
    // One packet can yield several frames or none yet; reading until the decoder has no more lets
    // it take the next packet.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      const int frameChannels = frame_->ch_layout.nb_channels;
      // Sized by the channel count of the input type, which the output type was built from. A
      // frame with fewer channels repeats its last one, so mono fills both sides of stereo; one
      // with more loses the extra. A frame that does not fit the room left is not copied.
      const size_t need = size_t(frame_->nb_samples) * channels_ * 2;
      if (frameChannels > 0 && written + need <= room) {
        auto* pcm = reinterpret_cast<int16_t*>(dst + written);
        for (int i = 0; i < frame_->nb_samples; ++i)
          for (int c = 0; c < channels_; ++c) *pcm++ = SampleAt(frame_, std::min(c, frameChannels - 1), i);
        written += need;
      }
      av_frame_unref(frame_);
    }
    if (written == 0) return S_FALSE;
    const int64_t frames = int64_t(written / (size_t(channels_) * 2));
    // The duration comes from the samples produced and not from the input's stop time: 1152 frames
    // at 44,100 Hz last 261,224 units, rounded down.
    REFERENCE_TIME t0 = next_, t1 = next_ + frames * 10'000'000 / std::max(rate_, 1);
    next_ = t1;
    out->SetActualDataLength(LONG(written));
    out->SetTime(&t0, &t1);
    out->SetSyncPoint(TRUE);
    return S_OK;
  }

 private:
  // The codec and wave format of an input type this decoder takes.
  bool Parse(const CMediaType* mt, AVCodecID* codec, WAVEFORMATEX* w, std::vector<uint8_t>* setup) const {
    if (!mt || mt->majortype != MEDIATYPE_Audio || mt->formattype != FORMAT_WaveFormatEx || !mt->Format() ||
        mt->FormatLength() < sizeof(WAVEFORMATEX))
      return false;
    std::memcpy(w, mt->Format(), sizeof *w);
    if (w->nChannels == 0 || w->nChannels > kMaxChannels || w->nSamplesPerSec == 0 || w->nSamplesPerSec > 384000) return false;
    // Tag and subtype must name the same format; a type whose subtype disagrees with its wave
    // header is refused.
    const auto it = std::find_if(kind_.tags.begin(), kind_.tags.end(), [&](const CodecOfTag& t) {
      return t.tag == w->wFormatTag && mt->subtype == fourcc_guid(t.tag);
    });
    if (it == kind_.tags.end()) return false;
    *codec = it->codec;
    // The smallest of three lengths wins: a cbSize of 12 with 5 bytes present gives 5, and 4096 is
    // the ceiling.
    const size_t extra = std::min<size_t>({w->cbSize, mt->FormatLength() - sizeof(WAVEFORMATEX), kMaxSetup});
    if (setup) setup->assign(mt->Format() + sizeof(WAVEFORMATEX), mt->Format() + sizeof(WAVEFORMATEX) + extra);
    return true;
  }

  bool Open() {
    // Frees what an earlier start left, including the parts of one that failed halfway.
    Close();
    AVCodecID id = AV_CODEC_ID_NONE;
    WAVEFORMATEX w{};
    std::vector<uint8_t> setup;
    if (!m_pInput || !Parse(&m_pInput->CurrentMediaType(), &id, &w, &setup)) return false;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec || !(ctx_ = avcodec_alloc_context3(codec))) return false;
    av_channel_layout_default(&ctx_->ch_layout, w.nChannels);
    ctx_->sample_rate = int(w.nSamplesPerSec);
    ctx_->block_align = w.nBlockAlign;
    ctx_->bit_rate = int64_t(w.nAvgBytesPerSec) * 8;
    if (!setup.empty()) {
      // The context frees extradata itself, so it must come from libavutil's allocator, and the
      // zeroed padding is there because libavcodec's readers may run past the end.
      ctx_->extradata = static_cast<uint8_t*>(av_mallocz(setup.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!ctx_->extradata) return false;
      std::memcpy(ctx_->extradata, setup.data(), setup.size());
      ctx_->extradata_size = int(setup.size());
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      Close();
      return false;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    channels_ = w.nChannels;
    rate_ = int(w.nSamplesPerSec);
    haveTime_ = false;
    next_ = 0;
    return packet_ && frame_;
  }
  // Can be called repeatedly, since the free functions set their pointers to null.
  void Close() {
    if (ctx_) avcodec_free_context(&ctx_);
    if (packet_) av_packet_free(&packet_);
    if (frame_) av_frame_free(&frame_);
  }

  const DecoderKind& kind_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int channels_ = 2, rate_ = 48000;
  bool haveTime_ = false;
  REFERENCE_TIME next_ = 0;
};

// The factory table takes a plain function pointer with no place for a kind, so the kind is bound
// at compile time.
template <const DecoderKind* K>
CUnknown* NewDecoder(LPUNKNOWN outer, HRESULT*) {
  return new (std::nothrow) CAvAudioDecoder(outer, *K);
}

const GUID kMp3 = fourcc_guid(0x55), kWma1 = fourcc_guid(0x160), kWma2 = fourcc_guid(0x161), kWmaPro = fourcc_guid(0x162),
           kAac = fourcc_guid(0xFF), kAacLatm = fourcc_guid(0x1610);
const AMOVIESETUP_MEDIATYPE kMp3In[] = {{&MEDIATYPE_Audio, &kMp3}};
const AMOVIESETUP_MEDIATYPE kWmaIn[] = {{&MEDIATYPE_Audio, &kWma1}, {&MEDIATYPE_Audio, &kWma2}, {&MEDIATYPE_Audio, &kWmaPro}};
const AMOVIESETUP_MEDIATYPE kAacIn[] = {{&MEDIATYPE_Audio, &kAac}, {&MEDIATYPE_Audio, &kAacLatm}};
const AMOVIESETUP_MEDIATYPE kPcmOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kMp3Pins[] = {dshow::InputPin(u"XForm In", kMp3In), dshow::OutputPin(u"XForm Out", kPcmOut)};
const AMOVIESETUP_PIN kWmaPins[] = {dshow::InputPin(u"XForm In", kWmaIn), dshow::OutputPin(u"XForm Out", kPcmOut)};
const AMOVIESETUP_PIN kAacPins[] = {dshow::InputPin(u"XForm In", kAacIn), dshow::OutputPin(u"XForm Out", kPcmOut)};
const AMOVIESETUP_FILTER kMp3Setup = dshow::FilterSetup(&CLSID_Mp3AudioDecoder, u"MP3 Audio Decoder", MERIT_NORMAL, kMp3Pins);
const AMOVIESETUP_FILTER kWmaSetup = dshow::FilterSetup(&CLSID_WmaAudioDecoder, u"WMA Audio Decoder", MERIT_NORMAL, kWmaPins);
const AMOVIESETUP_FILTER kAacSetup = dshow::FilterSetup(&CLSID_AacAudioDecoder, u"AAC Audio Decoder", MERIT_NORMAL, kAacPins);

// The first three entries have to stay the ones with filter set-up data, since AutoRegister offers
// them by count.
const CFactoryTemplate kClasses[] = {
    {u"MP3 Audio Decoder", &CLSID_Mp3AudioDecoder, NewDecoder<&kMp3Kind>, nullptr, &kMp3Setup},
    {u"WMA Audio Decoder", &CLSID_WmaAudioDecoder, NewDecoder<&kWmaKind>, nullptr, &kWmaSetup},
    {u"AAC Audio Decoder", &CLSID_AacAudioDecoder, NewDecoder<&kAacKind>, nullptr, &kAacSetup},
    {u"MPEG Audio Decoder", &CLSID_MpegAudioDecoder, NewDecoder<&kMpegKind>, nullptr, nullptr},
};

// Runs during static initialisation, after kClasses, which is defined above it in the same file.
struct AutoRegister {
  AutoRegister() {
    com::RegisterBuiltinClasses(kClasses, int(std::size(kClasses)));
    dshow::OfferBuiltinFilters(kClasses, 3);  // MP3, WMA and AAC
  }
} g_autoRegister;

}  // namespace

HRESULT CreateAudioDecoder(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) {
  for (auto& c : kClasses)
    if (c.IsClassID(clsid)) return c.CreateInstance(outer, riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace dshow::avmedia

// Empty: a reference to it from elsewhere makes the linker take in this object, and with it the
// registration above, when it sits in a static library.
extern "C" void vantra_dshow_avmedia_audio() {}
