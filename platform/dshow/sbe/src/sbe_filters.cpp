// The stream-buffer sink, source, recorder and configuration object over the backing-file
// store.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "com/factory.h"
#include "dshow/filter.h"
#include "dshow/sbe/sbe.h"
#include "dshow/sbe/store.h"
#include "dshow/source.h"
#include "win/clock.h"
#include "win/files.h"

namespace dshow::sbe {
namespace {

constexpr LONG kOutputBuffer = 2 << 20;  // larger samples than this are dropped by the source
constexpr size_t kMaxFolder = 1000;

// Settings under the caller's key (defaults when a value is absent or out of range).
struct Settings {
  std::string folder;
  DWORD minFiles = 6, maxFiles = 8, fileSeconds = 300;
};

DWORD ReadDword(HKEY key, const char* name, DWORD fallback) {
  DWORD v = 0, type = 0, size = sizeof v;
  if (!key || RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v)
    return fallback;
  return v;
}

Settings ReadSettings(HKEY key) {
  Settings s;
  s.minFiles = std::clamp<DWORD>(ReadDword(key, "MinFiles", s.minFiles), 1, 100);
  s.maxFiles = std::clamp<DWORD>(ReadDword(key, "MaxFiles", s.maxFiles), s.minFiles, 100);
  s.fileSeconds = std::clamp<DWORD>(ReadDword(key, "FileSeconds", s.fileSeconds), 1, 86400);
  char text[kMaxFolder + 1] = {};
  DWORD type = 0, size = kMaxFolder;
  if (key && RegQueryValueEx(key, "Folder", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
      type == REG_SZ)
    s.folder.assign(text, strnlen(text, std::min<size_t>(size, kMaxFolder)));
  // The default is the user's own folder: a shared temporary path could be made in advance by
  // another user (a link or a folder of theirs) and would hand them the buffered programme.
  if (s.folder.empty()) s.folder = (win::vantra_home() / "sbe").string();
  return s;
}

// A handle of the object's own on the key handed over with SetHKEY, so that the caller may
// close its handle once the call returns. A key that is gone (deleted since the caller opened
// it) is refused: the settings written through it would be lost and the buffer would land in
// the default folder.
class OwnedKey {
 public:
  OwnedKey() = default;
  ~OwnedKey() { Reset(); }
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  HRESULT Take(HKEY key, REGSAM sam) {
    HKEY own = nullptr;
    if (!key || RegOpenKeyEx(key, nullptr, 0, sam, &own) != ERROR_SUCCESS) return E_INVALIDARG;
    Reset();
    key_ = own;
    return S_OK;
  }
  HKEY get() const { return key_; }

 private:
  void Reset() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY key_ = nullptr;
};

// ---- configuration object ----

class CConfig final : public CUnknown, public IStreamBufferInitialize, public IStreamBufferConfigure {
 public:
  explicit CConfig(IUnknown* outer) : CUnknown("StreamBufferConfig", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IStreamBufferInitialize) return GetInterface(static_cast<IStreamBufferInitialize*>(this), ppv);
    if (riid == IID_IStreamBufferConfigure) return GetInterface(static_cast<IStreamBufferConfigure*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT SetHKEY(HKEY key) override { return key_.Take(key, KEY_READ | KEY_SET_VALUE); }
  HRESULT SetDirectory(LPCWSTR folder) override {
    if (!key_.get()) return E_UNEXPECTED;
    if (!folder) return E_POINTER;
    const std::u16string_view w(folder, std::min<size_t>(std::char_traits<char16_t>::length(folder), kMaxFolder));
    const std::string text = ToUtf8(w);
    if (text.empty() || text.size() > kMaxFolder) return E_INVALIDARG;
    return Set("Folder", REG_SZ, text.c_str(), DWORD(text.size() + 1));
  }
  HRESULT GetDirectory(LPWSTR* folder) override {
    if (!folder) return E_POINTER;
    const std::string text = ReadSettings(key_.get()).folder;
    std::u16string w(text.begin(), text.end());
    auto* out = static_cast<char16_t*>(CoTaskMemAlloc((w.size() + 1) * sizeof(char16_t)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = 0;
    *folder = out;
    return S_OK;
  }
  HRESULT SetBackingFileCount(DWORD minFiles, DWORD maxFiles) override {
    if (!key_.get()) return E_UNEXPECTED;
    if (minFiles < 1 || maxFiles < minFiles || maxFiles > 100) return E_INVALIDARG;
    const HRESULT hr = Set("MinFiles", REG_DWORD, &minFiles, sizeof minFiles);
    return FAILED(hr) ? hr : Set("MaxFiles", REG_DWORD, &maxFiles, sizeof maxFiles);
  }
  HRESULT GetBackingFileCount(DWORD* minFiles, DWORD* maxFiles) override {
    if (!minFiles || !maxFiles) return E_POINTER;
    const Settings s = ReadSettings(key_.get());
    *minFiles = s.minFiles;
    *maxFiles = s.maxFiles;
    return S_OK;
  }
  HRESULT SetBackingFileDuration(DWORD seconds) override {
    if (!key_.get()) return E_UNEXPECTED;
    if (seconds < 1 || seconds > 86400) return E_INVALIDARG;
    return Set("FileSeconds", REG_DWORD, &seconds, sizeof seconds);
  }
  HRESULT GetBackingFileDuration(DWORD* seconds) override {
    if (!seconds) return E_POINTER;
    *seconds = ReadSettings(key_.get()).fileSeconds;
    return S_OK;
  }

 private:
  HRESULT Set(const char* name, DWORD type, const void* data, DWORD size) {
    return RegSetValueEx(key_.get(), name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS ? S_OK : E_FAIL;
  }
  OwnedKey key_;
};

// ---- sink ----

class CSink;

class SinkInput final : public CBaseInputPin {
 public:
  SinkInput(CSink* f, CCritSec* lock, HRESULT* phr, LPCWSTR name, uint8_t index);
  HRESULT CheckMediaType(const CMediaType* pmt) override { return pmt ? S_OK : E_POINTER; }
  HRESULT Receive(IMediaSample* sample) override;

 private:
  CSink* sink_;
  uint8_t index_;
};

class CRecorder final : public CUnknown, public IStreamBufferRecordControl {
 public:
  CRecorder(std::shared_ptr<Store> store, std::filesystem::path file)
      : CUnknown("StreamBufferRecorder", nullptr), store_(std::move(store)), file_(std::move(file)) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IStreamBufferRecordControl) return GetInterface(static_cast<IStreamBufferRecordControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Start(REFERENCE_TIME*) override {
    if (started_) return E_UNEXPECTED;
    started_ = store_->StartRecording(file_);
    result_ = started_ ? S_OK : E_FAIL;
    return result_;
  }
  HRESULT Stop(REFERENCE_TIME) override {
    if (!started_ || stopped_) return E_UNEXPECTED;
    store_->StopRecording();
    stopped_ = true;
    return S_OK;
  }
  HRESULT GetRecordingStatus(HRESULT* result, BOOL* started, BOOL* stopped) override {
    if (result) *result = result_;
    if (started) *started = started_;
    if (stopped) *stopped = stopped_;
    return S_OK;
  }

 private:
  std::shared_ptr<Store> store_;
  std::filesystem::path file_;
  bool started_ = false, stopped_ = false;
  HRESULT result_ = S_OK;
};

class CSink final : public CBaseFilter, public IStreamBufferInitialize, public IStreamBufferSink {
 public:
  explicit CSink(IUnknown* outer) : CBaseFilter("StreamBufferSink", outer, &lock_, CLSID_StreamBufferSink) {
    HRESULT hr = S_OK;
    inputs_[0] = std::make_unique<SinkInput>(this, &lock_, &hr, u"DVR In - 1", 0);
    inputs_[1] = std::make_unique<SinkInput>(this, &lock_, &hr, u"DVR In - 2", 1);
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IStreamBufferInitialize) return GetInterface(static_cast<IStreamBufferInitialize*>(this), ppv);
    if (riid == IID_IStreamBufferSink) return GetInterface(static_cast<IStreamBufferSink*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override { return n >= 0 && n < 2 ? inputs_[n].get() : nullptr; }

  HRESULT SetHKEY(HKEY key) override {
    CAutoLock l(&lock_);
    return key_.Take(key, KEY_READ);
  }
  HRESULT LockProfile(LPCWSTR) override {
    CAutoLock l(&lock_);
    return OpenStore() ? S_OK : E_FAIL;
  }
  HRESULT IsProfileLocked() override { return store_ ? S_OK : S_FALSE; }
  HRESULT CreateRecorder(LPCWSTR file, DWORD, IUnknown** recorder) override {
    if (!file || !recorder) return E_POINTER;
    CAutoLock l(&lock_);
    if (!store_ && !OpenStore()) return E_UNEXPECTED;
    const std::string path = ToUtf8(std::u16string_view(file, std::min<size_t>(std::char_traits<char16_t>::length(file), kMaxFolder)));
    if (path.empty()) return E_INVALIDARG;
    auto* r = new CRecorder(store_, path);
    return r->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(recorder));
  }
  HRESULT Pause() override {
    CAutoLock l(&lock_);
    if (IsStopped() && !store_ && !OpenStore()) return E_FAIL;
    return CBaseFilter::Pause();
  }
  // The graph's clock and start time, copied for the streaming threads that stamp samples.
  HRESULT Run(REFERENCE_TIME start) override {
    CAutoLock l(&lock_);
    {
      std::lock_guard g(timeLock_);
      clock_ = ComPtr<IReferenceClock>(m_pClock);
      runStart_ = start;
      // The buffer's time goes on from its last stamp: a run after a stop starts the graph's
      // stream time at 0 again, which would stamp every sample with the last time until the
      // stream time caught up (a recording made then had no span). A run after a pause goes on
      // from the paused stream time, which is about the last stamp, and adds nothing.
      REFERENCE_TIME now = 0;
      const REFERENCE_TIME streamNow = clock_ && SUCCEEDED(clock_->GetTime(&now)) ? now - start : 0;
      runBase_ = std::max<REFERENCE_TIME>(0, last_ - std::max<REFERENCE_TIME>(0, streamNow));
    }
    return CBaseFilter::Run(start);
  }
  HRESULT Stop() override {
    CAutoLock l(&lock_);
    {
      std::lock_guard g(timeLock_);
      clock_.reset();
    }
    return CBaseFilter::Stop();
  }

  std::shared_ptr<Store> StoreOf() {
    CAutoLock l(&lock_);
    return store_;
  }
  // Stream-buffer time of a sample arriving now: the graph's stream time, kept growing.
  void Take(uint8_t pin, IMediaSample* sample) {
    std::shared_ptr<Store> store;
    {
      CAutoLock l(&lock_);
      store = store_;
    }
    if (!store || !sample) return;
    BYTE* data = nullptr;
    const LONG n = sample->GetActualDataLength();
    if (FAILED(sample->GetPointer(&data)) || !data || n < 0 || uint32_t(n) > kMaxSample) return;
    Record r;
    r.pin = pin;
    r.flags = uint8_t((sample->IsSyncPoint() == S_OK ? kFlagSyncPoint : 0) |
                      (sample->IsDiscontinuity() == S_OK ? kFlagDiscontinuity : 0));
    std::lock_guard g(timeLock_);
    REFERENCE_TIME now = 0;
    if (!clock_ || FAILED(clock_->GetTime(&now))) now = win::clock().now() - origin_;
    else now = now - runStart_ + runBase_;
    r.start = std::max<int64_t>({now, last_, 0});
    last_ = r.start;
    REFERENCE_TIME s = 0, e = 0;
    r.stop = sample->GetTime(&s, &e) == S_OK && e > s ? r.start + (e - s) : r.start;
    r.data.assign(data, data + n);
    store->Write(r);
  }

 private:
  bool OpenStore() {
    std::vector<StreamType> streams;
    for (auto& in : inputs_) {
      StreamType t;
      if (in->IsConnected()) {
        CMediaType mt;
        in->ConnectionMediaType(&mt);
        t.major = mt.majortype;
        t.subtype = mt.subtype;
        t.formatType = mt.formattype;
        if (mt.pbFormat && mt.cbFormat) t.format.assign(mt.pbFormat, mt.pbFormat + std::min<ULONG>(mt.cbFormat, kMaxFormat));
      }
      streams.push_back(std::move(t));
    }
    const Settings s = ReadSettings(key_.get());
    auto store = std::make_shared<Store>();
    if (!store->Open({s.folder, s.minFiles, s.maxFiles, s.fileSeconds}, streams)) return false;
    store_ = std::move(store);
    last_ = 0;
    origin_ = win::clock().now();
    return true;
  }

  CCritSec lock_;
  std::unique_ptr<SinkInput> inputs_[2];
  OwnedKey key_;
  std::shared_ptr<Store> store_;
  std::mutex timeLock_;
  ComPtr<IReferenceClock> clock_;
  REFERENCE_TIME runStart_ = 0, runBase_ = 0;
  int64_t last_ = 0, origin_ = 0;
};

SinkInput::SinkInput(CSink* f, CCritSec* lock, HRESULT* phr, LPCWSTR name, uint8_t index)
    : CBaseInputPin("StreamBufferSink input", f, lock, phr, name), sink_(f), index_(index) {}

HRESULT SinkInput::Receive(IMediaSample* sample) {
  const HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  sink_->Take(index_, sample);
  return S_OK;
}

// ---- source ----

class CSbeSource;

class SourceOutput final : public CSourceStream {
 public:
  SourceOutput(CSbeSource* f, HRESULT* phr, LPCWSTR name, int pin);
  HRESULT GetMediaType(CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadStartPlay() override;
  // From `time` on; `sync`: pictures begin at a sync point.
  void Reposition(int64_t time, bool sync);

 private:
  CSbeSource* source_;
  int pin_;
  std::unique_ptr<Store::Reader> reader_;
  int64_t segment_ = 0;
  REFERENCE_TIME base_ = 0;
  bool newSegment_ = true;
};

class CSbeSource final : public CSource,
                         public IStreamBufferInitialize,
                         public IStreamBufferSource,
                         public IStreamBufferMediaSeeking,
                         public IFileSourceFilter {
 public:
  explicit CSbeSource(IUnknown* outer) : CSource("StreamBufferSource", outer, CLSID_StreamBufferSource) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IStreamBufferInitialize) return GetInterface(static_cast<IStreamBufferInitialize*>(this), ppv);
    if (riid == IID_IStreamBufferSource) return GetInterface(static_cast<IStreamBufferSource*>(this), ppv);
    if (riid == IID_IStreamBufferMediaSeeking) return GetInterface(static_cast<IStreamBufferMediaSeeking*>(this), ppv);
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT SetHKEY(HKEY) override { return S_OK; }
  HRESULT SetStreamSink(IUnknown* sink) override {
    if (!sink) return E_POINTER;
    ComPtr<IStreamBufferSink> iface;
    if (FAILED(sink->QueryInterface(IID_IStreamBufferSink, iface.put_void()))) return E_INVALIDARG;
    auto* s = dynamic_cast<CSink*>(iface.get());
    if (!s) return E_INVALIDARG;
    auto store = s->StoreOf();
    return store ? Attach(store) : E_UNEXPECTED;
  }
  HRESULT Load(LPCOLESTR file, const AM_MEDIA_TYPE*) override {
    if (!file) return E_POINTER;
    auto store = std::make_shared<Store>();
    const std::string path = ToUtf8(std::u16string_view(file, std::min<size_t>(std::char_traits<char16_t>::length(file), 4096)));
    if (!store->Load(path)) return E_FAIL;
    finished_ = true;
    return Attach(store);
  }
  // A recording loaded from its file: nothing is written to it any more, so its end is the
  // end of the stream (a live buffer waits for the sink instead).
  bool Finished() const { return finished_; }
  HRESULT GetCurFile(LPOLESTR*, AM_MEDIA_TYPE*) override { return E_NOTIMPL; }

  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
    auto store = StoreOf();
    if (!store) return E_UNEXPECTED;
    store->Available(earliest, latest);
    return S_OK;
  }
  // The time of the sample presented now: the segment's start plus the graph's stream time
  // since, at the rate; never beyond what was delivered.
  HRESULT GetCurrentPosition(LONGLONG* current) override {
    if (!current) return E_POINTER;
    auto store = StoreOf();
    if (!store) return E_UNEXPECTED;
    int64_t earliest = 0, latest = 0;
    store->Available(&earliest, &latest);
    int64_t pos = 0;
    {
      CAutoLock state(pStateLock());  // the clock and start time change under it
      std::lock_guard g(posLock_);
      pos = segStart_;
      REFERENCE_TIME t = 0;
      if (!IsStopped() && SUCCEEDED(StreamTime(&t)) && t > segBase_) pos += int64_t(double(t - segBase_) * rate_);
    }
    pos = std::min<int64_t>(pos, std::max<int64_t>(position_.load(), segStart_));
    *current = std::clamp(pos, earliest, std::max(earliest, latest));
    return S_OK;
  }
  // Where a new segment begins: its stream-buffer time and the graph's stream time then.
  void Segment(int64_t start, REFERENCE_TIME base) {
    std::lock_guard g(posLock_);
    segStart_ = start;
    segBase_ = base;
  }
  HRESULT SetPositions(LONGLONG* current, DWORD flags, LONGLONG*, DWORD) override {
    if (!current) return E_POINTER;
    if ((flags & 0x3) != AM_SEEKING_AbsolutePositioning) return E_INVALIDARG;
    if (!StoreOf()) return E_UNEXPECTED;
    const int64_t to = std::max<LONGLONG>(*current, 0);
    position_ = to;
    for (auto* p : m_paStreams) static_cast<SourceOutput*>(p)->Restart([&] { static_cast<SourceOutput*>(p)->Reposition(to, true); });
    return S_OK;
  }
  HRESULT SetRate(double rate) override {
    if (!(rate > 0.0) || rate > 16.0) return E_INVALIDARG;
    LONGLONG now = 0;
    GetCurrentPosition(&now);
    {
      std::lock_guard g(posLock_);
      rate_ = rate;
    }
    return SetPositions(&now, AM_SEEKING_AbsolutePositioning, nullptr, 0);
  }
  HRESULT GetRate(double* rate) override {
    if (!rate) return E_POINTER;
    std::lock_guard g(posLock_);
    *rate = rate_;
    return S_OK;
  }
  // The stream-buffer time of the last sample delivered: the position playing.
  void Delivered(int64_t time) {
    int64_t seen = position_.load();
    while (time > seen && !position_.compare_exchange_weak(seen, time)) {
    }
  }

  std::shared_ptr<Store> StoreOf() {
    CAutoLock l(pStateLock());
    return store_;
  }
  double Rate() {
    std::lock_guard g(posLock_);
    return rate_;
  }

 private:
  HRESULT Attach(std::shared_ptr<Store> store) {
    CAutoLock l(pStateLock());
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    const auto streams = store->Streams();
    if (streams.empty()) return E_FAIL;
    store_ = std::move(store);
    if (m_paStreams.empty()) {
      HRESULT hr = S_OK;
      // "DVR Out - 1" plays the sink's second input (sound), "DVR Out - 2" its first (picture).
      new SourceOutput(this, &hr, u"DVR Out - 1", streams.size() > 1 ? 1 : 0);
      if (streams.size() > 1) new SourceOutput(this, &hr, u"DVR Out - 2", 0);
    }
    int64_t earliest = 0;
    store_->Available(&earliest, nullptr);
    for (auto* p : m_paStreams) static_cast<SourceOutput*>(p)->Reposition(earliest, false);
    position_ = earliest;
    return S_OK;
  }

  std::shared_ptr<Store> store_;
  std::mutex posLock_;
  std::atomic<int64_t> position_{0};
  bool finished_ = false;  // loaded from a recording file (set before the streams run)
  int64_t segStart_ = 0;
  REFERENCE_TIME segBase_ = 0;
  double rate_ = 1.0;
};

SourceOutput::SourceOutput(CSbeSource* f, HRESULT* phr, LPCWSTR name, int pin)
    : CSourceStream("StreamBufferSource output", phr, f, name), source_(f), pin_(pin) {}

HRESULT SourceOutput::GetMediaType(CMediaType* pmt) {
  auto store = source_->StoreOf();
  if (!store || !pmt) return E_UNEXPECTED;
  const auto streams = store->Streams();
  if (size_t(pin_) >= streams.size()) return E_UNEXPECTED;
  const StreamType& t = streams[size_t(pin_)];
  *pmt = CMediaType(&t.major);
  pmt->SetSubtype(&t.subtype);
  pmt->SetFormatType(&t.formatType);
  if (!t.format.empty()) pmt->SetFormat(t.format.data(), ULONG(t.format.size()));
  pmt->SetVariableSize();
  return S_OK;
}

HRESULT SourceOutput::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  props->cBuffers = std::max<LONG>(props->cBuffers, 8);
  props->cbBuffer = std::max<LONG>(props->cbBuffer, kOutputBuffer);
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = alloc->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
}

void SourceOutput::Reposition(int64_t time, bool sync) {
  auto store = source_->StoreOf();
  if (!store) return;
  reader_ = std::make_unique<Store::Reader>(store);
  const auto streams = store->Streams();
  const bool video = size_t(pin_) < streams.size() && streams[size_t(pin_)].major == MEDIATYPE_Video;
  reader_->Seek(time, video && sync ? pin_ : -1);
  segment_ = time;
  // Samples of the new segment follow the graph's clock from where it stands.
  REFERENCE_TIME now = 0;
  base_ = SUCCEEDED(source_->StreamTime(&now)) && now > 0 ? now : 0;
  source_->Segment(time, base_);
  newSegment_ = true;
}

HRESULT SourceOutput::OnThreadStartPlay() { return S_OK; }

// Waits for the next record of this output (polling while the sink has not written it yet,
// leaving as soon as the thread is told to stop) and copies it into the sample with times
// from the segment's start, scaled by the rate.
HRESULT SourceOutput::FillBuffer(IMediaSample* sample) {
  if (!reader_) return S_FALSE;
  Record r;
  for (;;) {
    const Parse p = reader_->Next(&r);
    if (p == Parse::Bad) return E_FAIL;  // a damaged file: playback ends with an error event
    if (p == Parse::Ok) {
      if (r.pin != pin_) continue;
      BYTE* data = nullptr;
      if (FAILED(sample->GetPointer(&data)) || !data) return E_FAIL;
      if (r.data.size() > size_t(sample->GetSize())) continue;  // larger than any buffer: dropped
      break;
    }
    if (source_->Finished()) return S_FALSE;  // the recording's end: end of stream
    DWORD com = 0;
    if (CheckRequest(&com)) {
      // Told to stop while nothing new is there: an empty sample, so the loop sees the request.
      sample->SetActualDataLength(0);
      sample->SetTime(nullptr, nullptr);
      return S_OK;
    }
    win::clock().sleep_ms(5);
  }
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  std::memcpy(data, r.data.data(), r.data.size());
  sample->SetActualDataLength(LONG(r.data.size()));
  const double rate = source_->Rate();
  REFERENCE_TIME start = base_ + REFERENCE_TIME(double(r.start - segment_) / rate);
  REFERENCE_TIME stop = base_ + REFERENCE_TIME(double(r.stop - segment_) / rate);
  source_->Delivered(r.start);
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(r.sync() ? TRUE : FALSE);
  sample->SetDiscontinuity((newSegment_ || (r.flags & kFlagDiscontinuity)) ? TRUE : FALSE);
  newSegment_ = false;
  return S_OK;
}

CUnknown* NewSink(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CSink(outer); }
CUnknown* NewSource(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CSbeSource(outer); }
CUnknown* NewConfig(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CConfig(outer); }

const CFactoryTemplate kClasses[] = {
    {u"StreamBufferSink", &CLSID_StreamBufferSink, NewSink, nullptr, nullptr},
    {u"StreamBufferSource", &CLSID_StreamBufferSource, NewSource, nullptr, nullptr},
    {u"StreamBufferConfig", &CLSID_StreamBufferConfig, NewConfig, nullptr, nullptr},
};

struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClasses, 3); }
} g_autoRegister;

}  // namespace

void RegisterStreamBufferClasses() { com::RegisterBuiltinClasses(kClasses, 3); }

}  // namespace dshow::sbe

extern "C" void vantra_dshow_sbe_classes() {}
