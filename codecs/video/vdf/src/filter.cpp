#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "com/com.h"
#include "com/factory.h"
#include "dshow/controls.h"
#include "dshow/mediatype.h"
#include "dshow/transform.h"
#include "dshow/video_accelerator.h"
#include "dxvapin/pins.h"
#include "h264host/host.h"
#include "vdf/avc1.h"
#include "vdf/vdf.h"
#if VANTRA_VDFPROBE
#include "dshow/video_renderers.h"
#include "dxvafilter/assembler.h"
#include "mpeg2/parser.h"
#include "vdf/dxva2.h"
#endif

namespace vantra::vdf {

namespace {

constexpr GUID kMpeg2Video = guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
constexpr REFERENCE_TIME kDefaultDuration = 333667;

// The simple rate change: output times (t - h) / s, keeping the picture at the change's start
// time where it was. Rates of zero or below never reach it (the input pin refuses them).
class SimpleRate {
 public:
  void Set(LONG rate, REFERENCE_TIME start) {
    if (rate <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    const double s = 10000.0 / rate;
    active_ = true;
    if (s == 1.0 && start == 0) {
      active_ = false;
      speed_ = previous_ = 1.0;
      offset_ = base_ = 0;
      return;
    }
    offset_ = double(start) + (s / previous_) * (base_ - double(start));
    base_ = offset_;
    previous_ = s;
    speed_ = s;
  }
  void Reset() {
    std::lock_guard<std::mutex> g(lock_);
    active_ = false;
    speed_ = previous_ = 1.0;
    offset_ = base_ = 0;
  }
  REFERENCE_TIME Map(REFERENCE_TIME t) {
    std::lock_guard<std::mutex> g(lock_);
    return active_ ? REFERENCE_TIME((double(t) - offset_) / speed_) : t;
  }
  // Faster than normal (a rate below 10,000): only the intra pictures are decoded then.
  bool Fast() {
    std::lock_guard<std::mutex> g(lock_);
    return active_ && speed_ > 1.0;
  }
  // A change to another speed than normal is in force.
  bool Changed() {
    std::lock_guard<std::mutex> g(lock_);
    return active_ && speed_ != 1.0;
  }

 private:
  std::mutex lock_;
  bool active_ = false;
  double speed_ = 1.0, previous_ = 1.0, offset_ = 0, base_ = 0;
};

// What an input format block says: the picture size (0 x 0 when absent), the time per frame, the
// aspect ratio (0:0 when not given) and the sequence header an MPEG2VIDEOINFO carries. False when
// that header would lie past the block.
struct InputFormat {
  LONG width = 0, height = 0;
  REFERENCE_TIME avg = 0;
  int aspect_x = 0, aspect_y = 0;
  std::span<const uint8_t> sequence;
};
bool ReadInputFormat(const CMediaType& mt, InputFormat& out) {
  out = {};
  const BYTE* f = mt.pbFormat;
  if (mt.formattype == FORMAT_VideoInfo && f && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER v;
    std::memcpy(&v, f, sizeof v);
    out.width = v.bmiHeader.biWidth;
    out.height = v.bmiHeader.biHeight < 0 ? -v.bmiHeader.biHeight : v.bmiHeader.biHeight;
    out.avg = v.AvgTimePerFrame;
    out.aspect_x = 4;
    out.aspect_y = 3;
  } else if ((mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) && f &&
             mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    VIDEOINFOHEADER2 v;
    std::memcpy(&v, f, sizeof v);
    out.width = v.bmiHeader.biWidth;
    out.height = v.bmiHeader.biHeight < 0 ? -v.bmiHeader.biHeight : v.bmiHeader.biHeight;
    out.avg = v.AvgTimePerFrame;
    if (v.dwPictAspectRatioX && v.dwPictAspectRatioY) {
      out.aspect_x = int(v.dwPictAspectRatioX);
      out.aspect_y = int(v.dwPictAspectRatioY);
    }
    if (mt.formattype == FORMAT_MPEG2Video) {
      const size_t head = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
      if (mt.cbFormat < head) return false;
      MPEG2VIDEOINFO m;
      std::memcpy(&m, f, head);
      // The sequence header must lie inside the format block.
      if (m.cbSequenceHeader > mt.cbFormat - head) return false;
      out.sequence = std::span<const uint8_t>(f + head, m.cbSequenceHeader);
    }
  }
  return true;
}

// What both builds' filters share: IVDF (parameter 0, use the accelerator, is kept; parameter 1,
// the page's deinterlace choice, is accepted and not kept), the build's page and the pins "In"
// and "Out".
template <typename Self, typename In, typename Out>
class VdfShell : public CTransformFilter, public IVDF, public ISpecifyPropertyPages {
 public:
  VdfShell(const char* name, IUnknown* outer, const CLSID& clsid, const CLSID& page)
      : CTransformFilter(name, outer, clsid), page_(page) {}

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IVDF) return GetInterface(static_cast<IVDF*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->cElems = 1;
    pages->pElems[0] = page_;
    return S_OK;
  }
  CBasePin* GetPin(int n) override {
    CAutoLock l(&m_csFilter);
    return dxvapin::TransformPins<In, Out>(static_cast<Self*>(this), m_pInput, m_pOutput, u"In", u"Out", n);
  }
  HRESULT GetParameter(int id, int* value) override {
    if (id == 0 && value) *value = useDxva_;
    return S_OK;
  }
  HRESULT SetParameter(int id, const int* value) override {
    if (id == 0 && value) useDxva_ = std::clamp(*value, 0, 1);
    return S_OK;
  }

 protected:
  int useDxva_ = 1;

 private:
  const CLSID page_;
};

#if !VANTRA_VDFPROBE

constexpr GUID kH264Demux = guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B");
// The H.264 accelerator modes offered in this order (DXVA_ModeH264_E first), then the
// Intel-style mode, then the plain formats.
constexpr GUID kModes[] = {guid("1B81BE68-A0C7-11D3-B984-00C04F2E73C5"), guid("1B81BE66-A0C7-11D3-B984-00C04F2E73C5"),
                           guid("1B81BE64-A0C7-11D3-B984-00C04F2E73C5"), guid("1B81BE69-A0C7-11D3-B984-00C04F2E73C5"),
                           guid("1B81BE67-A0C7-11D3-B984-00C04F2E73C5"), guid("1B81BE65-A0C7-11D3-B984-00C04F2E73C5"),
                           guid("70174349-D888-408A-BB1D-9E18075E5A5A")};
constexpr int kMinSurfaces = 8, kMaxSurfaces = 16;
constexpr size_t kConversionBytes = 1'048'576, kAvcHeaderBytes = 520;
bool IsH264Subtype(const GUID& g) {
  if (g == kH264Demux) return true;
  for (const char* f : {"H264", "X264", "h264", "x264", "AVC1", "avc1"})
    if (g == fourcc_guid(make_fourcc(f[0], f[1], f[2], f[3]))) return true;
  return false;
}

class CVdf;
using H264Port = dxvapin::AcceleratorPinPort<>;
using CVdfInputPin = dxvapin::RateInputPin<CVdf>;
using CVdfOutputPin = dxvapin::AcceleratorOutputPin<CVdf>;

class CVdf final : public VdfShell<CVdf, CVdfInputPin, CVdfOutputPin> {
 public:
  explicit CVdf(IUnknown* outer) : VdfShell("Oska H264 Dxva1 Decoder", outer, CLSID_OskaH264Dxva1, CLSID_OskaH264Dxva1Page) {}

  // Media types.
  HRESULT CheckInputType(const CMediaType* mt) override {
    if (!mt || mt->majortype != MEDIATYPE_Video) return E_INVALIDARG;
    if (mt->subtype == kMpeg2Video) return E_INVALIDARG;
    if (!IsH264Subtype(mt->subtype)) return E_FAIL;
    if (m_State != State_Stopped) return S_OK;
    return ReadFormat(*mt);
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override { return dxvapin::CheckVideoOutput(out); }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override {
    return dxvapin::TimeOnlyBuffers(alloc, prop);
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (!mt) return E_POINTER;
    if (pos == 0) latchedDxva_ = useDxva_;
    const int modes = latchedDxva_ ? int(std::size(kModes)) : 0;
    const int count = latchedDxva_ ? modes + 2 : 1;
    if (pos >= count) return VFW_S_NO_MORE_ITEMS;
    if (width_ <= 0 || height_ <= 0) return E_FAIL;
    GUID subtype;
    DWORD compression, bits;
    if (pos < modes) {
      subtype = kModes[pos];
      compression = kFourccDxva;
      bits = 12;
    } else {
      const bool nv12 = latchedDxva_ && pos == modes;
      subtype = nv12 ? MEDIASUBTYPE_NV12 : MEDIASUBTYPE_YUY2;
      compression = nv12 ? make_fourcc('N', 'V', '1', '2') : make_fourcc('Y', 'U', 'Y', '2');
      bits = 16;
    }
    return dxvapin::VideoInfo2Type(mt, subtype, {width_, height_, duration_, aspectX_, aspectY_}, WORD(bits), compression,
                                   false)
               ? S_OK
               : E_OUTOFMEMORY;
  }
  HRESULT BreakConnect(PIN_DIRECTION dir) override {
    if (dir == PINDIR_OUTPUT) {
      std::lock_guard<std::mutex> g(lock_);
      host_.reset();
      port_.reset();
    }
    return S_OK;
  }
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pin) override {
    if (dir != PINDIR_OUTPUT) return S_OK;
    return ConnectDxva1(pin);
  }

  // Streaming.
  HRESULT StartStreaming() override {
    lastValid_ = false;
    lastTime_ = 0;
    splitter_.reset();
    std::lock_guard<std::mutex> g(lock_);
    if (port_) OpenHost();
    return S_OK;
  }
  HRESULT StopStreaming() override {
    rate_.Reset();
    lastValid_ = false;
    std::lock_guard<std::mutex> g(lock_);
    host_.reset();
    return S_OK;
  }
  HRESULT AlterQuality(Quality q) override {
    // More than four frames late: the references go and decoding starts again at the next
    // picture that stands on its own. Done on the streaming thread.
    if (q.Late > 4 * std::max<REFERENCE_TIME>(duration_, 1)) resetRequested_ = true;
    return S_FALSE;
  }
  HRESULT EndFlush() override {
    ResetDecoding();
    return CTransformFilter::EndFlush();
  }
  HRESULT Receive(IMediaSample* s) override {
    if (!s) return E_POINTER;
    if (!host_) return S_OK;
    if (s->IsDiscontinuity() == S_OK) {
      if (m_pOutput && m_pOutput->IsConnected()) {
        m_pOutput->DeliverBeginFlush();
        m_pOutput->DeliverEndFlush();
      }
      ResetDecoding();
    }
    if (resetRequested_.exchange(false)) host_->flush();
    if (const bool fast = rate_.Fast(); fast != fast_) {
      // Back at normal speed the references skipped while fast are missing: what is held is
      // shown, and decoding starts again at the next intra picture.
      if (!fast) {
        host_->drain();
        host_->flush();
      }
      host_->set_intra_only(fast);
      fast_ = fast;
    }
    if (FAILED(FeedParser(s))) return S_OK;
    h264host::AccessUnitSplitter::Unit u;
    while (splitter_.next(u)) host_->decode(u.data, u.has_time, u.time);
    return S_OK;
  }
  HRESULT EndOfStream() override {
    // What the splitter and the reorder buffer still hold is shown before the end.
    if (host_) {
      h264host::AccessUnitSplitter::Unit u;
      if (splitter_.finish(u)) host_->decode(u.data, u.has_time, u.time);
      host_->drain();
    }
    return CTransformFilter::EndOfStream();
  }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // Output pin notify side.
  HRESULT UncompSurfacesInfo(const GUID* mode, AMVAUncompBufferInfo* info) {
    if (!mode || !info) return E_POINTER;
    IPin* to = m_pOutput ? m_pOutput->GetConnected() : nullptr;
    if (!to) return VFW_E_NOT_CONNECTED;
    IAMVideoAccelerator* a = nullptr;
    HRESULT hr = to->QueryInterface(IID_IAMVideoAccelerator, reinterpret_cast<void**>(&a));
    if (FAILED(hr) || !a) return FAILED(hr) ? hr : E_NOINTERFACE;
    DWORD count = 0;
    hr = a->GetUncompFormatsSupported(mode, &count, nullptr);
    if (SUCCEEDED(hr) && count > 0 && count < 256) {
      std::vector<DDPIXELFORMAT> formats(count);
      hr = a->GetUncompFormatsSupported(mode, &count, formats.data());
      if (SUCCEEDED(hr)) {
        info->dwMinNumSurfaces = kMinSurfaces;
        info->dwMaxNumSurfaces = kMaxSurfaces;
        info->ddUncompPixelFormat = formats[0];
      }
    } else if (SUCCEEDED(hr)) {
      hr = E_FAIL;
    }
    a->Release();
    return hr;
  }
  HRESULT SetUncompSurfaces(DWORD count) {
    surfaces_ = int(std::min<DWORD>(count, kMaxSurfaces));
    return S_OK;
  }
  HRESULT CreateVideoAcceleratorData(const GUID* mode, DWORD* size, void** data) {
    if (!mode || !size || !data) return E_POINTER;
    *data = nullptr;
    *size = 0;
    if (*mode != kModes[0]) return E_INVALIDARG;
    return dxvapin::ConnectModeData(*mode, 0x68, size, data);
  }
  void SetRate(LONG rate, REFERENCE_TIME start) { rate_.Set(rate, start); }

 private:
  HRESULT ReadFormat(const CMediaType& mt) {
    avcHeader_.clear();
    avcPending_ = false;
    InputFormat in;
    if (!ReadInputFormat(mt, in)) return E_INVALIDARG;
    SetSize(in.width, in.height);
    if (in.aspect_x) {
      aspectX_ = in.aspect_x;
      aspectY_ = in.aspect_y;
    }
    if (in.sequence.size() > 10 && !ReadAvcHeader(in.sequence)) return E_INVALIDARG;
    duration_ = in.avg > 0 ? in.avg : kDefaultDuration;
    return S_OK;
  }
  // Entries {2-byte big-endian length, unit}, each kept with a four-byte start code.
  bool ReadAvcHeader(std::span<const uint8_t> d) {
    std::vector<uint8_t> out;
    if (!AppendAnnexB(d, 2, kAvcHeaderBytes, true, out)) return false;
    avcHeader_ = std::move(out);
    avcPending_ = !avcHeader_.empty();
    return true;
  }
  void SetSize(LONG w, LONG h) {
    h = h < 0 ? -h : h;
    if (w > 0 && h > 0 && w <= 4096 && h <= 4096) {
      width_ = int(w);
      height_ = int(h);
    }
  }

  HRESULT ConnectDxva1(IPin* pin) {
    if (!pin) return E_POINTER;
    IAMVideoAccelerator* a = nullptr;
    HRESULT hr = pin->QueryInterface(IID_IAMVideoAccelerator, reinterpret_cast<void**>(&a));
    if (FAILED(hr) || !a) return FAILED(hr) ? hr : E_NOINTERFACE;
    std::unique_ptr<H264Port> port;
    const GUID mode = m_pOutput->CurrentMediaType().subtype;
    AMVAUncompDataInfo data{DWORD(width_), DWORD(height_), {sizeof(DDPIXELFORMAT), DDPF_FOURCC, make_fourcc('N', 'V', '1', '2'), 0, 0, 0, 0, 0}};
    DWORD count = 18;
    hr = a->GetCompBufferInfo(&mode, &data, &count, nullptr);
    if (SUCCEEDED(hr) && (count < 8 || count > 64)) hr = E_FAIL;
    std::vector<AMVACompBufferInfo> info(SUCCEEDED(hr) ? count : 0);
    if (SUCCEEDED(hr)) hr = a->GetCompBufferInfo(&mode, &data, &count, info.data());
    if (SUCCEEDED(hr)) {
      // Picture parameters, scaling lists, slice control and bitstream buffers are needed.
      for (uint32_t t : {dxva::kBufferPictureParameters, dxva::kBufferQmatrix, dxva::kBufferSliceControl, dxva::kBufferBitstream})
        if (t >= info.size() || info[t].dwNumCompBuffers < 1) hr = E_FAIL;
      if (SUCCEEDED(hr) && (info[dxva::kBufferPictureParameters].dwBytesToAllocate < dxva::PicParamsH264::kSize ||
                            info[dxva::kBufferQmatrix].dwBytesToAllocate < dxva::QmatrixH264::kSize))
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
      port = std::make_unique<H264Port>(a, info);
      hr = LockConfiguration(*port);
    }
    a->Release();
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> g(lock_);
    port_ = std::move(port);
    return S_OK;
  }
  static HRESULT LockConfiguration(H264Port& port) {
    dxva::DecodeConfig q;
    q.flags = dxva::H264ConfigRow();
    q.function = dxva::kProbeQuery;
    std::array<uint8_t, dxva::DecodeConfig::kSize> out{};
    HRESULT hr = port.Execute(dxva::kProbeQuery, q.serialize(), out, {});
    dxva::DecodeConfig reply;
    if (FAILED(hr) || !dxva::DecodeConfig::parse(out, reply) || reply.function != dxva::kProbeAccepted) return E_FAIL;
    q.function = dxva::kLockQuery;
    return port.Execute(dxva::kLockQuery, q.serialize(), out, {});
  }
  void OpenHost() {
    H264Port* port = port_.get();
    host_ = std::make_unique<h264host::Host>(
        std::max(surfaces_, 1), [port](const h264host::CodedPicture& p) { return h264host::SubmitToAccelerator(*port, p); },
        [this](const h264host::OutputPicture& o) { Deliver(o); });
    fast_ = false;
  }
  void ResetDecoding() {
    lastValid_ = false;
    lastTime_ = 0;
    splitter_.reset();
    if (host_) host_->flush();
  }

  HRESULT FeedParser(IMediaSample* s) {
    BYTE* p = nullptr;
    HRESULT hr = s->GetPointer(&p);
    if (FAILED(hr)) return hr;
    const LONG n = s->GetActualDataLength();
    if (!p || n <= 0) return E_FAIL;
    REFERENCE_TIME t0 = 0, t1 = 0;
    hr = s->GetTime(&t0, &t1);
    const bool hasTime = hr == S_OK || hr == VFW_S_NO_STOP_TIME;
    std::span<const uint8_t> data(p, size_t(n));
    if (avcHeader_.empty()) {
      splitter_.write(data, hasTime, t0);
      return S_OK;
    }
    // AVC1: each unit's 4-byte length becomes a start code. A length past the sample or a
    // result past the conversion buffer drops the sample.
    conversion_.clear();
    if (avcPending_) conversion_ = avcHeader_;
    if (!AppendAnnexB(data, 4, kConversionBytes, false, conversion_)) return E_FAIL;
    avcPending_ = false;
    splitter_.write(conversion_, hasTime, t0);
    return S_OK;
  }

  void Deliver(const h264host::OutputPicture& o) {
    REFERENCE_TIME start;
    if (o.has_time) {
      if (lastValid_ && o.time < lastTime_) return;  // older than what was shown: refused
      lastTime_ = o.time;
      lastValid_ = true;
      start = o.time;
    } else {
      lastTime_ += duration_;
      lastValid_ = false;
      start = lastTime_;
    }
    start = rate_.Map(start);
    IMediaSample* sample = nullptr;
    if (FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) return;
    IMediaSample2* s2 = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2))) && s2) {
      AM_SAMPLE2_PROPERTIES props{};
      if (SUCCEEDED(s2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
        props.dwTypeSpecificFlags = o.progressive ? 8 : o.top_field_first ? 4 : 0;
        s2->SetProperties(sizeof props, reinterpret_cast<BYTE*>(&props));
      }
      s2->Release();
    }
    sample->SetSyncPoint(TRUE);
    REFERENCE_TIME t0 = start, t1 = start + duration_;
    sample->SetTime(&t0, &t1);
    port_->accelerator()->DisplayFrame(o.surface, sample);
    sample->Release();
  }
  int latchedDxva_ = 1;
  int width_ = 704, height_ = 480, aspectX_ = 4, aspectY_ = 3;
  REFERENCE_TIME duration_ = kDefaultDuration;
  std::vector<uint8_t> avcHeader_, conversion_;
  bool avcPending_ = false;
  int surfaces_ = kMinSurfaces;
  std::mutex lock_;  // the port and host between connection changes and streaming start
  std::unique_ptr<H264Port> port_;
  std::unique_ptr<h264host::Host> host_;
  h264host::AccessUnitSplitter splitter_;
  std::atomic<bool> resetRequested_{false};
  REFERENCE_TIME lastTime_ = 0;
  bool lastValid_ = false;
  SimpleRate rate_;
  bool fast_ = false;  // the host decodes intra pictures only (streaming thread)
};

}  // namespace

HRESULT CreateVdf(IUnknown* outer, REFIID riid, void** ppv) { return dxvapin::CreateFilter<CVdf>(outer, riid, ppv); }

CUnknown* NewVdf(IUnknown* outer, HRESULT* phr) { return dxvapin::NewFilter<CVdf>(outer, phr); }

#else  // VANTRA_VDFPROBE

constexpr REFERENCE_TIME kFrameDurations[] = {417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666};

// What a sequence header says: the picture size (height in whole macroblock rows; 0 x 0 when
// the header gives none), the display aspect and the frame duration (0 when the rate code is
// not one of the table's).
struct SequenceSize {
  int width = 0, height = 0, aspect_x = 4, aspect_y = 3;
  REFERENCE_TIME duration = 0;
};

// The sequence header starting `q` (its start code included).
std::optional<SequenceSize> ReadSequenceSize(std::span<const uint8_t> q) {
  if (q.size() < 8 || q[0] != 0 || q[1] != 0 || q[2] != 1 || q[3] != 0xB3) return std::nullopt;
  const int hs = q[4] << 4 | q[5] >> 4, vs = (q[5] & 0xF) << 8 | q[6];
  const int ar = q[7] >> 4, rate = q[7] & 0xF;
  SequenceSize out;
  if (hs && vs) {
    out.width = hs;
    out.height = (vs + 15) / 16 * 16;
  }
  out.aspect_x = ar == 3 ? 16 : ar == 4 ? 221 : 4;
  out.aspect_y = ar == 3 ? 9 : ar == 4 ? 100 : 3;
  if (rate >= 1 && rate <= 8) out.duration = kFrameDurations[rate - 1];
  return out;
}

// The sequence header among the headers before a cut picture's picture start code, if any.
std::optional<SequenceSize> CutSequenceSize(std::span<const uint8_t> cut) {
  for (size_t i = 0; i + 3 < cut.size(); ++i) {
    if (cut[i] != 0 || cut[i + 1] != 0 || cut[i + 2] != 1) continue;
    if (cut[i + 3] == 0x00) break;  // the picture itself
    if (cut[i + 3] == 0xB3) return ReadSequenceSize(cut.subspan(i));
  }
  return std::nullopt;
}

class CVdfProbe;
using CProbeInputPin = dxvapin::RateInputPin<CVdfProbe>;

// The output pin: the allocator is the filter's surface-sample allocator when the
// second front is bound, else the renderer's or a memory allocator.
class CProbeOutputPin final : public CTransformOutputPin {
 public:
  CProbeOutputPin(const char* object, CVdfProbe* f, HRESULT* phr, const char16_t* name);
  HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** alloc) override;

 private:
  CVdfProbe* f_;
};

// The accelerator parameter is kept; the output types do not depend on it in this build.
class CVdfProbe final : public VdfShell<CVdfProbe, CProbeInputPin, CProbeOutputPin> {
 public:
  explicit CVdfProbe(IUnknown* outer) : VdfShell("Oska MPEG2 DXVA2(EVR) Decoder", outer, CLSID_VdfProbe, CLSID_VdfProbePage) {}
  ~CVdfProbe() override {
    if (allocator_) allocator_->Release();
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    if (!mt || mt->majortype != MEDIATYPE_Video || mt->subtype != kMpeg2Video) return E_INVALIDARG;
    if (m_State != State_Stopped) return S_OK;
    return ReadFormat(*mt);
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override { return dxvapin::CheckVideoOutput(out); }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (!mt) return E_POINTER;
    if (pos >= 2) return VFW_S_NO_MORE_ITEMS;
    if (width_ <= 0 || height_ <= 0) return E_FAIL;
    const bool nv12 = pos == 0;
    return dxvapin::VideoInfo2Type(mt, nv12 ? MEDIASUBTYPE_NV12 : MEDIASUBTYPE_YUY2,
                                   {width_, height_, duration_, aspectX_, aspectY_}, 16,
                                   nv12 ? make_fourcc('N', 'V', '1', '2') : make_fourcc('Y', 'U', 'Y', '2'), false)
               ? S_OK
               : E_OUTOFMEMORY;
  }
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override {
    if (dir == PINDIR_OUTPUT && mt) format_ = mt->subtype == MEDIASUBTYPE_YUY2 ? dxva::SurfaceFormat::YUY2 : dxva::SurfaceFormat::NV12;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override {
    if (!alloc || !prop) return E_POINTER;
    prop->cBuffers = bound_ ? config_.GetMaxSurfaces() : 8;
    prop->cbBuffer = std::max<LONG>(LONG(m_pOutput->CurrentMediaType().GetSampleSize()), 1);
    prop->cbAlign = 1;
    prop->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = alloc->SetProperties(prop, &actual);
    if (FAILED(hr)) return hr;
    return actual.cBuffers < prop->cBuffers || actual.cbBuffer < prop->cbBuffer ? E_INVALIDARG : S_OK;
  }
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pin) override {
    if (dir != PINDIR_OUTPUT) return S_OK;
    return ConnectDxva2(pin);
  }
  HRESULT BreakConnect(PIN_DIRECTION dir) override {
    if (dir == PINDIR_OUTPUT) {
      decoder_.reset();
      port_.reset();
      config_.ReleaseDevice();
      bound_ = false;
      if (allocator_) allocator_->Release();
      allocator_ = nullptr;
    }
    return S_OK;
  }
  // The surface-sample allocator (with a reference), when the second front is bound.
  HRESULT CreateDxvaAllocator(IMemAllocator** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!bound_) return E_FAIL;
    if (!allocator_) {
      HRESULT hr = S_OK;
      auto* a = new (std::nothrow) CDxva2SampleAllocator(&config_, &hr);
      if (!a) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        delete a;
        return hr;
      }
      a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&allocator_));
    }
    allocator_->AddRef();
    *out = allocator_;
    return S_OK;
  }

  HRESULT StartStreaming() override {
    lastTime_ = 0;
    assembler_.Clear(true);
    decoder_.reset();
    port_.reset();
    return S_OK;
  }
  HRESULT StopStreaming() override {
    rate_.Reset();
    lastTime_ = 0;
    decoder_.reset();
    port_.reset();
    return S_OK;
  }
  HRESULT AlterQuality(Quality q) override {
    // Far behind: I pictures only; behind: no B pictures; in time again: everything.
    const REFERENCE_TIME d = std::max<REFERENCE_TIME>(duration_, 1);
    int mode = decodeMode_;
    if (q.Late >= 15 * d) mode = 1;
    else if (q.Late >= 5 * d) mode = 2;
    else if (q.Late >= 2 * d) mode = mode == 1 ? 2 : mode;
    else mode = mode == 1 ? 2 : 4;
    decodeMode_ = mode;
    return S_FALSE;
  }
  HRESULT EndFlush() override {
    ResetDecoding();
    return CTransformFilter::EndFlush();
  }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
  void SetRate(LONG rate, REFERENCE_TIME start) { rate_.Set(rate, start); }

  HRESULT Receive(IMediaSample* s) override {
    if (!s) return E_POINTER;
    if (!bound_ || !Decoder()) return S_OK;
    if (s->IsDiscontinuity() == S_OK && !rate_.Changed()) {
      IPin* to = m_pOutput ? m_pOutput->GetConnected() : nullptr;
      if (to) {
        to->BeginFlush();
        to->EndFlush();
      }
      ResetDecoding();
    }
    BYTE* p = nullptr;
    const LONG n = s->GetActualDataLength();
    if (FAILED(s->GetPointer(&p)) || !p || n <= 0) return S_OK;
    REFERENCE_TIME t0 = 0, t1 = 0;
    const HRESULT th = s->GetTime(&t0, &t1);
    std::optional<int64_t> time;
    if (th == S_OK || th == VFW_S_NO_STOP_TIME) time = t0;
    assembler_.Append(std::span<const uint8_t>(p, size_t(n)), time);
    while (auto cut = assembler_.Next()) {
      if (auto size = CutSequenceSize(cut->data); size && size->width && (size->width != width_ || size->height != height_)) {
        const HRESULT hr = ChangeResolution(*size);
        if (FAILED(hr)) return hr;
        // Without a configuration for the new size nothing more is decoded.
        if (!Decoder()) return S_OK;
      }
      decoder_->set_decode_mode(decodeMode_);
      decoder_->Decode(cut->data, cut->time);
      const HRESULT hr = DeliverShown();
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT EndOfStream() override {
    // What the assembler and the anchor picture still hold is shown before the end.
    if (bound_ && decoder_) {
      if (auto cut = assembler_.Finish()) decoder_->Decode(cut->data, cut->time);
      decoder_->Drain();
      DeliverShown();
    }
    return CTransformFilter::EndOfStream();
  }

 private:
  HRESULT ReadFormat(const CMediaType& mt) {
    InputFormat in;
    if (!ReadInputFormat(mt, in)) return E_INVALIDARG;
    LONG w = in.width, h = in.height;
    REFERENCE_TIME avg = in.avg;
    if (in.aspect_x) {
      aspectX_ = in.aspect_x;
      aspectY_ = in.aspect_y;
    }
    // The sequence header, when there is one, says size, aspect and frame rate.
    if (in.sequence.size() > 10) {
      if (auto q = ReadSequenceSize(in.sequence)) {
        if (q->width) {
          w = q->width;
          h = q->height;
        }
        aspectX_ = q->aspect_x;
        aspectY_ = q->aspect_y;
        if (q->duration) avg = q->duration;
      }
    }
    // Sizes no surface can hold are refused; none at all keeps the last.
    if (w != 0 || h != 0) {
      if (w <= 0 || h <= 0 || w > mpeg2::kMaxWidth || h > mpeg2::kMaxHeight) return E_INVALIDARG;
      width_ = int(w);
      height_ = int(h);
    }
    duration_ = avg > 0 ? avg : kDefaultDuration;
    return S_OK;
  }

  // The renderer's decoder service through IMFGetService on its pin, or on its filter.
  static IMFGetService* ServiceOf(IPin* pin) {
    IMFGetService* gs = nullptr;
    if (SUCCEEDED(pin->QueryInterface(IID_IMFGetService, reinterpret_cast<void**>(&gs))) && gs) return gs;
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info)) || !info.pFilter) return nullptr;
    if (FAILED(info.pFilter->QueryInterface(IID_IMFGetService, reinterpret_cast<void**>(&gs)))) gs = nullptr;
    info.pFilter->Release();
    return gs;
  }
  HRESULT ConnectDxva2(IPin* pin) {
    if (!pin) return E_POINTER;
    IMFGetService* gs = ServiceOf(pin);
    if (!gs) return E_NOINTERFACE;
    IDirectXVideoDecoderService* service = nullptr;
    HRESULT hr = gs->GetService(MR_VIDEO_ACCELERATION_SERVICE, IID_IDirectXVideoDecoderService,
                                reinterpret_cast<void**>(&service));
    if (SUCCEEDED(hr) && service) {
      hr = config_.Choose(service->Service(), (width_ + 15) / 16 * 16, (height_ + 31) / 32 * 32, format_);
      service->Release();
    } else if (SUCCEEDED(hr)) {
      hr = E_NOINTERFACE;
    }
    // The surfaces must be the decoder's render targets.
    if (SUCCEEDED(hr)) {
      IDirectXVideoMemoryConfiguration* memory = nullptr;
      hr = gs->GetService(MR_VIDEO_ACCELERATION_SERVICE, IID_IDirectXVideoMemoryConfiguration,
                          reinterpret_cast<void**>(&memory));
      if (SUCCEEDED(hr) && memory) {
        hr = E_FAIL;
        DWORD type = 0;
        for (DWORD i = 0; memory->GetAvailableSurfaceTypeByIndex(i, &type) == S_OK && i < 16; ++i) {
          if (type == DXVA2_SurfaceType_DecoderRenderTarget) {
            hr = memory->SetSurfaceType(type);
            break;
          }
        }
        memory->Release();
      } else if (SUCCEEDED(hr)) {
        hr = E_NOINTERFACE;
      }
    }
    gs->Release();
    if (FAILED(hr)) {
      config_.ReleaseDevice();
      return hr;
    }
    bound_ = true;
    return S_OK;
  }
  // A sequence of another size in mid-stream: the old size's held picture is shown, the
  // configuration is chosen again for the new size (when none fits, nothing more is decoded and
  // the connection stays), the renderer takes the new type while connected, and the surfaces and
  // the decoder are made again by a new commit. Only the renderer's refusal and allocator
  // failures are returned.
  HRESULT ChangeResolution(const SequenceSize& size) {
    IPin* to = m_pOutput ? m_pOutput->GetConnected() : nullptr;
    if (!to || !allocator_) return S_OK;
    if (decoder_) {
      decoder_->Drain();
      const HRESULT hr = DeliverShown();
      if (FAILED(hr)) return hr;
    }
    decoder_.reset();
    port_.reset();
    allocator_->Decommit();
    width_ = size.width;
    height_ = size.height;
    aspectX_ = size.aspect_x;
    aspectY_ = size.aspect_y;
    if (size.duration) duration_ = size.duration;
    if (FAILED(ConnectDxva2(to))) return S_OK;  // the device objects are released
    CMediaType mt;
    HRESULT hr = GetMediaType(format_ == dxva::SurfaceFormat::YUY2 ? 1 : 0, &mt);
    if (SUCCEEDED(hr)) hr = to->ReceiveConnection(m_pOutput, &mt);
    if (SUCCEEDED(hr)) hr = m_pOutput->SetMediaType(&mt);
    if (SUCCEEDED(hr)) hr = allocator_->Commit();
    return hr;
  }
  // The picture decoder on the committed allocator's decoder, made on first use.
  dxvafilter::PictureDecoder* Decoder() {
    if (decoder_) return decoder_.get();
    if (!config_.GetDecoder()) return nullptr;
    port_ = std::make_unique<Dxva2Port>(*config_.GetDecoder());
    decoder_ = std::make_unique<dxvafilter::PictureDecoder>(*port_, config_.row());
    return decoder_.get();
  }
  void ResetDecoding() {
    lastTime_ = 0;
    assembler_.Clear(true);
    if (decoder_) decoder_->Reset();
  }
  // The sample standing for `surface`: taken from the allocator, the others put back.
  IMediaSample* SampleOf(uint32_t surface) {
    IMediaSample* found = nullptr;
    std::vector<IMediaSample*> others;
    for (int i = 0; i < config_.GetMaxSurfaces() && !found; ++i) {
      IMediaSample* s = nullptr;
      if (!allocator_ || allocator_->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT) != S_OK || !s) break;
      if (static_cast<CDxva2Sample*>(s)->info().surface == int32_t(surface))
        found = s;
      else
        others.push_back(s);
    }
    for (auto* o : others) o->Release();
    return found;
  }
  HRESULT DeliverShown() {
    while (auto shown = decoder_->TakeShown()) {
      IMediaSample* s = SampleOf(shown->surface);
      if (!s) continue;  // the renderer still holds it: the picture is not shown
      auto* sample = static_cast<CDxva2Sample*>(s);
      DecodedPictureInfo& info = sample->info();
      info.coding_type = shown->coding_type;
      info.progressive = shown->progressive;
      info.top_field_first = shown->top_field_first;
      info.time = shown->time;
      // Late pictures are shown all the same in this build.
      REFERENCE_TIME start;
      if (shown->time) {
        lastTime_ = *shown->time;
        start = lastTime_;
      } else {
        lastTime_ += duration_;
        start = lastTime_;
      }
      start = rate_.Map(start);
      REFERENCE_TIME end = start + duration_;
      sample->SetTypeSpecificFlags(shown->progressive ? 8 : shown->top_field_first ? 4 : 0);
      s->SetSyncPoint(TRUE);
      s->SetTime(&start, &end);
      const HRESULT hr = m_pOutput->Deliver(s);
      s->Release();
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  friend class CProbeOutputPin;
  int width_ = 704, height_ = 480, aspectX_ = 4, aspectY_ = 3;
  REFERENCE_TIME duration_ = kDefaultDuration;
  dxva::SurfaceFormat format_ = dxva::SurfaceFormat::NV12;
  Dxva2Config config_;
  bool bound_ = false;
  IMemAllocator* allocator_ = nullptr;
  std::unique_ptr<Dxva2Port> port_;
  std::unique_ptr<dxvafilter::PictureDecoder> decoder_;
  dxvafilter::PictureAssembler assembler_;
  std::atomic<int> decodeMode_{4};
  REFERENCE_TIME lastTime_ = 0;
  SimpleRate rate_;
};

CProbeOutputPin::CProbeOutputPin(const char* object, CVdfProbe* f, HRESULT* phr, const char16_t* name)
    : CTransformOutputPin(object, f, phr, name), f_(f) {}

HRESULT CProbeOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** alloc) {
  if (!pin || !alloc) return E_POINTER;
  *alloc = nullptr;
  if (FAILED(f_->CreateDxvaAllocator(alloc))) return CTransformOutputPin::DecideAllocator(pin, alloc);
  ALLOCATOR_PROPERTIES prop{};
  HRESULT hr = f_->DecideBufferSize(*alloc, &prop);
  if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(*alloc, FALSE);
  if (FAILED(hr)) {
    (*alloc)->Release();
    *alloc = nullptr;
  }
  return hr;
}

}  // namespace

HRESULT CreateVdf(IUnknown* outer, REFIID riid, void** ppv) { return dxvapin::CreateFilter<CVdfProbe>(outer, riid, ppv); }

CUnknown* NewVdf(IUnknown* outer, HRESULT* phr) { return dxvapin::NewFilter<CVdfProbe>(outer, phr); }

#endif  // VANTRA_VDFPROBE

}  // namespace vantra::vdf
