/*
 * Implements the common behaviour of filters and pins: connecting, state changes, sample
 * transport, enumeration and seeking. Connect offers media types to the peer's ReceiveConnection
 * one at a time, and an output pin then settles an allocator with the peer. Pause activates the
 * connected pins, which commits the output allocators; samples then go through Deliver to the
 * peer's Receive, or are fetched by the thread of CPullPin, and Stop makes the pins inactive
 * again. Pins share the reference count of their filter, and connection and state changes run
 * under the lock given to the constructors. Position requests travel upstream through the
 * connected input pin.
 */
#include "dshow/filter.h"

#include <cmath>
#include <cstring>

#include "dshow/setup.h"

using dshow::CopyName;
using dshow::TaskStrDup;
using dshow::WideLen;

// ---- CBasePin ----
CBasePin::CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT*, LPCWSTR pinName,
                   PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr), m_dir(dir), m_pLock(lock), m_pFilter(filter) {
  if (pinName) m_pName.assign(pinName, WideLen(pinName));
}

CBasePin::~CBasePin() {
  // Only the reference to the peer is dropped here; the derived parts are already gone, so
  // BreakConnect is not run.
  if (m_Connected) m_Connected->Release();
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  // IUnknown is answered with the IPin pointer, so repeated queries give the same address, as COM
  // identity requires.
  if (riid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no lifetime of its own. References to it count on the filter's owner, which may be an
// outer object, so holding a pin keeps the whole filter alive.
ULONG CBasePin::NonDelegatingAddRef() { return m_pFilter->GetOwner()->AddRef(); }
ULONG CBasePin::NonDelegatingRelease() { return m_pFilter->GetOwner()->Release(); }

bool CBasePin::IsStopped() const { return m_pFilter->IsStopped(); }

HRESULT CBasePin::CheckDirection(IPin* pPin) const {
  PIN_DIRECTION d;
  HRESULT hr = pPin->QueryDirection(&d);
  if (FAILED(hr)) return hr;
  // Two pins of the same direction cannot be joined; one must be an input and the other an output.
  return d == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// The connecting side of a connection. It needs a free pin and a stopped filter, unless the pin
// allows reconnecting when active, and it holds the lock through the whole negotiation, including
// the calls into the peer.
HRESULT CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (!pReceivePin) return E_POINTER;
  CAutoLock l(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  if (pmt) {
    CMediaType mt(*pmt);
    return AgreeMediaType(pReceivePin, &mt);
  }
  return AgreeMediaType(pReceivePin, nullptr);
}

// A complete type gets a single attempt. A missing or partial one starts a search through the
// types of both pins, with pmt as a filter on the candidates.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  // The receiving pin's types first, then ours (or the other way round when asked).
  for (int i = 0; i < 2; ++i) {
    ComPtr<IEnumMediaTypes> e;
    // With m_bTryMyTypesFirst false, pass 0 gives true and pass 1 false, so the peer's list comes
    // first; with it true the passes swap.
    bool theirs = (i == 0) != m_bTryMyTypesFirst;
    HRESULT hr = theirs ? pReceivePin->EnumMediaTypes(e.put()) : EnumMediaTypes(e.put());
    if (SUCCEEDED(hr) && e) {
      hr = TryMediaTypes(pReceivePin, pmt, e.get());
      if (SUCCEEDED(hr)) return S_OK;
      // Plain refusals are expected during the search and do not replace the result. Another error
      // is kept, as it says more about why the connection failed.
      if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED && hr != VFW_E_NO_ACCEPTABLE_TYPES)
        failure = hr;
    }
  }
  return failure;
}

// Walks one enumerator and makes a full connection attempt for each matching candidate. This works
// because AttemptConnection puts the pin back to unconnected after a failure, so the next
// candidate starts afresh.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* t = nullptr;
    ULONG got = 0;
    if (pEnum->Next(1, &t, &got) != S_OK || got != 1) break;
    CMediaType candidate(*t);
    // The candidate is a copy, so the enumerator's block can be freed before the attempt, whatever
    // its outcome.
    DeleteMediaType(t);
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    HRESULT hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return hr;
    if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) failure = hr;
  }
  return failure;
}

// Makes one attempt with one type. The order is: check the peer, check the type, store peer and
// type, let the peer accept, then complete our side. A failure at a later step undoes the earlier
// ones.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  // Only S_OK accepts a type. S_FALSE is a success code but means no, and it is turned into
  // VFW_E_TYPE_NOT_ACCEPTED below, so that a refusal is not reported as a connection.
  if (hr == S_OK) {
    // Set before the peer is called, so this pin already knows its peer and type while
    // ReceiveConnection runs.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = pReceivePin->ReceiveConnection(this, pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) return hr;
        // The peer has accepted by now and regards itself as connected, so it must be told to let
        // go before our own side is cleared.
        pReceivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

// The accepting side, called by the peer's AttemptConnection. It runs the same checks and steps as
// the connecting side, but does not call back to connect the other pin.
HRESULT CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock l(m_pLock);
  CMediaType mt(*pmt);
  if (m_Connected) {
    // The same peer offering a new type while connected is a format change (for example
    // a resized picture); anything else is a second connection.
    if (m_Connected != pConnector) return VFW_E_ALREADY_CONNECTED;
    // This path comes before the test for a stopped filter, so a format change also works while
    // streaming. It replaces the type alone and leaves the peer reference and the allocator as
    // they are.
    if (CheckMediaType(&mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    return SetMediaType(&mt);
  }
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(&mt);
  if (hr == S_OK) {
    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr)) {
      hr = CompleteConnect(pConnector);
      if (SUCCEEDED(hr)) return S_OK;
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Only our own side is undone here. The connector sees the failure code and clears its side
  // itself.
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

HRESULT CBasePin::Disconnect() {
  CAutoLock l(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Does the work of Disconnect without the test for a stopped filter. BreakConnect is run even when
// there is no peer, so derived pins can drop what a half-made connection left.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) {
    BreakConnect();
    return S_FALSE;
  }
  // Runs while m_Connected is still set; if it fails, the connection stays in place.
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pPin) {
  if (!pPin) return E_POINTER;
  CAutoLock l(m_pLock);
  *pPin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  // The caller owns this reference. Without a connection it gets null and an error code.
  m_Connected->AddRef();
  return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock l(m_pLock);
  if (!m_Connected) {
    // A cleared structure holds no format block or pointer, so a caller that frees it after the
    // error does no harm.
    std::memset(pmt, 0, sizeof(*pmt));
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(pmt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  // The filter pointer in the result is counted, so the caller must release it.
  m_pFilter->AddRef();
  pInfo->dir = m_dir;
  CopyName(pInfo->achName, MAX_PIN_NAME, m_pName);
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

// The pin's name serves as its id, in a block that the caller must free. FindPin compares against
// it and takes the first match, so names within a filter should differ.
HRESULT CBasePin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  *Id = TaskStrDup(m_pName);
  return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CMediaType mt(*pmt);
  HRESULT hr = CheckMediaType(&mt);
  // Every answer other than S_OK becomes S_FALSE, so a caller cannot tell a refused type from an
  // error in the check.
  return hr == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new CEnumMediaTypes(this);
  // The reference taken by this query is the one the caller owns.
  return e->NonDelegatingQueryInterface(IID_IEnumMediaTypes, reinterpret_cast<void**>(ppEnum));
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
HRESULT CBasePin::EndOfStream() { return S_OK; }

HRESULT CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

// Quality messages go to the sink if one was set; S_FALSE tells the sender that nobody handled
// them.
HRESULT CBasePin::Notify(IBaseFilter* pSelf, Quality q) {
  if (m_pQSink) return m_pQSink->Notify(pSelf, q);
  return S_FALSE;
}

HRESULT CBasePin::SetSink(IQualityControl* piqc) {
  CAutoLock l(m_pLock);
  m_pQSink = piqc;  // not referenced, as the sink outlives the connection
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  m_mt = *pmt;
  return S_OK;
}

HRESULT CBasePin::CheckConnect(IPin* pPin) { return CheckDirection(pPin); }
HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

HRESULT CBasePin::GetMediaType(int iPosition, CMediaType*) {
  // The base pin offers no types. A derived pin returns S_OK for each position it can fill, and
  // the enumerator stops at the first other result.
  return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// ---- CBaseFilter ----
CBaseFilter::CBaseFilter(const char* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid)
    : CUnknown(name, outer), m_clsid(clsid), m_pLock(lock) {}

CBaseFilter::~CBaseFilter() {
  if (m_pClock) m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(static_cast<IBaseFilter*>(this)), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A filter without setup data registers nothing and returns S_FALSE, which is still a success
// code.
HRESULT CBaseFilter::Register() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (!setup) return S_FALSE;
  return dshow::RegisterFilter(dshow::FromSetup(*setup));
}

HRESULT CBaseFilter::Unregister() {
  const AMOVIESETUP_FILTER* setup = GetSetupData();
  if (!setup) return S_FALSE;
  dshow::RegFilter f = dshow::FromSetup(*setup);
  return dshow::UnregisterFilter(f.categories[0], f.clsid);
}

HRESULT CBaseFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = m_clsid;
  return S_OK;
}

// Goes on through the remaining pins after a failure and returns the first error, and the filter
// counts as stopped in either case. The state changes last, so IsStopped is still false while a
// pin's Inactive runs.
HRESULT CBaseFilter::Stop() {
  CAutoLock l(m_pLock);
  HRESULT result = S_OK;
  if (m_State != State_Stopped) {
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
      CBasePin* p = GetPin(i);
      if (p && p->IsConnected()) {
        HRESULT hr = p->Inactive();
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      }
    }
  }
  m_State = State_Stopped;
  return result;
}

HRESULT CBaseFilter::Pause() {
  CAutoLock l(m_pLock);
  // Pins are activated only when coming from Stopped. From Running they are active already, and
  // just the state changes.
  if (m_State == State_Stopped) {
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
      CBasePin* p = GetPin(i);
      if (p && p->IsConnected()) {
        HRESULT hr = p->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock l(m_pLock);
  // Stored even when the filter is already running, so a second Run moves the stream's zero point
  // without calling the pins again.
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    // Pause takes m_pLock again on the same thread, so the lock must be re-entrant.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
      CBasePin* p = GetPin(i);
      if (p && p->IsConnected()) {
        HRESULT hr = p->Run(tStart);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

// The timeout is not used; the current state is reported at once.
HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock l(m_pLock);
  // The new clock is counted before the old one is released, because both may be the same object.
  if (pClock) pClock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = pClock;
  return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  CAutoLock l(m_pLock);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new CEnumPins(this);
  return e->NonDelegatingQueryInterface(IID_IEnumPins, reinterpret_cast<void**>(ppEnum));
}

// Finds a pin by the text its QueryId returns. The id is a fresh copy for each pin and is freed
// before the result is used, also on a match.
HRESULT CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!Id || !ppPin) return E_POINTER;
  CAutoLock l(m_pLock);
  std::u16string_view want(Id, WideLen(Id));
  for (int i = 0, n = GetPinCount(); i < n; ++i) {
    CBasePin* p = GetPin(i);
    if (!p) continue;
    LPWSTR id = nullptr;
    p->QueryId(&id);
    bool match = id && want == std::u16string_view(id, WideLen(id));
    dshow::TaskMemFree(id);
    if (match) {
      *ppPin = p;
      p->AddRef();
      return S_OK;
    }
  }
  *ppPin = nullptr;
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  CopyName(pInfo->achName, MAX_FILTER_NAME, m_pName);
  pInfo->pGraph = m_pGraph;
  // The filter itself keeps an uncounted graph pointer, but the one given out here is counted and
  // must be released by the caller.
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

// Called with a graph on joining and with null on leaving. The graph is not counted, as it holds
// its filters and a reference back would keep both alive for ever.
HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock l(m_pLock);
  m_pGraph = pGraph;
  // Cleared first, so that leaving, or joining a graph without an event sink, leaves no old sink
  // behind.
  m_pSink = nullptr;
  if (pGraph) {
    IMediaEventSink* sink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
      m_pSink = sink;
      sink->Release();  // held without a reference, like the graph
    }
  }
  m_pName = pName ? std::u16string(pName, WideLen(pName)) : std::u16string();
  return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME* rtStream) {
  if (!rtStream) return E_POINTER;
  *rtStream = 0;  // no clock: stream time 0 (callers that ignore the result rely on it)
  if (!m_pClock) return VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  HRESULT hr = m_pClock->GetTime(&now);
  // With the clock at 5000 and a start time of 3000, the stream time is 2000. It is negative
  // before the start time is reached.
  if (FAILED(hr)) return hr;
  *rtStream = now - m_tStart;
  return S_OK;
}

HRESULT CBaseFilter::NotifyEvent(LONG code, LONG_PTR p1, LONG_PTR p2) {
  IMediaEventSink* sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  // Replaces the caller's second parameter with this filter, so the receiver can tell which filter
  // has finished.
  if (code == EC_COMPLETE) p2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(code, p1, p2);
}

// ---- CBaseInputPin ----
CBaseInputPin::CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                             LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// The allocator is made on the first request and kept, so later calls give the same object until
// BreakConnect drops it or NotifyAllocator replaces it.
HRESULT CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  CAutoLock l(m_pLock);
  if (!m_pAllocator) {
    HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
    if (FAILED(hr)) return hr;
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock l(m_pLock);
  // Counted before the old one is released: the output pin often passes back the very allocator it
  // got from GetAllocator.
  pAllocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = pAllocator;
  m_bReadOnly = bReadOnly != FALSE;
  return S_OK;
}

// No demands of its own. DecideAllocator ignores this result and works on with zeroed properties.
HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

// Tells whether a sample may be taken now. S_FALSE during a flush is not an error: it means that
// samples are being thrown away and the sender should stop.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// Checks the state, copies the sample's properties into m_SampleProps and examines a type change.
// A derived pin calls it first and handles the data only after S_OK; other results go back to the
// sender.
HRESULT CBaseInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  IMediaSample2* s2 = nullptr;
  if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2)))) {
    s2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
    s2->Release();
  } else {
    // An older sample without IMediaSample2 is read through its single getters, so that the code
    // below finds the same structure filled in either way.
    m_SampleProps = {};
    m_SampleProps.cbData = sizeof(m_SampleProps);
    m_SampleProps.lActual = pSample->GetActualDataLength();
    pSample->GetPointer(&m_SampleProps.pbBuffer);
    m_SampleProps.cbBuffer = pSample->GetSize();
    HRESULT th = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
    // A sample can have a start time without a stop time. GetTime then succeeds with a code other
    // than S_OK, and only the first of these two flags is set.
    if (SUCCEEDED(th)) m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
    if (th == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
    if (pSample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
    if (pSample->IsDiscontinuity() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
    if (pSample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
    AM_MEDIA_TYPE* t = nullptr;
    // S_OK with a type means that the type changed with this sample; an unchanged type gives
    // S_FALSE.
    if (pSample->GetMediaType(&t) == S_OK && t) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
      DeleteMediaType(t);
    }
  }
  if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
    AM_MEDIA_TYPE* t = nullptr;
    pSample->GetMediaType(&t);
    // Starts as a refusal, so a sample that announces a new type but gives none is turned down. An
    // accepted type is only checked here, not stored; that is left to the derived pin.
    HRESULT ok = S_FALSE;
    if (t) {
      CMediaType mt(*t);
      DeleteMediaType(t);
      ok = CheckMediaType(&mt);
    }
    if (ok != S_OK) {
      // A type we cannot take ends the stream with an error abort.
      m_bRunTimeError = true;
      // With the flag set first, CheckStreaming refuses later samples until EndFlush or Inactive
      // clears it.
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (!pSamples || !nSamplesProcessed) return E_POINTER;
  HRESULT hr = S_OK;
  *nSamplesProcessed = 0;
  while (nSamples-- > 0) {
    // The count doubles as the index of the next sample. If the third of five is refused, two are
    // reported as processed, together with the result of the third.
    hr = Receive(pSamples[*nSamplesProcessed]);
    if (hr != S_OK) break;
    ++*nSamplesProcessed;
  }
  return hr;
}

// With no output pin the filter ends the stream itself, so S_OK says that it may block. Otherwise
// the connected peers are asked, and one answer other than S_FALSE is enough, an error included.
// Outputs without a peer count as not blocking.
HRESULT CBaseInputPin::ReceiveCanBlock() {
  int outputs = 0;
  for (int i = 0, n = m_pFilter->GetPinCount(); i < n; ++i) {
    CBasePin* p = m_pFilter->GetPin(i);
    if (!p || p->Direction() != PINDIR_OUTPUT) continue;
    ++outputs;
    IPin* peer = p->GetConnected();
    if (!peer) continue;
    ComPtr<IMemInputPin> mem;
    if (SUCCEEDED(peer->QueryInterface(IID_IMemInputPin, mem.put_void())) && mem && mem->ReceiveCanBlock() != S_FALSE)
      return S_OK;
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

// Takes no lock, so it can get through while a streaming thread is busy. From here on
// CheckStreaming returns S_FALSE until EndFlush.
HRESULT CBaseInputPin::BeginFlush() {
  m_bFlushing = true;
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  m_bFlushing = false;
  // A flush also ends the error state, so the stream can start again with samples of an accepted
  // type.
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  m_bFlushing = false;
  // Decommitting makes a sender that waits for a free buffer return with an error instead of
  // waiting on.
  if (m_pAllocator) m_pAllocator->Decommit();
  return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// ---- CBaseOutputPin ----
CBaseOutputPin::CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                               LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, phr, pinName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  // CheckConnect runs for every candidate type, so the interface from an earlier attempt is
  // released before the query writes a new one.
  if (m_pInputPin) m_pInputPin->Release();
  m_pInputPin = nullptr;
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  // Samples are passed through IMemInputPin; a peer without it cannot receive any, so the attempt
  // ends here.
  if (FAILED(hr) || !m_pInputPin) return dshow::VFW_E_NO_TRANSPORT;
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

// Uses the interface that CheckConnect stored. This runs after the peer has accepted, so the peer
// can already be asked for its allocator.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
  if (m_pAllocator) {
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CreateMemoryAllocator(ppAlloc); }

// Tries the peer's allocator first and our own second. Either one must pass DecideBufferSize and
// then be accepted by NotifyAllocator. On success ppAlloc holds a counted pointer, on failure
// null.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (!pPin) return VFW_E_NOT_CONNECTED;
  *ppAlloc = nullptr;
  ALLOCATOR_PROPERTIES prop{};
  // The result is ignored on purpose, as a peer without demands returns an error and leaves the
  // zeros in place.
  pPin->GetAllocatorRequirements(&prop);
  // An alignment of 0 is not usable, and 1 stands for no special alignment.
  if (prop.cbAlign == 0) prop.cbAlign = 1;
  HRESULT hr = pPin->GetAllocator(ppAlloc);
  if (SUCCEEDED(hr) && *ppAlloc) {
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  // The rejected allocator must go before InitAllocator writes to the same pointer, or its
  // reference would be lost.
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  hr = InitAllocator(ppAlloc);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*ppAlloc, &prop);
    if (SUCCEEDED(hr)) {
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*ppAlloc) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  return hr;
}

HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // Until the commit the allocator gives out no buffers, so this has to happen before the source's
  // thread starts.
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // May wait until a buffer is free, unless the flags forbid it. The Decommit in Inactive ends
  // such a wait with an error.
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  // The peer works on the sample within this call, on the caller's thread. A result other than
  // S_OK tells the caller to stop sending.
  return m_pInputPin->Receive(pSample);
}

// Stream events go through the peer's IPin, samples through its IMemInputPin. Both come from the
// same peer, so sending them from one thread keeps their order.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(tStart, tStop, dRate);
}

// ---- CEnumPins ----
CEnumPins::CEnumPins(CBaseFilter* filter, const std::vector<IPin*>* copy, size_t pos)
    : CUnknown("CEnumPins"), filter_(filter), pos_(pos) {
  // The pins in pins_ are not counted one by one; this reference covers them, because pins share
  // the count of their filter.
  filter_->AddRef();
  if (copy) {
    // A clone takes over the list instead of asking the filter again, so the position means the
    // same pin in both.
    pins_ = *copy;
  } else {
    CAutoLock l(filter->StateLock());
    for (int i = 0, n = filter->GetPinCount(); i < n; ++i)
      if (CBasePin* p = filter->GetPin(i)) pins_.push_back(p);
  }
}

CEnumPins::~CEnumPins() { filter_->Release(); }

HRESULT CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IEnumPins) return GetInterface(static_cast<IEnumPins*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  if (!ppPins) return E_POINTER;
  if (cPins > 1 && !pcFetched) return E_INVALIDARG;
  ULONG n = 0;
  while (n < cPins && pos_ < pins_.size()) {
    ppPins[n] = pins_[pos_++];
    ppPins[n]->AddRef();
    ++n;
  }
  if (pcFetched) *pcFetched = n;
  return n == cPins ? S_OK : S_FALSE;
}

HRESULT CEnumPins::Skip(ULONG cPins) {
  if (pos_ + cPins > pins_.size()) {
    // Going past the end stops at the end: with 3 pins and position 1, skipping 5 leaves position
    // 3 and returns S_FALSE.
    pos_ = pins_.size();
    return S_FALSE;
  }
  pos_ += cPins;
  return S_OK;
}

HRESULT CEnumPins::Reset() {
  pos_ = 0;
  return S_OK;
}

HRESULT CEnumPins::Clone(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new CEnumPins(filter_, &pins_, pos_);
  return e->NonDelegatingQueryInterface(IID_IEnumPins, reinterpret_cast<void**>(ppEnum));
}

// ---- CEnumMediaTypes ----
CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, int pos)
    : CUnknown("CEnumMediaTypes"), pin_(pin), pos_(pos), version_(pin->GetMediaTypeVersion()) {
  // Counts on the filter through the pin, so the pin stays valid for as long as the enumerator
  // lives.
  pin_->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { pin_->Release(); }

HRESULT CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IEnumMediaTypes) return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  if (!ppMediaTypes) return E_POINTER;
  if (cMediaTypes > 1 && !pcFetched) return E_INVALIDARG;
  // The pin's list has changed since the start, so positions may no longer fit. The caller must
  // call Reset, which takes the new version and begins again.
  if (version_ != pin_->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  while (n < cMediaTypes) {
    CMediaType mt;
    if (pin_->GetMediaType(pos_, &mt) != S_OK) break;
    ++pos_;
    // Each type is a separate block that the caller frees with DeleteMediaType, as TryMediaTypes
    // does.
    ppMediaTypes[n++] = CreateMediaType(&mt);
  }
  if (pcFetched) *pcFetched = n;
  return n == cMediaTypes ? S_OK : S_FALSE;
}

HRESULT CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  // The length of the list is not known beforehand, so the pin is asked for each type that is
  // passed over.
  for (ULONG i = 0; i < cMediaTypes; ++i) {
    CMediaType mt;
    if (pin_->GetMediaType(pos_, &mt) != S_OK) return S_FALSE;
    ++pos_;
  }
  return S_OK;
}

HRESULT CEnumMediaTypes::Reset() {
  pos_ = 0;
  version_ = pin_->GetMediaTypeVersion();
  return S_OK;
}

HRESULT CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto* e = new CEnumMediaTypes(pin_, pos_);
  return e->NonDelegatingQueryInterface(IID_IEnumMediaTypes, reinterpret_cast<void**>(ppEnum));
}

// ---- CMediaPosition ----
namespace {
constexpr double kUnitsPerSecond = 10'000'000.0;

// A time in the seeking object's own format becomes media time (toMedia), or the other way.
// Most upstream objects already use media time and are left alone.
HRESULT ConvertMediaTime(IMediaSeeking* ms, LONGLONG* t, bool toMedia) {
  if (ms->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME) == S_OK) return S_OK;
  GUID own{};
  HRESULT hr = ms->GetTimeFormat(&own);
  if (FAILED(hr)) return hr;
  const GUID* media = &TIME_FORMAT_MEDIA_TIME;
  LONGLONG out = 0;
  // The target format comes second and the source format last. Towards media time that is media
  // and own, in the other direction own and media.
  hr = ms->ConvertTimeFormat(&out, toMedia ? media : &own, *t, toMedia ? &own : media);
  // The caller's value is replaced only after success.
  if (SUCCEEDED(hr)) *t = out;
  return hr;
}
}  // namespace

// Turns seconds into units of 100 ns, rounded to the nearest: 1.5 gives 15,000,000. The range test
// has to come before llround, whose result is unspecified for values that do not fit.
HRESULT CMediaPosition::ToReferenceTime(REFTIME seconds, LONGLONG* units) {
  const double u = seconds * kUnitsPerSecond;
  // Beyond +-2^63 units (about 29,000 years) or no number at all: nothing to seek to.
  if (!std::isfinite(u) || std::fabs(u) >= 9.2e18) return E_INVALIDARG;
  *units = std::llround(u);
  return S_OK;
}

REFTIME CMediaPosition::ToSeconds(LONGLONG units) { return static_cast<double>(units) / kUnitsPerSecond; }

HRESULT CMediaPosition::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  return S_OK;
}
HRESULT CMediaPosition::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo) *ppTInfo = nullptr;
  return E_NOTIMPL;
}
HRESULT CMediaPosition::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT CMediaPosition::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}

// Shared body of the getters for times. PositionTarget yields one of two interfaces: with
// IMediaSeeking, get is called and its value converted to seconds; otherwise pass asks
// IMediaPosition, which works in seconds already.
HRESULT CMediaPosition::GetTime(HRESULT (IMediaSeeking::*get)(LONGLONG*),
                                HRESULT (IMediaPosition::*pass)(REFTIME*), REFTIME* out) {
  if (!out) return E_POINTER;
  ComPtr<IMediaSeeking> ms;
  ComPtr<IMediaPosition> mp;
  HRESULT hr = PositionTarget(ms.put(), mp.put());
  if (FAILED(hr)) return hr;
  if (!ms) return (mp.get()->*pass)(out);
  LONGLONG t = 0;
  hr = (ms.get()->*get)(&t);
  if (FAILED(hr)) return hr;
  HRESULT conv = ConvertMediaTime(ms.get(), &t, true);
  if (FAILED(conv)) return conv;
  *out = ToSeconds(t);
  // Returns the getter's own code, so a success code other than S_OK reaches the caller.
  return hr;
}

HRESULT CMediaPosition::SetTime(bool stop, REFTIME seconds) {
  LONGLONG t = 0;
  // Converted before the target is looked up, so an impossible time is refused first, also when
  // the target would take seconds directly.
  HRESULT hr = ToReferenceTime(seconds, &t);
  if (FAILED(hr)) return hr;
  ComPtr<IMediaSeeking> ms;
  ComPtr<IMediaPosition> mp;
  hr = PositionTarget(ms.put(), mp.put());
  if (FAILED(hr)) return hr;
  if (!ms) return stop ? mp->put_StopTime(seconds) : mp->put_CurrentPosition(seconds);
  hr = ConvertMediaTime(ms.get(), &t, false);
  if (FAILED(hr)) return hr;
  // The position not meant is passed as null with NoPositioning, so setting the stop time leaves
  // the current position alone, and the other way round.
  if (stop) return ms->SetPositions(nullptr, AM_SEEKING_NoPositioning, &t, AM_SEEKING_AbsolutePositioning);
  return ms->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

HRESULT CMediaPosition::CanSeek(DWORD capability, HRESULT (IMediaPosition::*pass)(LONG*), LONG* out) {
  if (!out) return E_POINTER;
  ComPtr<IMediaSeeking> ms;
  ComPtr<IMediaPosition> mp;
  HRESULT hr = PositionTarget(ms.put(), mp.put());
  if (FAILED(hr)) return hr;
  if (!ms) return (mp.get()->*pass)(out);
  DWORD caps = 0;
  hr = ms->GetCapabilities(&caps);
  if (FAILED(hr)) return hr;
  *out = (caps & capability) ? OATRUE : OAFALSE;
  return S_OK;
}

HRESULT CMediaPosition::get_Duration(REFTIME* p) {
  return GetTime(&IMediaSeeking::GetDuration, &IMediaPosition::get_Duration, p);
}
HRESULT CMediaPosition::put_CurrentPosition(REFTIME t) { return SetTime(false, t); }
HRESULT CMediaPosition::get_CurrentPosition(REFTIME* p) {
  return GetTime(&IMediaSeeking::GetCurrentPosition, &IMediaPosition::get_CurrentPosition, p);
}
HRESULT CMediaPosition::get_StopTime(REFTIME* p) {
  return GetTime(&IMediaSeeking::GetStopPosition, &IMediaPosition::get_StopTime, p);
}
HRESULT CMediaPosition::put_StopTime(REFTIME t) { return SetTime(true, t); }
HRESULT CMediaPosition::get_PrerollTime(REFTIME* p) {
  return GetTime(&IMediaSeeking::GetPreroll, &IMediaPosition::get_PrerollTime, p);
}
HRESULT CMediaPosition::put_PrerollTime(REFTIME t) {
  ComPtr<IMediaSeeking> ms;
  ComPtr<IMediaPosition> mp;
  HRESULT hr = PositionTarget(ms.put(), mp.put());
  if (FAILED(hr)) return hr;
  // IMediaSeeking can read the preroll but has no call to set it, so this works only with a target
  // that offers IMediaPosition.
  return mp ? mp->put_PrerollTime(t) : E_NOTIMPL;
}
HRESULT CMediaPosition::put_Rate(double r) {
  ComPtr<IMediaSeeking> ms;
  ComPtr<IMediaPosition> mp;
  HRESULT hr = PositionTarget(ms.put(), mp.put());
  if (FAILED(hr)) return hr;
  return ms ? ms->SetRate(r) : mp->put_Rate(r);
}
HRESULT CMediaPosition::get_Rate(double* r) {
  if (!r) return E_POINTER;
  ComPtr<IMediaSeeking> ms;
  ComPtr<IMediaPosition> mp;
  HRESULT hr = PositionTarget(ms.put(), mp.put());
  if (FAILED(hr)) return hr;
  return ms ? ms->GetRate(r) : mp->get_Rate(r);
}
HRESULT CMediaPosition::CanSeekForward(LONG* p) {
  return CanSeek(AM_SEEKING_CanSeekForwards, &IMediaPosition::CanSeekForward, p);
}
HRESULT CMediaPosition::CanSeekBackward(LONG* p) {
  return CanSeek(AM_SEEKING_CanSeekBackwards, &IMediaPosition::CanSeekBackward, p);
}

// ---- CPosPassThru ----
CPosPassThru::CPosPassThru(const char* name, IUnknown* outer, HRESULT* phr, IPin* inputPin)
    : CUnknown(name, outer), pin_(inputPin) {
  if (!inputPin && phr) *phr = E_POINTER;
}

HRESULT CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Finds the object to ask: the pin connected to our input, which lies upstream. IMediaSeeking is
// preferred, and IMediaPosition is tried only without it. After success exactly one of the two
// pointers is set, and the methods of CMediaPosition rely on that.
HRESULT CPosPassThru::PositionTarget(IMediaSeeking** ms, IMediaPosition** mp) {
  *ms = nullptr;
  *mp = nullptr;
  ComPtr<IPin> peer;
  if (FAILED(pin_->ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
  if (SUCCEEDED(peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ms))) && *ms) return S_OK;
  *ms = nullptr;
  if (SUCCEEDED(peer->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(mp))) && *mp) return S_OK;
  *mp = nullptr;
  return E_NOTIMPL;
}

// Like PositionTarget, but without the fallback, since the IMediaSeeking methods below can only be
// passed to the same interface.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** pms) {
  *pms = nullptr;
  ComPtr<IPin> peer;
  if (FAILED(pin_->ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
  HRESULT hr = peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(pms));
  return FAILED(hr) ? E_NOTIMPL : S_OK;
}

// Forms the whole body of a method, with its variables and its return, so it can stand only once
// in each. The peer is looked up on every call, so a new connection takes effect at once.
#define PASS_THRU(call)                     \
  ComPtr<IMediaSeeking> ms;                 \
  HRESULT hr = GetPeerSeeking(ms.put());    \
  if (FAILED(hr)) return hr;                \
  return ms->call;

HRESULT CPosPassThru::GetCapabilities(DWORD* p) { PASS_THRU(GetCapabilities(p)) }
HRESULT CPosPassThru::CheckCapabilities(DWORD* p) { PASS_THRU(CheckCapabilities(p)) }
HRESULT CPosPassThru::IsFormatSupported(const GUID* p) { PASS_THRU(IsFormatSupported(p)) }
HRESULT CPosPassThru::QueryPreferredFormat(GUID* p) { PASS_THRU(QueryPreferredFormat(p)) }
HRESULT CPosPassThru::GetTimeFormat(GUID* p) { PASS_THRU(GetTimeFormat(p)) }
HRESULT CPosPassThru::IsUsingTimeFormat(const GUID* p) { PASS_THRU(IsUsingTimeFormat(p)) }
HRESULT CPosPassThru::SetTimeFormat(const GUID* p) { PASS_THRU(SetTimeFormat(p)) }
HRESULT CPosPassThru::GetDuration(LONGLONG* p) { PASS_THRU(GetDuration(p)) }
HRESULT CPosPassThru::GetStopPosition(LONGLONG* p) { PASS_THRU(GetStopPosition(p)) }
HRESULT CPosPassThru::GetCurrentPosition(LONGLONG* p) { PASS_THRU(GetCurrentPosition(p)) }
HRESULT CPosPassThru::ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) {
  PASS_THRU(ConvertTimeFormat(t, tf, s, sf))
}
HRESULT CPosPassThru::SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) { PASS_THRU(SetPositions(c, cf, s, sf)) }
HRESULT CPosPassThru::GetPositions(LONGLONG* c, LONGLONG* s) { PASS_THRU(GetPositions(c, s)) }
HRESULT CPosPassThru::GetAvailable(LONGLONG* e, LONGLONG* l) { PASS_THRU(GetAvailable(e, l)) }
HRESULT CPosPassThru::SetRate(double r) { PASS_THRU(SetRate(r)) }
HRESULT CPosPassThru::GetRate(double* r) { PASS_THRU(GetRate(r)) }
HRESULT CPosPassThru::GetPreroll(LONGLONG* p) { PASS_THRU(GetPreroll(p)) }
#undef PASS_THRU

// ---- CPullPin ----
CPullPin::CPullPin() = default;

CPullPin::~CPullPin() {
  // The thread uses the reader and the allocator, so it must have ended before Disconnect releases
  // them.
  Inactive();
  Disconnect();
}

HRESULT CPullPin::Connect(IUnknown* pin, IMemAllocator* allocator, bool) {
  if (!pin) return E_POINTER;
  // Drops the reader and allocator of an earlier connection, whose pointers would otherwise be
  // overwritten.
  Disconnect();
  HRESULT hr = pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader_));
  if (FAILED(hr) || !reader_) {
    reader_ = nullptr;
    return E_NOINTERFACE;
  }
  // Asks for four buffers of 64 KB with no special alignment and no prefix. The reader may settle
  // on other values, so chunk_ is taken from what the allocator reports.
  ALLOCATOR_PROPERTIES want{4, 64 * 1024, 1, 0};
  hr = reader_->RequestAllocator(allocator, &want, &alloc_);
  if (FAILED(hr)) {
    Disconnect();
    return hr;
  }
  ALLOCATOR_PROPERTIES got{};
  alloc_->GetProperties(&got);
  chunk_ = got.cbBuffer;
  LONGLONG total = 0, avail = 0;
  reader_->Length(&total, &avail);
  start_ = 0;
  // File positions are carried as times, with one byte counting as UNITS. A source of 1000 bytes
  // therefore stops at 1000 * UNITS.
  stop_at_ = total * UNITS;
  return S_OK;
}

HRESULT CPullPin::Disconnect() {
  if (alloc_) alloc_->Release();
  alloc_ = nullptr;
  if (reader_) reader_->Release();
  reader_ = nullptr;
  return S_OK;
}

// The thread copies start_ when it begins, so a new start takes effect with the next Active, not
// in a running loop.
HRESULT CPullPin::Seek(REFERENCE_TIME tStart, REFERENCE_TIME tStop) {
  start_ = tStart;
  stop_at_ = tStop;
  return S_OK;
}

HRESULT CPullPin::Active() {
  if (!reader_) return VFW_E_NOT_CONNECTED;
  if (ThreadExists()) return S_OK;
  // The thread asks for a buffer as its first step, so the allocator must be committed, and stop_
  // cleared, before it starts.
  HRESULT hr = alloc_->Commit();
  if (FAILED(hr)) return hr;
  stop_ = false;
  Create();
  return S_OK;
}

HRESULT CPullPin::Inactive() {
  if (!ThreadExists()) return S_OK;
  // Set before the waits are broken, so the thread takes the errors that follow as a stop and does
  // not report them through OnError.
  stop_ = true;
  // Decommitting ends a wait for a buffer; the flush ends a wait in the reader.
  if (alloc_) alloc_->Decommit();
  if (reader_) reader_->BeginFlush();
  Close();
  // Only after the join, when no read is under way; it makes the reader usable for the next start.
  if (reader_) reader_->EndFlush();
  return S_OK;
}

// Reads from start_ to stop_at_ and hands each sample to Receive on this thread. Reaching the end
// or an empty read leads to EndOfStream, and a failed read to OnError. A stop, or a receiver that
// refuses a sample, ends the loop without either.
DWORD CPullPin::ThreadProc() {
  REFERENCE_TIME pos = start_;
  bool first = true;
  while (!stop_) {
    if (pos >= stop_at_) {
      EndOfStream();
      return 0;
    }
    IMediaSample* s = nullptr;
    HRESULT hr = alloc_->GetBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) break;
    // The last read is cut to what is left. With 100,000 bytes and a chunk of 65,536, the second
    // read asks for 34,464.
    LONGLONG bytes = std::min<LONGLONG>(chunk_, (stop_at_ - pos) / UNITS);
    REFERENCE_TIME end = pos + bytes * UNITS;
    // The times tell the reader which bytes to fetch: the start gives the file position, the
    // distance to the end the length.
    s->SetTime(&pos, &end);
    s->SetDiscontinuity(first ? TRUE : FALSE);
    hr = reader_->SyncReadAligned(s);
    // A success code other than S_OK with data is a short read and is still delivered; without
    // data it is the end of the source.
    if (hr != S_OK && (FAILED(hr) || s->GetActualDataLength() == 0)) {
      s->Release();
      if (FAILED(hr) && !stop_) OnError(hr);
      if (!FAILED(hr)) EndOfStream();
      return 0;
    }
    first = false;
    // Recomputed from the bytes that were really read, so the next read continues right after
    // them.
    end = pos + REFERENCE_TIME(s->GetActualDataLength()) * UNITS;
    s->SetTime(&pos, &end);
    hr = Receive(s);
    s->Release();
    if (hr != S_OK) break;
    pos = end;
  }
  return 0;
}

// ---- CPushPullInputPin ----

HRESULT CPushPullInputPin::CompleteConnect(IPin* pReceivePin) {
  ComPtr<IMemAllocator> alloc;
  GetAllocator(alloc.put());
  // A peer without IAsyncReader sends samples by itself. That is no error, and the connection goes
  // on without the puller.
  if (FAILED(pull_.Connect(pReceivePin, alloc.get(), true))) pull_.Disconnect();  // a pushing peer
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CPushPullInputPin::BreakConnect() {
  // The thread has to be stopped and the puller's references dropped before the base class
  // releases the pin's allocator.
  pull_.Inactive();
  pull_.Disconnect();
  return CBaseInputPin::BreakConnect();
}

HRESULT CPushPullInputPin::Inactive() {
  // Joins the thread first, so no sample arrives after the base class has cleared the flags for
  // the next start.
  pull_.Inactive();
  return CBaseInputPin::Inactive();
}

void CPushPullInputPin::Puller::OnError(HRESULT hr) {
  // Ends the stream for the pin before the graph is told of the abort, the same order as for a
  // refused type in Receive.
  pin_->EndOfStream();
  pin_->Filter()->NotifyEvent(EC_ERRORABORT, hr, 0);
}
