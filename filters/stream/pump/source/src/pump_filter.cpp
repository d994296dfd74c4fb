#include "pump/pump_filter.h"

#include <new>

#include "com/com.h"
#include "dshow/media_time_seeking.h"
#include "dshow/source.h"
#include "pump/ipump.h"
#include "pump/pump_core.h"

namespace pump {

namespace {

class COskaPumpFilter;

// "Out": pushes the blocks the core reads; seeking by time moves the core and restarts the
// streaming thread around a downstream flush.
class COskaPumpStream final : public CSourceStream, public dshow::MediaTimeSeeking {
 public:
  COskaPumpStream(HRESULT* phr, COskaPumpFilter* filter);

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBasePin::AddRef(); }
  ULONG Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT GetMediaType(CMediaType* mt) override {
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override;
  HRESULT OnThreadStartPlay() override;
  HRESULT FillBuffer(IMediaSample* sample) override;

  // IMediaSeeking (100-ns media time only).
  DWORD SeekingCapabilities() const override { return kCaps; }
  HRESULT GetDuration(LONGLONG* d) override;
  HRESULT GetStopPosition(LONGLONG* s) override {
    if (!s) return E_POINTER;
    *s = stop_;
    return S_OK;
  }
  HRESULT GetCurrentPosition(LONGLONG* c) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* tf, LONGLONG source, const GUID* sf) override {
    if (!target) return E_POINTER;
    if ((tf && *tf != TIME_FORMAT_MEDIA_TIME) || (sf && *sf != TIME_FORMAT_MEDIA_TIME)) return E_INVALIDARG;
    *target = source;
    return S_OK;
  }
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override {
    if (current) GetCurrentPosition(current);
    if (stop) *stop = stop_;
    return S_OK;
  }
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
    if (earliest) *earliest = 0;
    return latest ? GetDuration(latest) : S_OK;
  }
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override {
    if (!rate) return E_POINTER;
    *rate = rate_;
    return S_OK;
  }
  HRESULT GetPreroll(LONGLONG* p) override {
    if (!p) return E_POINTER;
    *p = 0;
    return S_OK;
  }

  void SetStop(REFERENCE_TIME t) { stop_ = t; }
  double SeekingRate() const { return rate_; }

 private:
  static constexpr DWORD kCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                 AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetCurrentPos |
                                 AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
  COskaPumpFilter* pump_;
  REFERENCE_TIME start_ = 0;
  REFERENCE_TIME stop_ = 0;
  double rate_ = 1.0;
};

class COskaPumpFilter final : public CSource, public IFileSourceFilter, public IPump, public ISpecifyPropertyPages,
                             private StreamRestarter {
 public:
  COskaPumpFilter(IUnknown* outer, HRESULT* phr) : CSource(kOskaPumpFilterName, outer, CLSID_OskaPump, phr) {
    stream_ = new (std::nothrow) COskaPumpStream(phr, this);
    if (!stream_ && phr) *phr = E_OUTOFMEMORY;
  }
  ~COskaPumpFilter() override {
    core_.Abort(true);
    delete stream_;  // joins the streaming thread before the core goes
    stream_ = nullptr;
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    if (riid == IID_IPump) return GetInterface(static_cast<IPump*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT Pause() override {
    CAutoLock lock(&m_cStateLock);
    if (m_State == State_Stopped) core_.Open();  // a failed open plays as an empty stream
    return CSource::Pause();
  }
  HRESULT Stop() override {
    core_.Abort(true);  // ends waits of the streaming thread so that it can stop
    HRESULT hr = CSource::Stop();
    core_.Close();
    return hr;
  }

  // IFileSourceFilter
  HRESULT Load(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    wideName_.assign(name, dshow::WideLen(name));
    core_.Load(dshow::ToUtf8(wideName_));
    stream_->SetStop(static_cast<REFERENCE_TIME>(core_.DurationSeconds()) * UNITS);
    return S_OK;
  }
  HRESULT GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    *name = dshow::TaskStrDup(wideName_.empty() ? dshow::ToUtf16(core_.FileName()) : wideName_);
    if (mt) {
      CMediaType type;
      stream_->GetMediaType(&type);
      CopyMediaType(mt, &type);
    }
    return S_OK;
  }

  // IPump
  HRESULT GetInfo(int code, void* result) override { return core_.GetInfo(code, result); }
  HRESULT SetInfo(int code, void* value) override {
    if (code == kSetFileName && value) wideName_.clear();
    return core_.SetInfo(code, value);
  }

  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->cElems = 1;
    pages->pElems[0] = CLSID_OskaPumpPropertyPage;
    return S_OK;
  }

  CPumpCore& Core() { return core_; }
  // Seeking start: to that time at the byte rate.
  HRESULT SeekStart(REFERENCE_TIME t) {
    Restart([&] { core_.SeekToTime(t); });
    return S_OK;
  }
  void Restart(const std::function<void()>& whileStopped) override {
    core_.Abort(true);
    stream_->CSourceStream::Restart(whileStopped);
  }

 private:
  CPumpCore core_{this};
  COskaPumpStream* stream_ = nullptr;
  std::u16string wideName_;
};

COskaPumpStream::COskaPumpStream(HRESULT* phr, COskaPumpFilter* filter)
    : CSourceStream("OskaPump stream", phr, filter, u"Out"), pump_(filter) {}

HRESULT COskaPumpStream::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) {
  prop->cBuffers = 1;
  prop->cbBuffer = static_cast<LONG>(pump_->Core().BufferSize());
  prop->cbAlign = std::max<LONG>(prop->cbAlign, 1);
  ALLOCATOR_PROPERTIES got{};
  HRESULT hr = alloc->SetProperties(prop, &got);
  if (FAILED(hr)) return hr;
  return got.cbBuffer < prop->cbBuffer ? E_FAIL : S_OK;
}

HRESULT COskaPumpStream::OnThreadStartPlay() {
  pump_->Core().StartPlay(rate_);
  return S_OK;
}

HRESULT COskaPumpStream::FillBuffer(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  CPumpCore::Block block;
  HRESULT hr = pump_->Core().FillBlock(data, static_cast<size_t>(sample->GetSize()), &block);
  if (hr != S_OK) return hr;
  sample->SetActualDataLength(static_cast<LONG>(block.bytes));
  if (block.hasTimes)
    sample->SetTime(&block.start, &block.stop);
  else
    sample->SetTime(nullptr, nullptr);
  sample->SetSyncPoint(block.syncPoint ? TRUE : FALSE);
  sample->SetDiscontinuity(block.discontinuity ? TRUE : FALSE);
  return S_OK;
}

HRESULT COskaPumpStream::GetDuration(LONGLONG* d) {
  if (!d) return E_POINTER;
  *d = static_cast<LONGLONG>(pump_->Core().DurationSeconds()) * UNITS;
  return S_OK;
}

HRESULT COskaPumpStream::GetCurrentPosition(LONGLONG* c) {
  if (!c) return E_POINTER;
  uint64_t pos = 0;
  pump_->Core().GetInfo(kGetPosition, &pos);
  *c = static_cast<LONGLONG>(pos / pump_->Core().ByteRate()) * UNITS;
  return S_OK;
}

HRESULT COskaPumpStream::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  const DWORD cur = currentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stp = stopFlags & AM_SEEKING_PositioningBitsMask;
  if ((cur && !current) || (stp && !stop)) return E_POINTER;
  if (stp) stop_ = stp == AM_SEEKING_RelativePositioning ? stop_ + *stop : *stop;
  if (cur) {
    start_ = cur == AM_SEEKING_RelativePositioning ? start_ + *current : *current;
    return pump_->SeekStart(start_);
  }
  if (stp) pump_->Restart([] {});
  return S_OK;
}

HRESULT COskaPumpStream::SetRate(double rate) {
  if (m_pFilter->IsStopped() || rate <= 0) return E_FAIL;
  rate_ = rate;
  pump_->Restart([] {});
  return S_OK;
}

}  // namespace

CUnknown* CreateOskaPump(IUnknown* outer, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* f = new (std::nothrow) COskaPumpFilter(outer, &hr);
  if (!f) hr = E_OUTOFMEMORY;
  if (phr) *phr = hr;
  if (f && FAILED(hr)) {
    delete f;
    return nullptr;
  }
  return f;
}

}  // namespace pump
