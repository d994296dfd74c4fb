#include "mpeg2dec/mpeg2dec.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "avvideo/avvideo.h"
#include "com/com.h"
#include "com/factory.h"
#include "dshow/setup.h"
#include "dshow/transform.h"

namespace dshow {

namespace {

constexpr REFERENCE_TIME kDefaultDuration = 400000;  // 25 pictures a second until the stream says
constexpr int kMaxDimension = 8192;
// Decoded pictures waiting for the delivery thread before the decoding thread waits too.
constexpr size_t kMaxWaiting = 3;

using avvideo::BitmapOf;
using avvideo::ImageBytes;
using avvideo::Layout;

struct OutputKind {
  const GUID* subtype;
  DWORD fourcc;
  WORD bits;
  Layout layout;
};

// In order of preference: planar first, as decoded, so nothing is converted on the way.
const OutputKind kOutputs[] = {
    {&MEDIASUBTYPE_I420, make_fourcc('I', '4', '2', '0'), 12, Layout::I420},
    {&MEDIASUBTYPE_YV12, make_fourcc('Y', 'V', '1', '2'), 12, Layout::YV12},
    {&MEDIASUBTYPE_NV12, make_fourcc('N', 'V', '1', '2'), 12, Layout::NV12},
    {&MEDIASUBTYPE_YUY2, make_fourcc('Y', 'U', 'Y', '2'), 16, Layout::YUY2},
};

const OutputKind* KindOf(const GUID& subtype) {
  for (auto& k : kOutputs)
    if (*k.subtype == subtype) return &k;
  return nullptr;
}

template <class T>
T* FormatAs(const AM_MEDIA_TYPE& mt, const GUID& type, size_t minSize) {
  if (mt.formattype != type || !mt.pbFormat || mt.cbFormat < minSize) return nullptr;
  return reinterpret_cast<T*>(mt.pbFormat);
}

// Bytes per luma row of an output type (planar types: one byte a pixel), 0 when unknown.
LONG PitchOf(const AM_MEDIA_TYPE& mt) {
  const OutputKind* k = KindOf(mt.subtype);
  const BITMAPINFOHEADER* bmi = BitmapOf(mt);
  if (!k || !bmi || bmi->biWidth <= 0 || bmi->biWidth > 65536) return 0;
  if (k->layout == Layout::YUY2) return (bmi->biWidth * 2 + 3) & ~3;
  return bmi->biWidth;
}

// The coded videos this decoder core takes: each a class of its own, with its pins' names.
struct CodecKind {
  AVCodecID id;
  const CLSID* clsid;
  const char* name;
  const char16_t* inPin;
  const char16_t* outPin;
  bool (*accepts)(const GUID& subtype);
};

bool IsMpeg2(const GUID& sub) { return sub == MEDIASUBTYPE_MPEG2_VIDEO; }
// MPEG-4 part 2 as AVI files carry it, by its four-character codes.
bool IsMpeg4Part2(const GUID& sub) {
  for (DWORD cc : {make_fourcc('D', 'I', 'V', 'X'), make_fourcc('d', 'i', 'v', 'x'), make_fourcc('D', 'X', '5', '0'),
                   make_fourcc('X', 'V', 'I', 'D'), make_fourcc('x', 'v', 'i', 'd'), make_fourcc('F', 'M', 'P', '4'),
                   make_fourcc('M', 'P', '4', 'V')})
    if (sub == fourcc_guid(cc)) return true;
  return false;
}

bool IsMpeg1(const GUID& sub) { return sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG1Packet; }

bool IsWmv8(const GUID& sub) {
  return sub == fourcc_guid(make_fourcc('W', 'M', 'V', '2')) || sub == fourcc_guid(make_fourcc('w', 'm', 'v', '2'));
}

const CodecKind kMpeg2Kind{AV_CODEC_ID_MPEG2VIDEO, &CLSID_CMPEG2VidDecoderDS, "MPEG-2 Video Decoder", u"Video Input",
                           u"Video Output 1", IsMpeg2};
const CodecKind kDivxKind{AV_CODEC_ID_MPEG4, &CLSID_VelmoDivxDecoder, "Velmo Divx Video Decoder", u"XForm In",
                          u"XForm Out", IsMpeg4Part2};
const CodecKind kMpeg1Kind{AV_CODEC_ID_MPEG1VIDEO, &CLSID_MpegVideoDecoder, "MPEG Video Decoder", u"Input", u"Output",
                           IsMpeg1};
const CodecKind kWmvKind{AV_CODEC_ID_WMV2, &CLSID_WmvVideoDecoder, "WMV Video Decoder", u"Video Input", u"Video Output", IsWmv8};

class CDecoderOutputPin final : public CTransformOutputPin {
 public:
  CDecoderOutputPin(CTransformFilter* filter, HRESULT* phr, const char16_t* name)
      : CTransformOutputPin("Video decoder output", filter, phr, name) {}
  HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override {
    if (!pmt) return E_POINTER;
    CMediaType mt(*pmt);
    if (CheckMediaType(&mt) != S_OK) return S_FALSE;
    // A renderer proposing its own row pitch: take the type, and with it the pitch.
    CAutoLock l(m_pLock);
    return SUCCEEDED(SetMediaType(&mt)) ? S_OK : S_FALSE;
  }
};

class CMpeg2VideoDecoder final : public CTransformFilter, public IVideoDec {
 public:
  CMpeg2VideoDecoder(IUnknown* outer, const CodecKind& kind)
      : CTransformFilter(kind.name, outer, *kind.clsid), kind_(kind) {}
  ~CMpeg2VideoDecoder() override {
    StopDelivery();
    Close();
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IVideoDec) return GetInterface(static_cast<IVideoDec*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  // IVideoDec: the settings read as what this decoder does (MPEG-2 only, in software, into the
  // automatic format list at full size); DXVA use and display size are taken with nothing to
  // change; the playback rate skips, from 2, the pictures nothing refers to and, from 16, every
  // picture but the intra ones.
  HRESULT GetValue(int32_t index, int32_t* value) override {
    if (!value) return S_OK;
    switch (index) {
      case kVideoDecCodecType: *value = 1; break;
      case kVideoDecUseDxva:
      case kVideoDecOutputFormat:
      case kVideoDecDisplaySize: *value = 0; break;
      default: break;
    }
    return S_OK;
  }
  HRESULT SetValue(int32_t index, const int32_t* value) override {
    if (!value) return S_OK;
    if (index == kVideoDecPlaybackRate) {
      const int32_t speed = *value;
      skip_ = speed >= 16 ? AVDISCARD_NONKEY : speed >= 2 ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    }
    return S_OK;
  }
  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new (std::nothrow) CTransformInputPin("Video decoder input", this, &hr, kind_.inPin);
      if (!m_pInput) return nullptr;
      m_pOutput = new (std::nothrow) CDecoderOutputPin(this, &hr, kind_.outPin);
      if (!m_pOutput) {
        delete m_pInput;
        m_pInput = nullptr;
        return nullptr;
      }
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? static_cast<CBasePin*>(m_pOutput) : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (mt->majortype != MEDIATYPE_Video || !kind_.accepts(mt->subtype)) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) override {
    if (dir == PINDIR_OUTPUT) {
      pitch_ = PitchOf(*pmt);
      const OutputKind* k = KindOf(pmt->subtype);
      layout_ = k ? k->layout : Layout::I420;
      return S_OK;
    }
    if (!IsStopped()) return S_OK;
    sequenceHeader_.clear();
    const VIDEOINFOHEADER2* vih2 = nullptr;
    constexpr size_t kHead = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
    if (auto* m2 = FormatAs<const MPEG2VIDEOINFO>(*pmt, FORMAT_MPEG2Video, kHead)) {
      vih2 = &m2->hdr;
      size_t n = std::min<size_t>(m2->cbSequenceHeader, pmt->cbFormat - kHead);
      sequenceHeader_.assign(pmt->pbFormat + kHead, pmt->pbFormat + kHead + n);
    } else {
      vih2 = FormatAs<const VIDEOINFOHEADER2>(*pmt, FORMAT_VideoInfo2, sizeof(VIDEOINFOHEADER2));
    }
    // The codec's set-up data that follows the picture header of a VIDEOINFOHEADER (AVI, ASF).
    extra_.clear();
    if (FormatAs<const VIDEOINFOHEADER>(*pmt, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER)))
      extra_.assign(pmt->pbFormat + sizeof(VIDEOINFOHEADER),
                    pmt->pbFormat + std::min<size_t>(pmt->cbFormat, sizeof(VIDEOINFOHEADER) + 65536));
    const BITMAPINFOHEADER* bmi = vih2 ? &vih2->bmiHeader : BitmapOf(*pmt);
    if (vih2) {
      if (vih2->AvgTimePerFrame > 0) duration_ = vih2->AvgTimePerFrame;
      if (vih2->dwPictAspectRatioX && vih2->dwPictAspectRatioY) {
        aspectX_ = vih2->dwPictAspectRatioX;
        aspectY_ = vih2->dwPictAspectRatioY;
      }
    }
    if (bmi && bmi->biWidth > 0 && bmi->biWidth <= kMaxDimension && bmi->biHeight != 0 &&
        std::abs(bmi->biHeight) <= kMaxDimension) {
      width_ = bmi->biWidth;
      height_ = std::abs(bmi->biHeight);
    }
    return S_OK;
  }

  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    if (!out || out->majortype != MEDIATYPE_Video || !KindOf(out->subtype)) return VFW_E_TYPE_NOT_ACCEPTED;
    if (PitchOf(*out) <= 0) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos >= static_cast<int>(std::size(kOutputs))) return VFW_S_NO_MORE_ITEMS;
    return MakeOutputType(kOutputs[pos], mt);
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    const CMediaType& mt = m_pOutput->CurrentMediaType();
    LONG size = std::max<LONG>(static_cast<LONG>(mt.GetSampleSize()),
                               static_cast<LONG>(ImageBytes(layout_, PitchOf(mt), height_)));
    if (size <= 0) return E_INVALIDARG;
    ALLOCATOR_PROPERTIES want{2, size, 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer < size || got.cBuffers < 1 ? E_INVALIDARG : S_OK;
  }

  HRESULT StartStreaming() override {
    if (!Open()) return E_FAIL;
    StartDelivery();
    return S_OK;
  }
  HRESULT StopStreaming() override {
    StopDelivery();
    Close();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* sample) override {
    if (!dec_.IsOpen()) return S_OK;
    // A picture the delivery thread could not hand on: upstream hears of it once, here.
    if (HRESULT failed = TakeFailure(); FAILED(failed)) return failed;
    dec_.ctx->skip_frame = static_cast<AVDiscard>(skip_.load());
    LONG len = sample->GetActualDataLength();
    BYTE* p = nullptr;
    HRESULT hr = sample->GetPointer(&p);
    if (FAILED(hr)) return hr;
    if (sample->IsDiscontinuity() == S_OK) Restart();
    int64_t pts = AV_NOPTS_VALUE;
    REFERENCE_TIME s = 0, e = 0;
    if (SUCCEEDED(sample->GetTime(&s, &e))) pts = s;
    if (headerPending_ && !sequenceHeader_.empty()) {
      headerPending_ = false;
      hr = Parse(sequenceHeader_.data(), sequenceHeader_.size(), AV_NOPTS_VALUE);
      if (FAILED(hr)) return hr;
    }
    return len > 0 ? Parse(p, static_cast<size_t>(len), pts) : S_OK;
  }

  HRESULT EndOfStream() override {
    if (dec_.IsOpen()) {
      // The picture still in the parser, then every picture the decoder holds back.
      HRESULT hr = Parse(nullptr, 0, AV_NOPTS_VALUE);
      if (SUCCEEDED(hr) && avcodec_send_packet(dec_.ctx, nullptr) >= 0) hr = TakePictures();
      avcodec_flush_buffers(dec_.ctx);
      if (FAILED(hr)) return hr;
    }
    // The end goes after the pictures still waiting, and is downstream when this returns.
    Outgoing end;
    end.kind = Outgoing::End;
    if (!Hand(std::move(end))) return m_pOutput->DeliverEndOfStream();
    std::unique_lock lk(outLock_);
    outCv_.wait(lk, [&] { return flushing_ || quit_ || (waiting_.empty() && !busy_); });
    const HRESULT failed = failed_;
    failed_ = S_OK;
    return failed;
  }

  // In step with the pictures: a segment starts after those decoded before it.
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    Outgoing segment;
    segment.kind = Outgoing::Segment;
    segment.start = start;
    segment.stop = stop;
    segment.segmentRate = rate;
    return Hand(std::move(segment)) ? S_OK : m_pOutput->DeliverNewSegment(start, stop, rate);
  }

  HRESULT BeginFlush() override {
    std::deque<Outgoing> dropped;
    {
      std::lock_guard g(outLock_);
      flushing_ = true;
      dropped.swap(waiting_);
    }
    outCv_.notify_all();
    // Downstream lets go of a picture the delivery thread may be handing over.
    return m_pOutput->DeliverBeginFlush();
  }
  HRESULT EndFlush() override {
    {
      CAutoLock lr(&m_csReceive);
      // What was held back for reordering belongs before the flush: dropped undelivered.
      if (dec_.IsOpen()) Restart();
    }
    {
      // Nothing from before the flush reaches downstream after its end.
      std::unique_lock lk(outLock_);
      outCv_.wait(lk, [&] { return !busy_; });
      waiting_.clear();
      flushing_ = false;
      failed_ = S_OK;
    }
    return m_pOutput->DeliverEndFlush();
  }

 private:
  // A decoded picture, a new segment or the end, on its way to the delivery thread.
  struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  struct Outgoing {
    enum Kind { Picture, Segment, End } kind = Picture;
    std::unique_ptr<AVFrame, FrameFree> frame;  // a picture's
    AVRational pictureRate{0, 1};               // the stream's picture rate as it was decoded
    bool timed = false;
    REFERENCE_TIME start = 0, stop = 0;  // a picture's times, or the segment's
    double segmentRate = 1.0;
  };

  bool Open() {
    const bool open = dec_.Open(kind_.id, [this](AVCodecContext* ctx) {
      // Codecs whose pictures do not say their size take it from the input type.
      if (kind_.id != AV_CODEC_ID_MPEG2VIDEO) {
        ctx->width = width_;
        ctx->height = height_;
      }
      if (!extra_.empty() && kind_.id != AV_CODEC_ID_MPEG2VIDEO) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata) {
          std::memcpy(ctx->extradata, extra_.data(), extra_.size());
          ctx->extradata_size = int(extra_.size());
        }
      }
      unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      ctx->thread_count = static_cast<int>(std::min(cores, 8u));
      ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    });
    if (!open) return false;
    headerPending_ = true;
    lastTime_ = 0;
    haveTime_ = false;
    typeChanged_ = false;
    pictureDuration_ = duration_;
    return true;
  }

  void Close() { dec_.Close(); }

  // After a break in the stream: nothing before it is decoded or delivered.
  void Restart() {
    avcodec_flush_buffers(dec_.ctx);
    dec_.ResetParser();
    headerPending_ = true;
    haveTime_ = false;
  }

  // Feeds bytes (nullptr: the end) through the parser; every picture it completes is decoded.
  HRESULT Parse(const uint8_t* data, size_t size, int64_t pts) {
    if (!dec_.parser) {
      // A codec without a parser: each sample is one picture.
      if (!data || size == 0 || size > (1u << 30)) return S_OK;
      dec_.packet->data = const_cast<uint8_t*>(data);
      dec_.packet->size = int(size);
      dec_.packet->pts = pts;
      dec_.packet->dts = AV_NOPTS_VALUE;
      const int r = avcodec_send_packet(dec_.ctx, dec_.packet);
      dec_.packet->data = nullptr;
      dec_.packet->size = 0;
      return r < 0 && r != AVERROR(EAGAIN) ? S_OK : TakePictures();  // a damaged picture is skipped
    }
    bool end = data == nullptr;
    do {
      uint8_t* out = nullptr;
      int outSize = 0;
      int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
      int used = av_parser_parse2(dec_.parser, dec_.ctx, &out, &outSize, data, chunk, pts, AV_NOPTS_VALUE, 0);
      if (used < 0) return S_OK;
      if (!end) {
        data += used;
        size -= static_cast<size_t>(used);
        if (used > 0) pts = AV_NOPTS_VALUE;  // the time belongs to the first bytes only
      }
      if (outSize > 0) {
        dec_.packet->data = out;
        dec_.packet->size = outSize;
        dec_.packet->pts = dec_.parser->pts;
        dec_.packet->dts = AV_NOPTS_VALUE;
        int r = avcodec_send_packet(dec_.ctx, dec_.packet);
        av_packet_unref(dec_.packet);
        if (r < 0 && r != AVERROR(EAGAIN)) continue;  // a damaged picture is skipped
        HRESULT hr = TakePictures();
        if (FAILED(hr)) return hr;
      } else if (end || used == 0) {
        break;
      }
    } while (size > 0 || end);
    return S_OK;
  }

  // Every picture the decoder gives out goes to the delivery thread with its times.
  HRESULT TakePictures() {
    while (avcodec_receive_frame(dec_.ctx, dec_.frame) >= 0) {
      const AVFrame* f = dec_.frame;
      if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUV422P) || f->width <= 0 || f->height <= 0 ||
          f->width > kMaxDimension || f->height > kMaxDimension) {
        av_frame_unref(dec_.frame);
        continue;
      }
      Outgoing picture;
      picture.pictureRate = dec_.ctx->framerate;
      const AVRational rate = picture.pictureRate;
      if (rate.num > 0 && rate.den > 0) pictureDuration_ = static_cast<REFERENCE_TIME>(int64_t{10000000} * rate.den / rate.num);
      const REFERENCE_TIME d = pictureDuration_ + pictureDuration_ * f->repeat_pict / 2;
      if (f->pts != AV_NOPTS_VALUE) {
        lastTime_ = f->pts;
        haveTime_ = true;
      }
      if (haveTime_) {
        picture.timed = true;
        picture.start = lastTime_;
        picture.stop = lastTime_ + d;
        lastTime_ = picture.stop;
      }
      picture.frame.reset(av_frame_alloc());
      if (!picture.frame) {
        av_frame_unref(dec_.frame);
        return E_OUTOFMEMORY;
      }
      av_frame_move_ref(picture.frame.get(), dec_.frame);
      Hand(std::move(picture));
    }
    return TakeFailure();
  }

  // Writes a decoded picture into a delivery buffer and sends it downstream (the delivery
  // thread).
  HRESULT Deliver(const AVFrame* f, const Outgoing& picture) {
    const int w = f->width, h = f->height;
    DWORD ax = aspectX_, ay = aspectY_;
    if (f->sample_aspect_ratio.num > 0 && f->sample_aspect_ratio.den > 0) {
      int64_t x = int64_t{w} * f->sample_aspect_ratio.num, y = int64_t{h} * f->sample_aspect_ratio.den;
      int64_t g = std::gcd(x, y);
      ax = static_cast<DWORD>(x / g);
      ay = static_cast<DWORD>(y / g);
    }
    // The stream's own picture rate goes into every output type made from now on (a
    // reconnection after a trial run announces it); it causes no type change by itself.
    const AVRational rate = picture.pictureRate;
    if (rate.num > 0 && rate.den > 0) duration_ = static_cast<REFERENCE_TIME>(int64_t{10000000} * rate.den / rate.num);
    if (w != width_ || h != height_ || ax != aspectX_ || ay != aspectY_) {
      HRESULT hr = ChangeOutputType(w, h, ax, ay);
      if (FAILED(hr)) return hr;
    }
    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    if (!out) return S_OK;
    BYTE* buf = nullptr;
    LONG pitch = pitch_;
    LONG minPitch = layout_ == Layout::YUY2 ? w * 2 : w;
    if (pitch < minPitch) pitch = layout_ == Layout::YUY2 ? ((w * 2 + 3) & ~3) : w;
    int64_t need = ImageBytes(layout_, pitch, h);
    if (FAILED(out->GetPointer(&buf)) || !buf || need > out->GetSize()) {
      // The buffer does not hold the picture at this pitch: drop it rather than write past.
      out->Release();
      return S_OK;
    }
    avvideo::WritePicture(f, w, h, layout_, buf, pitch);
    out->SetActualDataLength(static_cast<LONG>(need));
    out->SetSyncPoint(TRUE);
    if (picture.timed) {
      REFERENCE_TIME start = picture.start, stop = picture.stop;
      out->SetTime(&start, &stop);
    } else {
      out->SetTime(nullptr, nullptr);
    }
    if (typeChanged_) {
      out->SetMediaType(&m_pOutput->CurrentMediaType());
      typeChanged_ = false;
    }
    hr = m_pOutput->Deliver(out);
    out->Release();
    return hr;
  }

  // ---- delivery ----
  // Decoded pictures go downstream from a thread of the filter's own: the streaming thread
  // hands each over and goes on with the next picture (whose slices keep the other cores
  // busy) while this one is written into its sample and rendered. Segments and the end keep
  // their places among the pictures; a flush drops what waits.
  void StartDelivery() {
    StopDelivery();
    {
      std::lock_guard g(outLock_);
      quit_ = false;
      flushing_ = false;
      failed_ = S_OK;
      running_ = true;
    }
    deliverer_ = std::thread([this] { DeliverWaiting(); });
  }
  void StopDelivery() {
    {
      std::lock_guard g(outLock_);
      quit_ = true;
    }
    outCv_.notify_all();
    if (deliverer_.joinable()) deliverer_.join();
    std::deque<Outgoing> dropped;
    std::lock_guard g(outLock_);
    dropped.swap(waiting_);
    running_ = false;
  }

  // Queues an item for the delivery thread, waiting while it is behind; false (the item
  // dropped) while flushing, stopping or not streaming.
  bool Hand(Outgoing&& item) {
    std::unique_lock lk(outLock_);
    outCv_.wait(lk, [&] { return flushing_ || quit_ || !running_ || waiting_.size() < kMaxWaiting; });
    if (flushing_ || quit_ || !running_) return false;
    waiting_.push_back(std::move(item));
    lk.unlock();
    outCv_.notify_all();
    return true;
  }

  // The first failure downstream since it was last asked, cleared.
  HRESULT TakeFailure() {
    std::lock_guard g(outLock_);
    const HRESULT failed = failed_;
    failed_ = S_OK;
    return failed;
  }

  void DeliverWaiting() {
    std::unique_lock lk(outLock_);
    for (;;) {
      outCv_.wait(lk, [&] { return quit_ || !waiting_.empty(); });
      if (quit_) return;
      Outgoing item = std::move(waiting_.front());
      waiting_.pop_front();
      const bool drop = flushing_;
      busy_ = true;
      lk.unlock();
      outCv_.notify_all();  // room for the next picture
      HRESULT hr = S_OK;
      if (!drop) {
        switch (item.kind) {
          case Outgoing::Picture: hr = Deliver(item.frame.get(), item); break;
          case Outgoing::Segment: hr = m_pOutput->DeliverNewSegment(item.start, item.stop, item.segmentRate); break;
          case Outgoing::End: hr = m_pOutput->DeliverEndOfStream(); break;
        }
      }
      item.frame.reset();
      lk.lock();
      busy_ = false;
      if (FAILED(hr) && !flushing_ && SUCCEEDED(failed_)) failed_ = hr;
      outCv_.notify_all();
    }
  }

  HRESULT MakeOutputType(const OutputKind& k, CMediaType* mt) const {
    if (width_ <= 0 || height_ <= 0) return E_FAIL;
    LONG pitch = k.layout == Layout::YUY2 ? ((width_ * 2 + 3) & ~3) : width_;
    return avvideo::MakeOutputType({k.subtype, k.fourcc, k.bits, width_, height_, aspectX_, aspectY_, duration_,
                                    static_cast<DWORD>(ImageBytes(k.layout, pitch, height_))},
                                   mt);
  }

  // The picture changed size or shape: the renderer takes the new type before the next sample.
  HRESULT ChangeOutputType(int w, int h, DWORD ax, DWORD ay) {
    width_ = w;
    height_ = h;
    aspectX_ = ax;
    aspectY_ = ay;
    IPin* peer = m_pOutput->GetConnected();
    if (!peer) return VFW_E_NOT_CONNECTED;
    const OutputKind* k = KindOf(m_pOutput->CurrentMediaType().subtype);
    CMediaType mt;
    HRESULT hr = MakeOutputType(k ? *k : kOutputs[0], &mt);
    if (FAILED(hr)) return hr;
    if (peer->QueryAccept(&mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    m_pOutput->SetMediaType(&mt);
    hr = avvideo::GrowAllocator(m_pOutput, static_cast<LONG>(mt.GetSampleSize()));
    if (FAILED(hr)) return hr;
    typeChanged_ = true;
    return S_OK;
  }

  const CodecKind& kind_;
  // Stream facts, from the input type until the pictures say otherwise.
  int width_ = 720, height_ = 576;
  DWORD aspectX_ = 4, aspectY_ = 3;
  REFERENCE_TIME duration_ = kDefaultDuration;
  std::vector<uint8_t> sequenceHeader_;
  std::vector<uint8_t> extra_;
  bool headerPending_ = true;

  // Output.
  LONG pitch_ = 0;
  Layout layout_ = Layout::I420;
  bool typeChanged_ = false;

  // Streaming (the decoding thread).
  std::atomic<int> skip_{AVDISCARD_DEFAULT};  // the playback rate's skipping (IVideoDec)
  avvideo::Decoder dec_;
  REFERENCE_TIME lastTime_ = 0;
  bool haveTime_ = false;
  REFERENCE_TIME pictureDuration_ = kDefaultDuration;

  // Delivery: the items between the two threads and the delivery thread's state.
  std::mutex outLock_;
  std::condition_variable outCv_;
  std::deque<Outgoing> waiting_;
  bool running_ = false;   // the delivery thread takes items
  bool quit_ = false;      // it is to end
  bool flushing_ = false;  // between the two halves of a flush: nothing is delivered
  bool busy_ = false;      // it is handing an item on
  HRESULT failed_ = S_OK;  // the first failure downstream not yet reported upstream
  std::thread deliverer_;
};

CUnknown* NewDecoder(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CMpeg2VideoDecoder(outer, kMpeg2Kind); }
CUnknown* NewDivxDecoder(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CMpeg2VideoDecoder(outer, kDivxKind); }
CUnknown* NewWmvDecoder(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CMpeg2VideoDecoder(outer, kWmvKind); }
CUnknown* NewMpeg1Decoder(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CMpeg2VideoDecoder(outer, kMpeg1Kind); }

// The MPEG-4 part 2 and WMV decoders carry a merit, so that the graph's Render and RenderFile
// find them for files the players leave to the graph; the MPEG-2 decoder is only ever asked
// for by name (a merit would put it into graphs that choose their own decoder).
const GUID kDivx = fourcc_guid(make_fourcc('D', 'I', 'V', 'X')), kDivxLower = fourcc_guid(make_fourcc('d', 'i', 'v', 'x')),
           kDx50 = fourcc_guid(make_fourcc('D', 'X', '5', '0')), kXvid = fourcc_guid(make_fourcc('X', 'V', 'I', 'D')),
           kXvidLower = fourcc_guid(make_fourcc('x', 'v', 'i', 'd')), kFmp4 = fourcc_guid(make_fourcc('F', 'M', 'P', '4')),
           kMp4v = fourcc_guid(make_fourcc('M', 'P', '4', 'V')), kWmv2 = fourcc_guid(make_fourcc('W', 'M', 'V', '2')),
           kWmv2Lower = fourcc_guid(make_fourcc('w', 'm', 'v', '2'));
const AMOVIESETUP_MEDIATYPE kDivxIn[] = {{&MEDIATYPE_Video, &kDivx}, {&MEDIATYPE_Video, &kDivxLower},
                                         {&MEDIATYPE_Video, &kDx50}, {&MEDIATYPE_Video, &kXvid},
                                         {&MEDIATYPE_Video, &kXvidLower}, {&MEDIATYPE_Video, &kFmp4},
                                         {&MEDIATYPE_Video, &kMp4v}};
const AMOVIESETUP_MEDIATYPE kWmvIn[] = {{&MEDIATYPE_Video, &kWmv2}, {&MEDIATYPE_Video, &kWmv2Lower}};
const AMOVIESETUP_MEDIATYPE kPicturesOut[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kDivxPins[] = {InputPin(u"XForm In", kDivxIn), OutputPin(u"XForm Out", kPicturesOut)};
const AMOVIESETUP_PIN kWmvPins[] = {InputPin(u"Video Input", kWmvIn), OutputPin(u"Video Output", kPicturesOut)};
const AMOVIESETUP_FILTER kDivxSetup = FilterSetup(&CLSID_VelmoDivxDecoder, u"Velmo Divx Video Decoder", MERIT_NORMAL, kDivxPins);
const AMOVIESETUP_FILTER kWmvSetup = FilterSetup(&CLSID_WmvVideoDecoder, u"WMV Video Decoder", MERIT_NORMAL, kWmvPins);

const CFactoryTemplate kClass[] = {
    {u"Microsoft MPEG-2 Video Decoder", &CLSID_CMPEG2VidDecoderDS, NewDecoder, nullptr, nullptr},
    {u"Velmo Divx Video Decoder", &CLSID_VelmoDivxDecoder, NewDivxDecoder, nullptr, &kDivxSetup},
    {u"WMV Video Decoder", &CLSID_WmvVideoDecoder, NewWmvDecoder, nullptr, &kWmvSetup},
    {u"MPEG Video Decoder", &CLSID_MpegVideoDecoder, NewMpeg1Decoder, nullptr, nullptr},
};

struct AutoRegister {
  AutoRegister() {
    com::RegisterBuiltinClasses(kClass, int(std::size(kClass)));
    OfferBuiltinFilters(kClass + 1, 2);  // the DivX and WMV decoders
  }
} g_autoRegister;

}  // namespace

CUnknown* NewMpeg2VideoDecoder(IUnknown* outer, HRESULT* phr) { return NewDecoder(outer, phr); }

HRESULT CreateMpeg2VideoDecoder(IUnknown* outer, REFIID riid, void** ppv) {
  return kClass[0].CreateInstance(outer, riid, ppv);
}

}  // namespace dshow

extern "C" void vantra_dshow_mpeg2dec_class() {}
