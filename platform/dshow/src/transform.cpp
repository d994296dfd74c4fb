/*
 * Implements the base filters for one-input, one-output transforms. The pins mostly forward
 * connection, type and stream calls to the filter, whose methods derived filters override. A
 * sample enters through the input pin under m_csReceive, and the filter's Receive gets an output
 * buffer, calls Transform and delivers the result. State changes and flushes take m_csFilter, and
 * where Stop and Pause need both locks they take m_csFilter first. The in-place variant works on
 * the arriving sample itself when both pins share an allocator, and on a copy when they don't.
 */
#include "dshow/transform.h"

#include <cstring>

namespace {
HRESULT QueryIdOf(const char16_t* id, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = dshow::TaskStrDup(id);
  return S_OK;
}
}  // namespace

// ---- input pin ----
CTransformInputPin::CTransformInputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr,
                                       LPCWSTR pinName)
    : CBaseInputPin(objectName, filter, &filter->m_csFilter, phr, pinName), m_pTransformFilter(filter) {}

// This id is fixed and separate from the pin's name. FindPin compares against the same two
// strings, so the two places must change together.
HRESULT CTransformInputPin::QueryId(LPWSTR* Id) { return QueryIdOf(u"In", Id); }

// The filter can veto a peer before the base class makes its own checks.
HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

// Any result but S_OK, S_FALSE included, is a refusal. If the output is already connected, the new
// input type must also convert to the type in use there, so that reconnecting the input can't
// break the downstream link.
HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mtIn) {
  HRESULT hr = m_pTransformFilter->CheckInputType(mtIn);
  if (hr != S_OK) return hr;
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(mtIn, &out->CurrentMediaType());
  return hr;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt) {
  // Stored on the pin first, so that the filter's SetMediaType can already read the new type from
  // it.
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

HRESULT CTransformInputPin::Receive(IMediaSample* pSample) {
  // Held through Transform and Deliver, so samples are handled one at a time. The base check comes
  // after the lock, so a sample that waited here during a stop is judged by the state it finds
  // afterwards.
  CAutoLock l(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_pTransformFilter->Receive(pSample);
}

HRESULT CTransformInputPin::EndOfStream() {
  // Sharing the receive lock keeps the end of stream from overtaking a sample that is still being
  // transformed.
  CAutoLock l(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pTransformFilter->EndOfStream();
}

HRESULT CTransformInputPin::BeginFlush() {
  // Takes the filter lock and not the receive lock: a Receive blocked downstream may be holding
  // that one, and this flush is what sets it free.
  CAutoLock l(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  // The input refuses new samples first, and then the flush goes downstream to release whatever is
  // blocked there.
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

HRESULT CTransformInputPin::EndFlush() {
  CAutoLock l(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  // The reverse of BeginFlush: downstream leaves the flush before this pin accepts data, or a
  // fresh sample could arrive there while it is still refusing.
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

HRESULT CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// ---- output pin ----
CTransformOutputPin::CTransformOutputPin(const char* objectName, CTransformFilter* filter, HRESULT* phr,
                                         LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, &filter->m_csFilter, phr, pinName), m_pTransformFilter(filter) {}

CTransformOutputPin::~CTransformOutputPin() { delete m_pPosition; }

HRESULT CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    // The helper is built at the first request and kept. It sends seeking calls from the output
    // pin through the input pin to the upstream filter.
    if (!m_pPosition) {
      HRESULT hr = S_OK;
      m_pPosition = new (std::nothrow)
          CPosPassThru("Pass through", static_cast<IPin*>(this), &hr, m_pTransformFilter->m_pInput);
      if (!m_pPosition) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        // A helper that failed to set itself up is not kept, so the next query tries again.
        delete m_pPosition;
        m_pPosition = nullptr;
        return hr;
      }
    }
    return m_pPosition->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTransformOutputPin::QueryId(LPWSTR* Id) { return QueryIdOf(u"Out", Id); }

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
  // Output types are checked against the input's type, so the input has to be connected first.
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mtOut) {
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&m_pTransformFilter->m_pInput->CurrentMediaType(), mtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, mt);
}

// An unconnected input gives an empty list and not an error, because there is no type yet from
// which to derive any.
HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (!m_pTransformFilter->m_pInput->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

// S_FALSE from AlterQuality means the filter did not deal with the message; any other result is
// final. The message then goes to a sink if one was set, or else to the upstream output pin that
// feeds this filter.
HRESULT CTransformOutputPin::Notify(IBaseFilter* pSender, Quality q) {
  HRESULT hr = m_pTransformFilter->AlterQuality(q);
  if (hr != S_FALSE) return hr;
  if (m_pQSink) return m_pQSink->Notify(m_pTransformFilter, q);
  IPin* up = m_pTransformFilter->m_pInput->GetConnected();
  if (!up) return VFW_E_NOT_FOUND;
  ComPtr<IQualityControl> qc;
  if (FAILED(up->QueryInterface(IID_IQualityControl, qc.put_void())) || !qc) return VFW_E_NOT_FOUND;
  (void)pSender;
  return qc->Notify(m_pTransformFilter, q);
}

// ---- filter ----
CTransformFilter::CTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

// Creates both pins on the first call, so that either both exist or neither does; Stop relies on
// this when it tests m_pInput and then uses m_pOutput. Being made here and not in the constructor
// lets a derived filter supply its own pins by overriding this method.
CBasePin* CTransformFilter::GetPin(int n) {
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin("Transform input pin", this, &hr, u"XForm In");
    if (!m_pInput || FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
    m_pOutput = new (std::nothrow) CTransformOutputPin("Transform output pin", this, &hr, u"XForm Out");
    if (!m_pOutput || FAILED(hr)) {
      delete m_pOutput;
      m_pOutput = nullptr;
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

// Goes through GetPin, so it also works before the pins exist. The result carries a reference that
// the caller must release, and an unknown id leaves a null pointer behind.
HRESULT CTransformFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!Id || !ppPin) return E_POINTER;
  std::u16string_view id(Id, dshow::WideLen(Id));
  CBasePin* p = id == u"In" ? GetPin(0) : id == u"Out" ? GetPin(1) : nullptr;
  *ppPin = p;
  if (!p) return VFW_E_NOT_FOUND;
  p->AddRef();
  return S_OK;
}

HRESULT CTransformFilter::Stop() {
  CAutoLock lf(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  // Without both connections no streaming was started, so there is nothing to undo but the state.
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = false;
    return S_OK;
  }
  // The input stops first, so that Receive calls fail and the receive lock comes free.
  m_pInput->Inactive();
  // Once this lock is held no Transform is running, so the output can shut down and StopStreaming
  // can release what Transform uses.
  CAutoLock lr(&m_csReceive);
  m_pOutput->Inactive();
  HRESULT hr = StopStreaming();
  // If StopStreaming fails, the state stays as it was and the error goes to the caller.
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = false;
  }
  return hr;
}

// Handles three cases: no input connection, no output connection, and both connected. Only the
// last one starts streaming and activates the pins through the base class.
HRESULT CTransformFilter::Pause() {
  CAutoLock lf(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) return S_OK;
  if (!m_pInput || !m_pInput->IsConnected()) {
    // Nothing will arrive: tell downstream once that the stream is over.
    if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = true;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    // Coming back from running, streaming is already set up, so StartStreaming is called from the
    // stopped state alone. It finishes before the base class activates the pins and samples can
    // arrive.
    if (m_State == State_Stopped) {
      CAutoLock lr(&m_csReceive);
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  }
  m_bSampleSkipped = false;
  m_bQualityChanged = false;
  return hr;
}

// Filters that use the base Receive must override this. The in-place class calls a one-argument
// Transform instead.
HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }

// Gets an output buffer and copies the input's times and flags to it, but not its data. On success
// the caller owns one reference to the result; on failure the result stays null.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample) {
  *ppOutSample = nullptr;
  AM_SAMPLE2_PROPERTIES props{};
  ComPtr<IMediaSample2> s2;
  if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, s2.put_void())) && s2)
    s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
  DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
  if (!(props.dwSampleFlags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
  IMediaSample* out = nullptr;
  // Missing times are passed as null: a sample with a start but no stop hands over the start
  // alone.
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, (props.dwSampleFlags & AM_SAMPLE_TIMEVALID) ? &props.tStart : nullptr,
                                            (props.dwSampleFlags & AM_SAMPLE_STOPVALID) ? &props.tStop : nullptr,
                                            flags);
  if (FAILED(hr)) return hr;
  if (props.dwSampleFlags & AM_SAMPLE_TIMEVALID)
    out->SetTime(&props.tStart, (props.dwSampleFlags & AM_SAMPLE_STOPVALID) ? &props.tStop : nullptr);
  out->SetSyncPoint((props.dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? TRUE : FALSE);
  // A gap comes either from the input or from a sample this filter dropped, and downstream needs
  // to hear of both.
  out->SetDiscontinuity(((props.dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) || m_bSampleSkipped) ? TRUE : FALSE);
  out->SetPreroll((props.dwSampleFlags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
  m_bSampleSkipped = false;
  LONGLONG ms = 0, me = 0;
  if (pSample->GetMediaTime(&ms, &me) == S_OK) out->SetMediaTime(&ms, &me);
  *ppOutSample = out;
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
  IMediaSample* out = nullptr;
  HRESULT hr = InitializeOutputSample(pSample, &out);
  if (FAILED(hr)) return hr;
  // S_OK delivers and S_FALSE drops. If sample 1 is dropped, sample 2 is prepared with the
  // discontinuity mark; if 2 is dropped as well, the flag is set again and 3 carries the mark.
  // Other results go back upstream undelivered.
  hr = Transform(pSample, out);
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(out);
    m_bSampleSkipped = false;
  } else if (hr == S_FALSE) {
    // Dropped on purpose: the next delivered sample is marked discontinuous.
    m_bSampleSkipped = true;
    hr = S_OK;
  }
  // Reached on delivery, drop and failure alike, so the buffer goes back to its allocator each
  // time.
  out->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() { return m_pOutput->DeliverEndOfStream(); }
HRESULT CTransformFilter::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }
HRESULT CTransformFilter::EndFlush() { return m_pOutput->DeliverEndFlush(); }
HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}

// ---- in-place ----
namespace {
// The in-place output pin offers the upstream allocator downstream, so samples pass
// through untouched; only a refusal makes it fall back to its own buffers.
class CTransInPlaceOutputPin final : public CTransformOutputPin {
 public:
  CTransInPlaceOutputPin(CTransInPlaceFilter* filter, HRESULT* phr)
      : CTransformOutputPin("TransInPlace output pin", filter, phr, u"Output"), inplace_(filter) {}

  // If downstream takes the input pin's allocator, no buffers are negotiated here and
  // DecideBufferSize isn't used. The read-only flag is passed along so that downstream knows
  // whether it may write to the samples. The caller receives its own reference, hence the AddRef.
  HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override {
    IMemAllocator* upstream = inplace_->InputPin()->Allocator();
    if (upstream && SUCCEEDED(pPin->NotifyAllocator(upstream, inplace_->InputPin()->IsReadOnly()))) {
      upstream->AddRef();
      *ppAlloc = upstream;
      return S_OK;
    }
    return CTransformOutputPin::DecideAllocator(pPin, ppAlloc);
  }
  // The shared allocator belongs to the upstream pin, which commits and decommits it.
  HRESULT Active() override { return shared() ? S_OK : CTransformOutputPin::Active(); }
  HRESULT Inactive() override { return shared() ? S_OK : CTransformOutputPin::Inactive(); }

 private:
  // Compared by pointer; before any allocator has been agreed the pin counts as not shared and the
  // normal path is used.
  bool shared() const { return m_pAllocator && m_pAllocator == inplace_->InputPin()->Allocator(); }
  CTransInPlaceFilter* inplace_;
};
}  // namespace

CTransInPlaceFilter::CTransInPlaceFilter(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT*,
                                         bool bModifiesData)
    : CTransformFilter(name, outer, clsid), m_bModifiesData(bModifiesData) {}

// Follows the same create-both-or-neither rule as the base method. The names "Input" and "Output"
// are labels; QueryId and FindPin still use "In" and "Out".
CBasePin* CTransInPlaceFilter::GetPin(int n) {
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin("TransInPlace input pin", this, &hr, u"Input");
    if (!m_pInput) return nullptr;
    m_pOutput = new (std::nothrow) CTransInPlaceOutputPin(this, &hr);
    if (!m_pOutput) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? static_cast<CBasePin*>(m_pOutput) : nullptr;
}

HRESULT CTransInPlaceFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
  (void)mtIn;
  // The data keeps its format on the way through, so an output type is acceptable exactly when it
  // would do as an input type.
  return CheckInputType(mtOut);
}

HRESULT CTransInPlaceFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  // The input's current type is the one choice on offer.
  if (iPosition > 0 || !m_pInput->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  *pMediaType = m_pInput->CurrentMediaType();
  return S_OK;
}

// Serves the fallback with separate buffers. Each value is the larger of the input allocator's and
// the request: 4 buffers of 1000 bytes against 8 of 500 gives 8 of 1000, so a full input sample
// fits when Copy needs it.
HRESULT CTransInPlaceFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) {
  ALLOCATOR_PROPERTIES want{1, 1, 1, 0};
  if (IMemAllocator* in = m_pInput->Allocator()) in->GetProperties(&want);
  if (pProperties) {
    want.cBuffers = std::max(want.cBuffers, pProperties->cBuffers);
    want.cbBuffer = std::max(want.cbBuffer, pProperties->cbBuffer);
    want.cbAlign = std::max(want.cbAlign, std::max<LONG>(pProperties->cbAlign, 1));
    want.cbPrefix = std::max(want.cbPrefix, pProperties->cbPrefix);
  }
  ALLOCATOR_PROPERTIES got{};
  HRESULT hr = pAlloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // A smaller grant is refused here, at connection time, and not left for Copy to run into during
  // streaming.
  if (got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer) return E_INVALIDARG;
  return S_OK;
}

bool CTransInPlaceFilter::UsingDifferentAllocators() const {
  return m_pInput->Allocator() != m_pOutput->Allocator();
}

// Returns a new sample that the caller must release, or null if no buffer could be had or the data
// doesn't fit. InitializeOutputSample supplies times and flags; data, length and any type change
// are added here.
IMediaSample* CTransInPlaceFilter::Copy(IMediaSample* source) {
  IMediaSample* dest = nullptr;
  if (FAILED(InitializeOutputSample(source, &dest)) || !dest) return nullptr;
  BYTE *s = nullptr, *d = nullptr;
  source->GetPointer(&s);
  dest->GetPointer(&d);
  LONG n = source->GetActualDataLength();
  if (n > dest->GetSize()) {
    dest->Release();
    return nullptr;
  }
  std::memcpy(d, s, size_t(n));
  dest->SetActualDataLength(n);
  AM_MEDIA_TYPE* t = nullptr;
  // A type attached to a sample announces a format change from that sample on, so it has to travel
  // with the copy.
  if (source->GetMediaType(&t) == S_OK && t) {
    dest->SetMediaType(t);
    DeleteMediaType(t);
  }
  return dest;
}

HRESULT CTransInPlaceFilter::Receive(IMediaSample* pSample) {
  // With separate allocators the input buffer must not go downstream, so the transform and the
  // delivery both work on a copy.
  if (UsingDifferentAllocators()) {
    IMediaSample* copy = Copy(pSample);
    if (!copy) return E_UNEXPECTED;
    HRESULT hr = Transform(copy);
    if (hr == S_OK) hr = m_pOutput->Deliver(copy);
    else if (hr == S_FALSE) hr = S_OK;
    copy->Release();
    return hr;
  }
  // With a shared allocator, Transform edits the upstream buffer directly and the same sample is
  // passed on. The caller keeps its reference, so nothing is released here.
  HRESULT hr = Transform(pSample);
  if (hr == S_OK) return m_pOutput->Deliver(pSample);
  // A sample dropped on purpose is reported as success, so that upstream keeps sending.
  return hr == S_FALSE ? S_OK : hr;
}
