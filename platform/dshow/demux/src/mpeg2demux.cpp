// MPEG-2 demultiplexer filter: input pin (pushed, or pulling from a file source), output
// pins by name with their PID maps, and the streaming path into the demultiplexing core.
#include "dshow/mpeg2demux.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "com/factory.h"
#include "dshow/filter.h"
#include "dshow/ts_demux_core.h"

namespace dshow {
namespace {

// Puts a filter around the demultiplexing core. Samples reaching the input pin go through Process,
// lose any stride padding and are fed to the core under receiveLock_; the core calls back into the
// filter as its sink, and Deliver hands the bytes to the output pin, which copies them into its
// own samples. Callers change pins, connections and PID maps on other threads without touching the
// core: they step a version number, and the streaming side rebuilds the routes when it sees a new
// one. A pin's id ties the two sides together, as the core's output number and as the index back
// to the pin.
class CDemux;

// The stride type's format block: three words, where the transport packet sits in each
// source packet (offset, packet length, stride). Only 188-byte packets inside the stride.
struct Stride {
  size_t offset, stride;
};
// Used both to accept a type and to set it. A result guarantees that offset + 188 fits inside the
// stride, which FeedStride relies on when it copies packets without checking again.
std::optional<Stride> StrideOf(const CMediaType& mt) {
  if (mt.cbFormat < 12 || !mt.pbFormat) return std::nullopt;
  DWORD w[3];
  std::memcpy(w, mt.pbFormat, sizeof w);
  // The stride is compared with the packet length before the unsigned subtraction, which could
  // otherwise wrap. The words 4, 188, 192 pass, as 4 is not above 192 - 188, and the packet fills
  // bytes 4 to 191; an offset of 5 is refused.
  if (w[1] != demux::kPacket || w[2] < w[1] || w[2] > 1024 || w[0] > w[2] - w[1]) return std::nullopt;
  return Stride{w[0], w[2]};
}

class DemuxInput final : public CPushPullInputPin {
 public:
  DemuxInput(CDemux* f, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int pos, CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT Receive(IMediaSample* s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) override;

 private:
  // Not owned: the filter creates this pin and deletes it in its destructor.
  CDemux* f_;
};

// The PID map is stored in the pin but changed only by the filter, which holds the map lock and
// then steps the map version. Changing it directly would leave the streaming side on its old
// routes.
class DemuxOutput final : public CBaseOutputPin, public IMPEG2PIDMap {
 public:
  DemuxOutput(CDemux* f, CCritSec* lock, HRESULT* phr, const std::u16string& name, const CMediaType& mt, int id);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int pos, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;

  HRESULT MapPID(ULONG culPID, ULONG* pulPID, MEDIA_SAMPLE_CONTENT content) override;
  HRESULT UnmapPID(ULONG culPID, ULONG* pulPID) override;
  HRESULT EnumPIDMap(IEnumPIDMap** ppEnum) override;

  // Streaming: copies `data` into samples of this pin's allocator and delivers them.
  void DeliverData(int content, std::span<const uint8_t> data, const demux::SampleInfo& info);

  int Id() const { return id_; }
  bool offeredByFilter_ = false;  // one of the pins offered behind a network provider
  void SetOfferedType(const CMediaType& mt) {
    offered_ = mt;
    IncrementTypeVersion();
  }
  // Keyed by PID, so a PID has one content per pin and snapshots list PIDs in rising order.
  std::map<ULONG, int> pids_;  // under the filter's map lock
  // Stays 0 until an allocator's size is agreed in DecideBufferSize; BeforePacket passes only a
  // positive size to the core.
  LONG bufferSize_ = 0;

 private:
  CDemux* f_;
  CMediaType offered_;
  // Taken from a counter that only rises, so the id of a deleted pin is not given to a later one.
  int id_;
};

// Works on its own copy of the entries, so later map changes don't disturb a walk. pos_ never
// passes items_.size(), which keeps the subtraction in Skip from wrapping.
class CEnumPidMap final : public CUnknown, public IEnumPIDMap {
 public:
  CEnumPidMap(std::vector<PID_MAP> items, size_t pos)
      : CUnknown("PID map enumerator", nullptr), items_(std::move(items)), pos_(pos) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IEnumPIDMap) return GetInterface(static_cast<IEnumPIDMap*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // With two entries left, a request for three hands out two, sets the count to 2 and returns
  // S_FALSE. The count pointer may be null only for a request of one, where the return code says
  // enough.
  HRESULT Next(ULONG c, PID_MAP* out, ULONG* got) override {
    if (!out) return E_POINTER;
    if (c != 1 && !got) return E_POINTER;
    ULONG n = 0;
    while (n < c && pos_ < items_.size()) out[n++] = items_[pos_++];
    if (got) *got = n;
    return n == c ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG c) override {
    size_t left = items_.size() - pos_;
    // Skipping too far stops at the end: five with three left moves by three and returns S_FALSE.
    pos_ += std::min<size_t>(c, left);
    return c <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumPIDMap** pp) override {
    if (!pp) return E_POINTER;
    auto* e = new (std::nothrow) CEnumPidMap(items_, pos_);
    if (!e) return E_OUTOFMEMORY;
    // The query also takes the reference that the caller will release.
    return e->NonDelegatingQueryInterface(IID_IEnumPIDMap, reinterpret_cast<void**>(pp));
  }

 private:
  std::vector<PID_MAP> items_;
  size_t pos_;
};

// Owns its output pins through plain pointers, in outputs_ or, once deleted by a caller, in
// retired_. Both are freed only in the destructor, so a pointer the streaming side copied earlier
// stays valid after its pin has left the list.
class CDemux final : public CBaseFilter, public IMpeg2Demultiplexer, public demux::Sink {
 public:
  explicit CDemux(IUnknown* outer) : CBaseFilter("MPEG-2 demultiplexer", outer, &lock_, CLSID_MPEG2Demultiplexer) {
    HRESULT hr = S_OK;
    input_ = new DemuxInput(this, &lock_, &hr);
  }
  ~CDemux() override {
    delete input_;
    for (auto* o : outputs_) delete o;
    for (auto* o : retired_) delete o;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMpeg2Demultiplexer) return GetInterface(static_cast<IMpeg2Demultiplexer*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  int GetPinCount() override {
    CAutoLock l(&lock_);
    return int(1 + outputs_.size());
  }
  // The input, the callers' pins, then the pins the filter offers itself (so that a caller
  // looking for a type finds its own pin of that type first).
  CBasePin* GetPin(int n) override {
    CAutoLock l(&lock_);
    if (n == 0) return input_;
    if (n < 0 || size_t(n) > outputs_.size()) return nullptr;
    size_t left = size_t(n - 1);
    // The flag is tested before the count, so `left` goes down only for pins of the group being
    // walked. If outputs_ holds an offered pin A and then a caller's pin B, n = 1 gives B and n =
    // 2 gives A.
    for (bool offered : {false, true})
      for (auto* o : outputs_)
        if (o->offeredByFilter_ == offered && left-- == 0) return o;
    return nullptr;
  }
  // Callers find pins through these two: the offered pins are there by then.
  HRESULT EnumPins(IEnumPins** pp) override {
    OfferBroadcastPins();
    return CBaseFilter::EnumPins(pp);
  }
  HRESULT FindPin(LPCWSTR id, IPin** pp) override {
    OfferBroadcastPins();
    return CBaseFilter::FindPin(id, pp);
  }

  HRESULT Run(REFERENCE_TIME tStart) override {
    CAutoLock l(&lock_);
    const HRESULT hr = CBaseFilter::Run(tStart);
    // Set after the base class has taken the start time, because ResetInStream asks for the stream
    // time once this is true.
    running_ = SUCCEEDED(hr);
    return hr;
  }
  HRESULT Stop() override {
    // Cleared before any waiting, so that a break handled on the streaming thread from here on
    // restarts from 0 rather than from the clock.
    running_ = false;
    {
      CAutoLock l(&lock_);
      if (m_State != State_Stopped) {
        // Outputs first: a delivery waiting for a buffer returns, then the pulling thread
        // (if any) can be joined.
        for (auto* o : outputs_)
          if (o->IsConnected()) o->Inactive();
        if (input_->IsConnected()) input_->Inactive();
      }
      m_State = State_Stopped;
    }
    // Waits for a sample still inside Process. lock_ has been released by now, so the filter lock
    // is not held during that wait.
    CAutoLock r(&receiveLock_);
    core_.Reset();
    core_.SetTimeOrigin(0);
    return S_OK;
  }
  HRESULT Pause() override {
    CAutoLock l(&lock_);
    running_ = false;
    bool wasStopped = m_State == State_Stopped;
    // Only a start from stopped clears the core. Pausing a running graph keeps partial PES data
    // and sections, so the stream can go on where it was.
    if (wasStopped) {
      CAutoLock r(&receiveLock_);
      core_.Reset();
      core_.SetTimeOrigin(0);
      // The map version starts at 1 and only rises, so 0 matches none of its values and the next
      // BeforePacket must rebuild the routes.
      appliedVersion_ = 0;
    }
    HRESULT hr = CBaseFilter::Pause();
    // Pulling starts after the base class has paused, since the pulled data goes straight on to
    // the output pins. A pause from running does not start it again.
    if (SUCCEEDED(hr) && wasStopped && input_->IsConnected()) hr = input_->StartPulling();
    return hr;
  }

  // IMpeg2Demultiplexer
  HRESULT CreateOutputPin(AM_MEDIA_TYPE* pmt, LPWSTR name, IPin** ppPin) override {
    if (!pmt || !name || !ppPin) return E_POINTER;
    *ppPin = nullptr;
    std::u16string n(name, WideLen(name));
    // The name must fit a PIN_INFO together with its terminating zero, so the longest one is
    // MAX_PIN_NAME - 1 characters.
    if (n.empty() || n.size() >= MAX_PIN_NAME) return E_INVALIDARG;
    CAutoLock l(&lock_);
    DemuxOutput* pin = AddOutput(n, CMediaType(*pmt));
    // AddOutput returns null both for a taken name and for lack of memory. lock_ is still held, so
    // a second look at the name tells which it was.
    if (!pin) return Find(n) ? E_INVALIDARG : E_OUTOFMEMORY;
    *ppPin = static_cast<IPin*>(pin);
    pin->AddRef();
    return S_OK;
  }
  HRESULT SetOutputPinMediaType(LPWSTR name, AM_MEDIA_TYPE* pmt) override {
    if (!name || !pmt) return E_POINTER;
    CAutoLock l(&lock_);
    DemuxOutput* pin = Find(std::u16string(name, WideLen(name)));
    if (!pin) return VFW_E_NOT_FOUND;
    pin->SetOfferedType(CMediaType(*pmt));
    return S_OK;
  }
  HRESULT DeleteOutputPin(LPWSTR name) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    DemuxOutput* pin = Find(std::u16string(name, WideLen(name)));
    if (!pin) return VFW_E_NOT_FOUND;
    if (pin->IsConnected()) {
      // An unconnected pin can be deleted in any state, a connected one only while the filter is
      // stopped.
      if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
      IPin* peer = pin->GetConnected();
      // Disconnecting drops the pins' references to each other, so this one keeps the peer alive
      // until both sides have been disconnected.
      peer->AddRef();
      peer->Disconnect();
      pin->Disconnect();
      peer->Release();
    }
    {
      std::lock_guard<std::mutex> g(mapLock_);
      outputs_.erase(std::find(outputs_.begin(), outputs_.end(), pin));
      // A caller still holding the pin can map PIDs on it again, but BeforePacket walks only
      // outputs_, so no route comes of that.
      pin->pids_.clear();
      // Callers may still hold the pin: it lives on, unrouted, until the filter goes.
      retired_.push_back(pin);
    }
    MapChanged();
    IncrementPinVersion();
    return S_OK;
  }

  // PID maps.
  HRESULT Map(DemuxOutput* pin, ULONG count, const ULONG* pids, MEDIA_SAMPLE_CONTENT content) {
    if (!pids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // MEDIA_TRANSPORT_PAYLOAD is refused, as the core has no content that corresponds to it.
    if (content != MEDIA_TRANSPORT_PACKET && content != MEDIA_ELEMENTARY_STREAM && content != MEDIA_MPEG2_PSI)
      return E_INVALIDARG;
    // The whole list is checked before the map is touched, so a refused call changes nothing.
    // 0x1FFF is the largest 13-bit PID and the last index of the core's table of 8192.
    for (ULONG i = 0; i < count; ++i)
      if (pids[i] > 0x1FFF) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> g(mapLock_);
      for (ULONG i = 0; i < count; ++i) pin->pids_[pids[i]] = int(content);
    }
    MapChanged();
    return S_OK;
  }
  HRESULT Unmap(DemuxOutput* pin, ULONG count, const ULONG* pids) {
    if (!pids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> g(mapLock_);
      // A PID that is not mapped is passed over, and the call still succeeds.
      for (ULONG i = 0; i < count; ++i) pin->pids_.erase(pids[i]);
    }
    MapChanged();
    return S_OK;
  }
  std::vector<PID_MAP> Snapshot(DemuxOutput* pin) {
    std::lock_guard<std::mutex> g(mapLock_);
    std::vector<PID_MAP> out;
    for (auto& [pid, c] : pin->pids_) out.push_back({pid, MEDIA_SAMPLE_CONTENT(c)});
    return out;
  }
  // Call this after the change, not before. BeforePacket notes the version first and reads the
  // maps second, so a change in between costs at most one extra rebuild; stepping the version
  // early could let it note the new number with the old map, and the change would be missed.
  void MapChanged() { mapVersion_.fetch_add(1, std::memory_order_release); }

  // Streaming.
  HRESULT Process(IMediaSample* s) {
    BYTE* p = nullptr;
    if (FAILED(s->GetPointer(&p)) || !p) return S_OK;
    LONG n = s->GetActualDataLength();
    if (n <= 0) return S_OK;
    // Held through the whole feed, including the deliveries downstream that the core makes from
    // inside it. This is why Stop makes the outputs inactive before it takes this lock.
    CAutoLock r(&receiveLock_);
    if (s->IsDiscontinuity() == S_OK) ResetInStream();
    if (stride_) FeedStride(p, size_t(n));
    else core_.Feed(p, size_t(n));
    return S_OK;
  }
  // Source packets (a tape deck's 192-byte packets): each carries one transport packet at
  // `offset`; 0 for plain transport packets.
  void SetStride(size_t stride, size_t offset) {
    CAutoLock r(&receiveLock_);
    stride_ = stride;
    strideOffset_ = offset;
    // Bytes kept from a packet of the old stride can't be completed with the new one.
    strideCarry_.clear();
  }
  void InputEnded() {
    {
      CAutoLock r(&receiveLock_);
      // No further packet may come to trigger this, so pending map changes are applied here,
      // before the last open PES goes out.
      BeforePacket();
      core_.EndOfStream();
    }
    // Sent after the core has given out its last data, and without receiveLock_.
    ForEachConnected([](DemuxOutput* o) { o->DeliverEndOfStream(); });
  }
  // A break in a running stream: the new time base starts at the clock's present stream time
  // (0 without a clock or while not running).
  void ResetInStream() {
    // The caller holds receiveLock_. With the clock at 5 s, the origin becomes 50,000,000 units of
    // 100 ns, and the first PCR after the break stands for that time instead of 0.
    REFERENCE_TIME now = 0;
    if (!running_.load() || FAILED(StreamTime(&now)) || now < 0) now = 0;
    core_.Reset();
    core_.SetTimeOrigin(now);
    strideCarry_.clear();
  }
  // The transport packets of source packets cut anywhere: a source packet split between two
  // samples is put together first.
  void FeedStride(const uint8_t* p, size_t n) {
    strideOut_.clear();
    size_t i = 0;
    if (!strideCarry_.empty()) {
      // With a stride of 192, 100 bytes carried and 1000 new ones, 92 complete the first source
      // packet, the loop takes four more up to byte 860, and 140 are carried on. The core gets
      // five packets, 940 bytes.
      i = std::min(stride_ - strideCarry_.size(), n);
      strideCarry_.insert(strideCarry_.end(), p, p + i);
      // A sample too short to complete the packet has been added to the carry in full; i then
      // equals n, so neither the loop nor the assignment below touches it.
      if (strideCarry_.size() == stride_) {
        strideOut_.insert(strideOut_.end(), strideCarry_.begin() + strideOffset_,
                          strideCarry_.begin() + strideOffset_ + demux::kPacket);
        strideCarry_.clear();
      }
    }
    for (; i + stride_ <= n; i += stride_)
      strideOut_.insert(strideOut_.end(), p + i + strideOffset_, p + i + strideOffset_ + demux::kPacket);
    // Overwriting is harmless here: bytes can be left over only if the carry was empty or has just
    // been completed and cleared.
    if (i < n) strideCarry_.assign(p + i, p + n);
    if (!strideOut_.empty()) core_.Feed(strideOut_.data(), strideOut_.size());
  }
  // Takes no receiveLock_: the streaming thread may hold it while blocked in a delivery, and the
  // flush has to get past to release that thread.
  void FlushBegun() { ForEachConnected([](DemuxOutput* o) { o->DeliverBeginFlush(); }); }
  void FlushEnded() {
    {
      CAutoLock r(&receiveLock_);
      ResetInStream();
    }
    ForEachConnected([](DemuxOutput* o) { o->DeliverEndFlush(); });
  }
  void SegmentStarted(REFERENCE_TIME a, REFERENCE_TIME b, double rate) {
    ForEachConnected([&](DemuxOutput* o) { o->DeliverNewSegment(a, b, rate); });
  }
  template <class F>
  void ForEachConnected(F f) {
    std::vector<DemuxOutput*> outs;
    {
      std::lock_guard<std::mutex> g(mapLock_);
      // The list is copied so that calls into other filters run without mapLock_. The pointers
      // stay good because pins are freed only with the filter.
      outs = outputs_;
    }
    for (auto* o : outs)
      if (o->IsConnected()) f(o);
  }

  // demux::Sink
  void BeforePacket() override {
    uint64_t v = mapVersion_.load(std::memory_order_acquire);
    // Runs for each packet, so the usual case is a single atomic read and a compare, without a
    // lock.
    if (v == appliedVersion_) return;
    appliedVersion_ = v;
    std::vector<demux::Route> routes;
    {
      std::lock_guard<std::mutex> g(mapLock_);
      // Ids of deleted or unconnected pins keep a null entry, which Deliver skips.
      routeOutputs_.assign(size_t(nextId_), nullptr);
      for (auto* o : outputs_) {
        // An unconnected pin gets no routes, so the core assembles nothing for it; CompleteConnect
        // steps the version and brings it in.
        if (!o->IsConnected()) continue;
        routeOutputs_[size_t(o->Id())] = o;
        if (o->bufferSize_ > 0) core_.SetMaxSample(o->Id(), size_t(o->bufferSize_));
        for (auto& [pid, c] : o->pids_) routes.push_back({o->Id(), uint16_t(pid), c});
      }
    }
    core_.SetRoutes(routes);
  }
  void Deliver(int output, int content, std::span<const uint8_t> data, const demux::SampleInfo& info) override {
    if (output < 0 || size_t(output) >= routeOutputs_.size()) return;
    DemuxOutput* o = routeOutputs_[size_t(output)];
    // Connection is tested again because the pin may have been disconnected since the routes were
    // built.
    if (o && o->IsConnected()) o->DeliverData(content, data, info);
  }

  DemuxInput* Input() const { return input_; }

 private:
  // Under lock_: a new pin, null when the name is taken or memory is short.
  DemuxOutput* AddOutput(const std::u16string& name, const CMediaType& mt) {
    if (Find(name)) return nullptr;
    HRESULT hr = S_OK;
    auto* pin = new (std::nothrow) DemuxOutput(this, &lock_, &hr, name, mt, nextId_++);
    if (!pin) return nullptr;
    {
      // Both locks are needed to change the list: callers read it under lock_, the streaming side
      // under mapLock_ alone.
      std::lock_guard<std::mutex> g(mapLock_);
      outputs_.push_back(pin);
    }
    // The map version is left as it is: a new pin has neither a connection nor PIDs, so it adds no
    // route yet.
    IncrementPinVersion();
    return pin;
  }

  // Whether a network provider feeds the input, through at most kMaxUpstreamFilters filters
  // (graphs may hold cycles). Called without lock_: the walk asks other filters' pins, which
  // take their own locks.
  bool BehindNetworkProvider() {
    constexpr int kMaxUpstreamFilters = 16;
    std::vector<ComPtr<IPin>> outputs;  // upstream output pins still to look at
    {
      ComPtr<IPin> peer;
      if (input_->ConnectedTo(peer.put()) != S_OK || !peer) return false;
      outputs.push_back(std::move(peer));
    }
    // Counts each pin taken off the list, including those passed over with continue, so a cycle
    // ends after 16 steps.
    for (int seen = 0; !outputs.empty() && seen < kMaxUpstreamFilters; ++seen) {
      ComPtr<IPin> out = std::move(outputs.back());
      outputs.pop_back();
      PIN_INFO info{};
      if (FAILED(out->QueryPinInfo(&info)) || !info.pFilter) continue;
      // QueryPinInfo hands over a reference to the filter; attaching it without adding another
      // lets it be released on each way out of this step.
      auto filter = ComPtr<IBaseFilter>::attach(info.pFilter);
      ComPtr<IUnknown> marker;
      if (SUCCEEDED(filter->QueryInterface(kNetworkProviderMarkerIid, marker.put_void())) && marker) return true;
      ComPtr<IEnumPins> pins;
      if (FAILED(filter->EnumPins(pins.put())) || !pins) continue;
      for (;;) {
        ComPtr<IPin> p;
        ULONG got = 0;
        if (pins->Next(1, p.put(), &got) != S_OK || got != 1) break;
        PIN_DIRECTION dir;
        ComPtr<IPin> up;
        // Only connected inputs lead further up; what is queued is the output pin at the other end
        // of the connection.
        if (SUCCEEDED(p->QueryDirection(&dir)) && dir == PINDIR_INPUT && p->ConnectedTo(up.put()) == S_OK && up)
          outputs.push_back(std::move(up));
      }
    }
    return false;
  }

  // Once a network provider is found upstream: a sections, a video and an audio pin with the
  // types a digital TV graph expects of them, none mapped. Names a caller took are left alone.
  void OfferBroadcastPins() {
    // The walk comes last, as it is the costly test. While no provider is found the flag stays
    // false, so a graph completed later is examined again on the next look.
    if (offered_.load() || !input_->IsConnected() || !BehindNetworkProvider()) return;
    CAutoLock l(&lock_);
    // Two threads can both finish the walk before either has the lock; the exchange lets only the
    // first one make the pins.
    if (offered_.exchange(true)) return;
    CMediaType sections(&MEDIATYPE_MPEG2_SECTIONS);

    CMediaType video(&MEDIATYPE_Video);
    video.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    video.SetFormatType(&FORMAT_MPEG2Video);
    MPEG2VIDEOINFO info{};
    info.hdr.bmiHeader.biSize = 40;
    info.dwProfile = 2;  // main profile
    info.dwLevel = 4;    // high level: high-definition pictures too
    video.SetFormat(reinterpret_cast<BYTE*>(&info), sizeof info);

    CMediaType audio(&MEDIATYPE_Audio);
    audio.SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
    audio.SetFormatType(&FORMAT_WaveFormatEx);
    WAVEFORMATEX wfx{};
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 48000;
    // The fields agree with one another: two channels of 16 bits make a 4-byte block, and 48,000
    // blocks a second make 192,000 bytes.
    wfx.nAvgBytesPerSec = 48000 * 4;
    wfx.nBlockAlign = 4;
    wfx.wBitsPerSample = 16;
    audio.SetFormat(reinterpret_cast<BYTE*>(&wfx), sizeof wfx);

    const std::pair<const char16_t*, const CMediaType*> offers[] = {
        {kOfferedSectionsPin, &sections}, {kOfferedVideoPin, &video}, {kOfferedAudioPin, &audio}};
    for (auto [name, mt] : offers)
      if (DemuxOutput* pin = AddOutput(name, *mt)) pin->offeredByFilter_ = true;
  }

  // The caller holds lock_. Deleted pins are not searched, so their names can be used again.
  DemuxOutput* Find(const std::u16string& name) {
    for (auto* o : outputs_)
      if (o->Name() == name) return o;
    return nullptr;
  }

  CCritSec lock_;
  // Guards the core and the stride state. Pause takes it while holding lock_, so where both are
  // needed lock_ comes first.
  CCritSec receiveLock_;
  std::atomic<bool> running_{false};  // Run succeeded and no Pause or Stop since
  std::atomic<bool> offered_{false};  // the pins behind a network provider were made
  DemuxInput* input_ = nullptr;
  std::vector<DemuxOutput*> outputs_;  // changed under lock_ and mapLock_
  std::vector<DemuxOutput*> retired_;
  int nextId_ = 0;

  std::mutex mapLock_;
  std::atomic<uint64_t> mapVersion_{1};
  // Streaming side, under receiveLock_.
  uint64_t appliedVersion_ = 0;
  std::vector<DemuxOutput*> routeOutputs_;  // by pin id
  demux::DemuxCore core_{this};
  size_t stride_ = 0, strideOffset_ = 0;
  // Between calls the carry is shorter than one stride. strideOut_ is a member so that its memory
  // is reused from sample to sample.
  std::vector<uint8_t> strideCarry_, strideOut_;
};

// ---- Input ----

DemuxInput::DemuxInput(CDemux* f, CCritSec* lock, HRESULT* phr)
    : CPushPullInputPin("Demultiplexer input", f, lock, phr, u"MPEG-2 Stream"), f_(f) {}

HRESULT DemuxInput::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  if (pmt->majortype != MEDIATYPE_Stream) return VFW_E_TYPE_NOT_ACCEPTED;
  if (pmt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT || pmt->subtype == KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT)
    return S_OK;
  if (pmt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE) return StrideOf(*pmt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT DemuxInput::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CPushPullInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  const auto stride = pmt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE ? StrideOf(*pmt) : std::nullopt;
  // Also called for plain transport types, with 0, so that a stride from an earlier connection
  // doesn't stay in force.
  f_->SetStride(stride ? stride->stride : 0, stride ? stride->offset : 0);
  return hr;
}

HRESULT DemuxInput::GetMediaType(int pos, CMediaType* pmt) {
  if (pos < 0) return E_INVALIDARG;
  if (pos > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = CMediaType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  pmt->SetFormatType(&FORMAT_None);
  pmt->SetVariableSize();
  return S_OK;
}


HRESULT DemuxInput::Receive(IMediaSample* s) {
  HRESULT hr = CBaseInputPin::Receive(s);
  // S_FALSE is returned as well as errors: a sample the base class turns away must not reach the
  // core.
  if (hr != S_OK) return hr;
  return f_->Process(s);
}

HRESULT DemuxInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  f_->InputEnded();
  return S_OK;
}

HRESULT DemuxInput::BeginFlush() {
  // The input refuses new samples first; only then are the outputs told to flush.
  CBaseInputPin::BeginFlush();
  f_->FlushBegun();
  return S_OK;
}

HRESULT DemuxInput::EndFlush() {
  // The reverse order of BeginFlush: the core is reset and the outputs are reopened before the
  // input takes samples again.
  f_->FlushEnded();
  return CBaseInputPin::EndFlush();
}

HRESULT DemuxInput::NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) {
  CBasePin::NewSegment(a, b, r);
  f_->SegmentStarted(a, b, r);
  return S_OK;
}


// ---- Outputs ----

DemuxOutput::DemuxOutput(CDemux* f, CCritSec* lock, HRESULT* phr, const std::u16string& name, const CMediaType& mt,
                         int id)
    : CBaseOutputPin("Demultiplexer output", f, lock, phr, name.c_str()), f_(f), offered_(mt), id_(id) {}

HRESULT DemuxOutput::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMPEG2PIDMap) return GetInterface(static_cast<IMPEG2PIDMap*>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT DemuxOutput::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  // The offered type may be partial. One that sets only the major type video accepts video of any
  // subtype.
  if (*pmt == offered_ || pmt->MatchesPartial(&offered_)) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT DemuxOutput::GetMediaType(int pos, CMediaType* pmt) {
  if (pos < 0) return E_INVALIDARG;
  if (pos > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = offered_;
  return S_OK;
}

HRESULT DemuxOutput::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  // Sample sizes by what the pin is for: whole packets batch up, sections are at most
  // 4,096 bytes, elementary streams are cut at the buffer size.
  LONG count = 16, size = 64 * 1024;
  // Sizes follow the offered type rather than the PID map, since PIDs may be mapped only after the
  // pin is connected.
  const GUID& major = offered_.majortype;
  if (major == MEDIATYPE_MPEG2_SECTIONS) {
    count = 64;
    size = LONG(demux::kMaxSection);
  } else if (major == MEDIATYPE_Stream) {
    count = 32;
    // 256 whole packets, 48,128 bytes, so a full batch ends on a packet boundary.
    size = LONG(demux::kPacket * 256);
  } else if (major == MEDIATYPE_Video) {
    count = 12;
    size = 512 * 1024;
  }
  props->cBuffers = std::max(props->cBuffers, count);
  props->cbBuffer = std::max(props->cbBuffer, size);
  props->cbAlign = std::max<LONG>(props->cbAlign, 1);
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = alloc->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < LONG(demux::kPacket) || actual.cBuffers < 1) return E_FAIL;
  // The granted size, not the requested one, becomes the core's sample limit through BeforePacket,
  // so that what it cuts fits one buffer.
  bufferSize_ = actual.cbBuffer;
  return S_OK;
}

HRESULT DemuxOutput::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
  // Stepped whatever the result, since BeforePacket checks the connection itself and an unneeded
  // rebuild does no harm.
  f_->MapChanged();
  return hr;
}

HRESULT DemuxOutput::BreakConnect() {
  HRESULT hr = CBaseOutputPin::BreakConnect();
  f_->MapChanged();
  return hr;
}

HRESULT DemuxOutput::MapPID(ULONG culPID, ULONG* pulPID, MEDIA_SAMPLE_CONTENT content) {
  return f_->Map(this, culPID, pulPID, content);
}
HRESULT DemuxOutput::UnmapPID(ULONG culPID, ULONG* pulPID) { return f_->Unmap(this, culPID, pulPID); }
HRESULT DemuxOutput::EnumPIDMap(IEnumPIDMap** pp) {
  if (!pp) return E_POINTER;
  auto* e = new (std::nothrow) CEnumPidMap(f_->Snapshot(this), 0);
  if (!e) return E_OUTOFMEMORY;
  return e->NonDelegatingQueryInterface(IID_IEnumPIDMap, reinterpret_cast<void**>(pp));
}

// Splits data that is larger than a buffer: 100,000 bytes into buffers of 65,536 make samples of
// 65,536 and 34,464. Sync point, discontinuity and time go on the first only, as they describe
// where the data starts.
void DemuxOutput::DeliverData(int content, std::span<const uint8_t> data, const demux::SampleInfo& info) {
  bool first = true;
  while (!data.empty()) {
    IMediaSample* s = nullptr;
    // No buffer is given once the pin is inactive or flushing; the rest of the data is then
    // dropped.
    if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0)) || !s) return;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    size_t n = std::min<size_t>(data.size(), size_t(std::max<LONG>(s->GetSize(), 0)));
    if (n == 0 || !p) {
      s->Release();
      return;
    }
    std::memcpy(p, data.data(), n);
    s->SetActualDataLength(LONG(n));
    s->SetSyncPoint(first && info.sync);
    s->SetDiscontinuity(first && info.discontinuity);
    if (first && info.hasTime) {
      REFERENCE_TIME t = info.time;
      s->SetTime(&t, nullptr);
    }
    if (content == demux::kPsi || content == demux::kTransportPacket) {
      // Sections and packets say which PID they came from in the media time (a pin may
      // carry several PIDs; the sections-and-tables filter matches requests by it).
      LONGLONG pid = info.pid;
      s->SetMediaTime(&pid, &pid);
    }
    HRESULT hr = Deliver(s);
    s->Release();
    // The sample has already been released, so stopping here leaks nothing. S_FALSE also ends the
    // loop, as the receiver wants no more.
    if (hr != S_OK) return;
    data = data.subspan(n);
    first = false;
  }
}

CUnknown* NewDemux(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CDemux(outer); }

const CFactoryTemplate kDemuxClass[] = {
    {u"MPEG-2 Demultiplexer", &CLSID_MPEG2Demultiplexer, NewDemux, nullptr, nullptr},
};

// Its constructor runs during static initialisation. kDemuxClass is defined above it in the same
// file, so the table is ready by then.
struct AutoRegister {
  AutoRegister() { RegisterMpeg2Demultiplexer(); }
} g_autoRegister;

}  // namespace

HRESULT CreateMpeg2Demultiplexer(IUnknown* outer, REFIID riid, void** ppv) {
  return kDemuxClass[0].CreateInstance(outer, riid, ppv);
}

void RegisterMpeg2Demultiplexer() { com::RegisterBuiltinClasses(kDemuxClass, 1); }

}  // namespace dshow

// Referenced from the link line so that the class registration above is linked into every
// program that uses the demultiplexer.
extern "C" void vantra_dshow_demux_class() {}
