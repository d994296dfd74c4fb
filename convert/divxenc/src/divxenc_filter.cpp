// The DivX encoder filter: each input picture is converted and scaled to the encoded size
// (libswscale, bicubic) and encoded on the streaming thread; with no B pictures every picture
// gives its packet at once, so one output sample carries exactly one picture. Every filter
// keeps its own state.
#include "divxenc/divxenc_filter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "convert/filter_support.h"
#include "dshow/transform.h"
#include "registry/reg_key.h"
#include "win/debug.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

namespace divxenc {

namespace {

using vantra::registry::RegKey;

// Encodes uncompressed pictures to MPEG-4 inside a DirectShow transform filter. ParseInput turns a
// media type into an InputFormat, kept in input_, from which GetMediaType and StartStreaming
// derive the output with ReadSettings and TimeBase. StartStreaming must open the encoder before
// Receive does any work; Receive then takes each picture through Convert into frame_, sends it to
// the encoder and passes the packets on through DeliverPackets. A failure of the filter's own is
// held in failure_ and stops further encoding until the next start.
constexpr DWORD kDivxFourcc = make_fourcc('D', 'I', 'V', 'X');
constexpr GUID kDivxSubtype = fourcc_guid(kDivxFourcc);
constexpr int kMaxSide = 4096;
constexpr int64_t kDefaultBitRate = 3'000'000;

constexpr const char* kName = "velmo_divxenc";

convert::FaultSeam g_failNextPicture;

// Sides must be even because 4:2:0 pictures halve both for their chroma. The argument is 64 bits
// wide so that header values are tested before they are narrowed to int.
bool SideOk(int64_t v) { return v >= 2 && v <= kMaxSide && (v & 1) == 0; }

// The picture an input type carries: layout, visible size, line pitch in pixels, shape.
struct InputFormat {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  bool swapChroma = false;  // YV12: V before U
  int width = 0, height = 0, pitch = 0;
  bool bottomUp = false;
  REFERENCE_TIME duration = 0;
  DWORD aspectX = 0, aspectY = 0;
};

// Bytes of one picture at the format's pitch.
size_t FrameBytes(const InputFormat& f) {
  const size_t w = size_t(f.pitch), h = size_t(f.height);
  switch (f.format) {
    case AV_PIX_FMT_YUYV422: return ((w * 2 + 3) & ~size_t(3)) * h;
    // Packed lines are padded to a multiple of four bytes: 718 RGB24 pixels take 2154 bytes and
    // are stored as 2156.
    case AV_PIX_FMT_BGR24: return ((w * 3 + 3) & ~size_t(3)) * h;
    // The planar layouts and NV12 need the same total, a full luma plane and two quarter-size
    // chroma parts: 720x576 gives 414,720 + 207,360 = 622,080 bytes.
    default: return w * h + 2 * (w / 2) * (h / 2);
  }
}

// Writes *f only when the whole type is accepted, so SetMediaType can pass the live input_ without
// a refused type damaging it. The format length is compared with the header size before the header
// is read.
bool ParseInput(const AM_MEDIA_TYPE* mt, InputFormat* f) {
  if (!mt || mt->majortype != MEDIATYPE_Video || !mt->pbFormat) return false;
  const BITMAPINFOHEADER* bmi = nullptr;
  const RECT* source = nullptr;
  InputFormat r;
  if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat);
    bmi = &v->bmiHeader, source = &v->rcSource, r.duration = v->AvgTimePerFrame;
    r.aspectX = v->dwPictAspectRatioX, r.aspectY = v->dwPictAspectRatioY;
  } else if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    bmi = &v->bmiHeader, source = &v->rcSource, r.duration = v->AvgTimePerFrame;
  } else {
    return false;
  }
  if (mt->subtype == MEDIASUBTYPE_I420) {
    r.format = AV_PIX_FMT_YUV420P;
  } else if (mt->subtype == MEDIASUBTYPE_YV12) {
    r.format = AV_PIX_FMT_YUV420P, r.swapChroma = true;
  } else if (mt->subtype == MEDIASUBTYPE_NV12) {
    r.format = AV_PIX_FMT_NV12;
  } else if (mt->subtype == MEDIASUBTYPE_YUY2) {
    r.format = AV_PIX_FMT_YUYV422;
  } else if (mt->subtype == MEDIASUBTYPE_RGB24) {
    // RGB24 samples store their bytes as blue, green, red, which libav calls BGR24.
    r.format = AV_PIX_FMT_BGR24;
  } else {
    return false;
  }
  // The height is negated in 64 bits because the lowest 32-bit value has no positive counterpart;
  // SideOk then refuses it as too large.
  const int64_t pitch = bmi->biWidth, h = bmi->biHeight < 0 ? -int64_t(bmi->biHeight) : int64_t(bmi->biHeight);
  // A source rectangle narrower than the lines is the visible picture.
  const int64_t visible = source->right > source->left ? int64_t(source->right) - source->left : pitch;
  // Lines of 736 pixels with a source rectangle 720 wide give pitch 736 and width 720. A rectangle
  // wider than the line is refused, since reading it would run into the next line.
  if (!SideOk(pitch) || !SideOk(h) || !SideOk(visible) || visible > pitch) return false;
  r.pitch = int(pitch), r.width = int(visible), r.height = int(h);
  // A positive height means bottom-up lines for RGB alone; the YUV layouts are read top-down
  // whatever the sign.
  r.bottomUp = r.format == AV_PIX_FMT_BGR24 && bmi->biHeight > 0;
  *f = r;
  return true;
}

// The stream's time base from the frame duration (100 ns units): the broadcast rates exactly,
// any other as the nearest fraction the MPEG-4 header can carry; 25 per second when none.
AVRational TimeBase(REFERENCE_TIME duration) {
  static constexpr AVRational kRates[] = {{1001, 24000}, {1, 24}, {1, 25},   {1001, 30000},
                                          {1, 30},       {1, 50}, {1001, 60000}, {1, 60}};
  if (duration <= 0 || duration > 10'000'000) return {1, 25};
  // The division truncates and headers may round, hence the tolerance of 2 units: 1001/30000
  // computes to 333,666 and also matches 333,667. The nearest neighbour, 1/30 at 333,333, is far
  // enough away not to be confused with it.
  for (const AVRational& r : kRates)
    if (std::llabs(int64_t(r.num) * 10'000'000 / r.den - duration) <= 2) return r;
  AVRational q;
  // The limit 65535 keeps both terms within 16 bits. A duration of 666,667 is in no table entry
  // and reduces to 1/15.
  av_reduce(&q.num, &q.den, duration, 10'000'000, 65535);
  // A numerator rounded down to 0 cannot serve as a time base, so 25 per second takes over.
  return q.num > 0 && q.den > 0 ? q : AVRational{1, 25};
}

}  // namespace

// Reads the registry anew on each call and caches nothing. GetMediaType uses the result to
// describe the output, StartStreaming to configure the encoder.
EncodeSettings ReadSettings(int inputWidth, int inputHeight) {
  EncodeSettings s;
  RegKey divx(HKEY_CURRENT_USER, kSettingsKey, false, KEY_READ);
  RegKey size(HKEY_CURRENT_USER, kSizeKey, false, KEY_READ);
  // A missing value reads as 0, which lies outside the range and so ends up as the default rate
  // too.
  const int64_t rate = divx.ReadInteger("bit_rate", 0);
  s.bitRate = rate >= 100'000 && rate <= 100'000'000 ? rate : kDefaultBitRate;
  switch (divx.ReadInteger("quick_mode", 1)) {
    case 0: s.macroblockDecision = 1; break;
    case 2: s.macroblockDecision = 2; break;
    default: s.macroblockDecision = 0; break;
  }
  const int64_t w = size.ReadInteger("width", 0), h = size.ReadInteger("height", 0);
  // The stored sides stand or fall together: 720 by 577 fails on the odd height, and both sides
  // then come from the input, so stored and input sizes are never mixed.
  const bool stored = SideOk(w) && SideOk(h) && w >= 16 && h >= 16;
  s.width = stored ? int(w) : inputWidth;
  s.height = stored ? int(h) : inputHeight;
  const int32_t aspect = size.ReadInteger("aspact_ratio", 0);
  s.aspect = aspect >= 1 && aspect <= 4 ? aspect : 0;
  return s;
}

namespace {

// Owns the encoder context, frame and packet from StartStreaming until Close. The scaler is
// created later, by the first Convert, and again after a change of input type. input_ outlives
// Close, so the filter can be stopped and started again on the same connection.
class CDivxVideoEncoder final : public CTransformFilter {
 public:
  CDivxVideoEncoder(IUnknown* outer, HRESULT*) : CTransformFilter("Velmo DivX Video Encoder", outer, CLSID_VelmoDivxEncoder) {}
  ~CDivxVideoEncoder() override { Close(); }

  CBasePin* GetPin(int n) override {
    return convert::NamedTransformPin(this, m_pInput, m_pOutput, n, "DivX encoder input", u"XForm In",
                                      "DivX encoder output", u"XForm Out");
  }

  // Parses into a local, so that merely asking about a type leaves input_ unchanged.
  HRESULT CheckInputType(const CMediaType* mt) override {
    InputFormat f;
    return ParseInput(mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The output size is not compared with the input's, because Convert scales between the two.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    InputFormat f;
    if (!ParseInput(in, &f) || !out || out->majortype != MEDIATYPE_Video || out->subtype != kDivxSubtype ||
        out->formattype != FORMAT_VideoInfo)
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override {
    if (dir == PINDIR_INPUT && !ParseInput(mt, &input_)) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  // Offers a single type, at position 0. The input must be connected first, since size and frame
  // duration come from input_.
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    const EncodeSettings s = ReadSettings(input_.width, input_.height);
    VIDEOINFOHEADER v{};
    // The duration of the rate the stream carries, rounded (29.97 per second: 333,667).
    const AVRational tb = TimeBase(input_.duration);
    v.AvgTimePerFrame = (int64_t(tb.num) * 10'000'000 + tb.den / 2) / tb.den;
    v.dwBitRate = DWORD(s.bitRate);
    v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v.bmiHeader.biWidth = s.width;
    v.bmiHeader.biHeight = s.height;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = kDivxFourcc;
    // DecideBufferSize takes this as the buffer size: 720x576 gives 1,244,160 bytes.
    v.bmiHeader.biSizeImage = DWORD(s.width) * DWORD(s.height) * 3;
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&kDivxSubtype);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
    mt->SetTemporalCompression(TRUE);
    mt->SetVariableSize();
    return S_OK;
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    if (!alloc || !props) return E_POINTER;
    const CMediaType& mt = m_pOutput->CurrentMediaType();
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
    if (!v || mt.FormatLength() < sizeof(VIDEOINFOHEADER)) return E_UNEXPECTED;
    // A coded picture under rate control stays far below three bytes a pixel.
    const long need = std::max<long>(long(v->bmiHeader.biSizeImage), 512 * 1024);
    // The properties are only raised, so larger requests from downstream stand. For 320x240 the
    // picture size is 230,400 bytes and the floor of 524,288 applies.
    props->cBuffers = std::max<long>(props->cBuffers, 4);
    props->cbBuffer = std::max<long>(props->cbBuffer, need);
    if (props->cbAlign <= 0) props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked. Failing here refuses the connection, where a
    // buffer too small for a packet would later end the run in DeliverPackets.
    return actual.cbBuffer >= need ? S_OK : E_FAIL;
  }

  // Closes first, so a repeated start does not leak the previous encoder. The failure paths also
  // go through Close, which frees whatever was allocated up to that point and leaves the pointers
  // null.
  HRESULT StartStreaming() override {
    Close();
    const EncodeSettings s = ReadSettings(input_.width, input_.height);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec || !(ctx_ = avcodec_alloc_context3(codec)) || !(frame_ = av_frame_alloc()) || !(packet_ = av_packet_alloc()))
      return Close(), E_OUTOFMEMORY;
    ctx_->width = s.width;
    ctx_->height = s.height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick of the time base is one picture, which is why Receive can simply count pts_ up by
    // one.
    ctx_->time_base = TimeBase(input_.duration);
    ctx_->framerate = av_inv_q(ctx_->time_base);
    ctx_->codec_tag = kDivxFourcc;
    ctx_->gop_size = kKeyInterval;
    // Without B pictures a packet comes out in the same call that sent its picture. DeliverPackets
    // relies on this when it stamps the packet with the times of the sample just received.
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = s.bitRate;
    ctx_->mb_decision = s.macroblockDecision;
    ctx_->thread_count = 1;
    ctx_->sample_aspect_ratio = SampleAspect(s);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      convert::FilterLog(kName, "the encoder refuses %dx%d at %lld bit/s", s.width, s.height, static_cast<long long>(s.bitRate));
      return Close(), E_FAIL;
    }
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = s.width;
    frame_->height = s.height;
    if (av_frame_get_buffer(frame_, 32) < 0) return Close(), E_OUTOFMEMORY;
    pts_ = 0;
    // Lets a run that ended in a failure be followed by a new one.
    failure_.Reset();
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  // Takes one sample through to delivery on the calling thread. Samples without a usable picture
  // are dropped with S_OK, so one bad sample does not stop the stream.
  HRESULT Receive(IMediaSample* sample) override {
    if (!ctx_) return S_OK;
    // After a failure of its own the run has ended: nothing more is encoded.
    if (failure_.Failed()) return E_FAIL;
    // A new picture type from the decoder comes with its first sample.
    AM_MEDIA_TYPE* changed = nullptr;
    if (sample->GetMediaType(&changed) == S_OK && changed) {
      InputFormat f;
      const bool ok = ParseInput(changed, &f);
      // The sample handed over its own copy of the type, which has to be freed on both outcomes; f
      // keeps plain values and does not point into it.
      DeleteMediaType(changed);
      if (!ok)
        return failure_.Raise(this, kName, VFW_E_INVALIDMEDIATYPE, "a picture type it cannot take arrived mid-stream");
      input_ = f;
      // The scaler was built for the old size and layout; Convert makes a new one when it finds
      // null. The encoder keeps its size, so a change of input alters only the scaling.
      sws_freeContext(sws_);
      sws_ = nullptr;
    }
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p) return S_OK;
    const size_t need = FrameBytes(input_);
    // The sign is tested before the cast, as a negative length would turn into a huge size_t and
    // pass. Convert reads the full need bytes without checking again.
    if (sample->GetActualDataLength() < 0 || size_t(sample->GetActualDataLength()) < need) {
      convert::FilterLog(kName, "a sample of %ld bytes is shorter than its %zu-byte picture", long(sample->GetActualDataLength()), need);
      return S_OK;
    }
    if (!Convert(p))
      return failure_.Raise(this, kName, E_FAIL, "picture %lld could not be converted to the encoded size",
                            static_cast<long long>(pts_));
    // Counted after the conversion, so dropped samples leave no gap: pts_ numbers encoded
    // pictures, not arrived samples.
    frame_->pts = pts_++;
    REFERENCE_TIME start = 0, stop = 0;
    // GetTime can also succeed with a start time alone; comparing with S_OK treats such a sample
    // as untimed, so stop is not used without a value.
    const bool timed = sample->GetTime(&start, &stop) == S_OK;
    // Fire stands first, so a picture chosen to fail never reaches the encoder.
    if (g_failNextPicture.Fire() || avcodec_send_frame(ctx_, frame_) < 0)
      return failure_.Raise(this, kName, E_FAIL, "the encoder failed on picture %lld", static_cast<long long>(frame_->pts));
    return DeliverPackets(timed ? &start : nullptr, timed ? &stop : nullptr);
  }

  // Sending a null frame puts the encoder into draining. After an earlier failure, or with no
  // encoder open, the flush is skipped and the end of the stream is still passed on.
  HRESULT EndOfStream() override {
    // Whatever the encoder still holds goes out before the end of the stream.
    if (ctx_ && !failure_.Failed()) {
      // A second end of the stream finds the encoder flushed already.
      const int r = avcodec_send_frame(ctx_, nullptr);
      if (r < 0 && r != AVERROR_EOF)
        return failure_.Raise(this, kName, E_FAIL, "the encoder failed at the end of the stream (error %d)", r);
      // A refusal from below ends the stream there; the filter that refused speaks for it.
      const HRESULT hr = DeliverPackets(nullptr, nullptr);
      if (FAILED(hr)) return hr;
    }
    return CTransformFilter::EndOfStream();
  }

 private:
  // Pixel shape is picture shape times height over width: 16:9 at 720x576 gives 9216:6480, reduced
  // to 64:45. Terms are limited to 255 because the MPEG-4 header holds them in 8 bits. 0/1 is
  // libav's value for an unknown shape.
  static AVRational SampleAspect(const EncodeSettings& s) {
    AVRational dar{0, 1};
    switch (s.aspect) {
      case 1: return {1, 1};
      case 2: dar = {4, 3}; break;
      case 3: dar = {16, 9}; break;
      case 4: dar = {221, 100}; break;
      default: return {0, 1};
    }
    AVRational sar;
    av_reduce(&sar.num, &sar.den, int64_t(dar.num) * s.height, int64_t(dar.den) * s.width, 255);
    return sar;
  }

  // The input picture into the encoder's frame at the encoded size.
  bool Convert(const BYTE* p) {
    // The encoder may still hold a reference to the previous picture's buffers; this gives the
    // frame fresh ones in that case instead of overwriting them.
    if (av_frame_make_writable(frame_) < 0) return false;
    if (!sws_) {
      sws_ = sws_getContext(input_.width, input_.height, input_.format, frame_->width, frame_->height, AV_PIX_FMT_YUV420P,
                            SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (!sws_) return false;
    }
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    // Strides and plane offsets follow the pitch, while the scaler was given the visible width, so
    // padding at the end of a line is skipped.
    const int w = input_.pitch, h = input_.height;
    switch (input_.format) {
      case AV_PIX_FMT_YUYV422:
        planes[0] = p, strides[0] = (w * 2 + 3) & ~3;
        break;
      case AV_PIX_FMT_BGR24:
        strides[0] = (w * 3 + 3) & ~3;
        planes[0] = p;
        if (input_.bottomUp) {
          // Bottom-up pictures are read from their last line with a negative stride. At 720x576
          // the stride is 2160 and the start lies 2160 * 575 = 1,242,000 bytes in.
          planes[0] = p + size_t(strides[0]) * size_t(h - 1);
          strides[0] = -strides[0];
        }
        break;
      case AV_PIX_FMT_NV12:
        planes[0] = p, strides[0] = w;
        // NV12 interleaves both chroma components in one plane behind the luma, so its lines are
        // as long as the luma lines.
        planes[1] = p + size_t(w) * size_t(h), strides[1] = w;
        break;
      default: {
        // At 720x576 the first chroma plane starts at byte 414,720 and the second at 518,400. For
        // YV12 the first is V, so the pointers change places to give the scaler U before V.
        const uint8_t* first = p + size_t(w) * size_t(h);
        const uint8_t* second = first + size_t(w / 2) * size_t(h / 2);
        planes[0] = p, strides[0] = w;
        planes[1] = input_.swapChroma ? second : first, strides[1] = w / 2;
        planes[2] = input_.swapChroma ? first : second, strides[2] = w / 2;
        break;
      }
    }
    // sws_scale returns the number of lines written; as the whole picture goes in at once,
    // anything but the full height is a failure.
    return sws_scale(sws_, planes, strides, 0, h, frame_->data, frame_->linesize) == frame_->height;
  }

  // Every packet the encoder has ready, one output sample each. The encoder's own failures
  // end the run; a refusal of a buffer or a sample from below is passed up as it is.
  HRESULT DeliverPackets(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
    for (;;) {
      const int r = avcodec_receive_packet(ctx_, packet_);
      // Both codes are normal ends: EAGAIN means the encoder wants another picture, EOF that a
      // flushed encoder is empty.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return S_OK;
      if (r < 0) return failure_.Raise(this, kName, E_FAIL, "the encoder gave no coded picture (error %d)", r);
      IMediaSample* out = nullptr;
      HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
      if (FAILED(hr) || !out) {
        av_packet_unref(packet_);
        return FAILED(hr) ? hr : E_FAIL;
      }
      BYTE* q = nullptr;
      if (FAILED(out->GetPointer(&q)) || !q || out->GetSize() < packet_->size) {
        // The sizes are saved for the message before the sample and the packet that hold them are
        // given up.
        const int size = packet_->size;
        const long room = long(out->GetSize());
        out->Release();
        av_packet_unref(packet_);
        return failure_.Raise(this, kName, E_FAIL, "a coded picture of %d bytes does not fit its %ld-byte buffer", size,
                              room);
      }
      std::memcpy(q, packet_->data, size_t(packet_->size));
      out->SetActualDataLength(packet_->size);
      out->SetSyncPoint((packet_->flags & AV_PKT_FLAG_KEY) ? TRUE : FALSE);
      // Null pointers, as EndOfStream passes them, leave the sample without times.
      out->SetTime(start, stop);
      // The bytes are already copied, so the packet can be emptied before Deliver, which may
      // return early with a failure.
      av_packet_unref(packet_);
      hr = m_pOutput->Deliver(out);
      out->Release();
      if (FAILED(hr)) return hr;
    }
  }

  // Can be called in any state and repeatedly, as the destructor, both streaming calls and failed
  // starts do. sws_freeContext does not clear its pointer, unlike the av free functions, so sws_
  // is reset by hand.
  void Close() {
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
    if (ctx_) avcodec_free_context(&ctx_);
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
  }

  InputFormat input_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int64_t pts_ = 0;
  convert::StreamFailure failure_;
};

}  // namespace
}  // namespace divxenc

extern "C" void velmo_divxenc_fail_next_picture(bool armed) { divxenc::g_failNextPicture.Arm(armed); }

// Returns null when memory runs out, and *phr is written in that case alone; phr itself may be
// null.
CUnknown* CreateDivxVideoEncoder(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) divxenc::CDivxVideoEncoder(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
