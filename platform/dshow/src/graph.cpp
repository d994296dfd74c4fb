// The filter graph manager.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "dshow/base.h"
#include "dshow/filter.h"
#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/mediatype.h"
#include "dshow/setup.h"
#include "classes.h"
#include "enum.h"
#include "win/window.h"

namespace dshow {

namespace {

// The ASF file source ("WM ASF Reader"), looked up in the catalog by its class identifier.
constexpr CLSID kClsidAsfReader = guid("187463A0-5BB7-11D3-ACBE-0080C75E246E");
// The default renderers RenderFile sets up for a file's pictures and sound.
constexpr CLSID kClsidVideoRenderer = guid("70E102B0-5556-11CE-97C0-00AA0055595A");
// Both renderers are created by class identifier in RenderFile. If one can't be created, the file
// is still rendered with whatever else is there.
constexpr CLSID kClsidDSoundRenderer = guid("79376820-07D0-11CF-A24D-0020AFD79767");
// Graph events reach windows of the platform's window layer.
class WinPort final : public NotifyWindowPort {
 public:
  // OAHWND is an integer type, so the handle is cast back to a real HWND before it reaches the
  // window layer.
  bool IsWindow(OAHWND hwnd) override { return ::IsWindow(reinterpret_cast<HWND>(hwnd)) != FALSE; }
  bool PostMessage(OAHWND hwnd, UINT msg, WPARAM w, LPARAM l) override {
    return ::PostMessage(reinterpret_cast<HWND>(hwnd), msg, w, l) != FALSE;
  }
};
WinPort g_winPort;
// Not null at any time: it starts at g_winPort, and SetNotifyWindowPort puts g_winPort back when
// it is given null.
std::atomic<NotifyWindowPort*> g_port{&g_winPort};
// Null means that no catalog has been set, and Catalog() then falls back to the registry's.
std::atomic<FilterCatalog*> g_catalog{nullptr};

// Limits the recursion of ConnectVia and RenderVia. ConnectVia still tries a direct connection at
// depth 5, so up to five filters can stand between two pins. RenderVia gives up at depth 5 before
// connecting, so a rendered chain has at most five filters after the starting pin, the last one
// included.
constexpr int kMaxConnectDepth = 5;

// Collects the pins into a list first, so callers can connect and disconnect while looping without
// disturbing a live enumerator. Next hands over a reference for each pin, and attach takes it over
// without adding another. A filter that can't enumerate gives an empty list.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f) {
  std::vector<ComPtr<IPin>> out;
  ComPtr<IEnumPins> e;
  if (FAILED(f->EnumPins(e.put())) || !e) return out;
  IPin* p = nullptr;
  ULONG n = 0;
  while (e->Next(1, &p, &n) == S_OK && n == 1) out.push_back(ComPtr<IPin>::attach(p));
  return out;
}

// A pin that fails to answer counts as an input, because d keeps its starting value.
PIN_DIRECTION DirOf(IPin* p) {
  PIN_DIRECTION d = PINDIR_INPUT;
  p->QueryDirection(&d);
  return d;
}

bool IsConnected(IPin* p) {
  ComPtr<IPin> peer;
  return SUCCEEDED(p->ConnectedTo(peer.put())) && peer;
}

// QueryPinInfo returns pFilter with a reference already added. Attaching it here releases that
// reference when the result goes out of scope; ignoring it would leak the filter.
ComPtr<IBaseFilter> OwnerOf(IPin* p) {
  PIN_INFO info{};
  if (FAILED(p->QueryPinInfo(&info))) return nullptr;
  return ComPtr<IBaseFilter>::attach(info.pFilter);
}

std::vector<CMediaType> TypesOf(IPin* p) {
  std::vector<CMediaType> out;
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(p->EnumMediaTypes(e.put())) || !e) return out;
  AM_MEDIA_TYPE* t = nullptr;
  ULONG n = 0;
  while (e->Next(1, &t, &n) == S_OK && n == 1) {
    // The list keeps its own copy of the type, format block included, so the enumerator's
    // allocation can be freed straight after.
    out.emplace_back(*t);
    DeleteMediaType(t);
  }
  return out;
}

// A sink: no output pins, and at least one connected input.
bool IsRenderer(IBaseFilter* f) {
  // An unconnected renderer gives false. It is therefore not waited for at end of stream, not
  // asked to seek and not considered for the clock.
  bool input = false;
  for (auto& p : PinsOf(f)) {
    if (DirOf(p.get()) == PINDIR_OUTPUT) return false;
    if (IsConnected(p.get())) input = true;
  }
  return input;
}

struct Event {
  LONG code;
  LONG_PTR p1, p2;
};

// Two locks divide the state. lock_ covers the filter list, the run state and the clock; evLock_
// covers the event queue, the completion counters and the notification settings. Where both are
// needed, lock_ is taken first, and the reverse order would risk a deadlock. Notify takes only
// evLock_, so a filter's thread can report an event while another thread holds lock_ in a state
// change.
class CFilterGraph final : public CUnknown,
                           public IGraphBuilder,
                           public IMediaControl,
                           public IMediaEventEx,
                           public IMediaEventSink,
                           public IMediaSeeking,
                           public CMediaPosition,
                           public IMediaFilter {
 public:
  explicit CFilterGraph(IUnknown* outer) : CUnknown("Filter graph", outer), evHandle_(true) {}
  ~CFilterGraph() override {
    // Filters are stopped while still connected and listed, since Stop finds them by walking
    // filters_ and their pins.
    Stop();
    std::vector<Entry> filters;
    {
      CAutoLock l(&lock_);
      // The list is emptied under the lock and taken apart outside it, so calls into the filters
      // below run without lock_ held.
      filters.swap(filters_);
    }
    // Disconnect everything first: pins hold references to their peers.
    for (auto& e : filters)
      for (auto& p : PinsOf(e.filter.get())) p->Disconnect();
    // Tells each filter that it has left, so it does not go on using a pointer to a graph that is
    // being destroyed.
    for (auto& e : filters) e.filter->JoinFilterGraph(nullptr, nullptr);
  }

  // IUnknown (one body for every base).
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return GetOwner()->AddRef(); }
  ULONG Release() override { return GetOwner()->Release(); }

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IGraphBuilder || riid == IID_IFilterGraph)
      return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
    if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEventEx || riid == IID_IMediaEvent)
      return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
    if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    if (riid == IID_IMediaPosition) return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    if (riid == IID_IMediaFilter || riid == IID_IPersist) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    // The graph does not implement these itself. The first filter that offers the interface
    // supplies it, so the query fails with E_NOINTERFACE until such a filter has been added.
    if (riid == IID_IVideoWindow || riid == IID_IBasicVideo || riid == IID_IBasicVideo2 || riid == IID_IBasicAudio)
      return ForwardInterface(riid, ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  // ---- IFilterGraph ----
  HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override {
    if (!pFilter) return E_POINTER;
    CAutoLock l(&lock_);
    for (auto& e : filters_)
      if (e.filter.get() == pFilter) return E_INVALIDARG;
    std::u16string base = pName && *pName ? std::u16string(pName, WideLen(pName)) : std::u16string(u"Filter");
    // Leaves room for the suffix made below, a space and four digits, plus the terminating zero: 5
    // + 1 = 6 characters.
    if (base.size() > MAX_FILTER_NAME - 6) base.resize(MAX_FILTER_NAME - 6);
    std::u16string name = base;
    HRESULT result = S_OK;
    // Tries suffixes until the name is free: with "Filter" and "Filter 0001" present, a third one
    // becomes "Filter 0002". The suffix goes on base and not on the last attempt, so suffixes
    // don't pile up. The result is then VFW_S_DUPLICATE_NAME, a success code, which callers must
    // test with FAILED and not compare with S_OK.
    for (int n = 1; NameTaken(name); ++n) {
      char buf[8];
      std::snprintf(buf, sizeof buf, " %04d", n % 10000);
      name = base + ToUtf16(buf);
      result = VFW_S_DUPLICATE_NAME;
    }
    // The filter joins before it is listed, so a refusal leaves the graph's list as it was.
    HRESULT hr = pFilter->JoinFilterGraph(this, name.c_str());
    if (FAILED(hr)) return hr;
    filters_.push_back({ComPtr<IBaseFilter>(pFilter), name});
    // A filter added after the clock was chosen would otherwise run without it, since PauseLocked
    // hands out the clock only when it makes the choice.
    if (clock_) pFilter->SetSyncSource(clock_.get());
    return result;
  }

  HRESULT RemoveFilter(IBaseFilter* pFilter) override {
    if (!pFilter) return E_POINTER;
    CAutoLock l(&lock_);
    auto it = std::find_if(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter.get() == pFilter; });
    if (it == filters_.end()) return VFW_E_NOT_FOUND;
    // Holds a reference of its own, so the filter outlives the erase below even if the list had
    // the last one.
    ComPtr<IBaseFilter> keep = it->filter;
    if (state_ != State_Stopped) keep->Stop();
    // Both ends of every connection.
    for (auto& p : PinsOf(keep.get())) {
      ComPtr<IPin> peer;
      if (SUCCEEDED(p->ConnectedTo(peer.put())) && peer) {
        // A connection is stored on both pins, and disconnecting one end does not clear the other.
        // The peer is in a filter that stays in the graph, so it must be freed for later
        // connections.
        peer->Disconnect();
        p->Disconnect();
      }
    }
    keep->SetSyncSource(nullptr);
    keep->JoinFilterGraph(nullptr, nullptr);
    filters_.erase(it);
    return S_OK;
  }

  HRESULT EnumFilters(IEnumFilters** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    return CSnapshotEnum<IEnumFilters, IBaseFilter>::Make(Snapshot(), 0, ppEnum);
  }

  HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override {
    if (!pName || !ppFilter) return E_POINTER;
    CAutoLock l(&lock_);
    std::u16string_view want(pName, WideLen(pName));
    for (auto& e : filters_)
      if (e.name == want) {
        *ppFilter = e.filter.get();
        (*ppFilter)->AddRef();
        return S_OK;
      }
    *ppFilter = nullptr;
    return VFW_E_NOT_FOUND;
  }

  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) override {
    if (!out || !in) return E_POINTER;
    // Makes only the connection asked for, with no filters inserted between; Connect is the method
    // that searches for a path.
    CAutoLock l(&lock_);
    if (DirOf(out) != PINDIR_OUTPUT || DirOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    return out->Connect(in, pmt);
  }

  HRESULT Reconnect(IPin* ppin) override {
    if (!ppin) return E_POINTER;
    CAutoLock l(&lock_);
    ComPtr<IPin> peer;
    if (FAILED(ppin->ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
    CMediaType mt;
    // The agreed type has to be read before the pins are disconnected, because it belongs to the
    // connection. Passing it to Connect below asks for the same format again.
    ppin->ConnectionMediaType(&mt);
    // The caller may name either end; the output pin must be the one that starts the new
    // connection.
    IPin* out = DirOf(ppin) == PINDIR_OUTPUT ? ppin : peer.get();
    IPin* in = out == ppin ? peer.get() : ppin;
    out->Disconnect();
    in->Disconnect();
    return out->Connect(in, &mt);
  }

  HRESULT Disconnect(IPin* ppin) override {
    if (!ppin) return E_POINTER;
    return ppin->Disconnect();
  }

  HRESULT SetDefaultSyncSource() override {
    CAutoLock l(&lock_);
    ComPtr<IReferenceClock> clock = DefaultClock();
    // Does not set clockChosen_. If no clock has been chosen yet, the next pause from stopped
    // picks the default again and can then find the clock of a renderer connected in the meantime.
    return SetClockLocked(clock.get());
  }

  // ---- IGraphBuilder ----
  HRESULT Connect(IPin* out, IPin* in) override {
    if (!out || !in) return E_POINTER;
    CAutoLock l(&lock_);
    if (DirOf(out) != PINDIR_OUTPUT || DirOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    return ConnectVia(out, in, 0);
  }

  HRESULT Render(IPin* out) override {
    if (!out) return E_POINTER;
    CAutoLock l(&lock_);
    if (DirOf(out) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    if (IsConnected(out)) return VFW_E_ALREADY_CONNECTED;
    return RenderVia(out, 0);
  }

  HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) override {
    if (!file) return E_POINTER;
    if (playList && *playList) return E_NOTIMPL;
    ComPtr<IBaseFilter> source;
    // The file path doubles as the filter's name in the graph, cut to length by AddFilter.
    HRESULT hr = AddSourceFilter(file, file, source.put());
    if (FAILED(hr)) return hr;
    CAutoLock l(&lock_);
    // The default renderers stand ready for the file's pictures and sound (the renderers carry
    // no merit); those left unconnected go again.
    std::vector<ComPtr<IBaseFilter>> added;
    for (const auto& [clsid, name] : {std::pair{kClsidVideoRenderer, u"Video Renderer"},
                                      std::pair{kClsidDSoundRenderer, u"Default DirectSound Device"}}) {
      ComPtr<IBaseFilter> r;
      if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, r.put_void())) && r &&
          SUCCEEDED(AddFilter(r.get(), name)))
        added.push_back(r);
    }
    bool any = false;
    // RenderVia tries filters already in the graph before those in the catalog, so the renderers
    // added above are found first. For a compressed stream they refuse the pin, a decoder comes
    // from the catalog, and the decoder's output then finds the waiting renderer. One rendered pin
    // is enough for success.
    for (auto& p : PinsOf(source.get()))
      if (DirOf(p.get()) == PINDIR_OUTPUT && SUCCEEDED(RenderVia(p.get(), 0))) any = true;
    for (auto& r : added) {
      bool used = false;
      for (auto& p : PinsOf(r.get())) used = used || IsConnected(p.get());
      // A renderer left in the graph unconnected would serve no stream, so it is taken out; when
      // nothing could be rendered, both go, and the source after them.
      if (!used || !any) RemoveFilter(r.get());
    }
    if (!any) {
      RemoveFilter(source.get());
      return VFW_E_CANNOT_RENDER;
    }
    return S_OK;
  }

  HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter** ppFilter) override {
    if (!file || !ppFilter) return E_POINTER;
    *ppFilter = nullptr;
    ComPtr<IBaseFilter> f;
    // The file picks its source: an ASF file is read by its own source filter (it has no
    // splitter behind the file reader), every other kind through the file reader.
    HRESULT hr = E_FAIL;
    // hr starts as a failure, so the file reader below is used both for other kinds of file and
    // when the ASF source can't be created.
    if (SniffFile(file) == MEDIASUBTYPE_Asf) hr = Catalog().CreateFilter(kClsidAsfReader, f.put());
    if (FAILED(hr) || !f) hr = CreateAsyncFileSource(nullptr, IID_IBaseFilter, f.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IFileSourceFilter> fs = f.as<IFileSourceFilter>();
    // The file is loaded before the filter is added, so a file that can't be opened leaves the
    // graph unchanged.
    hr = fs->Load(file, nullptr);
    if (FAILED(hr)) return hr;
    hr = AddFilter(f.get(), name);
    if (FAILED(hr)) return hr;
    *ppFilter = f.detach();
    return S_OK;
  }

  HRESULT SetLogFile(DWORD_PTR) override { return S_OK; }
  HRESULT Abort() override { return S_OK; }
  HRESULT ShouldOperationContinue() override { return S_OK; }

  // ---- IMediaControl ----
  HRESULT Run() override {
    CAutoLock l(&lock_);
    if (state_ == State_Running) return S_OK;
    if (state_ == State_Stopped) {
      // Filters go from stopped to running by way of paused, which also picks the clock and resets
      // the completion counters.
      HRESULT hr = PauseLocked();
      if (FAILED(hr)) return hr;
    }
    REFERENCE_TIME start = 0;
    if (clock_) {
      REFERENCE_TIME now = 0;
      clock_->GetTime(&now);
      // Resume where the stream stood when paused, 10 ms from now.
      start = now + 10 * MILLISECONDS - pausedStreamTime_;
    }
    return RunLocked(start);
  }

  HRESULT Pause() override {
    CAutoLock l(&lock_);
    HRESULT hr = PauseLocked();
    if (FAILED(hr)) return hr;
    OAFilterState fs;
    // A zero time-out only looks at the filters and does not wait. S_FALSE tells the caller that
    // the pause was accepted but some filter is not ready yet; GetState can then be used to wait.
    return GetStateSnapshot(0, &fs) == S_OK ? S_OK : S_FALSE;
  }

  HRESULT Stop() override {
    CAutoLock l(&lock_);
    HRESULT result = S_OK;
    // Every filter is stopped even if an earlier one fails, and the first failure is the one
    // returned.
    for (auto& f : DownstreamFirst()) {
      HRESULT hr = f->Stop();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    state_ = State_Stopped;
    pausedStreamTime_ = 0;
    {
      std::lock_guard<std::mutex> g(evLock_);
      // A copy of the stopped state under evLock_, so WaitForCompletion can test it without the
      // graph lock. The notify below wakes a waiter that would otherwise sit out its time-out.
      stopped_ = true;
    }
    evCv_.notify_all();
    return result;
  }

  HRESULT GetState(LONG msTimeout, OAFilterState* pfs) override {
    if (!pfs) return E_POINTER;
    return GetStateSnapshot(DWORD(msTimeout), pfs);
  }

  HRESULT RenderFile(BSTR strFilename) override { return RenderFile(strFilename, nullptr); }
  HRESULT AddSourceFilter(BSTR strFilename, IUnknown** ppUnk) override {
    if (!ppUnk) return E_POINTER;
    IBaseFilter* f = nullptr;
    HRESULT hr = AddSourceFilter(strFilename, strFilename, &f);
    *ppUnk = f;
    return hr;
  }
  HRESULT get_FilterCollection(IUnknown**) override { return E_NOTIMPL; }
  HRESULT get_RegFilterCollection(IUnknown**) override { return E_NOTIMPL; }

  HRESULT StopWhenReady() override {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
    OAFilterState fs;
    // Waits until the renderers have cued, so a paused picture can appear before the graph stops.
    // GetState doesn't hold the graph lock during the wait.
    GetState(LONG(kInfinite), &fs);
    return Stop();
  }

  // ---- IMediaFilter ----
  HRESULT GetClassID(CLSID* p) override {
    if (!p) return E_POINTER;
    *p = CLSID_FilterGraph;
    return S_OK;
  }
  HRESULT Run(REFERENCE_TIME tStart) override {
    CAutoLock l(&lock_);
    if (state_ == State_Stopped) {
      HRESULT hr = PauseLocked();
      if (FAILED(hr)) return hr;
    }
    return RunLocked(tStart);
  }
  HRESULT GetState(DWORD ms, FILTER_STATE* State) override {
    if (!State) return E_POINTER;
    OAFilterState fs;
    HRESULT hr = GetStateSnapshot(ms, &fs);
    *State = FILTER_STATE(fs);
    return hr;
  }
  HRESULT SetSyncSource(IReferenceClock* pClock) override {
    CAutoLock l(&lock_);
    // Marks even a null clock as a deliberate choice. PauseLocked then leaves it alone and the
    // graph runs without a clock, where it would otherwise pick a default one.
    clockChosen_ = true;
    return SetClockLocked(pClock);
  }
  HRESULT GetSyncSource(IReferenceClock** pClock) override {
    if (!pClock) return E_POINTER;
    CAutoLock l(&lock_);
    *pClock = clock_.get();
    if (*pClock) (*pClock)->AddRef();
    return S_OK;
  }

  // ---- IMediaEventSink ----
  HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    {
      std::lock_guard<std::mutex> g(evLock_);
      if (code == EC_COMPLETE && !noDefault_.count(EC_COMPLETE)) {
        // Default handling: one EC_COMPLETE once every renderer has finished.
        if (++completed_ < renderers_ || completeSent_) return S_OK;
        completeSent_ = true;
        p1 = S_OK;
        p2 = 0;
      }
      if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) {
        // The first ending wins: an abort followed by a completion is still reported as the abort
        // by WaitForCompletion.
        if (!completion_) completion_ = code;
      }
      events_.push_back({code, p1, p2});
      // The flag silences only the event handle and the window message. The event is queued
      // regardless and GetEvent can still fetch it.
      if (!(notifyFlags_ & AM_MEDIAEVENT_NONOTIFY)) {
        evHandle_.Set();
        PostNotifyLocked();
      }
    }
    evCv_.notify_all();
    return S_OK;
  }

  // ---- IMediaEvent(Ex) ----
  HRESULT GetEventHandle(OAEVENT* hEvent) override {
    if (!hEvent) return E_POINTER;
    *hEvent = reinterpret_cast<OAEVENT>(evHandle_.Handle());
    return S_OK;
  }
  HRESULT GetEvent(LONG* code, LONG_PTR* p1, LONG_PTR* p2, LONG msTimeout) override {
    if (!code || !p1 || !p2) return E_POINTER;
    std::unique_lock<std::mutex> lk(evLock_);
    if (events_.empty() && msTimeout != 0)
      Time().WaitUntil(evCv_, lk, DeadlineAfterMs(DWORD(msTimeout)), [&] { return !events_.empty(); });
    if (events_.empty()) {
      *code = 0;
      *p1 = *p2 = 0;
      return E_ABORT;
    }
    Event e = events_.front();
    events_.pop_front();
    // The handle stays signalled as long as events are queued, so it is reset only when the last
    // one is taken. A caller woken by it should call GetEvent until it returns E_ABORT.
    if (events_.empty()) evHandle_.Reset();
    *code = e.code;
    *p1 = e.p1;
    *p2 = e.p2;
    return S_OK;
  }
  HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) override {
    if (!pEvCode) return E_POINTER;
    *pEvCode = 0;
    std::unique_lock<std::mutex> lk(evLock_);
    // A stopped graph can't complete, so the call returns at once instead of waiting out the
    // time-out.
    if (stopped_) return VFW_E_WRONG_STATE;
    // Ends on a completion code or on Stop. If Stop ends the wait before any completion, the call
    // succeeds with code 0. The code is not used up: later calls return it again until the graph
    // is paused from stopped or a seek clears it. The matching event also stays in the queue for
    // GetEvent.
    bool done = Time().WaitUntil(evCv_, lk, DeadlineAfterMs(DWORD(msTimeout)),
                                 [&] { return completion_ != 0 || stopped_; });
    if (!done) return E_ABORT;
    *pEvCode = completion_;
    return S_OK;
  }
  HRESULT CancelDefaultHandling(LONG code) override {
    std::lock_guard<std::mutex> g(evLock_);
    // Any code is accepted, but Notify looks up only EC_COMPLETE, so other codes change nothing.
    noDefault_.insert(code);
    return S_OK;
  }
  HRESULT RestoreDefaultHandling(LONG code) override {
    std::lock_guard<std::mutex> g(evLock_);
    noDefault_.erase(code);
    return S_OK;
  }
  HRESULT FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
  HRESULT SetNotifyWindow(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) override {
    NotifyWindowPort* port = GetNotifyWindowPort();
    if (hwnd && !port) return E_NOTIMPL;
    // A zero hwnd skips both checks and ends window notification, since PostNotifyLocked does
    // nothing without a window.
    if (hwnd && !port->IsWindow(hwnd)) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(evLock_);
    hwnd_ = hwnd;
    msg_ = UINT(lMsg);
    instance_ = lInstanceData;
    // Events already queued are announced too, so the window drains them.
    if (hwnd_ && !(notifyFlags_ & AM_MEDIAEVENT_NONOTIFY))
      for (size_t i = 0; i < events_.size(); ++i) PostNotifyLocked();
    return S_OK;
  }
  HRESULT SetNotifyFlags(LONG flags) override {
    if (flags & ~AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(evLock_);
    notifyFlags_ = flags;
    if (flags & AM_MEDIAEVENT_NONOTIFY) {
      // Queued events are kept. The handle is only cleared here, and it is set again below when
      // notification comes back while events are still waiting.
      evHandle_.Reset();
    } else if (!events_.empty()) {
      evHandle_.Set();
    }
    return S_OK;
  }
  HRESULT GetNotifyFlags(LONG* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard<std::mutex> g(evLock_);
    *flags = notifyFlags_;
    return S_OK;
  }

  // ---- IMediaSeeking (to the renderers, which pass it upstream) ----
  HRESULT GetCapabilities(DWORD* p) override { return Seek([&](IMediaSeeking* s) { return s->GetCapabilities(p); }); }
  HRESULT CheckCapabilities(DWORD* p) override {
    return Seek([&](IMediaSeeking* s) { return s->CheckCapabilities(p); });
  }
  HRESULT IsFormatSupported(const GUID* f) override {
    return Seek([&](IMediaSeeking* s) { return s->IsFormatSupported(f); });
  }
  HRESULT QueryPreferredFormat(GUID* f) override {
    if (!f) return E_POINTER;
    *f = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  HRESULT GetTimeFormat(GUID* f) override {
    if (!f) return E_POINTER;
    CAutoLock l(&lock_);
    *f = timeFormat_;
    return S_OK;
  }
  HRESULT IsUsingTimeFormat(const GUID* f) override {
    if (!f) return E_POINTER;
    CAutoLock l(&lock_);
    return *f == timeFormat_ ? S_OK : S_FALSE;
  }
  HRESULT SetTimeFormat(const GUID* f) override {
    if (!f) return E_POINTER;
    CAutoLock l(&lock_);
    // Changing the format is allowed only while stopped, so positions don't change their unit
    // during playback.
    if (state_ != State_Stopped) return VFW_E_WRONG_STATE;
    HRESULT hr = Seek([&](IMediaSeeking* s) { return s->SetTimeFormat(f); });
    // Media time is accepted even if no renderer supports a format change, because it is the
    // graph's own default.
    if (SUCCEEDED(hr) || *f == TIME_FORMAT_MEDIA_TIME) {
      timeFormat_ = *f;
      return S_OK;
    }
    return hr;
  }
  HRESULT GetDuration(LONGLONG* d) override { return Seek([&](IMediaSeeking* s) { return s->GetDuration(d); }); }
  HRESULT GetStopPosition(LONGLONG* p) override {
    return Seek([&](IMediaSeeking* s) { return s->GetStopPosition(p); });
  }
  HRESULT GetCurrentPosition(LONGLONG* p) override {
    if (!p) return E_POINTER;
    HRESULT hr = Seek([&](IMediaSeeking* s) { return s->GetCurrentPosition(p); });
    if (SUCCEEDED(hr)) return hr;
    // No renderer knows: the stream time is the position.
    CAutoLock l(&lock_);
    *p = StreamTimeLocked();
    return S_OK;
  }
  HRESULT ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf) override {
    if (!t) return E_POINTER;
    // A null format stands for the current one, so when both sides are null or current the value
    // is copied without asking a renderer.
    if ((!tf || *tf == timeFormat_) && (!sf || *sf == timeFormat_)) {
      *t = s;
      return S_OK;
    }
    return Seek([&](IMediaSeeking* m) { return m->ConvertTimeFormat(t, tf, s, sf); });
  }
  HRESULT SetPositions(LONGLONG* cur, DWORD cf, LONGLONG* stop, DWORD sf) override {
    CAutoLock l(&lock_);
    FILTER_STATE was = state_;
    // While running: pause, seek (the source flushes), then run on a new stream-time base.
    if (was == State_Running) PauseLocked();
    HRESULT hr = Seek([&](IMediaSeeking* s) { return s->SetPositions(cur, cf, stop, sf); });
    // A seek that really moved starts stream time from zero again and forgets earlier completions;
    // without that, completeSent_ would suppress the EC_COMPLETE of the new playback. If the seek
    // failed or moved only the stop position, pausedStreamTime_ is kept and playback resumes where
    // it stood.
    if (SUCCEEDED(hr) && (cf & AM_SEEKING_PositioningBitsMask)) {
      pausedStreamTime_ = 0;
      std::lock_guard<std::mutex> g(evLock_);
      completed_ = 0;
      completeSent_ = false;
      completion_ = 0;
    }
    if (was == State_Running) {
      REFERENCE_TIME start = 0;
      if (clock_) {
        clock_->GetTime(&start);
        // After a move pausedStreamTime_ is 0, so stream time reaches zero 10 ms from now.
        start += 10 * MILLISECONDS - pausedStreamTime_;
      }
      RunLocked(start);
    }
    return hr;
  }
  HRESULT GetPositions(LONGLONG* cur, LONGLONG* stop) override {
    return Seek([&](IMediaSeeking* s) { return s->GetPositions(cur, stop); });
  }
  HRESULT GetAvailable(LONGLONG* e, LONGLONG* l) override {
    return Seek([&](IMediaSeeking* s) { return s->GetAvailable(e, l); });
  }
  HRESULT SetRate(double r) override {
    // A rate of zero would mean no progress at all; pausing is how the graph is held still.
    if (r == 0) return E_INVALIDARG;
    return Seek([&](IMediaSeeking* s) { return s->SetRate(r); });
  }
  HRESULT GetRate(double* r) override { return Seek([&](IMediaSeeking* s) { return s->GetRate(r); }); }
  HRESULT GetPreroll(LONGLONG* p) override { return Seek([&](IMediaSeeking* s) { return s->GetPreroll(p); }); }

 protected:
  // IMediaPosition lands on the graph's own seeking, so a position set in seconds takes the
  // same pause, seek and run path.
  HRESULT PositionTarget(IMediaSeeking** ms, IMediaPosition** mp) override {
    *mp = nullptr;
    *ms = static_cast<IMediaSeeking*>(this);
    (*ms)->AddRef();
    return S_OK;
  }

 private:
  struct Entry {
    ComPtr<IBaseFilter> filter;
    std::u16string name;
  };

  bool NameTaken(const std::u16string& n) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.name == n; });
  }

  std::vector<ComPtr<IBaseFilter>> Snapshot() {
    CAutoLock l(&lock_);
    std::vector<ComPtr<IBaseFilter>> out;
    for (auto& e : filters_) out.push_back(e.filter);
    return out;
  }

  // Every filter after all the filters downstream of it.
  std::vector<ComPtr<IBaseFilter>> DownstreamFirst() {
    std::vector<ComPtr<IBaseFilter>> order;
    std::set<IBaseFilter*> seen;
    // Depth-first walk that lists a filter only after everything its outputs lead to. A source
    // feeding a splitter with a video and an audio renderer gives video renderer, audio renderer,
    // splitter, source. State changes use this order so that a receiver is ready before data is
    // sent to it, and is stopped before its sender, which frees a thread blocked in a delivery.
    std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
      // Visits a filter once even if several branches meet in it, and keeps a loop of connections
      // from recursing without end.
      if (!seen.insert(f).second) return;
      for (auto& p : PinsOf(f)) {
        if (DirOf(p.get()) != PINDIR_OUTPUT) continue;
        ComPtr<IPin> peer;
        if (FAILED(p->ConnectedTo(peer.put())) || !peer) continue;
        if (auto down = OwnerOf(peer.get())) visit(down.get());
      }
      order.emplace_back(f);
    };
    for (auto& e : filters_) visit(e.filter.get());
    return order;
  }

  ComPtr<IReferenceClock> DefaultClock() {
    // A renderer that offers a clock (the audio renderer) drives the graph; else the system clock.
    for (auto& e : filters_) {
      // Only a connected renderer qualifies, so the order of work matters: a clock chosen before
      // the audio path is connected is the system clock.
      if (!IsRenderer(e.filter.get())) continue;
      if (auto c = e.filter.as<IReferenceClock>()) return c;
    }
    // Created on first need and kept, so later calls return the same clock.
    if (!systemClock_) CreateSystemClock(nullptr, IID_IReferenceClock, systemClock_.put_void());
    return systemClock_;
  }

  HRESULT SetClockLocked(IReferenceClock* c) {
    // Filters schedule against the start time given in clock units, so replacing the clock while
    // running would make their times meaningless.
    if (state_ == State_Running) return VFW_E_NOT_STOPPED;
    bool changed = clock_.get() != c;
    clock_ = c;
    for (auto& e : filters_) e.filter->SetSyncSource(c);
    if (changed) Notify(EC_CLOCK_CHANGED, 0, 0);
    return S_OK;
  }

  HRESULT PauseLocked() {
    if (state_ == State_Paused) return S_OK;
    if (state_ == State_Stopped) {
      // Happens only on leaving the stopped state, when the connections are normally in place and
      // DefaultClock can see the connected renderers. Later pauses keep the clock.
      if (!clockChosen_) {
        ComPtr<IReferenceClock> c = DefaultClock();
        clock_ = c;
        for (auto& e : filters_) e.filter->SetSyncSource(c.get());
        clockChosen_ = true;
      }
      int renderers = 0;
      for (auto& e : filters_)
        if (IsRenderer(e.filter.get())) ++renderers;
      // Sets up completion for the new playback. The guard ends with this block, before any filter
      // is paused: a filter that calls Notify from its Pause would otherwise deadlock on evLock_,
      // which is not recursive.
      std::lock_guard<std::mutex> g(evLock_);
      renderers_ = renderers;
      completed_ = 0;
      completeSent_ = false;
      completion_ = 0;
      stopped_ = false;
    } else if (clock_) {
      // Must be computed before state_ becomes paused, because StreamTimeLocked then returns this
      // stored value instead of reading the clock.
      pausedStreamTime_ = StreamTimeLocked();
    }
    for (auto& f : DownstreamFirst()) {
      HRESULT hr = f->Pause();
      if (FAILED(hr)) {
        // A half-paused graph is not left behind: filters that had already paused are stopped
        // again.
        for (auto& g : DownstreamFirst()) g->Stop();
        state_ = State_Stopped;
        return hr;
      }
    }
    state_ = State_Paused;
    return S_OK;
  }

  HRESULT RunLocked(REFERENCE_TIME start) {
    start_ = start;
    for (auto& f : DownstreamFirst()) {
      HRESULT hr = f->Run(start);
      if (FAILED(hr)) {
        // Takes lock_ again on the same thread, which works because CCritSec is recursive. All
        // filters go back to stopped, including those already running.
        Stop();
        return hr;
      }
    }
    state_ = State_Running;
    std::lock_guard<std::mutex> g(evLock_);
    stopped_ = false;
    return S_OK;
  }

  REFERENCE_TIME StreamTimeLocked() {
    if (!clock_ || state_ == State_Stopped) return 0;
    if (state_ == State_Paused) return pausedStreamTime_;
    REFERENCE_TIME now = 0;
    clock_->GetTime(&now);
    // During the 10 ms lead of a fresh start the clock is still before start_: 5000 - 5010 gives
    // -10 ms, which is reported as 0.
    return std::max<REFERENCE_TIME>(0, now - start_);
  }

  // Waits for every filter (renderers cue) up to the time-out; the graph lock is not held
  // while waiting, so Stop from another thread is not held up.
  HRESULT GetStateSnapshot(DWORD ms, OAFilterState* pfs) {
    std::vector<ComPtr<IBaseFilter>> filters;
    FILTER_STATE state;
    {
      CAutoLock l(&lock_);
      // The list holds references, so the filters stay alive through the wait below even if
      // another thread removes them.
      filters = Snapshot();
      state = state_;
    }
    *pfs = state;
    if (state != State_Paused) return S_OK;
    REFERENCE_TIME deadline = DeadlineAfterMs(ms);
    bool cantCue = false, intermediate = false;
    for (auto& f : filters) {
      DWORD left = ms;
      // The time-out is shared by all filters and not granted to each one: of 1000 ms, a filter
      // that takes 300 leaves 700 for the next. Once it is used up, the remaining filters are
      // polled with 0. An unlimited wait is passed on unchanged.
      if (deadline != kForever) {
        REFERENCE_TIME rest = deadline - Time().Now();
        left = rest <= 0 ? 0 : DWORD(rest / MILLISECONDS);
      }
      FILTER_STATE fs;
      HRESULT hr = f->GetState(left, &fs);
      if (hr == VFW_S_CANT_CUE) cantCue = true;
      else if (hr == VFW_S_STATE_INTERMEDIATE) intermediate = true;
    }
    // A filter that can't cue outweighs one that is still changing state, since more waiting would
    // not help it.
    if (cantCue) return VFW_S_CANT_CUE;
    return intermediate ? VFW_S_STATE_INTERMEDIATE : S_OK;
  }

  void PostNotifyLocked() {
    if (!hwnd_) return;
    // Called with evLock_ held, so a port's PostMessage must queue the message and return. If it
    // called back into the graph's event methods on the same thread, it would deadlock.
    if (NotifyWindowPort* port = GetNotifyWindowPort()) port->PostMessage(hwnd_, msg_, 0, instance_);
  }

  HRESULT ForwardInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    for (auto& f : Snapshot())
      if (SUCCEEDED(f->QueryInterface(riid, ppv)) && *ppv) return S_OK;
    return E_NOINTERFACE;
  }

  HRESULT Seek(const std::function<HRESULT(IMediaSeeking*)>& fn) {
    // The first connected renderer whose call succeeds supplies the answer, S_FALSE included, and
    // the rest are not asked. If all fail, the first error other than E_NOTIMPL is returned, since
    // it says more than a missing feature does. With no seekable renderer the result is E_NOTIMPL.
    HRESULT result = E_NOTIMPL;
    for (auto& f : Snapshot()) {
      if (!IsRenderer(f.get())) continue;
      ComPtr<IMediaSeeking> s = f.as<IMediaSeeking>();
      if (!s) continue;
      HRESULT hr = fn(s.get());
      if (SUCCEEDED(hr)) return hr;
      if (result == E_NOTIMPL) result = hr;
    }
    return result;
  }

  // The container a file's first bytes name (GUID_NULL for none known or an unreadable file).
  static GUID SniffFile(LPCWSTR file) {
    const std::string path = ToUtf8(std::u16string_view(file, WideLen(file)));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return GUID_NULL;
    BYTE head[512] = {};
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    // Only the bytes actually read are examined, so a file shorter than the buffer is not judged
    // by its zero padding.
    return n > 0 ? SniffSubtype(head, size_t(n)) : GUID_NULL;
  }

  // ---- intelligent connect ----
  std::vector<ComPtr<IPin>> FreePins(IBaseFilter* f, PIN_DIRECTION dir) {
    std::vector<ComPtr<IPin>> out;
    for (auto& p : PinsOf(f))
      if (DirOf(p.get()) == dir && !IsConnected(p.get())) out.push_back(p);
    return out;
  }

  // Candidates from the catalog: merit above "do not use", an input taking one of the
  // output's types; highest merit first.
  std::vector<RegFilter> Candidates(IPin* out) {
    // An output pin that lists no types matches nothing here, so no catalog filter is tried for
    // it.
    std::vector<CMediaType> types = TypesOf(out);
    std::vector<RegFilter> found;
    for (auto& rf : Catalog().Filters()) {
      if (rf.merit <= MERIT_DO_NOT_USE) continue;
      bool match = false;
      for (auto& pin : rf.pins) {
        if (pin.output) continue;
        for (auto& t : types) match = match || RegPinAccepts(pin, t);
      }
      if (match) found.push_back(rf);
    }
    // Stable, so filters of equal merit keep the catalog's order and the choice is the same each
    // time.
    std::stable_sort(found.begin(), found.end(), [](const RegFilter& a, const RegFilter& b) { return a.merit > b.merit; });
    return found;
  }

  bool InGraph(IBaseFilter* f) {
    return std::any_of(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter.get() == f; });
  }

  // Connects `out` to `in`, or through filters in between; `done` says whether the
  // inserted filter completes the path (Connect: reaches `in`; Render: is a renderer).
  HRESULT ConnectVia(IPin* out, IPin* in, int depth) {
    // The cheapest answer comes first: a direct connection. Next come filters already in the
    // graph, and only then new ones from the catalog, so nothing is added that isn't needed.
    if (SUCCEEDED(out->Connect(in, nullptr))) return S_OK;
    if (depth >= kMaxConnectDepth) return VFW_E_CANNOT_CONNECT;
    auto outOwner = OwnerOf(out), inOwner = OwnerOf(in);
    // Tries f as the next link: out goes to one of its free inputs, and the search goes on from
    // its free outputs. The outputs are listed after the input is connected, so pins that a filter
    // creates on connection are included. If no output reaches the target, both ends are
    // disconnected, leaving out free for the next candidate.
    auto through = [&](IBaseFilter* f) -> bool {
      for (auto& fin : FreePins(f, PINDIR_INPUT)) {
        if (FAILED(out->Connect(fin.get(), nullptr))) continue;
        for (auto& fout : FreePins(f, PINDIR_OUTPUT))
          if (SUCCEEDED(ConnectVia(fout.get(), in, depth + 1))) return true;
        out->Disconnect();
        fin->Disconnect();
      }
      return false;
    };
    for (auto& f : Snapshot()) {
      // The two end filters are skipped, since routing through them would connect out to its own
      // filter or to some other input of the target's.
      if (f == outOwner || f == inOwner) continue;
      if (through(f.get())) return S_OK;
    }
    for (auto& rf : Candidates(out)) {
      ComPtr<IBaseFilter> f;
      if (FAILED(Catalog().CreateFilter(rf.clsid, f.put())) || !f) continue;
      if (FAILED(AddFilter(f.get(), rf.name.c_str()))) continue;
      if (through(f.get())) return S_OK;
      // A candidate that led nowhere is removed at the level that added it, so a failed search
      // doesn't leave its trial filters in the graph.
      RemoveFilter(f.get());
    }
    return VFW_E_CANNOT_CONNECT;
  }

  HRESULT RenderVia(IPin* out, int depth) {
    if (depth >= kMaxConnectDepth) return VFW_E_CANNOT_RENDER;
    auto outOwner = OwnerOf(out);
    // Connects out to f and then renders whatever comes out of f. A filter with no free output
    // after connecting ends the path. One with several, such as a splitter, succeeds if at least
    // one of them can be rendered.
    auto onto = [&](IBaseFilter* f) -> bool {
      for (auto& fin : FreePins(f, PINDIR_INPUT)) {
        if (FAILED(out->Connect(fin.get(), nullptr))) continue;
        auto outs = FreePins(f, PINDIR_OUTPUT);
        if (outs.empty()) return true;  // a renderer
        bool any = false;
        // The call stands before "|| any" on purpose: the other way round, the first success would
        // short-circuit the rest, and a splitter's audio would be left unrendered once its video
        // had been.
        for (auto& fout : outs) any = SUCCEEDED(RenderVia(fout.get(), depth + 1)) || any;
        if (any) return true;
        out->Disconnect();
        fin->Disconnect();
      }
      return false;
    };
    for (auto& f : Snapshot()) {
      if (f == outOwner) continue;
      if (onto(f.get())) return S_OK;
    }
    for (auto& rf : Candidates(out)) {
      ComPtr<IBaseFilter> f;
      if (FAILED(Catalog().CreateFilter(rf.clsid, f.put())) || !f) continue;
      if (FAILED(AddFilter(f.get(), rf.name.c_str()))) continue;
      if (onto(f.get())) return S_OK;
      RemoveFilter(f.get());
    }
    return VFW_E_CANNOT_RENDER;
  }

  // Recursive use is relied on: public methods that hold it call others that take it again, such
  // as RenderFile calling AddFilter.
  CCritSec lock_;
  // In the order of adding, which is also the order in which connecting, seeking and interface
  // queries try the filters.
  std::vector<Entry> filters_;
  FILTER_STATE state_ = State_Stopped;
  // Clock time at which stream time is zero; meaningful only while running.
  REFERENCE_TIME start_ = 0;
  // Stream time at the last pause, and zero after Stop or a seek that moved. Run subtracts it to
  // resume at the same place.
  REFERENCE_TIME pausedStreamTime_ = 0;
  ComPtr<IReferenceClock> clock_;
  ComPtr<IReferenceClock> systemClock_;
  // Once set, it stays set for the life of the graph, and PauseLocked no longer picks a clock.
  bool clockChosen_ = false;
  GUID timeFormat_ = TIME_FORMAT_MEDIA_TIME;

  std::mutex evLock_;
  // Shared by GetEvent and WaitForCompletion, whose conditions differ, so Notify and Stop must
  // wake all waiters and not just one.
  std::condition_variable evCv_;
  std::deque<Event> events_;
  CAMEvent evHandle_;
  std::set<LONG> noDefault_;
  // Connected renderers, counted when the graph leaves the stopped state; Notify compares
  // completed_ with it.
  int renderers_ = 0;
  int completed_ = 0;
  bool completeSent_ = false;
  // The first of EC_COMPLETE, EC_ERRORABORT and EC_USERABORT to arrive in this playback, or 0
  // while there is none.
  LONG completion_ = 0;
  bool stopped_ = true;
  OAHWND hwnd_ = 0;
  UINT msg_ = 0;
  LONG_PTR instance_ = 0;
  LONG notifyFlags_ = 0;
};

}  // namespace

CUnknown* NewFilterGraph(LPUNKNOWN outer, HRESULT*) { return new CFilterGraph(outer); }
HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv) { return CreateVia(NewFilterGraph, outer, riid, ppv); }

// Only the pointer is stored, so the port must live until it has been replaced and no graph is
// still using it.
void SetNotifyWindowPort(NotifyWindowPort* port) { g_port = port ? port : &g_winPort; }
NotifyWindowPort* GetNotifyWindowPort() { return g_port.load(); }

void InProcessCatalog::Register(const RegFilter& filter, Factory factory) {
  std::lock_guard<std::mutex> g(m_);
  // Registering a class again replaces its entry in place. It keeps its position, which decides
  // between filters of equal merit.
  for (auto& e : entries_)
    if (e.filter.clsid == filter.clsid) {
      e = {filter, std::move(factory)};
      return;
    }
  entries_.push_back({filter, std::move(factory)});
}

void InProcessCatalog::Unregister(REFCLSID clsid) {
  std::lock_guard<std::mutex> g(m_);
  std::erase_if(entries_, [&](const Entry& e) { return e.filter.clsid == clsid; });
}

std::vector<RegFilter> InProcessCatalog::Filters() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<RegFilter> out;
  for (auto& e : entries_) out.push_back(e.filter);
  return out;
}

HRESULT InProcessCatalog::CreateFilter(REFCLSID clsid, IBaseFilter** ppFilter) {
  if (!ppFilter) return E_POINTER;
  // The factory is copied out and called after the lock is released, so it may use the catalog
  // itself without deadlocking on m_.
  Factory f;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& e : entries_)
      if (e.filter.clsid == clsid) f = e.factory;
  }
  if (!f) return REGDB_E_CLASSNOTREG;
  return f(ppFilter);
}

FilterCatalog& Catalog() {
  FilterCatalog* c = g_catalog.load();
  return c ? *c : RegistryCatalog();
}
// Not owned: the catalog must outlive its use here. Passing null goes back to the registry's
// catalog.
void SetCatalog(FilterCatalog* catalog) { g_catalog = catalog; }

bool RegPinAccepts(const RegPin& pin, const AM_MEDIA_TYPE& mt) {
  // A pin registered without types takes anything.
  if (pin.types.empty()) return true;
  for (auto& t : pin.types) {
    // GUID_NULL on either side is a wildcard. An entry of video with a null subtype accepts every
    // video format, and an output that leaves its subtype open matches any entry of the same major
    // type. Both halves must match within one entry, so the major type of one and the subtype of
    // another don't add up to a match.
    bool major = t.major == GUID_NULL || mt.majortype == GUID_NULL || t.major == mt.majortype;
    bool minor = t.minor == GUID_NULL || mt.subtype == GUID_NULL || t.minor == mt.subtype;
    if (major && minor) return true;
  }
  return false;
}

}  // namespace dshow
