/*
 * Splits MPEG, AVI and ASF files into elementary streams for DirectShow, with libavformat doing
 * the parsing. Bytes come from a connected async reader or from a file opened by path. Opening
 * probes the content, builds one output pin per usable stream and swaps both into the filter
 * together. A reading thread then turns packets into items for each pin's queue, and a thread per
 * pin delivers them downstream. A seek or rate change flushes, joins those threads, moves the
 * demultiplexer and starts them again with a new segment. Positions are in 100 ns units counted
 * from the file's own start time.
 */
#include "avmedia/splitter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "avmedia/samples.h"
#include "com/factory.h"
#include "dshow/base.h"
#include "dshow/filter.h"
#include "dshow/guids.h"
#include "dshow/media_time_seeking.h"
#include "dshow/setup.h"

namespace dshow::avmedia {

namespace {

constexpr int kIoBuffer = 64 * 1024;
// One tick is 1/10,000,000 s, so rescaling libavformat's 1,500,000 microseconds to this base gives
// 15,000,000.
constexpr AVRational kHundredNs{1, 10000000};
constexpr size_t kMaxPath = 4096;
constexpr DWORD kSeekCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                            AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;

// The filter keeps a reference to its entry, so an entry has to outlive each filter built from it.
struct ClassInfo {
  const CLSID* clsid;
  const char16_t* name;
  Container container;
  const char* format;  // the one libavformat demuxer the class opens
};

// Positions matter: NewSplitter<N> picks its entry by index, so this order must match the one in
// kClasses.
const ClassInfo kInfos[] = {
    {&CLSID_MPEG1Splitter, u"MPEG Splitter", Container::Mpeg, "mpeg"},
    {&CLSID_AviSplitter, u"AVI Splitter", Container::Avi, "avi"},
    {&CLSID_WMAsfReader, u"WM ASF Reader", Container::Asf, "asf"},
};

// Where the demultiplexer reads: the reader of a connected file source, or a file of its own.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes read (0 at the end), or a negative AVERROR.
  virtual int Read(int64_t pos, uint8_t* buf, int len) = 0;
  // Length in bytes as known now, or a negative value when it cannot be told.
  virtual int64_t Size() = 0;
};

// Holds its own reference on the reader for as long as the demultiplexer may read from it.
class ReaderSource final : public ByteSource {
 public:
  explicit ReaderSource(IAsyncReader* reader) : reader_(reader) { reader_->AddRef(); }
  ~ReaderSource() override { reader_->Release(); }
  // Cuts a request at the end of the data: at position 65,536 of 100,000 bytes, a request for
  // 65,536 becomes 34,464. Libavformat asks for whole buffers, so the last request of a file often
  // runs past the end.
  int Read(int64_t pos, uint8_t* buf, int len) override {
    const int64_t size = Size();
    if (size < 0) return AVERROR(EIO);
    if (pos >= size) return 0;
    const int n = int(std::min<int64_t>(len, size - pos));
    const HRESULT hr = reader_->SyncRead(pos, n, buf);
    return FAILED(hr) ? AVERROR(EIO) : n;
  }
  // Counts the bytes available now and not the final total, so a source still filling up seems to
  // end where its data ends.
  int64_t Size() override {
    LONGLONG total = 0, available = 0;
    return SUCCEEDED(reader_->Length(&total, &available)) ? std::max<LONGLONG>(0, available) : -1;
  }

 private:
  IAsyncReader* reader_;
};

// Owns the descriptor and closes it when destroyed.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  // pread takes the position as an argument, so the lseek in Size cannot disturb a read. A call
  // interrupted by a signal is simply repeated.
  int Read(int64_t pos, uint8_t* buf, int len) override {
    for (;;) {
      const ssize_t r = ::pread(fd_, buf, size_t(len), off_t(pos));
      if (r >= 0) return int(r);
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  int64_t Size() override {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? -1 : int64_t(end);
  }

 private:
  int fd_;
};

// An opened file: the demultiplexer reading through a byte source.
class Demuxer {
 public:
  // The format context goes first because closing it may still use the I/O context. The buffer is
  // freed through io_->buffer and not through the pointer from Open, since libavformat may have
  // replaced it meanwhile. The byte source, a member, outlives both.
  ~Demuxer() {
    if (fmt_) avformat_close_input(&fmt_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }
  // False when the bytes are not a file of `format` or hold nothing readable.
  bool Open(std::unique_ptr<ByteSource> source, const char* format) {
    source_ = std::move(source);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    if (!buffer) return false;
    // The callbacks get this object's address, so a Demuxer must not move once opened; the filter
    // keeps it behind a unique_ptr. The null in between is the write callback.
    io_ = avio_alloc_context(buffer, kIoBuffer, 0, this, &Demuxer::ReadPacket, nullptr, &Demuxer::SeekTo);
    if (!io_) {
      // Until the I/O context exists, nothing else owns the buffer.
      av_free(buffer);
      return false;
    }
    fmt_ = avformat_alloc_context();
    if (!fmt_) return false;
    fmt_->pb = io_;
    // Tells libavformat that pb belongs to the caller, so closing the format context leaves io_
    // for the destructor.
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    const AVInputFormat* in = av_find_input_format(format);
    if (!in) return false;
    // Only a file whose content the demultiplexer recognises as its own: a probe of the head
    // first, so a mislabelled file is refused instead of read as garbage.
    AVProbeData probe{};
    // Probe functions may read past buf_size, so the head is followed by zeroed padding. For a
    // 500-byte file buf_size is 500 and the rest stays zero.
    std::vector<uint8_t> head(2048 + AVPROBE_PADDING_SIZE, 0);
    // Reads the source directly and leaves pos_ at 0, so the real open still starts at the first
    // byte.
    const int got = source_->Read(0, head.data(), 2048);
    if (got <= 0) return false;
    probe.buf = head.data();
    probe.buf_size = got;
    probe.filename = "";
    // A score of zero or less refuses the file; a demultiplexer without a probe function skips
    // this test.
    if (in->read_probe && in->read_probe(&probe) <= 0) return false;
    // No URL is passed because the bytes come through pb. After a failure io_ still exists and is
    // released by the destructor.
    if (avformat_open_input(&fmt_, nullptr, in, nullptr) < 0) {
      fmt_ = nullptr;  // freed by the failed open
      return false;
    }
    // Reads ahead into the packets to fill in codec parameters and frame rates, which the filter
    // needs to build its media types.
    return avformat_find_stream_info(fmt_, nullptr) >= 0;
  }
  AVFormatContext* Format() const { return fmt_; }

 private:
  // A read callback has to report the end as AVERROR_EOF, so the source's 0 is translated. The
  // position moves only by the bytes really read.
  static int ReadPacket(void* opaque, uint8_t* buf, int len) {
    auto* d = static_cast<Demuxer*>(opaque);
    const int n = d->source_->Read(d->pos_, buf, len);
    if (n < 0) return n;
    if (n == 0) return AVERROR_EOF;
    d->pos_ += n;
    return n;
  }
  // Only records the new position; the next ReadPacket uses it. From position 1,000, SEEK_CUR with
  // -200 gives 800; in a file of 5,000 bytes, SEEK_END with -100 gives 4,900. A position past the
  // end is accepted, and the following read reports the end.
  static int64_t SeekTo(void* opaque, int64_t offset, int whence) {
    auto* d = static_cast<Demuxer*>(opaque);
    const int64_t size = d->source_->Size();
    switch (whence & ~AVSEEK_FORCE) {
      // A size query, which must leave the position alone.
      case AVSEEK_SIZE: return size;
      case SEEK_SET: break;
      case SEEK_CUR:
        if (__builtin_add_overflow(offset, d->pos_, &offset)) return AVERROR(EINVAL);
        break;
      case SEEK_END:
        if (size < 0 || __builtin_add_overflow(offset, size, &offset)) return AVERROR(EINVAL);
        break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    d->pos_ = offset;
    return offset;
  }

  std::unique_ptr<ByteSource> source_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
  // The read position lives here because byte sources keep none.
  int64_t pos_ = 0;
};

class CAvSplitter;

// The pulling side: the filter reads through the peer's IAsyncReader, so no samples arrive here
// and a flush has nothing to do.
class CSplitterInput final : public CBasePin {
 public:
  CSplitterInput(CAvSplitter* f, CCritSec* lock, HRESULT* phr);
  // Looks at the major type only. A stream labelled as another container passes here and is
  // refused by the content probe when CompleteConnect opens it.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt && mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CompleteConnect(IPin* pin) override;
  HRESULT BreakConnect() override;
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }

 private:
  CAvSplitter* splitter_;
};

// One elementary stream with a single fixed media type. Seeking calls are forwarded to the filter,
// and samples wait in a queue that a thread of the pin's own empties.
class CSplitterOutput final : public CBaseOutputPin, public dshow::MediaTimeSeeking {
 public:
  CSplitterOutput(CAvSplitter* f, CCritSec* lock, HRESULT* phr, const std::u16string& name, int stream,
                  const CMediaType& mt, long bufferSize);

  // Both base classes bring in the IUnknown methods; these overrides send calls through either one
  // to the same pin identity and reference count.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBasePin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBasePin::AddRef(); }
  ULONG Release() override { return CBasePin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
  }

  // A format type of GUID_NULL means the peer left it open, so it is accepted when major type and
  // subtype match.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (mt->majortype != type_.majortype || mt->subtype != type_.subtype) return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt->formattype != GUID_NULL && mt->formattype != type_.formattype) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = type_;
    return S_OK;
  }
  // Raises the downstream request where needed and does not lower it. An audio pin with
  // bufferSize_ 65,536, asked for 1 buffer of 4,096 bytes, requests 24 buffers of 65,536. The
  // allocator may grant less, so DeliverItem checks the size of each buffer again.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    ALLOCATOR_PROPERTIES want = *props;
    want.cBuffers = std::max<LONG>(want.cBuffers, type_.majortype == MEDIATYPE_Video ? 8 : 24);
    want.cbBuffer = std::max<LONG>(want.cbBuffer, LONG(bufferSize_));
    want.cbAlign = std::max<LONG>(want.cbAlign, 1);
    ALLOCATOR_PROPERTIES got{};
    const HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer < 1 || got.cBuffers < 1 ? E_FAIL : S_OK;
  }

  // IMediaSeeking: the whole filter seeks, whichever pin is asked.
  DWORD SeekingCapabilities() const override { return kSeekCaps; }
  HRESULT GetDuration(LONGLONG* d) override;
  HRESULT GetStopPosition(LONGLONG* s) override;
  HRESULT GetCurrentPosition(LONGLONG* c) override;
  // Media time is the one format supported, so a conversion is a copy. A null GUID stands for the
  // current format, which is media time as well.
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* tf, LONGLONG source, const GUID* sf) override {
    if (!target) return E_POINTER;
    if ((tf && *tf != TIME_FORMAT_MEDIA_TIME) || (sf && *sf != TIME_FORMAT_MEDIA_TIME)) return E_INVALIDARG;
    *target = source;
    return S_OK;
  }
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override {
    if (current) GetCurrentPosition(current);
    if (stop) GetStopPosition(stop);
    return S_OK;
  }
  // The whole file counts as available, from zero to its duration.
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
    if (earliest) *earliest = 0;
    return latest ? GetDuration(latest) : S_OK;
  }
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* p) override {
    if (!p) return E_POINTER;
    *p = 0;
    return S_OK;
  }

  int Stream() const { return stream_; }
  const CMediaType& Type() const { return type_; }
  long BufferSize() const { return bufferSize_; }

  // What the reading thread hands a pin: a sample's bytes, a new segment or the end.
  struct Item {
    // The kind decides which fields count: Sample uses bytes and piece, Segment uses start, stop
    // and rate, and End uses none of them.
    enum Kind { Sample, Segment, End } kind = Sample;
    std::vector<uint8_t> bytes;
    SamplePiece piece;
    REFERENCE_TIME start = 0, stop = 0;
    double rate = 1.0;
  };
  // Each pin delivers from its own queue on its own thread, so a renderer that holds one
  // stream (a paused renderer keeps its first sample) never starves the others.
  void StartQueue();
  void StopQueue();
  // Waits while the queue is full; false when the pin or the reader (`readerStop`) stops.
  bool Push(Item&& item, const std::atomic<bool>& readerStop);
  // The reader's stop flag belongs to the filter, so setting it does not wake a Push waiting here;
  // StopThread calls this after setting it.
  void Wake() { queueCv_.notify_all(); }
  // Downstream refused a sample: nothing more goes there until the next segment.
  std::atomic<bool> refused{false};

 private:
  void Work();
  HRESULT DeliverItem(const Item& item);
  std::mutex queueLock_;
  std::condition_variable queueCv_;
  std::deque<Item> queue_;
  // Sum of the byte counts of the queued items, changed together with queue_ under queueLock_.
  size_t queuedBytes_ = 0;
  bool queueStop_ = false;
  // Touched by the delivery thread alone, so it needs no lock. Set by each segment and cleared by
  // the first sample after it.
  bool discontinuity_ = true;
  std::thread worker_;

 public:

 private:
  CAvSplitter* splitter_;
  int stream_;
  CMediaType type_;
  long bufferSize_;
};

// Owns the demultiplexer, the pins and the reading thread. The demultiplexer has no lock of its
// own: it is used either by the reading thread or, once that thread has been joined, by the code
// that moves it.
class CAvSplitter final : public CBaseFilter, public IFileSourceFilter {
 public:
  CAvSplitter(IUnknown* outer, const ClassInfo& info)
      : CBaseFilter("File splitter", outer, &lock_, *info.clsid), info_(info) {
    // The ASF class gets its file through Load, so it has no input pin, and input_ stays null.
    if (info.container != Container::Asf) {
      HRESULT hr = S_OK;
      input_ = std::make_unique<CSplitterInput>(this, &lock_, &hr);
    }
  }
  // The threads use the pins and the demultiplexer through plain pointers, so they have to be
  // joined before any pin is destroyed.
  ~CAvSplitter() override {
    StopThread();
    outputs_.clear();
    retired_.clear();
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The other two classes get their bytes from the input pin and do not offer this interface.
    if (riid == IID_IFileSourceFilter && info_.container == Container::Asf)
      return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  int GetPinCount() override {
    CAutoLock l(&lock_);
    return int(outputs_.size()) + (input_ ? 1 : 0);
  }
  // The input pin, where there is one, is number 0 and the outputs follow: with an input, 1 means
  // outputs_[0]; for ASF, 0 does. Numbers out of range give null, which ends an enumeration.
  CBasePin* GetPin(int n) override {
    CAutoLock l(&lock_);
    if (n < 0) return nullptr;
    if (input_) {
      if (n == 0) return input_.get();
      --n;
    }
    return size_t(n) < outputs_.size() ? outputs_[size_t(n)].get() : nullptr;
  }

  // IFileSourceFilter (the ASF reader): the file itself.
  HRESULT Load(LPCOLESTR file, const AM_MEDIA_TYPE*) override {
    if (!file) return E_POINTER;
    CAutoLock l(&lock_);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    // One file per filter: opening another would replace pins that may already be connected.
    if (!outputs_.empty()) return E_UNEXPECTED;
    const size_t n = std::char_traits<char16_t>::length(file);
    if (n == 0 || n > kMaxPath) return E_INVALIDARG;
    const std::string path = ToUtf8(std::u16string_view(file, n));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    HRESULT hr = Open(std::make_unique<FileSource>(fd));
    // Set only after success, so a failed Load leaves GetCurFile reporting no file.
    if (SUCCEEDED(hr)) file_ = std::u16string(file, n);
    return hr;
  }
  // With nothing loaded the name comes back null and the result is E_FAIL, though a media type
  // asked for is still filled in.
  HRESULT GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    CAutoLock l(&lock_);
    *name = file_.empty() ? nullptr : TaskStrDup(file_);
    if (mt) {
      std::memset(mt, 0, sizeof *mt);
      mt->majortype = MEDIATYPE_Stream;
      mt->subtype = MEDIASUBTYPE_Asf;
    }
    return file_.empty() ? E_FAIL : S_OK;
  }

  // Opens the file behind a connected reader (the input pin's connection).
  HRESULT OpenReader(IAsyncReader* reader) { return Open(std::make_unique<ReaderSource>(reader)); }
  // Forgets the file and its pins (the input pin's disconnection). The pins are no longer
  // listed but live on with the filter: whoever still holds one holds the filter.
  void Close() {
    CAutoLock l(&lock_);
    // Disconnect acts on one side only, so both the peer and the pin have to be told.
    for (auto& p : outputs_)
      if (IPin* peer = p->GetConnected()) {
        peer->Disconnect();
        p->Disconnect();
      }
    for (auto& p : outputs_) retired_.push_back(std::move(p));
    outputs_.clear();
    // These plain pointers refer to pins of the closed file and must not survive the demultiplexer
    // they index.
    pinOf_.clear();
    demux_.reset();
    // Lets pin enumerators notice that the list they walk has changed.
    IncrementPinVersion();
  }

  HRESULT Pause() override {
    CAutoLock l(&lock_);
    const bool wasStopped = IsStopped();
    // The base class activates the pins first, so their allocators are ready before any thread
    // asks for a buffer.
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
    // Going from running to paused keeps the threads as they are; only leaving the stopped state
    // starts them.
    if (wasStopped) StartThread(true);
    return hr;
  }
  HRESULT Stop() override {
    CAutoLock l(&lock_);
    // Raised first so the reader is already ending while the pins go inactive. The joining comes
    // last, because a delivery thread may be waiting for a buffer until its allocator is
    // decommitted.
    stop_ = true;
    // Inactive pins decommit their allocators, which ends any wait for a buffer.
    HRESULT hr = CBaseFilter::Stop();
    StopThread();
    return hr;
  }

  // ---- seeking ----
  LONGLONG Duration() {
    std::lock_guard g(seekLock_);
    return duration_;
  }
  LONGLONG StopPosition() {
    std::lock_guard g(seekLock_);
    return stopPos_;
  }
  // The segment's start plus the graph's stream time since, at the rate; never beyond the
  // last time delivered nor the end.
  LONGLONG CurrentPosition() {
    // Example: a segment from 50,000,000 (5 s), stream time 20,000,000 and rate 2.0 give
    // 90,000,000. If the newest recorded time is 80,000,000, the answer is 80,000,000. Only a
    // running filter adds stream time.
    int64_t start, delivered, duration;
    double rate;
    {
      std::lock_guard g(seekLock_);
      start = segmentStart_;
      delivered = std::max(delivered_.load(), segmentStart_);
      rate = rate_;
      duration = duration_;
    }
    int64_t pos = start;
    REFERENCE_TIME t = 0;
    if (State() == State_Running && SUCCEEDED(StreamTime(&t)) && t > 0) pos = start + int64_t(double(t) * rate);
    if (State() != State_Stopped) pos = std::min<int64_t>(pos, delivered);
    return std::clamp<int64_t>(pos, 0, std::max<int64_t>(duration, 0));
  }
  // Runs in a fixed order: check the arguments, store the stop position, work out the target,
  // flush and join the threads, move the demultiplexer, restart. The arguments are checked before
  // anything changes, so a bad call leaves the state as it was.
  HRESULT Seek(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
    // The positioning bits share the word with modifiers such as AM_SEEKING_SeekToKeyFrame, so
    // they are masked out before comparing.
    const DWORD how = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopHow = stopFlags & AM_SEEKING_PositioningBitsMask;
    if ((how && !current) || (stopHow && !stop)) return E_POINTER;
    if (how != AM_SEEKING_NoPositioning && how != AM_SEEKING_AbsolutePositioning && how != AM_SEEKING_RelativePositioning)
      return E_INVALIDARG;
    // Separate from seekLock_, which is not recursive: CurrentPosition and Duration, called below,
    // take that one themselves.
    std::lock_guard seeking(seekOrder_);
    if (!demux_) return E_UNEXPECTED;
    {
      std::lock_guard g(seekLock_);
      if (stopHow == AM_SEEKING_AbsolutePositioning) stopPos_ = std::max<LONGLONG>(*stop, 0);
      else if (stopHow == AM_SEEKING_RelativePositioning) stopPos_ = std::max<LONGLONG>(stopPos_ + *stop, 0);
    }
    // The reading thread copied its stop position when it started, so a new stop given alone
    // counts from the next start or seek.
    if (how == AM_SEEKING_NoPositioning) return S_OK;
    int64_t target = how == AM_SEEKING_AbsolutePositioning ? *current : CurrentPosition() + *current;
    // A relative move of -150,000,000 from 100,000,000 gives -50,000,000 and becomes 0; a target
    // past the end becomes the duration.
    target = std::clamp<int64_t>(target, 0, std::max<int64_t>(Duration(), 0));
    // A thread that has finished at the end of the file is still joinable, so a seek after the end
    // starts reading again.
    const bool running = thread_.joinable() && !IsStopped();
    if (running) {
      // Beginning the flush frees delivery threads blocked downstream, without which StopThread
      // could wait for ever. The flush ends only after they are joined, so no old sample can
      // follow it.
      for (auto& p : outputs_)
        if (p->IsConnected()) p->DeliverBeginFlush();
      StopThread();
      for (auto& p : outputs_)
        if (p->IsConnected()) p->DeliverEndFlush();
    }
    int64_t landed = target;
    MoveTo(target, (currentFlags & AM_SEEKING_SeekToKeyFrame) != 0, &landed);
    if (currentFlags & AM_SEEKING_ReturnTime) *current = landed;
    // Passing false is enough, because MoveTo has already asked for a new segment.
    if (running) StartThread(false);
    return S_OK;
  }
  HRESULT ChangeRate(double rate) {
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(rate > 0.0) || rate > 16.0) return E_INVALIDARG;
    // Taken before rate_ changes, since the position multiplies stream time by the rate. After 2 s
    // at rate 1.0, storing 2.0 first would make the position 4 s.
    LONGLONG now = CurrentPosition();
    {
      std::lock_guard g(seekLock_);
      rate_ = rate;
    }
    // A new segment at the new rate from where the picture stands.
    return Seek(&now, AM_SEEKING_AbsolutePositioning, nullptr, 0);
  }
  double Rate() {
    std::lock_guard g(seekLock_);
    return rate_;
  }

 private:
  // Builds everything in local variables and takes the lock only to move the result in, so a file
  // that fails to open leaves the filter unchanged.
  HRESULT Open(std::unique_ptr<ByteSource> source) {
    auto demux = std::make_unique<Demuxer>();
    if (!demux->Open(std::move(source), info_.format)) return VFW_E_UNSUPPORTED_STREAM;
    AVFormatContext* fmt = demux->Format();
    // Settled over all streams beforehand because each media type depends on it, and an audio
    // stream may come before the video.
    bool mpeg2 = false;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (fmt->streams[i]->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO) mpeg2 = true;
    std::vector<std::unique_ptr<CSplitterOutput>> pins;
    bool haveVideo = false, haveAudio = false;
    // Limited to 100 because AVI pin names have room for two digits.
    for (unsigned i = 0; i < fmt->nb_streams && i < 100; ++i) {
      AVStream* st = fmt->streams[i];
      const AVCodecParameters& par = *st->codecpar;
      const bool video = par.codec_type == AVMEDIA_TYPE_VIDEO;
      CMediaType mt;
      if (!MediaTypeOf(par, st->avg_frame_rate, info_.container, mpeg2, &mt)) {
        // Tells the demultiplexer to drop this stream's packets, as no pin will take them.
        st->discard = AVDISCARD_ALL;
        continue;
      }
      std::u16string name;
      if (info_.container == Container::Avi) {
        name = u"Stream 00";
        // Positions 7 and 8 are the two zeros of the template: index 12 gives '1' and '2', so
        // "Stream 12".
        name[7] = char16_t(u'0' + i / 10);
        name[8] = char16_t(u'0' + i % 10);
      } else {
        // One picture and one sound stream: the first of each.
        bool& have = video ? haveVideo : haveAudio;
        if (have) {
          st->discard = AVDISCARD_ALL;
          continue;
        }
        have = true;
        name = video ? u"Video" : u"Audio";
      }
      HRESULT hr = S_OK;
      auto pin = std::make_unique<CSplitterOutput>(this, &lock_, &hr, name, int(i), mt, BufferSizeOf(par));
      if (FAILED(hr)) return hr;
      pins.push_back(std::move(pin));
    }
    if (pins.empty()) return VFW_E_UNSUPPORTED_STREAM;
    // The picture's pin before the sound's where the names say which is which.
    if (info_.container != Container::Avi)
      std::stable_partition(pins.begin(), pins.end(),
                            [](auto& p) { return p->Type().majortype == MEDIATYPE_Video; });
    // Converts microseconds to 100 ns units: a start time of 500,000 becomes 5,000,000. An unknown
    // start counts as 0.
    int64_t start = fmt->start_time != AV_NOPTS_VALUE ? av_rescale_q(fmt->start_time, AV_TIME_BASE_Q, kHundredNs) : 0;
    int64_t duration = fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0
                           ? av_rescale_q(fmt->duration, AV_TIME_BASE_Q, kHundredNs) : 0;
    CAutoLock l(&lock_);
    demux_ = std::move(demux);
    outputs_ = std::move(pins);
    // Streams without a pin keep a null entry. The table covers the streams known now; Stream
    // checks the index for those that turn up later.
    pinOf_.assign(fmt->nb_streams, nullptr);
    for (auto& p : outputs_) pinOf_[size_t(p->Stream())] = p.get();
    {
      std::lock_guard g(seekLock_);
      fileStart_ = start;
      duration_ = duration;
      stopPos_ = duration;
      segmentStart_ = 0;
      rate_ = 1.0;
    }
    delivered_ = 0;
    newSegment_ = true;
    IncrementPinVersion();
    return S_OK;
  }

  // The stream a seek keys on: the first picture stream with a pin, else the first pin's.
  int KeyStream() const {
    for (auto& p : outputs_)
      if (p->Type().majortype == MEDIATYPE_Video) return p->Stream();
    return outputs_.empty() ? -1 : outputs_.front()->Stream();
  }

  // Moves the demultiplexer to `ts` (100 ns from the file's start) by time.
  void SeekNear(int64_t ts, int64_t fileStart) {
    AVFormatContext* fmt = demux_->Format();
    // Adds the file's start back, as the demultiplexer counts in the file's own time: 20,000,000
    // with a file start of 5,000,000 becomes 2,500,000 microseconds.
    const int64_t t = av_rescale_q(std::max<int64_t>(ts, 0) + fileStart, kHundredNs, AV_TIME_BASE_Q);
    // First asks for a point at or before the time; if that is refused, any point after it will
    // do.
    if (avformat_seek_file(fmt, -1, INT64_MIN, t, t, 0) < 0) avformat_seek_file(fmt, -1, INT64_MIN, t, INT64_MAX, 0);
  }

  // Moves the demultiplexer to the last key picture at or before `target` (100 ns from the
  // file's start), found by reading: a demultiplexer without an index may land after the time
  // asked, so reading starts further back until a key picture before the target is met. With
  // `toKeyFrame` the segment begins at that key picture, else at the target (the pictures
  // before it are prerolled).
  void MoveTo(int64_t target, bool toKeyFrame, int64_t* landed) {
    AVFormatContext* fmt = demux_->Format();
    int64_t fileStart;
    {
      std::lock_guard g(seekLock_);
      fileStart = fileStart_;
    }
    const int key = KeyStream();
    struct Key {
      // INT64_MIN marks that no key picture has been found. time is in 100 ns units from the
      // file's start, while ts keeps the stream's own units for the seek back.
      int64_t time = INT64_MIN, pos = -1, ts = AV_NOPTS_VALUE;
    } best;
    AVPacket* pkt = av_packet_alloc();
    // With a target of 5 s and no key picture found, the starting points are 5, 4, 3, 1 and -3 s,
    // as back goes 0, 1, 2, 4, 8 s. The last is clamped to the file's start and ends the search.
    // Without a packet the loop is skipped and the start of the file is used.
    for (int64_t back = 0; pkt && key >= 0;) {
      SeekNear(target - back, fileStart);
      bool beyond = false;
      // Limits one pass to 100,000 packets, for files where the key stream shows no time beyond
      // the target.
      for (int i = 0; i < 100000 && !beyond; ++i) {
        // The end of the file or a read error closes this pass but keeps the best key picture
        // found so far.
        if (av_read_frame(fmt, pkt) < 0) break;
        if (pkt->stream_index == key) {
          AVStream* st = fmt->streams[key];
          const PacketFacts facts{pkt->pts, pkt->dts, pkt->duration, st->time_base, pkt->size,
                                  (pkt->flags & AV_PKT_FLAG_KEY) != 0};
          int64_t t = 0;
          if (PacketTime(facts, fileStart, &t)) {
            if (t > target) beyond = true;
            else if (facts.key && t >= best.time) best = {t, pkt->pos, pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts};
          }
        }
        av_packet_unref(pkt);
      }
      if (best.time != INT64_MIN || target - back <= 0) break;
      back = back ? back * 2 : 10000000;
    }
    av_packet_free(&pkt);
    int64_t start = target;
    if (best.time == INT64_MIN) {
      // With no key picture before the target, reading begins at the file's start; the segment
      // still begins at the target unless a key picture was asked for.
      SeekNear(0, fileStart);
      if (toKeyFrame) start = 0;
    } else {
      // Back to that picture: by its byte position where the container reads from anywhere
      // (program streams resynchronise on the next pack), else by its own time on its stream.
      const bool bytes = info_.container == Container::Mpeg && best.pos >= 0 &&
                         !(fmt->iformat->flags & AVFMT_NO_BYTE_SEEK);
      // If the byte seek is not possible or fails, the picture's own timestamp on its own stream
      // is used instead.
      if (!bytes || av_seek_frame(fmt, -1, best.pos, AVSEEK_FLAG_BYTE) < 0)
        avformat_seek_file(fmt, key, INT64_MIN, best.ts, best.ts, 0);
      if (toKeyFrame) start = std::max<int64_t>(0, best.time);
    }
    // Where the demultiplexer lands may lie a little before that picture (a pack boundary, an
    // index entry a picture group early): the key stream's packets before it are dropped.
    keyStream_ = key;
    keyFrom_ = best.time;
    {
      std::lock_guard g(seekLock_);
      segmentStart_ = start;
    }
    // Reset along with the segment: after a seek backwards the old, higher value would no longer
    // cap CurrentPosition correctly.
    delivered_ = start;
    newSegment_ = true;
    *landed = start;
  }

  void StartThread(bool fromStop) {
    // Assigning to a std::thread that is still joinable terminates the program, so even a finished
    // thread has to be joined first.
    StopThread();
    // Cleared only after the join, or the old thread could miss its order to stop.
    stop_ = false;
    if (fromStop) newSegment_ = true;
    if (!demux_) return;
    // The queues open before the reader starts, because Push returns false on a stopped queue and
    // the item would be lost.
    for (auto& p : outputs_)
      if (p->IsConnected()) p->StartQueue();
    thread_ = std::thread([this] { Stream(); });
  }
  // Ends the reading thread and the pins' delivery threads (the pins' downstream must not
  // hold them: stopped or flushing).
  void StopThread() {
    // The reader is joined before the queues are emptied, so nothing can be pushed into a queue
    // already cleared. Calling this with no thread running does no harm.
    stop_ = true;
    for (auto& p : outputs_) p->Wake();
    if (thread_.joinable()) thread_.join();
    for (auto& p : outputs_) p->StopQueue();
  }

  // The reading thread: packets to their pins' queues until the end, an error or a stop.
  void Stream() {
    AVFormatContext* fmt = demux_->Format();
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return;
    SegmentFacts seg;
    int64_t stopAt;
    {
      std::lock_guard g(seekLock_);
      // A copy for the whole run of this thread; later changes take effect through the restart
      // that Seek does.
      seg = {fileStart_, segmentStart_, rate_};
      stopAt = stopPos_;
    }
    if (newSegment_.exchange(false))
      for (auto& p : outputs_) {
        // Cleared on connected and unconnected pins alike. The segment travels through the queue,
        // so it reaches downstream ahead of the samples that belong to it.
        p->refused = false;
        CSplitterOutput::Item item;
        item.kind = CSplitterOutput::Item::Segment;
        item.start = seg.segmentStart;
        item.stop = stopAt;
        item.rate = seg.rate;
        if (p->IsConnected()) p->Push(std::move(item), stop_);
      }
    bool failed = false;
    while (!stop_) {
      const int r = av_read_frame(fmt, pkt);
      if (r == AVERROR(EAGAIN)) continue;
      if (r < 0) {
        // An error after the bytes have run out, as in a file cut short, counts as a normal end
        // and raises no error event.
        failed = r != AVERROR_EOF && !fmt->pb->eof_reached;
        break;
      }
      CSplitterOutput* pin = size_t(pkt->stream_index) < pinOf_.size() ? pinOf_[size_t(pkt->stream_index)] : nullptr;
      AVStream* st = fmt->streams[pkt->stream_index];
      const PacketFacts facts{pkt->pts, pkt->dts, pkt->duration, st->time_base, pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0};
      int64_t t = 0;
      const bool timed = PacketTime(facts, seg.fileStart, &t);
      // Once a timed key packet at or after keyFrom_ arrives, the filter is switched off for the
      // rest of the run. Other streams are not held back by it.
      if (pkt->stream_index == keyStream_ && keyFrom_ != INT64_MIN) {
        if (facts.key && timed && t >= keyFrom_) keyFrom_ = INT64_MIN;
        else pin = nullptr;  // before the key picture the seek went to
      }
      if (pin && pin->IsConnected() && !pin->refused) {
        if (timed) {
          if (t > stopAt) {
            av_packet_unref(pkt);
            break;  // past the stop position: the segment ends here
          }
          if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO || stopAt == 0) {
            // Raises the stored time and does not lower it, since packets come in decoding order:
            // times of 0, 120, 40 and 80 ms leave 120. It is recorded on reading, ahead of the
            // delivery.
            int64_t seen = delivered_.load();
            while (t > seen && !delivered_.compare_exchange_weak(seen, t)) {
            }
          }
        }
        // One packet may become several pieces, each an offset and length into its data. The bytes
        // are copied because the packet is released before the pin's thread delivers them.
        for (const SamplePiece& piece : MapPacket(facts, seg, pin->BufferSize())) {
          CSplitterOutput::Item item;
          item.piece = piece;
          item.bytes.assign(pkt->data + piece.offset, pkt->data + piece.offset + piece.length);
          if (!pin->Push(std::move(item), stop_)) break;
        }
      }
      av_packet_unref(pkt);
      bool any = false;
      // When each connected pin has refused its samples, reading on would serve nobody.
      for (auto& p : outputs_) any = any || (p->IsConnected() && !p->refused);
      if (!any) break;
    }
    av_packet_free(&pkt);
    // After a stop no end of stream is sent; the stop or the flush that caused it takes its place.
    if (stop_) return;
    if (failed) NotifyEvent(EC_ERRORABORT, VFW_E_UNSUPPORTED_STREAM, 0);
    for (auto& p : outputs_) {
      CSplitterOutput::Item end;
      // Queued like a sample, so the end reaches downstream after everything read before it.
      end.kind = CSplitterOutput::Item::End;
      if (p->IsConnected()) p->Push(std::move(end), stop_);
    }
  }

  const ClassInfo& info_;
  // Shared with the pins and recursive. Stop joins the threads while holding it, so code running
  // on those threads must not wait for it.
  CCritSec lock_;
  std::unique_ptr<CSplitterInput> input_;
  std::vector<std::unique_ptr<CSplitterOutput>> outputs_;
  std::vector<std::unique_ptr<CSplitterOutput>> retired_;  // pins of a file closed
  std::vector<CSplitterOutput*> pinOf_;  // by stream index
  std::unique_ptr<Demuxer> demux_;
  std::u16string file_;

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> newSegment_{true};
  std::atomic<int64_t> delivered_{0};
  int keyStream_ = -1;            // the stream seeks key on
  int64_t keyFrom_ = INT64_MIN;   // its packets before this key picture's time are dropped

  std::mutex seekOrder_;  // one seek at a time
  std::mutex seekLock_;   // the times below
  // fileStart_ is the container's own first time and the others are measured from it: with
  // fileStart_ at 5,000,000, a packet stamped 5,000,000 lies at position 0.
  int64_t fileStart_ = 0, duration_ = 0, stopPos_ = 0, segmentStart_ = 0;
  double rate_ = 1.0;
};

CSplitterOutput::CSplitterOutput(CAvSplitter* f, CCritSec* lock, HRESULT* phr, const std::u16string& name,
                                 int stream, const CMediaType& mt, long bufferSize)
    : CBaseOutputPin("Splitter output", f, lock, phr, name.c_str()),
      splitter_(f), stream_(stream), type_(mt), bufferSize_(bufferSize) {}

void CSplitterOutput::StartQueue() {
  // Joins a worker left from an earlier run and drops its leftovers before the new one starts.
  StopQueue();
  {
    std::lock_guard g(queueLock_);
    queueStop_ = false;
  }
  worker_ = std::thread([this] { Work(); });
}

// The flag is set under the lock so the worker cannot miss it between its check and its wait. The
// join happens outside the lock, which the worker needs in order to finish. It must not be called
// from the worker itself.
void CSplitterOutput::StopQueue() {
  {
    std::lock_guard g(queueLock_);
    queueStop_ = true;
  }
  queueCv_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard g(queueLock_);
  queue_.clear();
  queuedBytes_ = 0;
}

bool CSplitterOutput::Push(Item&& item, const std::atomic<bool>& readerStop) {
  // The limits are tested before the item is added, so one item may overshoot them: with
  // 33,000,000 bytes queued, another 1,000,000 still goes in below the 33,554,432 limit, and the
  // next Push waits.
  constexpr size_t kMaxBytes = 32u << 20, kMaxItems = 8192;
  std::unique_lock lk(queueLock_);
  queueCv_.wait(lk, [&] { return queueStop_ || readerStop || (queuedBytes_ < kMaxBytes && queue_.size() < kMaxItems); });
  if (queueStop_ || readerStop) return false;
  queuedBytes_ += item.bytes.size();
  queue_.push_back(std::move(item));
  // The reader and the worker wait on the same condition variable, so all waiters are woken and
  // each checks its own condition.
  queueCv_.notify_all();
  return true;
}

void CSplitterOutput::Work() {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(queueLock_);
      queueCv_.wait(lk, [&] { return queueStop_ || !queue_.empty(); });
      if (queueStop_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= item.bytes.size();
    }
    // Tells the reader about the free space before the delivery, which may block for a long time.
    queueCv_.notify_all();
    switch (item.kind) {
      case Item::Segment:
        discontinuity_ = true;
        DeliverNewSegment(item.start, item.stop, item.rate);
        break;
      case Item::End: DeliverEndOfStream(); break;
      case Item::Sample:
        // Any result but S_OK counts as a refusal, S_FALSE included. Later samples are still taken
        // off the queue and dropped, so the reader does not stall on a full one.
        if (!refused && DeliverItem(item) != S_OK) {
          std::lock_guard g(queueLock_);
          // A delivery that fails because the queue is being stopped says nothing about downstream
          // and is not recorded.
          if (!queueStop_) refused = true;
        }
        break;
    }
  }
}

HRESULT CSplitterOutput::DeliverItem(const Item& item) {
  const SamplePiece& piece = item.piece;
  IMediaSample* sample = nullptr;
  // May block until downstream returns a buffer; decommitting the allocator or flushing ends the
  // wait.
  HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr) || !sample) return FAILED(hr) ? hr : E_FAIL;
  BYTE* buf = nullptr;
  // The allocator may have granted smaller buffers than requested, so the size is checked before
  // copying.
  if (FAILED(sample->GetPointer(&buf)) || !buf || sample->GetSize() < piece.length) {
    sample->Release();
    return E_FAIL;
  }
  std::memcpy(buf, item.bytes.data(), item.bytes.size());
  sample->SetActualDataLength(LONG(item.bytes.size()));
  REFERENCE_TIME start = piece.start, stop = piece.stop;
  if (piece.hasTime) sample->SetTime(&start, piece.hasStop ? &stop : nullptr);
  else sample->SetTime(nullptr, nullptr);
  sample->SetSyncPoint(piece.sync ? TRUE : FALSE);
  // A start below zero lies before the segment: the decoder needs the sample, but it is not to be
  // shown.
  sample->SetPreroll(piece.hasTime && piece.start < 0 ? TRUE : FALSE);
  sample->SetDiscontinuity(discontinuity_ ? TRUE : FALSE);
  discontinuity_ = false;
  hr = Deliver(sample);
  // Drops only the reference taken here; a receiver that keeps the sample holds its own.
  sample->Release();
  return hr;
}

CSplitterInput::CSplitterInput(CAvSplitter* f, CCritSec* lock, HRESULT* phr)
    : CBasePin("Splitter input", f, lock, phr, u"Input", PINDIR_INPUT), splitter_(f) {}

// Turns away a peer without IAsyncReader early, before any file is opened.
HRESULT CSplitterInput::CheckConnect(IPin* pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  ComPtr<IAsyncReader> reader;
  return SUCCEEDED(pin->QueryInterface(IID_IAsyncReader, reader.put_void())) ? S_OK : E_NOINTERFACE;
}

HRESULT CSplitterInput::CompleteConnect(IPin* pin) {
  ComPtr<IAsyncReader> reader;
  if (FAILED(pin->QueryInterface(IID_IAsyncReader, reader.put_void()))) return E_NOINTERFACE;
  // The pin lock is the filter's, which Open takes as well: it is recursive.
  const HRESULT hr = splitter_->OpenReader(reader.get());
  return FAILED(hr) ? hr : CBasePin::CompleteConnect(pin);
}

HRESULT CSplitterInput::BreakConnect() {
  // Disconnects the outputs and lets go of the reader before the input's own connection is taken
  // down.
  splitter_->Close();
  return CBasePin::BreakConnect();
}

HRESULT CSplitterOutput::GetDuration(LONGLONG* d) {
  if (!d) return E_POINTER;
  *d = splitter_->Duration();
  return S_OK;
}
HRESULT CSplitterOutput::GetStopPosition(LONGLONG* s) {
  if (!s) return E_POINTER;
  *s = splitter_->StopPosition();
  return S_OK;
}
HRESULT CSplitterOutput::GetCurrentPosition(LONGLONG* c) {
  if (!c) return E_POINTER;
  *c = splitter_->CurrentPosition();
  return S_OK;
}
HRESULT CSplitterOutput::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  return splitter_->Seek(current, currentFlags, stop, stopFlags);
}
HRESULT CSplitterOutput::SetRate(double rate) { return splitter_->ChangeRate(rate); }
HRESULT CSplitterOutput::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = splitter_->Rate();
  return S_OK;
}

// Gives each class a plain function for the factory table, with N choosing the entry in kInfos.
// Allocation failure gives null instead of throwing.
template <int N>
CUnknown* NewSplitter(LPUNKNOWN outer, HRESULT*) {
  return new (std::nothrow) CAvSplitter(outer, kInfos[N]);
}

const AMOVIESETUP_MEDIATYPE kMpegIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},
                                         {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}};
const AMOVIESETUP_MEDIATYPE kAviIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_Avi}};
// GUID_NULL as subtype registers the pins for any subtype, since the real one is known only after
// a file is open.
const AMOVIESETUP_MEDIATYPE kAnyOut[] = {{&MEDIATYPE_Video, &GUID_NULL}, {&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_PIN kMpegPins[] = {dshow::InputPin(u"Input", kMpegIn), dshow::OutputPin(u"Output", kAnyOut)};
const AMOVIESETUP_PIN kAviPins[] = {dshow::InputPin(u"Input", kAviIn), dshow::OutputPin(u"Output", kAnyOut)};
const AMOVIESETUP_PIN kAsfPins[] = {dshow::OutputPin(u"Output", kAnyOut)};
// The graph builder tries higher merits first, so the ASF filter below, at MERIT_UNLIKELY, comes
// after the two at MERIT_NORMAL.
const AMOVIESETUP_FILTER kMpegSetup = dshow::FilterSetup(&CLSID_MPEG1Splitter, u"MPEG Splitter", MERIT_NORMAL, kMpegPins);
const AMOVIESETUP_FILTER kAviSetup = dshow::FilterSetup(&CLSID_AviSplitter, u"AVI Splitter", MERIT_NORMAL, kAviPins);
const AMOVIESETUP_FILTER kAsfSetup = dshow::FilterSetup(&CLSID_WMAsfReader, u"WM ASF Reader", MERIT_UNLIKELY, kAsfPins);

// The order is relied on twice: the NewSplitter indices follow kInfos, and AutoRegister offers the
// first two entries for RenderFile.
const CFactoryTemplate kClasses[] = {
    {u"MPEG Splitter", &CLSID_MPEG1Splitter, NewSplitter<0>, nullptr, &kMpegSetup},
    {u"AVI Splitter", &CLSID_AviSplitter, NewSplitter<1>, nullptr, &kAviSetup},
    {u"WM ASF Reader", &CLSID_WMAsfReader, NewSplitter<2>, nullptr, &kAsfSetup},
};

// Registers the classes during static initialisation. Within one source file that runs from top to
// bottom, so the tables it passes on have to stay above it.
struct AutoRegister {
  AutoRegister() {
    com::RegisterBuiltinClasses(kClasses, int(std::size(kClasses)));
    // The AVI and MPEG splitters behind the file reader for the graph's RenderFile.
    dshow::OfferBuiltinFilters(kClasses, 2);
  }
} g_autoRegister;

}  // namespace

// Creates a filter directly from the same table the registration uses; an unknown class ID leaves
// *ppv untouched.
HRESULT CreateSplitter(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) {
  for (auto& c : kClasses)
    if (c.IsClassID(clsid)) return c.CreateInstance(outer, riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace dshow::avmedia

// Empty on purpose: a reference to this symbol makes the linker take this object from a static
// library, and g_autoRegister with it.
extern "C" void vantra_dshow_avmedia_classes() {}
