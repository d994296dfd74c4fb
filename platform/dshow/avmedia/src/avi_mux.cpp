#include "avmedia/avi_mux.h"

#include <cstring>
#include <mutex>
#include <new>
#include <algorithm>
#include <cstdlib>

#include "com/factory.h"
#include "dshow/filter.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/setup.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace dshow::avmedia {
namespace {

constexpr int kInputs = 2;
constexpr LONG kOutBuffer = 256 * 1024;

struct WaveFormat {
  WORD wFormatTag, nChannels;
  DWORD nSamplesPerSec, nAvgBytesPerSec;
  WORD nBlockAlign, wBitsPerSample;
};

class CAviMux;

class CMuxInput final : public CBaseInputPin {
 public:
  CMuxInput(CAviMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  int index() const { return index_; }

 private:
  CAviMux* mux_;
  int index_;
};

class CMuxOutput final : public CBaseOutputPin {
 public:
  CMuxOutput(CBaseFilter* mux, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin("AVI Mux output", mux, lock, phr, u"AVI Out") {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt && mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_Avi ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_Avi);
    mt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    ALLOCATOR_PROPERTIES want{4, kOutBuffer, 1, 0}, got{};
    (void)props;
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= kOutBuffer ? S_OK : E_FAIL;
  }
};

class CAviMux final : public CBaseFilter, public IConfigAviMux {
 public:
  explicit CAviMux(IUnknown* outer) : CBaseFilter("AVI Mux", outer, &lock_, CLSID_AviDest) {
    HRESULT hr = S_OK;
    out_ = new (std::nothrow) CMuxOutput(this, &lock_, &hr);
    static const char16_t* kNames[kInputs] = {u"Input 01", u"Input 02"};
    for (int i = 0; i < kInputs; ++i) in_[i] = new (std::nothrow) CMuxInput(this, &lock_, &hr, kNames[i], i);
  }
  ~CAviMux() override {
    Close(false);
    for (auto* p : in_) delete p;
    delete out_;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IConfigAviMux>) return GetInterface(static_cast<IConfigAviMux*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return kInputs + 1; }
  CBasePin* GetPin(int n) override {
    if (n >= 0 && n < kInputs) return in_[n];
    return n == kInputs ? out_ : nullptr;
  }

  HRESULT SetMasterStream(LONG stream) override {
    master_ = stream;
    return S_OK;
  }
  HRESULT GetMasterStream(LONG* stream) override {
    if (!stream) return E_POINTER;
    *stream = master_;
    return S_OK;
  }
  HRESULT SetOutputCompatibilityIndex(BOOL) override { return S_OK; }
  HRESULT GetOutputCompatibilityIndex(BOOL* old) override {
    if (!old) return E_POINTER;
    *old = TRUE;
    return S_OK;
  }

  // Leaving the running state completes the file while the writer downstream is still open.
  HRESULT Pause() override {
    CAutoLock l(&lock_);
    if (m_State == State_Running) Close(true);
    return CBaseFilter::Pause();
  }
  HRESULT Stop() override {
    CAutoLock l(&lock_);
    Close(true);
    HRESULT hr = CBaseFilter::Stop();
    std::lock_guard g(mux_);
    done_ = false;
    return hr;
  }

  HRESULT Write(int index, IMediaSample* s) {
    std::lock_guard g(mux_);
    if (done_) return S_FALSE;
    if (!ctx_ && !Open()) return E_FAIL;
    const int stream = streamOf_[index];
    if (stream < 0) return S_OK;
    BYTE* p = nullptr;
    const LONG n = s->GetActualDataLength();
    if (FAILED(s->GetPointer(&p)) || !p || n <= 0) return S_OK;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, n) < 0) {
      av_packet_free(&pkt);
      return E_OUTOFMEMORY;
    }
    std::memcpy(pkt->data, p, size_t(n));
    pkt->stream_index = stream;
    // AVI keeps no times: packets are counted, one video frame or the sound's blocks.
    pkt->pts = pkt->dts = next_[index];
    pkt->duration = perSample_[index] ? n / perSample_[index] : 1;
    next_[index] += pkt->duration;
    if (s->IsSyncPoint() == S_OK || isAudio_[index]) pkt->flags |= AV_PKT_FLAG_KEY;
    const int r = av_interleaved_write_frame(ctx_, pkt);
    av_packet_free(&pkt);
    return r < 0 ? E_FAIL : S_OK;
  }
  void InputEnded() {
    bool all = true;
    for (auto* p : in_)
      if (p->IsConnected() && !ended_[p->index()]) all = false;
    if (all) {
      std::lock_guard g(mux_);
      Finish();
    }
  }
  void MarkEnded(int index) { ended_[index] = true; }

 private:
  // The AVI context over the output pin; both inputs' types make its streams.
  bool Open() {
    if (avformat_alloc_output_context2(&ctx_, nullptr, "avi", nullptr) < 0 || !ctx_) return false;
    for (int i = 0; i < kInputs; ++i) {
      streamOf_[i] = -1;
      next_[i] = 0;
      ended_[i] = false;
      if (!in_[i]->IsConnected()) continue;
      const CMediaType& mt = in_[i]->CurrentMediaType();
      AVStream* st = avformat_new_stream(ctx_, nullptr);
      if (!st) return Close(false), false;
      AVCodecParameters* cp = st->codecpar;
      if (mt.majortype == MEDIATYPE_Video && mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        cp->codec_type = AVMEDIA_TYPE_VIDEO;
        cp->codec_tag = v->bmiHeader.biCompression;
        const AVCodecTag* tags[] = {avformat_get_riff_video_tags(), nullptr};
        cp->codec_id = av_codec_get_id(tags, v->bmiHeader.biCompression);
        cp->width = v->bmiHeader.biWidth;
        cp->height = std::abs(static_cast<int>(v->bmiHeader.biHeight));
        const REFERENCE_TIME frame = v->AvgTimePerFrame > 0 ? v->AvgTimePerFrame : 400000;
        st->time_base = frame == 333667 ? AVRational{1001, 30000} : AVRational{int(frame), 10000000};
        st->avg_frame_rate = av_inv_q(st->time_base);
        perSample_[i] = 0;
        isAudio_[i] = false;
      } else if (mt.majortype == MEDIATYPE_Audio && mt.cbFormat >= sizeof(WaveFormat)) {
        WaveFormat w;
        std::memcpy(&w, mt.pbFormat, sizeof w);
        if (w.wFormatTag != 1 || !w.nChannels || !w.nBlockAlign || !w.nSamplesPerSec) return Close(false), false;
        cp->codec_type = AVMEDIA_TYPE_AUDIO;
        cp->codec_id = w.wBitsPerSample == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
        cp->sample_rate = int(w.nSamplesPerSec);
        cp->block_align = w.nBlockAlign;
        cp->bits_per_coded_sample = w.wBitsPerSample;
        av_channel_layout_default(&cp->ch_layout, w.nChannels);
        st->time_base = AVRational{1, int(w.nSamplesPerSec)};
        perSample_[i] = w.nBlockAlign;
        isAudio_[i] = true;
      } else {
        return Close(false), false;
      }
      streamOf_[i] = st->index;
    }
    buffer_ = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    io_ = buffer_ ? avio_alloc_context(buffer_, kIoBuffer, 1, this, nullptr, &CAviMux::WritePacket, &CAviMux::SeekPacket)
                  : nullptr;
    if (!io_) return Close(false), false;
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    ctx_->pb = io_;
    position_ = 0;
    if (avformat_write_header(ctx_, nullptr) < 0) return Close(false), false;
    return true;
  }
  // Completes the file (when asked) and frees the context; later samples are dropped until
  // the next stop.
  void Finish() {
    if (!ctx_) return;
    av_write_trailer(ctx_);
    avio_flush(io_);
    Close(false);
    done_ = true;
  }
  void Close(bool complete) {
    if (complete) {
      std::lock_guard g(mux_);
      Finish();
      return;
    }
    if (io_) {
      // The context may have swapped its buffer: free the one it holds now.
      av_freep(&io_->buffer);
      avio_context_free(&io_);
      buffer_ = nullptr;
    }
    if (buffer_) av_freep(&buffer_);
    if (ctx_) {
      ctx_->pb = nullptr;
      avformat_free_context(ctx_);
      ctx_ = nullptr;
    }
  }

  static int WritePacket(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<CAviMux*>(opaque);
    int done = 0;
    while (done < size) {
      IMediaSample* s = nullptr;
      if (FAILED(self->out_->GetDeliveryBuffer(&s, nullptr, nullptr, 0)) || !s) return AVERROR(EIO);
      BYTE* p = nullptr;
      s->GetPointer(&p);
      const int n = std::min<int>(size - done, s->GetSize());
      std::memcpy(p, data + done, size_t(n));
      s->SetActualDataLength(n);
      REFERENCE_TIME a = self->position_, b = self->position_ + n;
      s->SetTime(&a, &b);
      const HRESULT hr = self->out_->Deliver(s);
      s->Release();
      if (FAILED(hr)) return AVERROR(EIO);
      self->position_ += n;
      done += n;
    }
    return size;
  }
  static int64_t SeekPacket(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<CAviMux*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: self->position_ = offset; break;
      case SEEK_CUR: self->position_ += offset; break;
      case AVSEEK_SIZE: return -1;
      default: return -1;
    }
    return self->position_;
  }

  static constexpr int kIoBuffer = 64 * 1024;
  CCritSec lock_;
  std::mutex mux_;
  CMuxOutput* out_ = nullptr;
  CMuxInput* in_[kInputs] = {};
  AVFormatContext* ctx_ = nullptr;
  AVIOContext* io_ = nullptr;
  unsigned char* buffer_ = nullptr;
  int64_t position_ = 0;
  int streamOf_[kInputs] = {-1, -1};
  int64_t next_[kInputs] = {};
  int perSample_[kInputs] = {};
  bool isAudio_[kInputs] = {};
  bool ended_[kInputs] = {};
  bool done_ = false;
  LONG master_ = -1;
};

CMuxInput::CMuxInput(CAviMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index)
    : CBaseInputPin("AVI Mux input", mux, lock, phr, name), mux_(mux), index_(index) {}

HRESULT CMuxInput::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype == MEDIATYPE_Video && mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
    return S_OK;
  if (mt->majortype == MEDIATYPE_Audio && mt->cbFormat >= sizeof(WaveFormat)) {
    WaveFormat w;
    std::memcpy(&w, mt->pbFormat, sizeof w);
    if (w.wFormatTag == 1 && w.nChannels && w.nBlockAlign && w.nSamplesPerSec) return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMuxInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  hr = mux_->Write(index_, sample);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CMuxInput::EndOfStream() {
  mux_->MarkEnded(index_);
  mux_->InputEnded();
  return CBaseInputPin::EndOfStream();
}

CUnknown* NewAviMux(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CAviMux(outer); }

const AMOVIESETUP_MEDIATYPE kAnyIn[] = {{&MEDIATYPE_Video, &GUID_NULL}, {&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kAviOut[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_Avi}};
const AMOVIESETUP_PIN kPins[] = {dshow::InputPin(u"Input 01", kAnyIn), dshow::OutputPin(u"AVI Out", kAviOut)};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_AviDest, u"AVI Mux", MERIT_DO_NOT_USE, kPins);
const CFactoryTemplate kClasses[] = {{u"AVI Mux", &CLSID_AviDest, NewAviMux, nullptr, &kSetup}};

struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClasses, int(std::size(kClasses))); }
} g_autoRegister;

}  // namespace

HRESULT CreateAviMux(IUnknown* outer, REFIID riid, void** ppv) { return kClasses[0].CreateInstance(outer, riid, ppv); }

}  // namespace dshow::avmedia

extern "C" void vantra_dshow_avmedia_mux() {}
