// The filter-graph interfaces every filter, player and test is written against: media types,
// pins, filters, samples and allocators, the graph, events, seeking and the reference clock.
// Interfaces are pure abstract structs whose slot order is their declaration order.
#pragma once

#include "com/com.h"
#include "com/oleauto.h"
#include "com/persist.h"
#include "com/unknown.h"
#include "dshow/guids.h"

using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using OAHWND = LONG_PTR;
using OAEVENT = LONG_PTR;
using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;
using REFTIME = double;
using OAFilterState = LONG;

namespace dshow {
// Memory that an interface hands to its caller (format blocks, names, event parameters) is
// allocated here and freed by the caller with TaskMemFree.
inline void* TaskMemAlloc(size_t n) { return CoTaskMemAlloc(n ? n : 1); }
// Matches TaskMemAlloc, which raises a zero-byte request to one byte so that an empty block still
// gets an address of its own. Null is accepted, as CoTaskMemFree does nothing with it.
inline void TaskMemFree(void* p) { CoTaskMemFree(p); }

// Results this layer adds to the platform's list.
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = hr_from_u32(0x80040251);
// The literal has its top bit set and does not fit a signed 32-bit HRESULT, so it goes through
// hr_from_u32. The same bit makes the result negative, which is what FAILED tests.
constexpr HRESULT VFW_E_NO_TRANSPORT = hr_from_u32(0x80040266);
constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = hr_from_u32(0x8004022C);
}  // namespace dshow

// ---- Media types ----
struct AM_MEDIA_TYPE {
  // The record has no constructor, so a plain local starts with indeterminate fields. GUID_NULL
  // here is what CMediaType::IsValid reports as not valid.
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  // Counts only while bFixedSizeSamples is set. CMediaType::SetVariableSize clears the flag and
  // leaves this number behind, so read it through GetSampleSize, which then answers 0.
  ULONG lSampleSize;
  // Says which record pbFormat points at, so check it before casting. The bitmap header starts at
  // byte 48 of a VIDEOINFOHEADER but at byte 72 of a VIDEOINFOHEADER2, and the wrong cast reads
  // other fields as picture sizes.
  GUID formattype;
  IUnknown* pUnk;
  // Size of the whole block, including data behind the fixed record. In MPEG2VIDEOINFO the
  // sequence header starts at byte 132, so a 20-byte header needs 152 bytes although sizeof is
  // 136.
  ULONG cbFormat;
  BYTE* pbFormat;
};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
// The numbers also travel as plain LONGs: IMediaControl::GetState returns the state through an
// OAFilterState, so they must stay as they are.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// Counts WCHARs including the terminating zero, which leaves 127 for the text. Changing it, or
// MAX_FILTER_NAME, alters the size of a record that is shared by callers and filters.
constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

// The records and interfaces refer to one another in circles, for example PIN_INFO to IBaseFilter
// and IBaseFilter to IPin. Pointers to incomplete types are enough for that.
struct IBaseFilter;
struct IFilterGraph;
struct IPin;
struct IEnumMediaTypes;
struct IMediaSample;
struct IMemAllocator;
struct IReferenceClock;

// A caller that wants only the name or direction still has to release pFilter, otherwise each
// query leaks a reference to the filter.
struct PIN_INFO {
  IBaseFilter* pFilter;  // carries a reference
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  // Null while the filter is in no graph, so test it before releasing.
  IFilterGraph* pGraph;  // carries a reference
};

// Serves as wish and as answer: IMemAllocator::SetProperties takes one record as the request and
// fills a second one with what was really granted.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  // Bytes reserved in front of the address that GetPointer returns, not counted in cbBuffer. With
  // cbBuffer 1000 and cbPrefix 16 a buffer takes at least 1016 bytes.
  LONG cbPrefix;
};

// IMediaSample2 properties. Pointer fields are pointer-sized on this port, so the record is
// larger than the 48 bytes of 32-bit builds; callers pass sizeof(AM_SAMPLE2_PROPERTIES).
struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  // Tells which other fields mean something: tStart needs AM_SAMPLE_TIMEVALID and tStop needs
  // AM_SAMPLE_STOPVALID. A sample with both times therefore carries 0x110.
  DWORD dwSampleFlags;
  // Bytes of valid data, at most cbBuffer, which is the capacity.
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  // With 8-byte pointers this field starts at byte 40, after four bytes of padding behind
  // dwStreamId, and the record grows to 64 bytes. Code that hard-codes offsets from 32-bit builds
  // would read the wrong fields from here on.
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
};

// Sample flags (dwSampleFlags).
constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
// The type arrives with the sample it first applies to, so a receiver has to switch formats before
// it interprets that sample's bytes.
constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
// Concerns the time stamps, while AM_SAMPLE_DATADISCONTINUITY concerns the data. The two are
// separate bits, and a sample can carry either one or both.
constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x80;
constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
constexpr DWORD AM_SAMPLE_ENDOFSTREAM = 0x200;
// These two are values of dwStreamId, not bits. Compare with ==, because masking with
// AM_STREAM_MEDIA gives 0 for any id.
constexpr DWORD AM_STREAM_MEDIA = 0;
constexpr DWORD AM_STREAM_CONTROL = 1;

// Field flags of dwTypeSpecificFlags on video samples.
constexpr DWORD AM_VIDEO_FLAG_FIELD1FIRST = 0x0004;
constexpr DWORD AM_VIDEO_FLAG_WEAVE = 0x0008;

// GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
// Asks GetBuffer to fail at once when no buffer is free instead of blocking until one comes back.
constexpr DWORD AM_GBF_NOWAIT = 4;

// ---- Interfaces ----
struct IReferenceClock : IUnknown {
  // Clock times count 100-ns units, so one second is 10,000,000. Only differences are meaningful,
  // as the clock's zero point is its own choice.
  virtual HRESULT GetTime(REFERENCE_TIME* pTime) = 0;
  // Signals hEvent (a handle of the event layer) once at baseTime + streamTime.
  virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                             DWORD_PTR* pdwAdviseCookie) = 0;
  // Releases the semaphore handle once per period from startTime on.
  virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                 HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) = 0;
  // Takes the cookie from either advise call. A periodic advise goes on until it is cancelled
  // here, so its cookie must be kept, and the semaphore must stay open until then.
  virtual HRESULT Unadvise(DWORD_PTR dwAdviseCookie) = 0;
};
VANTRA_DEFINE_IID(IReferenceClock, "56A86897-0AD4-11CE-B03A-0020AF0BA770");

// IPersist puts GetClassID ahead of these methods, so Stop is the fifth slot, after the three of
// IUnknown and that one.
struct IMediaFilter : IPersist {
  virtual HRESULT Stop() = 0;
  // The change may still be under way when the call returns, for instance while a renderer waits
  // for its first sample. GetState with a timeout is the way to wait for it to finish.
  virtual HRESULT Pause() = 0;
  // tStart is the clock time at which stream time 0 falls. With tStart 100,000,000 a sample
  // stamped 5,000,000 is due at 105,000,000, the same sum AdviseTime forms from its two arguments.
  virtual HRESULT Run(REFERENCE_TIME tStart) = 0;
  virtual HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
  // A null clock is a valid choice and means running unsynchronised, with samples handled as fast
  // as they arrive.
  virtual HRESULT SetSyncSource(IReferenceClock* pClock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** pClock) = 0;
};
VANTRA_DEFINE_IID(IMediaFilter, "56A86899-0AD4-11CE-B03A-0020AF0BA770");

struct IEnumPins : IUnknown {
  // Can hand out fewer pins than asked for and then answers S_FALSE, which SUCCEEDED accepts. Loop
  // on S_OK or on the fetched count, and release each pin received.
  virtual HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cPins) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** ppEnum) = 0;
};
VANTRA_DEFINE_IID(IEnumPins, "56A86892-0AD4-11CE-B03A-0020AF0BA770");

struct IEnumMediaTypes : IUnknown {
  // Each type is allocated with TaskMemAlloc; free with DeleteMediaType.
  virtual HRESULT Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cMediaTypes) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** ppEnum) = 0;
};
VANTRA_DEFINE_IID(IEnumMediaTypes, "89C31040-846B-11CE-97D3-00AA0055595A");

struct IBaseFilter : IMediaFilter {
  virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
  // Looks up the string that IPin::QueryId gives, which need not be the achName text from
  // QueryPinInfo.
  virtual HRESULT FindPin(LPCWSTR Id, IPin** ppPin) = 0;
  virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo) = 0;
  // Called by the graph while it adds or removes a filter, with a null graph on removal. The
  // filter keeps the graph pointer without a reference, since the graph already holds the filter
  // and a count in both directions would keep both alive.
  virtual HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* pVendorInfo) = 0;
};
VANTRA_DEFINE_IID(IBaseFilter, "56A86895-0AD4-11CE-B03A-0020AF0BA770");

struct IPin : IUnknown {
  // Called on the output pin, which settles a type and then calls ReceiveConnection on the other
  // pin. pmt may be null or partly specified, leaving the rest of the choice to the pins.
  virtual HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
  // Breaks only this pin's side. The pin at the other end needs its own call, or it goes on
  // believing it is connected.
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pPin) = 0;
  // Fills a record that belongs to the caller, so release its contents with FreeMediaType.
  // DeleteMediaType is for records that were themselves allocated, such as those from
  // IEnumMediaTypes::Next.
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* pInfo) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* pPinDir) = 0;
  virtual HRESULT QueryId(LPWSTR* Id) = 0;
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
  // nPin goes in as the capacity of apPin and comes out as the number of pins.
  virtual HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) = 0;
  // Belongs in order with the samples: it follows the last Receive, so that data still queued is
  // not cut off.
  virtual HRESULT EndOfStream() = 0;
  // Overtakes the data flow in order to free a blocked streaming thread. Samples are refused from
  // here until EndFlush, so the two calls must come in pairs.
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  // Sample times that follow count from tStart, so this has to arrive before the first sample of
  // the new segment.
  virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};
VANTRA_DEFINE_IID(IPin, "56A86891-0AD4-11CE-B03A-0020AF0BA770");

struct IMediaSample : IUnknown {
  virtual HRESULT GetPointer(BYTE** ppBuffer) = 0;
  // The capacity of the buffer, returned directly and not as an HRESULT. GetActualDataLength gives
  // the part that holds data, which can be smaller.
  virtual LONG GetSize() = 0;
  virtual HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  virtual HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  // S_OK means yes and S_FALSE means no. SUCCEEDED is true for both, so compare with S_OK, here as
  // well as for IsPreroll and IsDiscontinuity.
  virtual HRESULT IsSyncPoint() = 0;
  virtual HRESULT SetSyncPoint(BOOL bIsSyncPoint) = 0;
  virtual HRESULT IsPreroll() = 0;
  virtual HRESULT SetPreroll(BOOL bIsPreroll) = 0;
  virtual LONG GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(LONG lLen) = 0;
  // The type attached to this sample (S_FALSE and NULL when none); free with DeleteMediaType.
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) = 0;
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(BOOL bDiscontinuity) = 0;
  // Positions in the source stream, such as frame numbers, and not clock units like GetTime.
  // VFW_E_MEDIA_TIME_NOT_SET is the result for a sample that has none.
  virtual HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
  virtual HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};
VANTRA_DEFINE_IID(IMediaSample, "56A8689A-0AD4-11CE-B03A-0020AF0BA770");

struct IMediaSample2 : IMediaSample {
  // pbProperties is an AM_SAMPLE2_PROPERTIES passed as bytes, with cbProperties bounding how much
  // of the record is exchanged.
  virtual HRESULT GetProperties(DWORD cbProperties, BYTE* pbProperties) = 0;
  virtual HRESULT SetProperties(DWORD cbProperties, const BYTE* pbProperties) = 0;
};
VANTRA_DEFINE_IID(IMediaSample2, "36B73884-C2C8-11CF-8B46-00805F6CEF60");

struct IMemAllocator : IUnknown {
  // Has to come before Commit, while no buffers are out. Size later work by pActual, as the
  // allocator may grant something other than pRequest.
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
  virtual HRESULT Commit() = 0;
  // Makes waiting GetBuffer calls fail, which lets a streaming thread leave when the filter stops.
  // Samples still held downstream stay usable until they are released.
  virtual HRESULT Decommit() = 0;
  virtual HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                            DWORD dwFlags) = 0;
  // Reached through the last Release of a sample, which puts its buffer back on the free list.
  // Users of samples call Release and not this.
  virtual HRESULT ReleaseBuffer(IMediaSample* pBuffer) = 0;
};
VANTRA_DEFINE_IID(IMemAllocator, "56A8689C-0AD4-11CE-B03A-0020AF0BA770");

struct IMemInputPin : IUnknown {
  virtual HRESULT GetAllocator(IMemAllocator** ppAllocator) = 0;
  // Ends the negotiation that GetAllocator and GetAllocatorRequirements begin: the output pin
  // announces the allocator it settled on. When bReadOnly is set the receiver must not write into
  // the samples.
  virtual HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
  // The caller keeps its own reference, so a pin that holds the sample after returning must add
  // one. S_FALSE passes SUCCEEDED but tells the sender to stop sending.
  virtual HRESULT Receive(IMediaSample* pSample) = 0;
  // On a partial result nSamplesProcessed says how many samples were taken, counted from the start
  // of the array.
  virtual HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
  virtual HRESULT ReceiveCanBlock() = 0;
};
VANTRA_DEFINE_IID(IMemInputPin, "56A8689D-0AD4-11CE-B03A-0020AF0BA770");

struct IEnumFilters : IUnknown {
  virtual HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cFilters) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFilters** ppEnum) = 0;
};
VANTRA_DEFINE_IID(IEnumFilters, "56A86893-0AD4-11CE-B03A-0020AF0BA770");

struct IFilterGraph : IUnknown {
  virtual HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) = 0;
  virtual HRESULT RemoveFilter(IBaseFilter* pFilter) = 0;
  virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
  virtual HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
  // Joins exactly these two pins, whereas IGraphBuilder::Connect may insert further filters
  // between them.
  virtual HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT Reconnect(IPin* ppin) = 0;
  // Acts on one pin only, so taking a connection apart needs a call for each end.
  virtual HRESULT Disconnect(IPin* ppin) = 0;
  virtual HRESULT SetDefaultSyncSource() = 0;
};
VANTRA_DEFINE_IID(IFilterGraph, "56A8689F-0AD4-11CE-B03A-0020AF0BA770");

struct IGraphBuilder : IFilterGraph {
  virtual HRESULT Connect(IPin* ppinOut, IPin* ppinIn) = 0;
  virtual HRESULT Render(IPin* ppinOut) = 0;
  virtual HRESULT RenderFile(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
  virtual HRESULT AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                                  IBaseFilter** ppFilter) = 0;
  virtual HRESULT SetLogFile(DWORD_PTR hFile) = 0;
  virtual HRESULT Abort() = 0;
  // S_FALSE after Abort, and S_FALSE passes SUCCEEDED, so long operations have to compare with
  // S_OK.
  virtual HRESULT ShouldOperationContinue() = 0;
};
VANTRA_DEFINE_IID(IGraphBuilder, "56A868A9-0AD4-11CE-B03A-0020AF0BA770");

struct IMediaControl : IUnknown {
  // Takes no start time, unlike IMediaFilter::Run, as the graph works out one common tStart for
  // its filters.
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT GetState(LONG msTimeout, OAFilterState* pfs) = 0;
  // A BSTR carries its length in front of the text, so a plain wide literal must not be passed
  // here. IGraphBuilder::RenderFile takes an ordinary string.
  virtual HRESULT RenderFile(BSTR strFilename) = 0;
  virtual HRESULT AddSourceFilter(BSTR strFilename, IUnknown** ppUnk) = 0;
  virtual HRESULT get_FilterCollection(IUnknown** ppUnk) = 0;
  virtual HRESULT get_RegFilterCollection(IUnknown** ppUnk) = 0;
  virtual HRESULT StopWhenReady() = 0;
};
VANTRA_DEFINE_IID(IMediaControl, "56A868B1-0AD4-11CE-B03A-0020AF0BA770");

constexpr LONG INFINITE_TIMEOUT = -1;

struct IMediaEvent : IUnknown {
  // The handle stays the graph's property: wait on it, but do not close it.
  virtual HRESULT GetEventHandle(OAEVENT* hEvent) = 0;
  // Parameters are pointer-sized; release them with FreeEventParams.
  virtual HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) = 0;
  virtual HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) = 0;
  virtual HRESULT CancelDefaultHandling(LONG lEvCode) = 0;
  virtual HRESULT RestoreDefaultHandling(LONG lEvCode) = 0;
  virtual HRESULT FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};
VANTRA_DEFINE_IID(IMediaEvent, "56A868B6-0AD4-11CE-B03A-0020AF0BA770");

struct IMediaEventEx : IMediaEvent {
  // The window receives lMsg as a prompt only, with lInstanceData as its lParam. The events
  // themselves are fetched with GetEvent, repeated until it fails, because several may be queued
  // by then.
  virtual HRESULT SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
  virtual HRESULT SetNotifyFlags(LONG lNoNotifyFlags) = 0;
  virtual HRESULT GetNotifyFlags(LONG* lplNoNotifyFlags) = 0;
};
VANTRA_DEFINE_IID(IMediaEventEx, "56A868C0-0AD4-11CE-B03A-0020AF0BA770");

// The side that filters report to. What they pass to Notify goes to the graph, and the application
// collects events through IMediaEvent.
struct IMediaEventSink : IUnknown {
  virtual HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};
VANTRA_DEFINE_IID(IMediaEventSink, "56A868A2-0AD4-11CE-B03A-0020AF0BA770");

constexpr LONG AM_MEDIAEVENT_NONOTIFY = 0x01;

// Seeking.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;

constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
// The low two bits form one number and not two flags: Incremental (3) equals Absolute and Relative
// combined. Mask before comparing, so 0x1D gives mode 1, absolute, with the key frame, return time
// and segment bits left over.
constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

struct IMediaSeeking : IUnknown {
  virtual HRESULT GetCapabilities(DWORD* pCapabilities) = 0;
  // The argument is question and answer in one. In MediaTimeSeeking, asking 0x41 of a class that
  // offers 0x3F leaves 0x01 and returns S_FALSE, asking 0x40 leaves 0 and returns E_FAIL, and
  // asking 0 returns S_OK.
  virtual HRESULT CheckCapabilities(DWORD* pCapabilities) = 0;
  virtual HRESULT IsFormatSupported(const GUID* pFormat) = 0;
  virtual HRESULT QueryPreferredFormat(GUID* pFormat) = 0;
  virtual HRESULT GetTimeFormat(GUID* pFormat) = 0;
  virtual HRESULT IsUsingTimeFormat(const GUID* pFormat) = 0;
  // MediaTimeSeeking takes TIME_FORMAT_MEDIA_TIME only and answers E_INVALIDARG to the rest, a
  // null pointer included.
  virtual HRESULT SetTimeFormat(const GUID* pFormat) = 0;
  virtual HRESULT GetDuration(LONGLONG* pDuration) = 0;
  virtual HRESULT GetStopPosition(LONGLONG* pStop) = 0;
  virtual HRESULT GetCurrentPosition(LONGLONG* pCurrent) = 0;
  virtual HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                    const GUID* pSourceFormat) = 0;
  // The positions are not const because AM_SEEKING_ReturnTime asks for them to be written back as
  // media times. Each position has its own flags, so one can move while the other stays under
  // AM_SEEKING_NoPositioning.
  virtual HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) = 0;
  virtual HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
  virtual HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
  virtual HRESULT SetRate(double dRate) = 0;
  virtual HRESULT GetRate(double* pdRate) = 0;
  virtual HRESULT GetPreroll(LONGLONG* pllPreroll) = 0;
};
VANTRA_DEFINE_IID(IMediaSeeking, "36B73880-C2C8-11CF-8B46-00805F6CEF60");

// Automation dispatch. This layer has no type libraries: what derives from IDispatch is
// called through its own slots, and the dispatch methods answer that no type information is
// there.
using DISPID = LONG;
using LCID = DWORD;
struct ITypeInfo;
struct DISPPARAMS;
struct EXCEPINFO;

// Adds four slots to the three of IUnknown, so the first method of IMediaPosition is the eighth.
// Interfaces here that derive straight from IUnknown, such as IVideoWindow, start at the fourth.
struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};
VANTRA_DEFINE_IID(IDispatch, "00020400-0000-0000-C000-000000000046");

// Automation booleans.
constexpr LONG OATRUE = -1;
// True is -1 here and not 1, so test a result against OAFALSE; a comparison with TRUE would miss
// it.
constexpr LONG OAFALSE = 0;

// Positions in seconds (REFTIME) for callers that do not speak IMediaSeeking's 100-ns units.
struct IMediaPosition : IDispatch {
  // Seconds as a double: 1.5 here is 15,000,000 in the units of IMediaSeeking.
  virtual HRESULT get_Duration(REFTIME* plength) = 0;
  virtual HRESULT put_CurrentPosition(REFTIME llTime) = 0;
  virtual HRESULT get_CurrentPosition(REFTIME* pllTime) = 0;
  virtual HRESULT get_StopTime(REFTIME* pllTime) = 0;
  virtual HRESULT put_StopTime(REFTIME llTime) = 0;
  virtual HRESULT get_PrerollTime(REFTIME* pllTime) = 0;
  virtual HRESULT put_PrerollTime(REFTIME llTime) = 0;
  virtual HRESULT put_Rate(double dRate) = 0;
  virtual HRESULT get_Rate(double* pdRate) = 0;
  // OATRUE or OAFALSE.
  virtual HRESULT CanSeekForward(LONG* pCanSeekForward) = 0;
  virtual HRESULT CanSeekBackward(LONG* pCanSeekBackward) = 0;
};
VANTRA_DEFINE_IID(IMediaPosition, "56A868B2-0AD4-11CE-B03A-0020AF0BA770");

// Quality messages between pins.
enum QualityMessageType { Famine = 0, Flood = 1 };
struct Quality {
  QualityMessageType Type;
  // In thousandths of the present rate: 1000 asks for no change and 800 for a fifth less data.
  LONG Proportion;
  // Positive when samples arrive too late, negative when they are early.
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

struct IQualityControl : IUnknown {
  virtual HRESULT Notify(IBaseFilter* pSelf, Quality q) = 0;
  virtual HRESULT SetSink(IQualityControl* piqc) = 0;
};
VANTRA_DEFINE_IID(IQualityControl, "56A868A5-0AD4-11CE-B03A-0020AF0BA770");

// Files.
struct IFileSourceFilter : IUnknown {
  virtual HRESULT Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  // Leaves two things to free: the name with TaskMemFree and, when pmt was given, its contents
  // with FreeMediaType.
  virtual HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};
VANTRA_DEFINE_IID(IFileSourceFilter, "56A868A6-0AD4-11CE-B03A-0020AF0BA770");

struct IFileSinkFilter : IUnknown {
  virtual HRESULT SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;
};
VANTRA_DEFINE_IID(IFileSinkFilter, "A2104830-7C70-11CF-8BCE-00AA00A3F1A6");

constexpr DWORD AM_FILE_OVERWRITE = 0x1;
struct IFileSinkFilter2 : IFileSinkFilter {
  virtual HRESULT SetMode(DWORD dwFlags) = 0;
  virtual HRESULT GetMode(DWORD* pdwFlags) = 0;
};
VANTRA_DEFINE_IID(IFileSinkFilter2, "00855B90-CE1B-11D0-BD4F-00A0C911CE86");

struct IAsyncReader : IUnknown {
  virtual HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                   IMemAllocator** ppActual) = 0;
  // Queues a read of the sample's time range (byte offsets x UNITS) into the sample.
  virtual HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser) = 0;
  // Requests may finish in a different order from the one they were queued in. pdwUser returns the
  // dwUser value given to Request, which lets the caller match them up.
  virtual HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) = 0;
  // Takes its range from the sample's times as Request does, so byte 2048 is written as
  // 20,480,000,000. That is already beyond 32 bits, so the product needs 64-bit arithmetic.
  virtual HRESULT SyncReadAligned(IMediaSample* pSample) = 0;
  // Position and length are plain bytes here, without the UNITS factor, and need no alignment.
  virtual HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) = 0;
  virtual HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
};
VANTRA_DEFINE_IID(IAsyncReader, "56A868AA-0AD4-11CE-B03A-0020AF0BA770");

// Window and audio control of renderers, reached through the graph.
struct IVideoWindow : IUnknown {
  virtual HRESULT put_Caption(BSTR strCaption) = 0;
  virtual HRESULT get_Caption(BSTR* strCaption) = 0;
  virtual HRESULT put_WindowStyle(LONG WindowStyle) = 0;
  virtual HRESULT get_WindowStyle(LONG* WindowStyle) = 0;
  virtual HRESULT put_WindowStyleEx(LONG WindowStyleEx) = 0;
  virtual HRESULT get_WindowStyleEx(LONG* WindowStyleEx) = 0;
  virtual HRESULT put_AutoShow(LONG AutoShow) = 0;
  virtual HRESULT get_AutoShow(LONG* AutoShow) = 0;
  virtual HRESULT put_WindowState(LONG WindowState) = 0;
  virtual HRESULT get_WindowState(LONG* WindowState) = 0;
  virtual HRESULT put_BackgroundPalette(LONG BackgroundPalette) = 0;
  virtual HRESULT get_BackgroundPalette(LONG* pBackgroundPalette) = 0;
  virtual HRESULT put_Visible(LONG Visible) = 0;
  virtual HRESULT get_Visible(LONG* pVisible) = 0;
  virtual HRESULT put_Left(LONG Left) = 0;
  virtual HRESULT get_Left(LONG* pLeft) = 0;
  virtual HRESULT put_Width(LONG Width) = 0;
  virtual HRESULT get_Width(LONG* pWidth) = 0;
  virtual HRESULT put_Top(LONG Top) = 0;
  virtual HRESULT get_Top(LONG* pTop) = 0;
  virtual HRESULT put_Height(LONG Height) = 0;
  virtual HRESULT get_Height(LONG* pHeight) = 0;
  // Clear the owner with 0 before that window is destroyed, as a child window goes down together
  // with its parent.
  virtual HRESULT put_Owner(OAHWND Owner) = 0;
  virtual HRESULT get_Owner(OAHWND* Owner) = 0;
  virtual HRESULT put_MessageDrain(OAHWND Drain) = 0;
  virtual HRESULT get_MessageDrain(OAHWND* Drain) = 0;
  virtual HRESULT get_BorderColor(LONG* Color) = 0;
  virtual HRESULT put_BorderColor(LONG Color) = 0;
  virtual HRESULT get_FullScreenMode(LONG* FullScreenMode) = 0;
  virtual HRESULT put_FullScreenMode(LONG FullScreenMode) = 0;
  virtual HRESULT SetWindowForeground(LONG Focus) = 0;
  // A child window does not get messages sent only to top-level windows, such as palette and
  // display changes, so the owner has to forward them.
  virtual HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG uMsg, LONG_PTR wParam, LONG_PTR lParam) = 0;
  // The last two values are a width and a height, not right and bottom edges as in a RECT.
  virtual HRESULT SetWindowPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
  virtual HRESULT GetWindowPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetMinIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetMaxIdealImageSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetRestorePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT HideCursor(LONG HideCursor) = 0;
  virtual HRESULT IsCursorHidden(LONG* CursorHidden) = 0;
};
VANTRA_DEFINE_IID(IVideoWindow, "56A868B4-0AD4-11CE-B03A-0020AF0BA770");

struct IBasicVideo : IUnknown {
  // Seconds again, whereas AvgTimePerFrame in the format block counts 100-ns units: 400,000 there
  // is 0.04 here.
  virtual HRESULT get_AvgTimePerFrame(REFTIME* pAvgTimePerFrame) = 0;
  virtual HRESULT get_BitRate(LONG* pBitRate) = 0;
  virtual HRESULT get_BitErrorRate(LONG* pBitErrorRate) = 0;
  virtual HRESULT get_VideoWidth(LONG* pVideoWidth) = 0;
  virtual HRESULT get_VideoHeight(LONG* pVideoHeight) = 0;
  // The source rectangle selects a part of the picture in video pixels. The destination rectangle
  // below places it in the window, and a difference in size between the two means scaling.
  virtual HRESULT put_SourceLeft(LONG SourceLeft) = 0;
  virtual HRESULT get_SourceLeft(LONG* pSourceLeft) = 0;
  virtual HRESULT put_SourceWidth(LONG SourceWidth) = 0;
  virtual HRESULT get_SourceWidth(LONG* pSourceWidth) = 0;
  virtual HRESULT put_SourceTop(LONG SourceTop) = 0;
  virtual HRESULT get_SourceTop(LONG* pSourceTop) = 0;
  virtual HRESULT put_SourceHeight(LONG SourceHeight) = 0;
  virtual HRESULT get_SourceHeight(LONG* pSourceHeight) = 0;
  virtual HRESULT put_DestinationLeft(LONG DestinationLeft) = 0;
  virtual HRESULT get_DestinationLeft(LONG* pDestinationLeft) = 0;
  virtual HRESULT put_DestinationWidth(LONG DestinationWidth) = 0;
  virtual HRESULT get_DestinationWidth(LONG* pDestinationWidth) = 0;
  virtual HRESULT put_DestinationTop(LONG DestinationTop) = 0;
  virtual HRESULT get_DestinationTop(LONG* pDestinationTop) = 0;
  virtual HRESULT put_DestinationHeight(LONG DestinationHeight) = 0;
  virtual HRESULT get_DestinationHeight(LONG* pDestinationHeight) = 0;
  virtual HRESULT SetSourcePosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
  virtual HRESULT GetSourcePosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT SetDefaultSourcePosition() = 0;
  virtual HRESULT SetDestinationPosition(LONG Left, LONG Top, LONG Width, LONG Height) = 0;
  virtual HRESULT GetDestinationPosition(LONG* pLeft, LONG* pTop, LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT SetDefaultDestinationPosition() = 0;
  virtual HRESULT GetVideoSize(LONG* pWidth, LONG* pHeight) = 0;
  virtual HRESULT GetVideoPaletteEntries(LONG StartIndex, LONG Entries, LONG* pRetrieved, LONG* pPalette) = 0;
  // Used in two calls: with a null pDIBImage it only reports the size needed, and with a buffer it
  // copies the image. pBufferSize counts bytes although the buffer is typed as LONGs.
  virtual HRESULT GetCurrentImage(LONG* pBufferSize, LONG* pDIBImage) = 0;
  virtual HRESULT IsUsingDefaultSource() = 0;
  virtual HRESULT IsUsingDefaultDestination() = 0;
};
VANTRA_DEFINE_IID(IBasicVideo, "56A868B5-0AD4-11CE-B03A-0020AF0BA770");

struct IBasicVideo2 : IBasicVideo {
  // A ratio and not a size, and it need not follow from the pixel counts: a 720x576 picture may be
  // meant for 16:9.
  virtual HRESULT GetPreferredAspectRatio(LONG* plAspectX, LONG* plAspectY) = 0;
};
VANTRA_DEFINE_IID(IBasicVideo2, "329BB360-F6EA-11D1-9038-00A0C9697298");

struct IBasicAudio : IUnknown {
  virtual HRESULT put_Volume(LONG lVolume) = 0;  // -10,000 (silent) .. 0 (full), in 1/100 dB
  virtual HRESULT get_Volume(LONG* plVolume) = 0;
  // 0 is the centre, and the ends at -10,000 and 10,000 silence one side. The scale is 1/100 dB,
  // so halfway is far quieter than half the loudness.
  virtual HRESULT put_Balance(LONG lBalance) = 0;
  virtual HRESULT get_Balance(LONG* plBalance) = 0;
};
VANTRA_DEFINE_IID(IBasicAudio, "56A868B3-0AD4-11CE-B03A-0020AF0BA770");

// Filter setup and property pages.
struct CAUUID {
  ULONG cElems;
  GUID* pElems;  // TaskMemAlloc'd
};
struct ISpecifyPropertyPages : IUnknown {
  // Fills the caller's record with an array of page class ids. The record stays the caller's, and
  // only pElems has to be freed.
  virtual HRESULT GetPages(CAUUID* pPages) = 0;
};
VANTRA_DEFINE_IID(ISpecifyPropertyPages, "B196B28B-BAB4-101A-B69C-00AA00341D07");

struct IAMovieSetup : IUnknown {
  virtual HRESULT Register() = 0;
  virtual HRESULT Unregister() = 0;
};
VANTRA_DEFINE_IID(IAMovieSetup, "A3D8CEC0-7E5A-11CF-BBC5-00805F6CEF20");

// Capture graph builder (creation and SetFiltergraph are what the system uses).
struct ICaptureGraphBuilder2 : IUnknown {
  // Comes first, since the other methods work on the graph given here.
  virtual HRESULT SetFiltergraph(IGraphBuilder* pfg) = 0;
  virtual HRESULT GetFiltergraph(IGraphBuilder** ppfg) = 0;
  virtual HRESULT SetOutputFileName(const GUID* pType, LPCOLESTR lpstrFile, IBaseFilter** ppf,
                                    IUnknown** ppSink) = 0;
  virtual HRESULT FindInterface(const GUID* pCategory, const GUID* pType, IBaseFilter* pf, REFIID riid,
                                void** ppint) = 0;
  virtual HRESULT RenderStream(const GUID* pCategory, const GUID* pType, IUnknown* pSource,
                               IBaseFilter* pfCompressor, IBaseFilter* pfRenderer) = 0;
};
VANTRA_DEFINE_IID(ICaptureGraphBuilder2, "93E5A4E0-2D50-11D2-ABFA-00A0C9C6E38D");

// Graph events.
constexpr LONG EC_COMPLETE = 0x01;
constexpr LONG EC_USERABORT = 0x02;
// The first parameter is the HRESULT that stopped playback.
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_TIME = 0x04;
constexpr LONG EC_REPAINT = 0x05;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
constexpr LONG EC_PALETTE_CHANGED = 0x09;
constexpr LONG EC_VIDEO_SIZE_CHANGED = 0x0A;
constexpr LONG EC_QUALITY_CHANGE = 0x0B;
constexpr LONG EC_SHUTTING_DOWN = 0x0C;
constexpr LONG EC_CLOCK_CHANGED = 0x0D;
constexpr LONG EC_PAUSED = 0x0E;
constexpr LONG EC_OPENING_FILE = 0x10;
constexpr LONG EC_BUFFERING_DATA = 0x11;
constexpr LONG EC_FULLSCREEN_LOST = 0x12;
constexpr LONG EC_ACTIVATE = 0x13;
constexpr LONG EC_NEED_RESTART = 0x14;
constexpr LONG EC_WINDOW_DESTROYED = 0x15;
constexpr LONG EC_DISPLAY_CHANGED = 0x16;
constexpr LONG EC_STARVATION = 0x17;
constexpr LONG EC_STREAM_CONTROL_STOPPED = 0x1A;
constexpr LONG EC_STREAM_CONTROL_STARTED = 0x1B;
// Takes the place of EC_COMPLETE after a seek with AM_SEEKING_Segment, so a loop that waits only
// for EC_COMPLETE would not see the end.
constexpr LONG EC_END_OF_SEGMENT = 0x1C;
constexpr LONG EC_SEGMENT_STARTED = 0x1D;
constexpr LONG EC_LENGTH_CHANGED = 0x1E;
constexpr LONG EC_USER = 0x8000;  // codes from here on pass through unchanged

// The message a graph posts to its notify window for each queued event.
constexpr UINT WM_GRAPHNOTIFY = 3024;

// Merits.
constexpr DWORD MERIT_PREFERRED = 0x800000;
constexpr DWORD MERIT_NORMAL = 0x600000;
constexpr DWORD MERIT_UNLIKELY = 0x400000;
// Automatic graph building considers only filters above this value, trying higher merits first.
// Both compressor merits lie below it, so those filters have to be added by name.
constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
constexpr DWORD MERIT_SW_COMPRESSOR = 0x100000;
constexpr DWORD MERIT_HW_COMPRESSOR = 0x100050;
