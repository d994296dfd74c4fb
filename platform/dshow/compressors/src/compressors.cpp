// "DV Video Encoder" and "PCM".
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "dshow/compressors.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/transform.h"

namespace {

// The output subtype, built from its FourCC: GetMediaType offers it and CheckTransform compares
// against it.
const GUID kDvsd = fourcc_guid(make_fourcc('d', 'v', 's', 'd'));

// The picture of a whole YUY2 video-info type, when it is one the DV encoder takes.
bool DvInput(const CMediaType* mt, LONG* height) {
  // The length is checked before the block is read as a VIDEOINFOHEADER. The height is written
  // only when the whole type is accepted.
  if (!mt || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_YUY2 ||
      mt->formattype != FORMAT_VideoInfo || !mt->Format() || mt->FormatLength() < sizeof(VIDEOINFOHEADER))
    return false;
  const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format());
  // A negative height marks a top-down picture. YUY2 rows run top-down whatever the sign, so only
  // the line count matters: -576 is taken as 576.
  const LONG h = v->bmiHeader.biHeight < 0 ? -v->bmiHeader.biHeight : v->bmiHeader.biHeight;
  if (v->bmiHeader.biWidth != 720 || (h != 480 && h != 576)) return false;
  *height = h;
  return true;
}

// DV frames: 120,000 bytes of 4:1:1 at 29.97 frames a second (480 lines), 144,000 bytes of
// 4:2:0 at 25 (576 lines).
LONG DvFrameBytes(LONG height) { return height == 480 ? 120'000 : 144'000; }

// Connection needs no codec: the type checks all rest on DvInput. The encoder, scaler and buffers
// exist only between StartStreaming and StopStreaming, sized for the input type connected at that
// moment, and Transform turns one YUY2 sample into one DV frame.
class CDvVideoEncoder final : public CTransformFilter {
 public:
  CDvVideoEncoder(IUnknown* outer, HRESULT*) : CTransformFilter("DV Video Encoder", outer, CLSID_DvVideoEncoder) {}
  // Covers a filter released without StopStreaming.
  ~CDvVideoEncoder() override { Close(); }

  HRESULT CheckInputType(const CMediaType* mt) override {
    LONG h = 0;
    return DvInput(mt, &h) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    LONG h = 0;
    if (!DvInput(in, &h) || !out || out->majortype != MEDIATYPE_Video || out->subtype != kDvsd)
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  // Offers a single type, at position 0, derived from the connected input. Without an input there
  // is no line count to derive it from, hence E_UNEXPECTED.
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    LONG h = 0;
    if (!m_pInput->IsConnected() || !DvInput(&m_pInput->CurrentMediaType(), &h)) return E_UNEXPECTED;
    VIDEOINFOHEADER v;
    // Starting from a copy of the input's header carries over its rectangles and other fields; the
    // lines below replace what compression changes.
    std::memcpy(&v, m_pInput->CurrentMediaType().Format(), sizeof v);
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = make_fourcc('d', 'v', 's', 'd');
    v.bmiHeader.biSizeImage = DWORD(DvFrameBytes(h));
    // In units of 100 ns: 1001/30000 s is 333,667 after rounding, 1/25 s is 400,000. The line
    // count decides this, not the duration the input states.
    v.AvgTimePerFrame = h == 480 ? 333'667 : 400'000;
    // 144,000 bytes x 8 bits x 25 frames. The 480-line form comes to about 28,771,000 and is given
    // the same figure.
    v.dwBitRate = 28'800'000;
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&kDvsd);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
    mt->SetSampleSize(ULONG(DvFrameBytes(h)));
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    if (!alloc || !props) return E_POINTER;
    props->cBuffers = props->cBuffers > 4 ? props->cBuffers : 4;
    // The larger of the two DV frame sizes, so the buffers fit either line count.
    props->cbBuffer = props->cbBuffer > 144'000 ? props->cbBuffer : 144'000;
    if (props->cbAlign <= 0) props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant something other than what was asked, so the actual figures decide.
    return actual.cbBuffer >= 144'000 && actual.cBuffers >= 1 ? S_OK : E_FAIL;
  }
  HRESULT StartStreaming() override { return Open() ? S_OK : E_FAIL; }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  // Called between StartStreaming and StopStreaming; outside them ctx_ is null and the call fails.
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    if (!ctx_) return E_UNEXPECTED;
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    // Two bytes a pixel: 691,200 for 480 lines, 829,440 for 576. The sample must hold this much
    // because sws_scale reads the whole picture.
    const LONG frame = 720 * height_ * 2;
    if (FAILED(in->GetPointer(&src)) || FAILED(out->GetPointer(&dst)) || in->GetActualDataLength() < frame)
      return S_FALSE;  // a short frame is not delivered
    const uint8_t* planes[4] = {src, nullptr, nullptr, nullptr};
    const int strides[4] = {720 * 2, 0, 0, 0};
    // The size stays the same; this turns packed 4:2:2 into the planar chroma layout the encoder
    // was opened with.
    sws_scale(sws_, planes, strides, 0, height_, picture_->data, picture_->linesize);
    // Counts frames in units of the encoder's time base; the sample's own times are not used.
    picture_->pts = pts_++;
    // DV codes every frame by itself, so the packet is expected straight after its frame is sent.
    if (avcodec_send_frame(ctx_, picture_) < 0 || avcodec_receive_packet(ctx_, packet_) < 0) return E_FAIL;
    // Checked before the copy. The packet is released on this path as well as after a successful
    // copy.
    if (packet_->size > out->GetSize()) {
      av_packet_unref(packet_);
      return E_FAIL;
    }
    std::memcpy(dst, packet_->data, size_t(packet_->size));
    out->SetActualDataLength(packet_->size);
    // Each DV frame decodes without any other, so each one is a point to start from.
    out->SetSyncPoint(TRUE);
    av_packet_unref(packet_);
    return S_OK;
  }

 private:
  bool Open() {
    Close();
    LONG h = 0;
    if (!DvInput(&m_pInput->CurrentMediaType(), &h)) return false;
    height_ = int(h);
    // The encoder finds its DV profile from the size, pixel format and time base together, and
    // opening fails if they do not match one.
    const AVPixelFormat fmt = h == 480 ? AV_PIX_FMT_YUV411P : AV_PIX_FMT_YUV420P;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    // Close frees whatever was made before the failure; the comma expression then yields false. A
    // missing codec also ends here, through the null context.
    if (!ctx_ || !picture_ || !packet_) return Close(), false;
    ctx_->width = 720;
    ctx_->height = height_;
    ctx_->pix_fmt = fmt;
    ctx_->time_base = h == 480 ? AVRational{1001, 30000} : AVRational{1, 25};
    // av_frame_get_buffer works out the planes from these three fields, so they are set before it
    // is called.
    picture_->format = fmt;
    picture_->width = 720;
    picture_->height = height_;
    sws_ = sws_getContext(720, height_, AV_PIX_FMT_YUYV422, 720, height_, fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_ || avcodec_open2(ctx_, codec, nullptr) < 0 || av_frame_get_buffer(picture_, 0) < 0) return Close(), false;
    pts_ = 0;
    return true;
  }
  // Usable at any stage of Open and more than once. sws_freeContext takes the pointer by value, so
  // sws_ is cleared by hand; the other free calls clear theirs.
  void Close() {
    if (ctx_) avcodec_free_context(&ctx_);
    if (picture_) av_frame_free(&picture_);
    if (packet_) av_packet_free(&packet_);
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int height_ = 0;
  int64_t pts_ = 0;
};

// PCM in, the same PCM out: the audio "compressor" of uncompressed recordings.
class CPcmCompressor final : public CTransInPlaceFilter {
 public:
  CPcmCompressor(IUnknown* outer, HRESULT* phr) : CTransInPlaceFilter("PCM", outer, CLSID_PcmCompressor, phr, false) {}
  HRESULT CheckInputType(const CMediaType* mt) override {
    // Sample rate, channel count and bit depth are not restricted; the block only has to be long
    // enough for a WAVEFORMATEX.
    if (!mt || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
        mt->formattype != FORMAT_WaveFormatEx || !mt->Format() || mt->FormatLength() < sizeof(WAVEFORMATEX))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  // The base class passes the sample on when this returns S_OK, and nothing here touches its
  // bytes.
  HRESULT Transform(IMediaSample*) override { return S_OK; }
};

template <class T>
CUnknown* Create(IUnknown* outer, HRESULT* phr) {
  // Allocation failure comes back as null plus E_OUTOFMEMORY rather than as an exception, and phr
  // may be null on that path.
  auto* f = new (std::nothrow) T(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace

CUnknown* CreateDvVideoEncoder(IUnknown* outer, HRESULT* phr) { return Create<CDvVideoEncoder>(outer, phr); }
CUnknown* CreatePcmCompressor(IUnknown* outer, HRESULT* phr) { return Create<CPcmCompressor>(outer, phr); }
