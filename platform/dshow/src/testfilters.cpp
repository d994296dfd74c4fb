/*
 * Drives DirectShow graphs in tests: a source pushes prepared bytes, a sink records what reaches
 * it, a relay copies a byte stream from input to output, and a chain wires source, filter and sink
 * together. The source's streaming thread calls FillBuffer, which hands over to PushSource::Fill;
 * the seeking methods read and move the same index and offset that Fill advances. The sink's pin
 * turns stream calls into OnReceive and OnCall, which record under m_ and signal cv_, where the
 * Wait methods sleep. The source's setters take no lock, so set it up before the graph runs and
 * use Gate while it does.
 */
#include "dshow/testfilters.h"

#include <chrono>
#include <cstring>

#include "dshow/media_time_seeking.h"

namespace dshow::test {

// ---- push source ----
class PushPin final : public CSourceStream, public dshow::MediaTimeSeeking {
 public:
  PushPin(PushSource* f, HRESULT* phr) : CSourceStream("Push source pin", phr, f, u"Out"), src_(f) {}
  // IUnknown comes in through both base classes, so these three overrides settle on CBasePin's
  // version and its reference count.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBasePin::AddRef(); }
  ULONG Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The seeking interface belongs to this class and not to CSourceStream, so it has to be
    // answered here before the base is asked.
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetMediaType(CMediaType* pmt) override {
    *pmt = src_->type_;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    // Each value is the larger of the source's own setting and the proposal passed in: a count_ of
    // 4 against a proposed 8 asks for 8 buffers.
    ALLOCATOR_PROPERTIES want{std::max(src_->count_, props->cBuffers), std::max(src_->size_, props->cbBuffer),
                              std::max<LONG>(1, props->cbAlign), props->cbPrefix};
    ALLOCATOR_PROPERTIES got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still settle on less than was asked, so the result is compared
    // as well as the return code.
    return got.cBuffers >= want.cBuffers && got.cbBuffer >= want.cbBuffer ? S_OK : E_INVALIDARG;
  }
  HRESULT FillBuffer(IMediaSample* s) override { return src_->Fill(s); }

  // IMediaSeeking in media time, whole samples (needs SetTimes and one fixed size).
  DWORD SeekingCapabilities() const override {
    return Seekable() ? AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration | AM_SEEKING_CanGetCurrentPos : 0;
  }
  // The duration is the sample count times the step: 1000 bytes in samples of 300 make 4 samples,
  // and with a step of 400000 that gives 1600000.
  HRESULT GetDuration(LONGLONG* d) override {
    if (!d) return E_POINTER;
    if (!Seekable()) return E_NOTIMPL;
    *d = LONGLONG(Samples()) * src_->step_;
    return S_OK;
  }
  HRESULT GetStopPosition(LONGLONG* p) override { return GetDuration(p); }
  // Reports the position of the next sample to be filled, since Fill raises index_ after each one.
  // The start offset given to SetTimes is not included.
  HRESULT GetCurrentPosition(LONGLONG* p) override {
    if (!p) return E_POINTER;
    if (!Seekable()) return E_NOTIMPL;
    *p = LONGLONG(src_->index_) * src_->step_;
    return S_OK;
  }
  HRESULT ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
  // Moves the stream for an absolute current position; other modes succeed without moving it, and
  // the stop arguments are not used.
  HRESULT SetPositions(LONGLONG* cur, DWORD cf, LONGLONG*, DWORD) override {
    if (!Seekable()) return E_NOTIMPL;
    if ((cf & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_AbsolutePositioning) return S_OK;
    if (!cur || *cur < 0) return E_INVALIDARG;
    // Rounds down to a whole sample: with a step of 400000, a target of 1000000 becomes index 2,
    // at 800000. A target past the end is held at Samples(), where the next Fill finds no data
    // left and ends the stream.
    size_t index = std::min(Samples(), size_t(*cur / src_->step_));
    return Restart([&] {
      // Fill times samples by index_ - segment_, so moving both together makes the times begin
      // again from the start value after a seek, while index_ still counts from the beginning of
      // the data.
      src_->index_ = src_->segment_ = index;
      // One fixed size, which Seekable has checked, is what lets the byte offset be found by
      // multiplying: index 2 with samples of 300 bytes is offset 600.
      src_->offset_ = uint64_t(index) * uint64_t(src_->sizes_[0]);
      DeliverNewSegment(REFERENCE_TIME(index) * src_->step_, REFERENCE_TIME(Samples()) * src_->step_, 1.0);
    });
  }
  HRESULT GetPositions(LONGLONG* cur, LONGLONG* stop) override {
    HRESULT hr = GetCurrentPosition(cur);
    return SUCCEEDED(hr) ? GetStopPosition(stop) : hr;
  }
  HRESULT GetAvailable(LONGLONG* e, LONGLONG* l) override {
    if (!e || !l) return E_POINTER;
    *e = 0;
    return GetDuration(l);
  }
  HRESULT SetRate(double r) override { return r == 1.0 ? S_OK : E_NOTIMPL; }
  HRESULT GetRate(double* r) override {
    if (!r) return E_POINTER;
    *r = 1.0;
    return S_OK;
  }
  HRESULT GetPreroll(LONGLONG* p) override {
    if (!p) return E_POINTER;
    *p = 0;
    return S_OK;
  }

 private:
  // Times map to byte offsets by plain multiplication, so seeking needs a fixed step and a single
  // sample size. SetTimeFunction sets step_ to 0 and SetRandomSizes fills random_, and either one
  // turns seeking off.
  bool Seekable() const { return src_->step_ > 0 && !src_->random_ && src_->sizes_.size() == 1; }
  // Rounds up so that a short last sample is counted: (1000 + 299) / 300 is 4. Raising the size to
  // at least 1 keeps the division valid. Callers check Seekable first, so sizes_[0] exists.
  size_t Samples() const {
    uint64_t total = src_->useSynthetic_ ? src_->synthetic_ : src_->data_.size();
    uint64_t size = uint64_t(std::max<LONG>(1, src_->sizes_[0]));
    return size_t((total + size - 1) / size);
  }
  PushSource* src_;
};

PushSource::PushSource() : CSource("Test push source", nullptr, GUID_NULL) {
  HRESULT hr = S_OK;
  new PushPin(this, &hr);  // owned by the source's pin list
  type_.majortype = MEDIATYPE_Stream;
  type_.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
  type_.formattype = FORMAT_None;
}

// The pointer stored in self carries no reference of its own; it is valid only while the returned
// pointer, or another holder such as the graph, keeps the filter alive.
ComPtr<IBaseFilter> PushSource::Create(PushSource** self) {
  auto* s = new PushSource();
  if (self) *self = s;
  return ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(s));
}

// The last call among SetData, SetFile and SetSynthetic decides what is sent. None of them moves
// the read position; Rewind does that.
void PushSource::SetData(std::vector<uint8_t> data) {
  data_ = std::move(data);
  useSynthetic_ = false;
}

// Loads the whole file into memory before anything is sent. If it can't be opened, the data set
// earlier stays in place.
bool PushSource::SetFile(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> d;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  std::fclose(f);
  SetData(std::move(d));
  return true;
}

// Sends a given number of bytes without storing them: Fill sets the sample lengths but leaves the
// buffer contents as they are, so long streams cost no memory here.
void PushSource::SetSynthetic(uint64_t total) {
  synthetic_ = total;
  useSynthetic_ = true;
}
// Sizes are used in turn: {100, 200} gives samples of 100, 200, 100 and so on. The list must not
// be empty, because Fill takes the index modulo its length. The buffer size is raised to fit the
// largest entry and never lowered here.
void PushSource::SetSizes(std::vector<LONG> sizes) {
  sizes_ = std::move(sizes);
  random_.reset();
  LONG m = 1;
  for (LONG s : sizes_) m = std::max(m, s);
  size_ = std::max(size_, m);
}
// The lower bound is raised to 1 and the upper one to at least min, so 500 and 200 give a fixed
// size of 500. The seed is kept so that Rewind can replay the same sequence.
void PushSource::SetRandomSizes(LONG min, LONG max, uint32_t seed) {
  random_ = {std::max<LONG>(1, min), std::max(min, max)};
  seed_ = seed;
  rng_.seed(seed);
  size_ = std::max(size_, random_->second);
}
// Sample i runs from start + i * step to one step later: with start 1000 and step 400, sample 2
// covers 1800 to 2200. Here i counts from the last seek or rewind.
void PushSource::SetTimes(REFERENCE_TIME start, REFERENCE_TIME step) {
  step_ = step;
  times_ = [start, step](size_t i, uint64_t, size_t, REFERENCE_TIME* a, REFERENCE_TIME* b) {
    *a = start + REFERENCE_TIME(i) * step;
    *b = *a + step;
    return true;
  };
}
void PushSource::SetTimeFunction(TimeFn fn) {
  times_ = std::move(fn);
  step_ = 0;
}
void PushSource::SetDiscontinuities(std::set<size_t> indices) { discont_ = std::move(indices); }
void PushSource::SetMediaType(const CMediaType& mt) { type_ = mt; }
// Overwrites size_, while SetSizes and SetRandomSizes only raise it. Called after them with a
// smaller size, it makes Fill cut samples down to the buffer.
void PushSource::SetAllocator(LONG count, LONG size) {
  count_ = count;
  size_ = size;
}
void PushSource::Rewind() {
  offset_ = 0;
  index_ = 0;
  segment_ = 0;
  rng_.seed(seed_);
}

// The flag changes under the lock so that a waiter between its check and its sleep can't miss the
// change.
void PushSource::Gate(bool closed) {
  {
    std::lock_guard<std::mutex> g(gateLock_);
    gate_ = closed;
  }
  gateCv_.notify_all();
}

// Fills one sample and moves the position on. S_FALSE is how the CSourceStream loop learns that
// the data is used up and end of stream is due.
HRESULT PushSource::Fill(IMediaSample* s) {
  {
    std::unique_lock<std::mutex> lk(gateLock_);
    // Nothing but an open gate ends this wait, so open it before any call that has to wait for the
    // streaming thread to finish.
    gateCv_.wait(lk, [&] { return !gate_; });
  }
  uint64_t total = useSynthetic_ ? synthetic_ : data_.size();
  if (offset_ >= total) return S_FALSE;
  LONG want = random_ ? std::uniform_int_distribution<LONG>(random_->first, random_->second)(rng_)
                      : sizes_[index_ % sizes_.size()];
  want = std::min<LONG>(want, s->GetSize());
  // The last sample carries what is left: with 1000 bytes and a size of 300, the fourth starts at
  // 900 and holds 100.
  size_t n = size_t(std::min<uint64_t>(uint64_t(want), total - offset_));
  if (!useSynthetic_) {
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memcpy(p, data_.data() + offset_, n);
  }
  s->SetActualDataLength(LONG(n));
  REFERENCE_TIME a = 0, b = 0;
  // A time function that returns false leaves this one sample without time stamps.
  if (times_ && times_(index_ - segment_, offset_, n, &a, &b))
    s->SetTime(&a, &b);
  else
    s->SetTime(nullptr, nullptr);
  s->SetSyncPoint(TRUE);
  // Discontinuities are looked up by position in the whole data, so a seek does not shift them.
  s->SetDiscontinuity(discont_.count(index_) ? TRUE : FALSE);
  offset_ += n;
  ++index_;
  // Neither Rewind nor a seek resets this count, so it covers every sample filled since the source
  // was made.
  ++delivered_;
  return S_OK;
}

// ---- capture sink ----
class CapturePin final : public CBaseInputPin {
 public:
  CapturePin(CaptureSink* f, CCritSec* lock, HRESULT* phr) : CBaseInputPin("Capture pin", f, lock, phr, u"In"), sink_(f) {}
  // With no accepted types set, everything connects. Otherwise one partial match is enough, so an
  // entry may leave fields open as wildcards.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    std::lock_guard<std::mutex> g(sink_->m_);
    if (sink_->accept_.empty()) return S_OK;
    for (auto& a : sink_->accept_)
      if (mt->MatchesPartial(&a)) return S_OK;
    return S_FALSE;
  }
  HRESULT Receive(IMediaSample* s) override {
    HRESULT hr = CBaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    return sink_->OnReceive(s);
  }
  HRESULT EndOfStream() override {
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    sink_->OnCall({CapturedCall::EndOfStream});
    // The graph reports completion once its renderers have sent this event, which is what TimedRun
    // and FilterChain::Run wait for.
    sink_->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }
  HRESULT BeginFlush() override {
    // The pin starts refusing samples before OnCall releases a held Receive; the other way round,
    // the freed upstream thread could slip in another sample.
    CBaseInputPin::BeginFlush();
    sink_->OnCall({CapturedCall::BeginFlush});
    return S_OK;
  }
  HRESULT EndFlush() override {
    // Recorded before the pin opens again, so that this entry stands ahead of any sample accepted
    // after the flush.
    sink_->OnCall({CapturedCall::EndFlush});
    return CBaseInputPin::EndFlush();
  }
  HRESULT NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) override {
    CBasePin::NewSegment(a, b, r);
    sink_->OnCall({CapturedCall::NewSegment, 0, a, b, r});
    return S_OK;
  }

 private:
  CaptureSink* sink_;
};

CaptureSink::CaptureSink() : CBaseFilter("Capture sink", nullptr, &lock_, GUID_NULL) {
  HRESULT hr = S_OK;
  pin_ = new CapturePin(this, &lock_, &hr);
}

CaptureSink::~CaptureSink() {
  // The seeking helper was built around pin_, so it goes first.
  delete seeking_;
  delete pin_;
}

HRESULT CaptureSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    CAutoLock l(&lock_);
    // Built at the first request, under the filter lock so that two callers can't create two. It
    // passes seeking on through pin_ to the upstream filter.
    if (!seeking_) {
      HRESULT hr = S_OK;
      seeking_ = new CPosPassThru("Capture seeking", GetOwner(), &hr, pin_);
    }
    return seeking_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

ComPtr<IBaseFilter> CaptureSink::Create(CaptureSink** self) {
  auto* s = new CaptureSink();
  if (self) *self = s;
  return ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(s));
}

CBasePin* CaptureSink::GetPin(int n) { return n == 0 ? pin_ : nullptr; }

HRESULT CaptureSink::Stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    ++stops_;  // a held Receive returns before the pin goes inactive
    // and one arriving meanwhile or later is refused, as by a stopped pin, until the next
    // start: a Receive that passed the pin's state check just before the stop must not be
    // held afterwards, with nothing left to release it.
    stopping_ = true;
  }
  cv_.notify_all();
  HRESULT hr = CBaseFilter::Stop();
  std::lock_guard<std::mutex> g(m_);
  // Cleared after the pin has stopped, so that an end of stream from this run can't satisfy a wait
  // in the next one.
  eos_ = false;
  return hr;
}

HRESULT CaptureSink::Pause() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Has to be cleared before the base class activates the pin, or the first samples of the new
    // run would be refused by OnReceive.
    stopping_ = false;
  }
  return CBaseFilter::Pause();
}

void CaptureSink::Accept(const CMediaType& mt) {
  std::lock_guard<std::mutex> g(m_);
  accept_.push_back(mt);
}
// With keep off, samples still raise the counters, but neither their bytes nor their entries in
// calls_ are stored.
void CaptureSink::KeepBytes(bool keep) {
  std::lock_guard<std::mutex> g(m_);
  keepSamples_ = keep;
}
void CaptureSink::Hold(bool hold) {
  {
    std::lock_guard<std::mutex> g(m_);
    hold_ = hold;
  }
  cv_.notify_all();
}

HRESULT CaptureSink::OnReceive(IMediaSample* s) {
  CapturedSample c;
  BYTE* p = nullptr;
  s->GetPointer(&p);
  LONG n = s->GetActualDataLength();
  HRESULT th = s->GetTime(&c.start, &c.stop);
  c.hasTime = SUCCEEDED(th);
  // A sample with a start but no stop time returns a success code other than S_OK, so it sets
  // hasTime and leaves hasStop false.
  c.hasStop = th == S_OK;
  c.sync = s->IsSyncPoint() == S_OK;
  c.discontinuity = s->IsDiscontinuity() == S_OK;
  c.preroll = s->IsPreroll() == S_OK;
  AM_MEDIA_TYPE* t = nullptr;
  // S_OK means the sample brings a type of its own. The returned structure belongs to the caller,
  // hence the copy and the delete.
  if (s->GetMediaType(&t) == S_OK && t) {
    c.type = CMediaType(*t);
    DeleteMediaType(t);
  }
  std::unique_lock<std::mutex> lk(m_);
  if (stopping_) return VFW_E_WRONG_STATE;
  if (hold_) {
    // Generations, not flags: a stop or flush that comes and goes while this thread waits
    // for the lock still releases it.
    uint64_t stops = stops_, flushes = flushes_;
    held_ = true;
    cv_.notify_all();
    // Waiting gives up m_, which lets Hold, Stop and OnCall get in and change the values tested
    // here.
    cv_.wait(lk, [&] { return !hold_ || stops_ != stops || flushes_ != flushes; });
    // A stop or flush wins even if the hold was lifted at the same time: the sample is dropped
    // uncounted, and S_FALSE tells upstream to stop sending.
    bool drop = stops_ != stops || flushes_ != flushes;
    held_ = false;
    cv_.notify_all();
    if (drop) return S_FALSE;
  }
  if (keepSamples_) {
    c.bytes.assign(p, p + n);
    bytes_.insert(bytes_.end(), p, p + n);
    // The size before the push is the index the sample is about to get, so the entry in calls_
    // points at its place in samples_.
    calls_.push_back({CapturedCall::Sample, samples_.size()});
    samples_.push_back(std::move(c));
  }
  ++count_;
  total_ += uint64_t(n);
  cv_.notify_all();
  return S_OK;
}

// A flush cancels an end of stream that came before it, and raising flushes_ releases a Receive
// that is being held.
void CaptureSink::OnCall(CapturedCall c) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (c.kind == CapturedCall::EndOfStream) eos_ = true;
    if (c.kind == CapturedCall::BeginFlush) {
      eos_ = false;
      ++flushes_;
    }
    calls_.push_back(c);
  }
  cv_.notify_all();
}

// Counts from the last Clear and returns true as soon as n is reached, at once if it already was;
// false means the time ran out.
bool CaptureSink::WaitForSamples(size_t n, DWORD ms) {
  std::unique_lock<std::mutex> lk(m_);
  return Time().WaitUntil(cv_, lk, DeadlineAfterMs(ms), [&] { return count_ >= n; });
}
bool CaptureSink::WaitForEndOfStream(DWORD ms) {
  std::unique_lock<std::mutex> lk(m_);
  return Time().WaitUntil(cv_, lk, DeadlineAfterMs(ms), [&] { return eos_; });
}
bool CaptureSink::WaitUntilHeld(DWORD ms, bool held) {
  std::unique_lock<std::mutex> lk(m_);
  return Time().WaitUntil(cv_, lk, DeadlineAfterMs(ms), [&] { return held_ == held; });
}

// Returns a copy, so a test can inspect it while the stream goes on.
std::vector<CapturedSample> CaptureSink::Samples() {
  std::lock_guard<std::mutex> g(m_);
  return samples_;
}
std::vector<CapturedCall> CaptureSink::Calls() {
  std::lock_guard<std::mutex> g(m_);
  return calls_;
}
std::vector<uint8_t> CaptureSink::Bytes() {
  std::lock_guard<std::mutex> g(m_);
  return bytes_;
}
size_t CaptureSink::SampleCount() {
  std::lock_guard<std::mutex> g(m_);
  return count_;
}
uint64_t CaptureSink::ByteCount() {
  std::lock_guard<std::mutex> g(m_);
  return total_;
}
// Samples and calls are cleared together because the call entries hold indices into samples_.
// Accepted types, the hold and the keep setting stay.
void CaptureSink::Clear() {
  std::lock_guard<std::mutex> g(m_);
  samples_.clear();
  calls_.clear();
  bytes_.clear();
  count_ = 0;
  total_ = 0;
  eos_ = false;
}

double TimedRun(IGraphBuilder* graph, LONG* code) {
  ComPtr<IMediaControl> mc;
  ComPtr<IMediaEventEx> ev;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  graph->QueryInterface(IID_IMediaEventEx, ev.put_void());
  *code = 0;
  if (!mc || !ev) return 0;
  const auto t0 = std::chrono::steady_clock::now();
  mc->Run();
  ev->WaitForCompletion(LONG(kInfinite), code);
  // Taken before Stop, so the time spent shutting the graph down is not counted.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  mc->Stop();
  return seconds;
}

// The Create calls also fill src and sink, which are borrowed pointers kept alive by fsrc and
// fsink. Without a graph the constructor ends early, and Connect then reports E_UNEXPECTED.
FilterChain::FilterChain(ComPtr<IBaseFilter> f, const CMediaType& input)
    : fsrc(PushSource::Create(&src)), fsink(CaptureSink::Create(&sink)), filter(std::move(f)) {
  CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void());
  src->SetMediaType(input);
  if (!graph) return;
  graph->AddFilter(fsrc.get(), u"src");
  if (filter) graph->AddFilter(filter.get(), u"filter");
  graph->AddFilter(fsink.get(), u"sink");
}

// The input side is joined first, because a transform's output pin refuses to connect until its
// input has a type.
HRESULT FilterChain::Connect() {
  if (!graph || !filter) return E_UNEXPECTED;
  HRESULT hr = graph->Connect(Pin(fsrc.get(), u"Out").get(), Pin(filter.get(), u"In").get());
  return FAILED(hr) ? hr : graph->Connect(Pin(filter.get(), u"Out").get(), Pin(fsink.get(), u"In").get());
}

// The completion code stays 0 if the wait times out or the graph fails to start. Stop is called in
// either case, so no run is left going.
HRESULT FilterChain::Run(DWORD ms, LONG* code) {
  auto mc = graph.as<IMediaControl>();
  HRESULT hr = mc->Run();
  LONG got = 0;
  if (SUCCEEDED(hr)) hr = graph.as<IMediaEventEx>()->WaitForCompletion(LONG(ms), &got);
  if (code) *code = got;
  mc->Stop();
  return hr;
}

// ---- StreamRelay ----

class StreamRelay::In final : public CBaseInputPin {
 public:
  In(StreamRelay* f, HRESULT* hr, const char16_t* name, bool stream)
      : CBaseInputPin("relay input", f, &f->lock_, hr, name), f_(f), stream_(stream) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    // The antenna input, made with stream false, takes any type; its samples are accepted and go
    // no further.
    return !stream_ || mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(IMediaSample* s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override { return CBaseInputPin::BeginFlush(); }
  HRESULT EndFlush() override { return CBaseInputPin::EndFlush(); }

 private:
  StreamRelay* f_;
  bool stream_;
};

class StreamRelay::Out final : public CBaseOutputPin {
 public:
  Out(StreamRelay* f, HRESULT* hr, const char16_t* name) : CBaseOutputPin("relay output", f, &f->lock_, hr, name) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = CMediaType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    mt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    props->cBuffers = std::max<LONG>(props->cBuffers, 8);
    // 188 * 1024 is 192512 bytes, a whole number of 188-byte transport packets. Receive goes by
    // each buffer's real size, so a different grant still works.
    props->cbBuffer = std::max<LONG>(props->cbBuffer, 188 * 1024);
    props->cbAlign = std::max<LONG>(props->cbAlign, 1);
    ALLOCATOR_PROPERTIES actual{};
    return alloc->SetProperties(props, &actual);
  }
};

HRESULT StreamRelay::In::EndOfStream() { return stream_ ? f_->out_->DeliverEndOfStream() : S_OK; }

HRESULT StreamRelay::In::Receive(IMediaSample* s) {
  HRESULT hr = CBaseInputPin::Receive(s);
  if (hr != S_OK || !stream_) return hr;
  BYTE* from = nullptr;
  if (FAILED(s->GetPointer(&from)) || !from) return S_OK;
  LONG left = s->GetActualDataLength();
  // Cut into as many output samples as the data needs.
  while (left > 0) {
    IMediaSample* copy = nullptr;
    // No buffer usually means that downstream is stopping or flushing; S_FALSE asks the sender to
    // stop without raising an error.
    if (FAILED(f_->out_->GetDeliveryBuffer(&copy, nullptr, nullptr, 0)) || !copy) return S_FALSE;
    BYTE* to = nullptr;
    copy->GetPointer(&to);
    // With buffers of 192512 bytes, an input of 400000 goes out as 192512, 192512 and 14976. Only
    // the bytes are carried over, not times or flags.
    const LONG n = std::min(left, copy->GetSize());
    std::memcpy(to, from, size_t(n));
    copy->SetActualDataLength(n);
    hr = f_->out_->Deliver(copy);
    // Released before the result is checked, so that the early return leaks nothing.
    copy->Release();
    if (hr != S_OK) return hr;
    from += n;
    left -= n;
  }
  return S_OK;
}

StreamRelay::StreamRelay(const Options& options)
    : CBaseFilter("StreamRelay", nullptr, &lock_, GUID_NULL), options_(options) {
  HRESULT hr = S_OK;
  if (options_.antennaInput) antenna_ = new In(this, &hr, u"Input0", false);
  in_ = new In(this, &hr, u"In", true);
  out_ = new Out(this, &hr, options_.output);
}

StreamRelay::~StreamRelay() {
  delete antenna_;
  delete in_;
  delete out_;
}

ComPtr<IBaseFilter> StreamRelay::Create(const Options& options) {
  return ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(new StreamRelay(options)));
}

HRESULT StreamRelay::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // Claims one extra interface but returns the plain IBaseFilter pointer, so a caller may test for
  // that interface but must not call its own methods through it.
  if (options_.answers && riid == *options_.answers) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int StreamRelay::GetPinCount() { return antenna_ ? 3 : 2; }

// The output first: a tuner's stream output is its first pin.
CBasePin* StreamRelay::GetPin(int n) {
  CBasePin* pins[] = {out_, in_, antenna_};
  // The count limits the index, so the empty third slot is never reached when there is no antenna
  // input.
  return n >= 0 && n < GetPinCount() ? pins[n] : nullptr;
}

}  // namespace dshow::test
