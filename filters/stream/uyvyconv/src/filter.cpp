// CYUYVFilter: UYVY in on "Input", YUY2 out on "Out", one frame per sample. The output
// format follows the input's picture size; a new input size while the output is connected
// reconnects the output once the input connection is complete.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "dshow/filter.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "uyvyconv/uyvyconv.h"
#include "win/debug.h"

namespace {

// In units of 100 ns: 33.3667 ms a frame, about 29.97 frames per second.
constexpr REFERENCE_TIME kFrameTime = 333'667;
constexpr const char16_t* kRegisteredName = u"Velmo UYVY Color Format Converter";

// Trace lines to the debug sink: "[oskahdtv2] ", three spaces per nesting level on this
// thread, then "+Name()" at entry and "-Name()" at exit.
thread_local int g_traceDepth = 0;

void TraceLine(const char* text) {
  char line[512];
  // Depth 2 gives 6 spaces; the cap at 128 leaves room in the line for the text however deep the
  // nesting goes.
  const int indent = g_traceDepth * 3 > 128 ? 128 : g_traceDepth * 3;
  std::snprintf(line, sizeof line, "[oskahdtv2] %*s%s", indent, "", text);
  OutputDebugStringA(line);
}

// Writes the entry line when built and the exit line when destroyed, so every return path is
// traced. Only the name's pointer is kept, so the string must outlive the scope; the callers pass
// literals.
class CTraceScope {
 public:
  explicit CTraceScope(const char* name) : name_(name) {
    char t[160];
    std::snprintf(t, sizeof t, "+%s()\n", name_);
    TraceLine(t);
    ++g_traceDepth;
  }
  ~CTraceScope() {
    // Lowered before the exit line is written, so that "-Name()" lines up with its "+Name()".
    --g_traceDepth;
    char t[160];
    if (hasStatus_)
      std::snprintf(t, sizeof t, "-%s() status=0x%08x\n", name_, static_cast<unsigned>(status_));
    else
      std::snprintf(t, sizeof t, "-%s()\n", name_);
    TraceLine(t);
  }
  // Hands hr back unchanged, so a return statement can be wrapped in it.
  HRESULT Status(HRESULT hr) {
    status_ = hr;
    hasStatus_ = true;
    return hr;
  }

 private:
  const char* name_;
  HRESULT status_ = S_OK;
  bool hasStatus_ = false;
};

// A picture size the converter takes (see kMaxWidth).
bool SizeOk(LONG w, LONG h) { return w > 0 && h > 0 && w <= uyvyconv::kMaxWidth && h <= uyvyconv::kMaxHeight; }

// The video header of a type, when it has a whole FORMAT_VideoInfo block.
const VIDEOINFOHEADER* VideoInfo(const AM_MEDIA_TYPE& mt) {
  // The result points into the type's own format block and is valid only as long as that block;
  // callers copy the header before the type is freed.
  if (mt.formattype != FORMAT_VideoInfo || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return nullptr;
  return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

class CYUYVFilter;

// Drives the filter: its connection sets the picture format, and its Receive converts and delivers
// each frame on the caller's thread.
class CYUYVInputPin final : public CBaseInputPin {
 public:
  CYUYVInputPin(CYUYVFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  CYUYVFilter* filter_;
  // Keeps Receive and EndOfStream from overlapping. The flush methods do without it, because
  // Receive may be waiting downstream while it holds it.
  CCritSec receiveLock_;
  bool reconnectOutput_ = false;  // the input size changed while the output was connected
};

// Offers the YUY2 type built from the filter's format, sizes the buffers and passes seeking
// requests on through the input pin.
class CYUYVOutputPin final : public CBaseOutputPin {
 public:
  CYUYVOutputPin(CYUYVFilter* filter, CCritSec* lock, HRESULT* phr);
  ~CYUYVOutputPin() override { delete position_; }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;

 private:
  CYUYVFilter* filter_;
  std::mutex positionLock_;
  // Made at the first seeking query under positionLock_ and owned by this pin.
  CPosPassThru* position_ = nullptr;
};

class CYUYVFilter final : public CBaseFilter {
 public:
  // The 720 x 480 format stands until an input type with a whole video header replaces it, so the
  // output pin has a type to offer before the input is connected.
  CYUYVFilter(IUnknown* outer, HRESULT* phr)
      : CBaseFilter("YUYVConvert Filter", outer, &lock_, CLSID_UyvyConverter),
        output_(this, &lock_, phr),
        input_(this, &lock_, phr) {
    m_pName = kRegisteredName;
    std::memset(&format_, 0, sizeof format_);
    format_.rcSource = {0, 0, 720, 480};
    format_.rcTarget = {0, 0, 720, 480};
    format_.dwBitRate = 124'416'000;
    format_.AvgTimePerFrame = kFrameTime;
    format_.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    format_.bmiHeader.biWidth = 720;
    format_.bmiHeader.biHeight = 480;
    format_.bmiHeader.biCompression = make_fourcc('Y', 'U', 'Y', '2');
  }

  DECLARE_IUNKNOWN
  int GetPinCount() override { return 2; }
  // The output is pin 0 and the input pin 1; other numbers give null.
  CBasePin* GetPin(int n) override {
    if (n == 0) return &output_;
    if (n == 1) return &input_;
    return nullptr;
  }

  // Without a name from a graph, the filter reports its registered name.
  HRESULT QueryFilterInfo(FILTER_INFO* info) override {
    HRESULT hr = CBaseFilter::QueryFilterInfo(info);
    if (SUCCEEDED(hr) && m_pName.empty()) dshow::CopyName(info->achName, MAX_FILTER_NAME, kRegisteredName);
    return hr;
  }

  HRESULT Stop() override {
    CTraceScope t("CYUYVFilter::Stop");
    return t.Status(CBaseFilter::Stop());
  }
  HRESULT Pause() override {
    CTraceScope t("CYUYVFilter::Pause");
    return t.Status(CBaseFilter::Pause());
  }
  HRESULT Run(REFERENCE_TIME start) override {
    CTraceScope t("CYUYVFilter::Run");
    return t.Status(CBaseFilter::Run(start));
  }

  // The input format (guarded by the filter lock; the streaming thread reads a copy).
  VIDEOINFOHEADER Format() {
    std::lock_guard<std::mutex> g(formatLock_);
    return format_;
  }
  void SetFormat(const VIDEOINFOHEADER& f) {
    std::lock_guard<std::mutex> g(formatLock_);
    format_ = f;
  }

  // The one output type, built from the input format.
  void OutputType(CMediaType* mt) {
    VIDEOINFOHEADER v = Format();
    const LONG w = v.bmiHeader.biWidth, h = v.bmiHeader.biHeight;
    const DWORD image = static_cast<DWORD>(w) * static_cast<DWORD>(h) * 2;
    v.rcSource = {0, 0, 0, 0};
    v.rcTarget = {0, 0, 0, 0};
    v.dwBitRate = static_cast<DWORD>(w) * static_cast<DWORD>(h) * 60;
    // The input's own frame time is replaced by the fixed one.
    v.AvgTimePerFrame = kFrameTime;
    v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 16;
    v.bmiHeader.biCompression = make_fourcc('Y', 'U', 'Y', '2');
    v.bmiHeader.biSizeImage = image;
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_YUY2);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
    mt->SetSampleSize(image);
    mt->SetTemporalCompression(FALSE);
  }

  CYUYVOutputPin* Output() { return &output_; }
  CYUYVInputPin* Input() { return &input_; }

 private:
  // Declared ahead of the pins, which take its address in their constructors, so it is built
  // before them and destroyed after them.
  CCritSec lock_;
  // Guards format_ alone and is held only for a copy, so readers get a whole header and not half
  // of a new one.
  std::mutex formatLock_;
  VIDEOINFOHEADER format_;
  CYUYVOutputPin output_;
  CYUYVInputPin input_;
};

// ---- input pin ----

CYUYVInputPin::CYUYVInputPin(CYUYVFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("YUYVConvert input", filter, lock, phr, u"Input"), filter_(filter) {}

// A FORMAT_VideoInfo type needs a whole header and a size within the limits. SetMediaType stores
// the header without checking it again, and Receive divides by the height, so zero or negative
// sizes must be stopped here.
HRESULT CYUYVInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_UYVY) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mt->formattype == FORMAT_VideoInfo) {
    const VIDEOINFOHEADER* v = VideoInfo(*mt);
    if (!v || !SizeOk(v->bmiHeader.biWidth, v->bmiHeader.biHeight)) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

// Any whole video header replaces the stored format. The reconnect flag follows from the output
// being connected, even when the size is the same as before.
HRESULT CYUYVInputPin::SetMediaType(const CMediaType* mt) {
  if (const VIDEOINFOHEADER* v = VideoInfo(*mt)) {
    filter_->SetFormat(*v);
    // Redone once this connection is complete: reconnecting from inside the negotiation
    // would disturb the connection still being made.
    reconnectOutput_ = filter_->Output()->IsConnected();
  }
  return CBaseInputPin::SetMediaType(mt);
}

HRESULT CYUYVInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (FAILED(hr) || !reconnectOutput_) return hr;
  // Cleared before the reconnection, so that one type change leads to one reconnection.
  reconnectOutput_ = false;
  CYUYVOutputPin* out = filter_->Output();
  IPin* peer = out->GetConnected();
  IFilterGraph* graph = filter_->GetFilterGraph();
  if (!peer || !graph) return hr;
  // Disconnecting drops the output pin's hold on its peer, so a reference of our own keeps the
  // peer alive until ConnectDirect.
  ComPtr<IPin> keep(peer);
  CMediaType mt;
  filter_->OutputType(&mt);
  // The graph's Disconnect breaks one end only, so each pin needs its own call before the two can
  // be joined again.
  graph->Disconnect(out);
  graph->Disconnect(peer);
  graph->ConnectDirect(out, peer, &mt);
  // This is the result of the input connection, whatever the reconnection gave.
  return hr;
}

// Turns one input sample into one output sample: base-class checks, attached type, output buffer,
// sample properties, conversion, delivery. The lock is held throughout, so frames leave in the
// order they came in.
HRESULT CYUYVInputPin::Receive(IMediaSample* sample) {
  CAutoLock l(&receiveLock_);
  if (!sample) return E_POINTER;
  // Anything but S_OK, such as the S_FALSE given during a flush, goes straight back to the caller
  // and no output buffer is taken.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;

  // A type attached to the sample announces a new input format: take its size and tell the
  // downstream pin of the matching YUY2 type.
  bool newType = false;
  // GetMediaType gives S_OK only when a type is attached, and the copy it returns is ours to free.
  // The header lies inside that copy, so SetFormat has to come before DeleteMediaType. A size out
  // of range leaves the old format in force.
  AM_MEDIA_TYPE* attached = nullptr;
  if (sample->GetMediaType(&attached) == S_OK && attached) {
    const VIDEOINFOHEADER* v = VideoInfo(*attached);
    if (v && SizeOk(v->bmiHeader.biWidth, v->bmiHeader.biHeight)) {
      filter_->SetFormat(*v);
      newType = true;
    }
    DeleteMediaType(attached);
  }

  CYUYVOutputPin* out = filter_->Output();
  IMediaSample* o = nullptr;
  // This can wait until downstream frees a buffer. From here on, every way out must release o.
  if (FAILED(out->GetDeliveryBuffer(&o, nullptr, nullptr, 0)) || !o) return E_POINTER;

  REFERENCE_TIME start = 0, stop = 0;
  hr = sample->GetTime(&start, &stop);
  if (hr == S_OK)
    o->SetTime(&start, &stop);
  else if (hr == VFW_S_NO_STOP_TIME)
    o->SetTime(&start, nullptr);
  if (sample->IsDiscontinuity() == S_OK) o->SetDiscontinuity(TRUE);
  if (sample->IsSyncPoint() == S_OK) o->SetSyncPoint(TRUE);
  if (sample->IsPreroll() == S_OK) o->SetPreroll(TRUE);
  // The type travels with the first frame that has it, but the buffers keep their agreed size. If
  // they hold 720 x 480 (691,200 bytes), a 720 x 576 frame needs 829,440 and is dropped by the
  // size test below.
  if (newType) {
    CMediaType mt;
    filter_->OutputType(&mt);
    o->SetMediaType(&mt);
  }
  LONGLONG mStart = 0, mStop = 0;
  if (sample->GetMediaTime(&mStart, &mStop) == S_OK) o->SetMediaTime(&mStart, &mStop);

  // One copy serves the whole frame, so width and height belong together even if the format
  // changes meanwhile.
  const VIDEOINFOHEADER f = filter_->Format();
  const size_t w = static_cast<size_t>(f.bmiHeader.biWidth);
  const size_t h = static_cast<size_t>(f.bmiHeader.biHeight);
  const size_t frame = w * h * 2;
  const LONG outSize = o->GetSize();
  const LONG inLength = sample->GetActualDataLength();
  if (outSize == 0) {
    o->Release();
    return S_OK;
  }
  BYTE* src = nullptr;
  BYTE* dst = nullptr;
  // Negative lengths are ruled out before the casts to size_t, which would make them huge. Both
  // buffers must hold a full frame, which also makes each stride below at least w x 2.
  if (outSize < 0 || inLength < 0 || static_cast<size_t>(outSize) < frame || static_cast<size_t>(inLength) < frame ||
      FAILED(sample->GetPointer(&src)) || FAILED(o->GetPointer(&dst)) || !src || !dst) {
    // The frame is dropped. S_OK, not S_FALSE: S_FALSE would tell the source to stop
    // sending, and one short frame must not end the stream.
    o->Release();
    return S_OK;
  }
  // Strides come from the buffer lengths, so padded rows work: 847,872 bytes for 576 rows give
  // 1,472 bytes a row, 1,440 of picture and 32 of padding. A remainder smaller than h is rounded
  // away.
  uyvyconv::ConvertUyvyToYuy2(src, static_cast<size_t>(inLength) / h, dst, static_cast<size_t>(outSize) / h, w, h);
  // The whole buffer counts as data, because the rows were spread over all of it.
  o->SetActualDataLength(outSize);
  hr = out->Deliver(o);
  o->Release();
  // Failures go back to the source; other success codes from downstream become S_OK.
  return FAILED(hr) ? hr : S_OK;
}

// Taking the receive lock lets a frame still being converted go out before the end-of-stream
// notice. While the pin is not streaming, nothing is passed on.
HRESULT CYUYVInputPin::EndOfStream() {
  CAutoLock l(&receiveLock_);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  filter_->Output()->DeliverEndOfStream();
  return CBaseInputPin::EndOfStream();
}

// This pin refuses new samples first, then the flush goes downstream, where it can free a Receive
// that is waiting. Taking receiveLock_ here could deadlock with that Receive.
HRESULT CYUYVInputPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  filter_->Output()->DeliverBeginFlush();
  return hr;
}

// The reverse order of BeginFlush: downstream is ready again before this pin lets samples through.
HRESULT CYUYVInputPin::EndFlush() {
  filter_->Output()->DeliverEndFlush();
  return CBaseInputPin::EndFlush();
}

HRESULT CYUYVInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  return filter_->Output()->DeliverNewSegment(tStart, tStop, dRate);
}

// ---- output pin ----

CYUYVOutputPin::CYUYVOutputPin(CYUYVFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("YUYVConvert output", filter, lock, phr, u"Out"), filter_(filter) {}

// The lock keeps two threads from each making a position object. The object gets the input pin,
// through which seeking requests travel upstream.
HRESULT CYUYVOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    std::lock_guard<std::mutex> g(positionLock_);
    if (!position_) {
      HRESULT hr = S_OK;
      position_ = new (std::nothrow) CPosPassThru("YUYVConvert position", static_cast<IPin*>(this), &hr,
                                                  filter_->Input());
      if (!position_) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        // A half-made object is thrown away, so the next query tries afresh.
        delete position_;
        position_ = nullptr;
        return hr;
      }
    }
    return position_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CYUYVOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_YUY2) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// Positions 0 and 1 give the same type; any other position is an error.
HRESULT CYUYVOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position != 0 && position != 1) return E_INVALIDARG;
  filter_->OutputType(mt);
  return S_OK;
}

HRESULT CYUYVOutputPin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  if (!alloc || !request) return E_POINTER;
  const VIDEOINFOHEADER f = filter_->Format();
  // With sizes up to 8192 x 8192 the product is at most 134,217,728, well within a LONG.
  const LONG frame = f.bmiHeader.biWidth * f.bmiHeader.biHeight * 2;
  char line[64];
  std::snprintf(line, sizeof line, "Sample size = %ld\n", static_cast<long>(frame));
  TraceLine(line);
  request->cBuffers = 8;
  request->cbBuffer = frame;
  // The standard memory allocator refuses an alignment of 0, so an unset value becomes 1.
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = alloc->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked, so the actual values decide.
  if (actual.cBuffers < 8 || actual.cbBuffer < frame) return E_INVALIDARG;
  return S_OK;
}

}  // namespace

// The filter comes back without a reference held; the caller takes the first one through
// NonDelegatingQueryInterface. When memory runs out the result is null and phr, if given, holds
// the error.
CUnknown* CreateYuyvFilter(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CYUYVFilter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
