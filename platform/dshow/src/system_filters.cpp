// File writer, async file source, null renderer, capture graph builder, and creation of
// this layer's objects by class identifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "dshow/filter.h"
#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/renderer.h"
#include "classes.h"

namespace dshow {
namespace {

// Provides the filters at both ends of a file graph, a sink that discards samples, and a helper
// that holds a graph. Samples reaching the writer's input pin go through Receive to Write, which
// puts the bytes into a file opened when the filter leaves the stopped state and closed again by
// Stop. In the other direction the source is pulled: a name must be loaded before its output pin
// is visible, and the connected parser then reads through the pin's IAsyncReader, directly or by
// queued requests. A filter lock guards state and names, while separate mutexes guard the writer's
// descriptor and the reader's request queue. Failures of open, read and write calls become
// HRESULTs by way of errno.
HRESULT ErrnoResult(int e) {
  switch (e) {
    case ENOENT:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOSPC:
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    default:
      return E_FAIL;
  }
}

// ---- File writer ----
class CFileWriter;

// Accepts any media type and hands the samples to the filter's Write. It reports that Receive can
// block because the disk write happens on the thread that delivers the sample.
class WriterInput final : public CBaseInputPin {
 public:
  WriterInput(CFileWriter* f, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT Receive(IMediaSample* s) override;
  HRESULT EndOfStream() override;
  HRESULT ReceiveCanBlock() override { return S_OK; }

 private:
  CFileWriter* writer_;
};

// Two locks are used in a fixed order: lock_ first, then io_. Pause and Stop take both, while
// Write takes io_ alone, so a sample being written holds up the closing of the file but does not
// need the filter lock.
class CFileWriter final : public CBaseFilter, public IFileSinkFilter2 {
 public:
  explicit CFileWriter(IUnknown* outer) : CBaseFilter("File writer", outer, &lock_, CLSID_FileWriter) {
    HRESULT hr = S_OK;
    pin_ = new WriterInput(this, &lock_, &hr);
  }
  // The destructor closes the file without taking io_, so no Receive may still be running when the
  // last reference goes.
  ~CFileWriter() override {
    Close();
    delete pin_;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Both interface identifiers get the same pointer, as IFileSinkFilter2 extends
    // IFileSinkFilter.
    if (riid == IID_IFileSinkFilter || riid == IID_IFileSinkFilter2)
      return GetInterface(static_cast<IFileSinkFilter2*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }

  HRESULT Pause() override {
    CAutoLock l(&lock_);
    // The file is opened only on the way out of Stopped. Going from running to paused must not
    // open it again, since that would reset end_ and, in overwrite mode, truncate what was already
    // recorded.
    if (m_State == State_Stopped) {
      HRESULT hr = Open();
      if (FAILED(hr)) return hr;
    }
    return CBaseFilter::Pause();
  }
  HRESULT Stop() override {
    CAutoLock l(&lock_);
    // The base class stops first, and then io_ is taken, which waits for a Write in progress. A
    // Write that gets the mutex afterwards finds fd_ at -1 and returns VFW_E_WRONG_STATE instead
    // of using a closed descriptor.
    HRESULT hr = CBaseFilter::Stop();
    std::lock_guard<std::mutex> g(io_);
    Close();
    return hr;
  }

  // Stores the name without touching the disk, so a bad path shows up as a failure of the next
  // Pause from Stopped. A null type leaves the previously stored type in place.
  HRESULT SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE* pmt) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    std::u16string n(name, WideLen(name));
    if (n.empty()) return E_INVALIDARG;
    name_ = n;
    if (pmt) type_ = *pmt;
    return S_OK;
  }
  // With no name set, the string comes back null and the result is E_FAIL, yet the stored type is
  // still copied out if asked for. A returned string is a new allocation that belongs to the
  // caller.
  HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override {
    if (!ppszFileName) return E_POINTER;
    CAutoLock l(&lock_);
    *ppszFileName = name_.empty() ? nullptr : TaskStrDup(name_);
    if (pmt) CopyMediaType(pmt, &type_);
    return name_.empty() ? E_FAIL : S_OK;
  }
  HRESULT SetMode(DWORD flags) override {
    // Any bit other than AM_FILE_OVERWRITE is refused. An accepted mode takes effect at the next
    // Open, not on a file that is already open.
    if (flags & ~AM_FILE_OVERWRITE) return E_INVALIDARG;
    mode_ = flags;
    return S_OK;
  }
  HRESULT GetMode(DWORD* flags) override {
    if (!flags) return E_POINTER;
    *flags = mode_;
    return S_OK;
  }

  // Writes one sample completely or returns an error. For the AVI subtype the start time is used
  // directly as a byte offset, with no division by UNITS as in the file reader. If such a sample
  // has no time, it is appended like the rest.
  HRESULT Write(IMediaSample* s) {
    BYTE* p = nullptr;
    s->GetPointer(&p);
    LONG n = s->GetActualDataLength();
    REFERENCE_TIME a = 0, b = 0;
    // A muxer (AVI) says where its bytes go through the start time; others append.
    bool positioned = pin_->CurrentMediaType().subtype == MEDIASUBTYPE_Avi && SUCCEEDED(s->GetTime(&a, &b));
    std::lock_guard<std::mutex> g(io_);
    if (fd_ < 0) return VFW_E_WRONG_STATE;
    off_t at = positioned ? off_t(a) : off_t(end_);
    if (at < 0) return E_INVALIDARG;
    LONG done = 0;
    while (done < n) {
      // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped: with n
      // = 1000 and 600 written first, the next call writes 400 bytes at offset at + 600. A call
      // interrupted by a signal is repeated.
      ssize_t w = ::pwrite(fd_, p + done, size_t(n - done), at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoResult(errno);
      }
      done += LONG(w);
    }
    // The end never moves back, because a muxer may return to fill in earlier bytes. With end_ at
    // 10000, 512 bytes written at 2048 leave it at 10000; an appended sample of 188 bytes moves it
    // to 10188.
    end_ = std::max<int64_t>(end_, int64_t(at) + n);
    return S_OK;
  }

 private:
  // Needs a file name, otherwise the move out of Stopped fails. Without AM_FILE_OVERWRITE an
  // existing file is not truncated, but writing still begins at offset 0, so old bytes past the
  // new data remain.
  HRESULT Open() {
    std::lock_guard<std::mutex> g(io_);
    if (name_.empty()) return VFW_E_NOT_FOUND;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | ((mode_ & AM_FILE_OVERWRITE) ? O_TRUNC : 0);
    fd_ = ::open(ToUtf8(name_).c_str(), flags, 0644);
    if (fd_ < 0) return ErrnoResult(errno);
    end_ = 0;
    return S_OK;
  }
  // Takes no lock itself because Stop calls it with io_ already held, and std::mutex can't be
  // locked twice by one thread. Setting fd_ to -1 makes a second call harmless.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  CCritSec lock_;
  std::mutex io_;
  WriterInput* pin_;
  std::u16string name_;
  CMediaType type_;
  DWORD mode_ = 0;
  int fd_ = -1;
  // Offset just past the furthest byte written since Open, and the place where the next appended
  // sample goes.
  int64_t end_ = 0;
};

WriterInput::WriterInput(CFileWriter* f, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("File writer input", f, lock, phr, u"in"), writer_(f) {}

HRESULT WriterInput::Receive(IMediaSample* s) {
  // The base class decides first whether the sample may be taken. Any result other than S_OK,
  // including the success code S_FALSE, goes back to the sender and nothing is written.
  HRESULT hr = CBaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  hr = writer_->Write(s);
  if (FAILED(hr)) {
    // A failed write marks the pin as broken and sends EC_ERRORABORT with the error code, so the
    // application learns of it even if the upstream filter ignores the return value.
    m_bRunTimeError = true;
    writer_->NotifyEvent(EC_ERRORABORT, hr, 0);
  }
  return hr;
}

HRESULT WriterInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  // As the last filter of its branch, the writer must report completion itself. Write has finished
  // with each sample before Receive returns, so nothing is left to drain here.
  return writer_->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

// ---- Async file source ----
GUID SniffOrNull(int fd) {
  BYTE head[512] = {};
  // pread leaves the file position alone. A file shorter than 512 bytes gives a smaller n, which
  // is passed on so that the sniffer tests only bytes really read; an empty or unreadable file
  // yields GUID_NULL.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  return n > 0 ? SniffSubtype(head, size_t(n)) : GUID_NULL;
}

class CAsyncSource;

// The reader the output pin offers. It is its own object (sharing the pin's references)
// because IPin and IAsyncReader both have BeginFlush/EndFlush with different meanings.
class FileReader final : public IAsyncReader {
 public:
  explicit FileReader(CBasePin* pin) : pin_(pin) {}
  ~FileReader() { CloseFile(); }
  // The reader has no reference count of its own. Holding IAsyncReader keeps the pin alive, and
  // the reader is a member of that pin, so it must not be deleted separately.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return pin_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return pin_->AddRef(); }
  ULONG Release() override { return pin_->Release(); }

  HRESULT Open(const std::string& path) {
    CloseFile();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoResult(errno);
    struct stat st {};
    // Only regular files are accepted, because the reader depends on a known size and on reads at
    // arbitrary offsets. A directory or pipe is reported as not found.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    fd_ = fd;
    size_ = st.st_size;
    return S_OK;
  }
  int fd() const { return fd_; }

  // Uses the caller's preferred allocator if there is one, otherwise creates a memory allocator.
  // An alignment of zero or less is raised to 1 before the properties are set. On success the
  // caller receives one reference; on failure ppActual is not written.
  HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps, IMemAllocator** ppActual) override {
    if (!pProps || !ppActual) return E_POINTER;
    ComPtr<IMemAllocator> a(pPreferred);
    if (!a) {
      HRESULT hr = CreateMemoryAllocator(a.put());
      if (FAILED(hr)) return hr;
    }
    ALLOCATOR_PROPERTIES want = *pProps, got{};
    if (want.cbAlign <= 0) want.cbAlign = 1;
    HRESULT hr = a->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    *ppActual = a.detach();
    return S_OK;
  }
  // Only queues the sample; the disk is read later, on the thread that calls WaitForNext. The
  // range in the sample's times is not checked until then, so a bad range is reported there and
  // not here.
  HRESULT Request(IMediaSample* s, DWORD_PTR user) override {
    if (!s) return E_POINTER;
    REFERENCE_TIME a = 0, b = 0;
    if (FAILED(s->GetTime(&a, &b))) return VFW_E_SAMPLE_TIME_NOT_SET;
    std::lock_guard<std::mutex> g(m_);
    if (flushing_) return VFW_E_WRONG_STATE;
    // This reference keeps the sample alive while it is queued. It passes to the caller in
    // WaitForNext, or is dropped by CloseFile if nobody collects the request.
    s->AddRef();
    queue_.push_back({s, user});
    cv_.notify_all();
    return S_OK;
  }
  HRESULT WaitForNext(DWORD timeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override {
    if (!ppSample || !pdwUser) return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    Pending p{};
    {
      std::unique_lock<std::mutex> lk(m_);
      // A flush also ends the wait, even with an empty queue. Below, an empty queue therefore
      // means VFW_E_WRONG_STATE during a flush and VFW_E_TIMEOUT otherwise.
      Time().WaitUntil(cv_, lk, DeadlineAfterMs(timeout), [&] { return flushing_ || !queue_.empty(); });
      if (queue_.empty()) return flushing_ ? VFW_E_WRONG_STATE : VFW_E_TIMEOUT;
      p = queue_.front();
      queue_.pop_front();
      if (flushing_) {
        // Requests still queued when a flush starts come back unread.
        *ppSample = p.sample;
        *pdwUser = p.user;
        return VFW_E_WRONG_STATE;
      }
    }
    // The mutex has been released by now, so a slow read holds up neither new requests nor
    // BeginFlush. A failed read still returns the sample along with the error, so the caller must
    // release it in that case too.
    HRESULT hr = SyncReadAligned(p.sample);
    *ppSample = p.sample;  // the reference taken by Request goes to the caller
    *pdwUser = p.user;
    return hr;
  }
  HRESULT SyncReadAligned(IMediaSample* s) override {
    if (!s) return E_POINTER;
    REFERENCE_TIME a = 0, b = 0;
    if (FAILED(s->GetTime(&a, &b))) return VFW_E_SAMPLE_TIME_NOT_SET;
    // Sample times carry byte positions multiplied by UNITS, which is 10,000,000. A start of 0 and
    // an end of 327,680,000,000 thus ask for 32768 bytes from offset 0. A range larger than the
    // sample's buffer is refused before any read.
    LONGLONG pos = a / UNITS, len = (b - a) / UNITS;
    if (pos < 0 || len < 0 || len > s->GetSize()) return E_INVALIDARG;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    LONG got = 0;
    HRESULT hr = ReadAt(pos, LONG(len), p, &got);
    // Set even after a short or failed read, so the sample states how many bytes are valid.
    s->SetActualDataLength(got);
    return hr;
  }
  HRESULT SyncRead(LONGLONG pos, LONG len, BYTE* buf) override {
    if (!buf) return E_POINTER;
    if (pos < 0 || len < 0) return E_INVALIDARG;
    LONG got = 0;
    return ReadAt(pos, len, buf, &got);
  }
  // The size was taken when the file was opened. Both values are equal since a local file is
  // available in full.
  HRESULT Length(LONGLONG* total, LONGLONG* available) override {
    if (!total || !available) return E_POINTER;
    if (fd_ < 0) return E_UNEXPECTED;
    *total = *available = size_;
    return S_OK;
  }
  HRESULT BeginFlush() override {
    {
      std::lock_guard<std::mutex> g(m_);
      // The flag is changed under the mutex so that a waiter can't miss it between testing its
      // condition and going to sleep.
      flushing_ = true;
    }
    cv_.notify_all();
    return S_OK;
  }
  HRESULT EndFlush() override {
    std::lock_guard<std::mutex> g(m_);
    flushing_ = false;
    return S_OK;
  }

 private:
  // S_FALSE when the read stops short at the end of the file.
  HRESULT ReadAt(LONGLONG pos, LONG len, BYTE* buf, LONG* got) {
    *got = 0;
    if (fd_ < 0) return E_UNEXPECTED;
    // In a 1000-byte file, a request for 200 bytes at 900 reads 100, then gets 0 at the end, and
    // returns S_FALSE with *got at 100.
    while (*got < len) {
      ssize_t r = ::pread(fd_, buf + *got, size_t(len - *got), off_t(pos + *got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoResult(errno);
      }
      if (r == 0) break;
      *got += LONG(r);
    }
    return *got == len ? S_OK : S_FALSE;
  }
  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard<std::mutex> g(m_);
    // Each queued entry still owns the reference taken by Request, so it must be released before
    // the queue is cleared.
    for (auto& p : queue_) p.sample->Release();
    queue_.clear();
  }

  struct Pending {
    IMediaSample* sample;
    DWORD_PTR user;
  };
  CBasePin* pin_;
  int fd_ = -1;
  LONGLONG size_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool flushing_ = false;
};

class AsyncOutput final : public CBasePin {
 public:
  AsyncOutput(CBaseFilter* f, CCritSec* lock, HRESULT* phr) : CBasePin("Async output", f, lock, phr, u"Output", PINDIR_OUTPUT) {}
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The reader is a member object and not a base of the pin, so this interface has to be
    // answered with its address.
    if (riid == IID_IAsyncReader) return GetInterface(&reader_, ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    if (!(pmt->majortype == MEDIATYPE_Stream)) return S_FALSE;
    // A receiver may name the exact subtype or leave it as GUID_NULL, which counts as not
    // specified.
    return pmt->subtype == type_.subtype || pmt->subtype == GUID_NULL ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int pos, CMediaType* pmt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = type_;
    return S_OK;
  }
  // Flushing travels downstream, so it is refused on an output pin. A flush of pending reads goes
  // through the reader's own methods of the same name.
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }

  FileReader& reader() { return reader_; }
  void SetType(const CMediaType& mt) { type_ = mt; }

 private:
  // The reader only stores this pointer while the pin is being built and makes no call through it.
  FileReader reader_{this};
  CMediaType type_;
};

class CAsyncSource final : public CBaseFilter, public IFileSourceFilter {
 public:
  explicit CAsyncSource(IUnknown* outer) : CBaseFilter("Async file source", outer, &lock_, CLSID_AsyncReader) {
    HRESULT hr = S_OK;
    pin_ = new AsyncOutput(this, &lock_, &hr);
  }
  ~CAsyncSource() override { delete pin_; }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return loaded_ ? 1 : 0; }
  // The pin exists from construction but stays hidden until Load succeeds, because it has no media
  // type to offer before that.
  CBasePin* GetPin(int n) override { return loaded_ && n == 0 ? pin_ : nullptr; }

  HRESULT Load(LPCOLESTR name, const AM_MEDIA_TYPE* pmt) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    // A filter can be loaded once. A failed Open leaves loaded_ false, so another name can still
    // be tried.
    if (loaded_) return E_UNEXPECTED;
    std::u16string n(name, WideLen(name));
    HRESULT hr = pin_->reader().Open(ToUtf8(n));
    if (FAILED(hr)) return hr;
    CMediaType mt;
    // A type given by the caller is used as it stands and the content is not examined. Otherwise
    // the subtype is sniffed, and unrecognised content is offered as a stream with subtype
    // GUID_NULL.
    if (pmt) {
      mt = *pmt;
    } else {
      mt.majortype = MEDIATYPE_Stream;
      mt.subtype = SniffOrNull(pin_->reader().fd());
      mt.formattype = FORMAT_None;
    }
    pin_->SetType(mt);
    name_ = n;
    type_ = mt;
    loaded_ = true;
    // Comes after loaded_ is set, since the pin count has now gone from 0 to 1 and existing pin
    // enumerators are out of date.
    IncrementPinVersion();
    return S_OK;
  }
  HRESULT GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override {
    if (!ppszFileName) return E_POINTER;
    CAutoLock l(&lock_);
    if (!loaded_) {
      *ppszFileName = nullptr;
      return E_FAIL;
    }
    *ppszFileName = TaskStrDup(name_);
    if (pmt) CopyMediaType(pmt, &type_);
    return S_OK;
  }

 private:
  CCritSec lock_;
  AsyncOutput* pin_;
  bool loaded_ = false;
  std::u16string name_;
  CMediaType type_;
};

// ---- Null renderer ----
class CNullRenderer final : public CBaseRenderer {
 public:
  explicit CNullRenderer(IUnknown* outer) : CBaseRenderer(CLSID_NullRenderer, "Null Renderer", outer, nullptr) {}
  DECLARE_IUNKNOWN
  // Any type, including types attached to samples.
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  // Reports success without looking at the sample, so its data is simply dropped.
  HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }
};

// ---- Capture graph builder (creation and the graph it works on) ----
class CCaptureGraphBuilder final : public CUnknown, public ICaptureGraphBuilder2 {
 public:
  explicit CCaptureGraphBuilder(IUnknown* outer) : CUnknown("Capture graph builder", outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ICaptureGraphBuilder2) return GetInterface(static_cast<ICaptureGraphBuilder2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT SetFiltergraph(IGraphBuilder* pfg) override {
    if (!pfg) return E_POINTER;
    // The graph can be set once. This also fails after GetFiltergraph has created one, so a caller
    // with its own graph must set it first.
    if (graph_) return E_UNEXPECTED;
    graph_ = pfg;
    return S_OK;
  }
  HRESULT GetFiltergraph(IGraphBuilder** ppfg) override {
    if (!ppfg) return E_POINTER;
    // Creates the graph on first request and keeps it, so later calls return the same one. The
    // caller gets its own reference in addition to the one held here.
    if (!graph_) {
      HRESULT hr = CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void());
      if (FAILED(hr)) return hr;
    }
    *ppfg = graph_.get();
    graph_->AddRef();
    return S_OK;
  }
  HRESULT SetOutputFileName(const GUID*, LPCOLESTR, IBaseFilter**, IUnknown**) override { return E_NOTIMPL; }
  HRESULT FindInterface(const GUID*, const GUID*, IBaseFilter*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT RenderStream(const GUID*, const GUID*, IUnknown*, IBaseFilter*, IBaseFilter*) override { return E_NOTIMPL; }

 private:
  ComPtr<IGraphBuilder> graph_;
};

}  // namespace

// These functions return a new object with no reference or interface handed out yet; the Create
// functions below pass them to CreateVia together with the requested interface.
CUnknown* NewFileWriter(LPUNKNOWN outer, HRESULT*) { return new CFileWriter(outer); }
CUnknown* NewAsyncSource(LPUNKNOWN outer, HRESULT*) { return new CAsyncSource(outer); }
CUnknown* NewNullRenderer(LPUNKNOWN outer, HRESULT*) { return new CNullRenderer(outer); }
CUnknown* NewCaptureGraphBuilder(LPUNKNOWN outer, HRESULT*) { return new CCaptureGraphBuilder(outer); }

HRESULT CreateFileWriter(IUnknown* outer, REFIID riid, void** ppv) { return CreateVia(NewFileWriter, outer, riid, ppv); }
HRESULT CreateAsyncFileSource(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateVia(NewAsyncSource, outer, riid, ppv);
}
HRESULT CreateNullRenderer(IUnknown* outer, REFIID riid, void** ppv) { return CreateVia(NewNullRenderer, outer, riid, ppv); }
HRESULT CreateCaptureGraphBuilder(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateVia(NewCaptureGraphBuilder, outer, riid, ppv);
}

// Tests the start of a file against known signatures and returns GUID_NULL if none fits. Each test
// checks n before it touches a byte, so short input is allowed.
GUID SniffSubtype(const BYTE* d, size_t n) {
  // Transport packets are 188 bytes long, so the sync byte must repeat at 188, and also at 376 if
  // that much was read. With a full 512-byte head all three positions are checked; with 200 bytes
  // only the first two.
  if (n >= 189 && d[0] == 0x47 && d[188] == 0x47 && (n < 377 || d[376] == 0x47)) return MEDIASUBTYPE_MPEG2_TRANSPORT;
  if (n >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xBA) {
    // Both program stream kinds share the pack start code, and the top bits of the next byte tell
    // them apart: 0x44 masked with 0xC0 gives 0x40 for MPEG-2, and 0x21 masked with 0xF0 gives
    // 0x20 for MPEG-1.
    if ((d[4] & 0xC0) == 0x40) return MEDIASUBTYPE_MPEG2_PROGRAM;
    if ((d[4] & 0xF0) == 0x20) return MEDIASUBTYPE_MPEG1System;
  }
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are left out of the
  // comparison.
  if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "AVI ", 4) == 0) return MEDIASUBTYPE_Avi;
  static const BYTE asf[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  if (n >= 16 && std::memcmp(d, asf, 16) == 0) return MEDIASUBTYPE_Asf;
  return GUID_NULL;
}

}  // namespace dshow
