// Base classes of filters and pins: connection negotiation, the stopped/paused/running
// state, streaming checks on input pins, allocator choice and delivery on output pins, and
// seeking passed upstream. Filters derive from these and override the listed hooks.
#pragma once

#include <string>
#include <vector>

#include "dshow/allocator.h"
#include "dshow/base.h"

class CBaseFilter;
struct AMOVIESETUP_FILTER;

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // A pin lives as long as its filter: its references are the filter's.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // IPin
  HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pPin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  HRESULT QueryPinInfo(PIN_INFO* pInfo) override;
  HRESULT QueryDirection(PIN_DIRECTION* pPinDir) override;
  HRESULT QueryId(LPWSTR* Id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override = 0;
  HRESULT EndFlush() override = 0;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IQualityControl: without a sink, quality messages are not handled here (S_FALSE).
  HRESULT Notify(IBaseFilter* pSelf, Quality q) override;
  HRESULT SetSink(IQualityControl* piqc) override;

  // Hooks.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CheckConnect(IPin* pPin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin* pReceivePin);
  // Preferred types by position: < 0 E_INVALIDARG, past the end VFW_S_NO_MORE_ITEMS.
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
  virtual LONG GetMediaTypeVersion() { return typeVersion_; }
  void IncrementTypeVersion() { ++typeVersion_; }
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }
  virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }

  bool IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }
  bool IsStopped() const;
  CMediaType& CurrentMediaType() { return m_mt; }
  const std::u16string& Name() const { return m_pName; }
  PIN_DIRECTION Direction() const { return m_dir; }
  CBaseFilter* Filter() const { return m_pFilter; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }

 protected:
  virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
  virtual HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
  virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
  HRESULT DisconnectInternal();
  HRESULT CheckDirection(IPin* pPin) const;

  std::u16string m_pName;
  IPin* m_Connected = nullptr;  // carries a reference while connected
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  std::atomic<bool> m_bRunTimeError{false};  // set by stops and errors, read while streaming
  bool m_bCanReconnectWhenActive = false;
  bool m_bTryMyTypesFirst = false;
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = kMaxTime;
  double m_dRate = 1.0;
  LONG typeVersion_ = 1;

 public:
  static constexpr REFERENCE_TIME kMaxTime = dshow::kForever;
};

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  CBaseFilter(const char* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
  HRESULT SetSyncSource(IReferenceClock* pClock) override;
  HRESULT GetSyncSource(IReferenceClock** pClock) override;
  HRESULT EnumPins(IEnumPins** ppEnum) override;
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* pInfo) override;
  HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  HRESULT QueryVendorInfo(LPWSTR* pVendorInfo) override;

  // IAMovieSetup: registers GetSetupData() (S_FALSE when the filter has none).
  HRESULT Register() override;
  HRESULT Unregister() override;
  virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;

  // Stream time = reference clock - start time (VFW_E_NO_CLOCK without a clock).
  HRESULT StreamTime(REFERENCE_TIME* rtStream);
  // Sends an event to the graph (E_NOTIMPL when not in a graph).
  HRESULT NotifyEvent(LONG code, LONG_PTR p1, LONG_PTR p2);

  bool IsActive() const { return m_State != State_Stopped; }
  bool IsStopped() const { return m_State == State_Stopped; }
  FILTER_STATE State() const { return m_State; }
  IFilterGraph* GetFilterGraph() const { return m_pGraph; }
  const std::u16string& FilterName() const { return m_pName; }
  LONG GetPinVersion() const { return pinVersion_; }
  void IncrementPinVersion() { ++pinVersion_; }
  CCritSec* StateLock() const { return m_pLock; }

 protected:
  std::atomic<FILTER_STATE> m_State{State_Stopped};  // read without the lock on streaming paths
  IReferenceClock* m_pClock = nullptr;  // carries a reference
  REFERENCE_TIME m_tStart = 0;
  CLSID m_clsid;
  CCritSec* m_pLock;
  std::u16string m_pName;
  IFilterGraph* m_pGraph = nullptr;    // not referenced: the graph owns us
  IMediaEventSink* m_pSink = nullptr;  // not referenced, like the graph
  LONG pinVersion_ = 1;
};

// Input pin receiving samples through IMemInputPin.
class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName);
  ~CBaseInputPin() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBasePin::AddRef(); }
  ULONG Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin
  HRESULT GetAllocator(IMemAllocator** ppAllocator) override;
  HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  // Base checks: flushing S_FALSE, stopped VFW_E_WRONG_STATE, after an error
  // VFW_E_RUNTIME_ERROR; an attached type must pass CheckMediaType.
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
  HRESULT ReceiveCanBlock() override;

  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT Inactive() override;
  HRESULT BreakConnect() override;
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }

  HRESULT CheckStreaming();
  bool IsFlushing() const { return m_bFlushing; }
  bool IsReadOnly() const { return m_bReadOnly; }
  IMemAllocator* Allocator() const { return m_pAllocator; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // carries a reference
  bool m_bReadOnly = false;
  std::atomic<bool> m_bFlushing{false};
  AM_SAMPLE2_PROPERTIES m_SampleProps{};
};

// Output pin delivering to a connected IMemInputPin.
class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR pinName);
  ~CBaseOutputPin() override;

  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Input's allocator first (sized by DecideBufferSize), otherwise our own.
  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** pAlloc);
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;

  virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                    REFERENCE_TIME* pEndTime, DWORD dwFlags);
  virtual HRESULT Deliver(IMediaSample* pSample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  // Output pins receive no stream calls.
  HRESULT EndOfStream() override { return E_UNEXPECTED; }
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }

  IMemAllocator* Allocator() const { return m_pAllocator; }
  IMemInputPin* InputPin() const { return m_pInputPin; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // carries a reference
  IMemInputPin* m_pInputPin = nullptr;    // carries a reference
};

// Enumerates a snapshot of a filter's pins.
class CEnumPins : public CUnknown, public IEnumPins {
 public:
  explicit CEnumPins(CBaseFilter* filter, const std::vector<IPin*>* copy = nullptr, size_t pos = 0);
  ~CEnumPins() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  HRESULT Skip(ULONG cPins) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumPins** ppEnum) override;

 private:
  CBaseFilter* filter_;
  std::vector<IPin*> pins_;
  size_t pos_;
};

// Enumerates a pin's preferred types (GetMediaType by position).
class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin* pin, int pos = 0);
  ~CEnumMediaTypes() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  HRESULT Skip(ULONG cMediaTypes) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumMediaTypes** ppEnum) override;

 private:
  CBasePin* pin_;
  int pos_;
  LONG version_;
};

// IMediaPosition carried out on an IMediaSeeking: seconds become 100-ns media time and back
// (converted through the seeking object when it uses another time format). Where a target
// offers only IMediaPosition, calls pass to it unchanged. The subclass supplies the target
// and the IUnknown.
class CMediaPosition : public IMediaPosition {
 public:
  // IDispatch: there is no type information behind it.
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  HRESULT get_Duration(REFTIME* plength) override;
  HRESULT put_CurrentPosition(REFTIME llTime) override;
  HRESULT get_CurrentPosition(REFTIME* pllTime) override;
  HRESULT get_StopTime(REFTIME* pllTime) override;
  HRESULT put_StopTime(REFTIME llTime) override;
  HRESULT get_PrerollTime(REFTIME* pllTime) override;
  HRESULT put_PrerollTime(REFTIME llTime) override;  // IMediaSeeking has no preroll to set
  HRESULT put_Rate(double dRate) override;
  HRESULT get_Rate(double* pdRate) override;
  HRESULT CanSeekForward(LONG* pCanSeekForward) override;
  HRESULT CanSeekBackward(LONG* pCanSeekBackward) override;

  // Seconds <-> 100-ns units. E_INVALIDARG for a time that is no number or does not fit.
  static HRESULT ToReferenceTime(REFTIME seconds, LONGLONG* units);
  static REFTIME ToSeconds(LONGLONG units);

 protected:
  virtual ~CMediaPosition() = default;
  // Sets exactly one of *ms (preferred) and *mp, each with a reference, or fails.
  virtual HRESULT PositionTarget(IMediaSeeking** ms, IMediaPosition** mp) = 0;

 private:
  HRESULT GetTime(HRESULT (IMediaSeeking::*get)(LONGLONG*), HRESULT (IMediaPosition::*pass)(REFTIME*),
                  REFTIME* out);
  HRESULT SetTime(bool stop, REFTIME t);
  HRESULT CanSeek(DWORD capability, HRESULT (IMediaPosition::*pass)(LONG*), LONG* out);
};

// IMediaSeeking and IMediaPosition that pass every call to the pin connected to `inputPin`
// (the way seeks travel from a renderer or transform up to the source). Made on the first
// request.
class CPosPassThru : public CUnknown, public IMediaSeeking, public CMediaPosition {
 public:
  CPosPassThru(const char* name, IUnknown* outer, HRESULT* phr, IPin* inputPin);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetCapabilities(DWORD* pCapabilities) override;
  HRESULT CheckCapabilities(DWORD* pCapabilities) override;
  HRESULT IsFormatSupported(const GUID* pFormat) override;
  HRESULT QueryPreferredFormat(GUID* pFormat) override;
  HRESULT GetTimeFormat(GUID* pFormat) override;
  HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
  HRESULT SetTimeFormat(const GUID* pFormat) override;
  HRESULT GetDuration(LONGLONG* pDuration) override;
  HRESULT GetStopPosition(LONGLONG* pStop) override;
  HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
  HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                            const GUID* pSourceFormat) override;
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  HRESULT SetRate(double dRate) override;
  HRESULT GetRate(double* pdRate) override;
  HRESULT GetPreroll(LONGLONG* pllPreroll) override;

 protected:
  HRESULT GetPeerSeeking(IMediaSeeking** pms);
  HRESULT PositionTarget(IMediaSeeking** ms, IMediaPosition** mp) override;
  IPin* pin_;
};

// Pulls from an upstream IAsyncReader on its own thread and hands each chunk to Receive:
// the way an input pin consumes a file source. Chunks carry byte offsets x UNITS as times.
class CPullPin : public CAMThread {
 public:
  CPullPin();
  ~CPullPin() override;
  // Binds to the reader behind `pin` (E_NOINTERFACE when it is no reader).
  HRESULT Connect(IUnknown* pin, IMemAllocator* allocator, bool sync);
  HRESULT Disconnect();
  // Starts and stops the pulling thread (both join what they stop).
  HRESULT Active();
  HRESULT Inactive();
  HRESULT Seek(REFERENCE_TIME tStart, REFERENCE_TIME tStop);
  IAsyncReader* Reader() const { return reader_; }

  virtual HRESULT Receive(IMediaSample* sample) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual void OnError(HRESULT hr) = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;

 protected:
  DWORD ThreadProc() override;

 private:
  enum Command : DWORD { kRun, kExit };
  IAsyncReader* reader_ = nullptr;
  IMemAllocator* alloc_ = nullptr;
  std::atomic<bool> stop_{false};
  REFERENCE_TIME start_ = 0, stop_at_ = 0;
  LONG chunk_ = 0;
};

// An input pin that is pushed to, or that pulls from the upstream pin itself when that pin is
// a reader (a file source). Pulled samples, end of stream and flushes arrive through the
// pin's own Receive/EndOfStream/BeginFlush/EndFlush; a read error ends the stream and raises
// EC_ERRORABORT.
class CPushPullInputPin : public CBaseInputPin {
 public:
  using CBaseInputPin::CBaseInputPin;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Inactive() override;
  // Pulling starts once the filter is paused, so the first chunk does not meet a filter that
  // still counts as stopped.
  HRESULT StartPulling() { return pull_.Reader() ? pull_.Active() : S_OK; }

 private:
  class Puller final : public CPullPin {
   public:
    explicit Puller(CPushPullInputPin* pin) : pin_(pin) {}
    HRESULT Receive(IMediaSample* s) override { return pin_->Receive(s); }
    HRESULT EndOfStream() override { return pin_->EndOfStream(); }
    void OnError(HRESULT hr) override;
    HRESULT BeginFlush() override { return pin_->BeginFlush(); }
    HRESULT EndFlush() override { return pin_->EndFlush(); }

   private:
    CPushPullInputPin* pin_;
  };
  Puller pull_{this};
};

// Queries a filter for `I` through its IUnknown (helper for filter writers).
template <class I>
ComPtr<I> QueryFilter(IUnknown* p) {
  ComPtr<I> out;
  if (p) p->QueryInterface(iid_of<I>, out.put_void());
  return out;
}
