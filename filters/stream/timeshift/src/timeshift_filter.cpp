/*
 * Passes a live stream through while storing it in a ring, so that play can pause, fall behind
 * live and return to it. Receive asks the core whether play is live, delivers the sample if so,
 * and then queues its bytes. The input pin's thread moves queued blocks into the ring, and the
 * output pin's thread reads them back and delivers them while play is behind live. Both threads
 * are started in Active and joined in Inactive, and they share the one core that the filter owns
 * and its COM interfaces forward to.
 */
#include "timeshift/timeshift_filter.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "com/com.h"
#include "dshow/transform.h"
#include "timeshift/itimeshift.h"
#include "timeshift/timeshift_core.h"
#include "win/clock.h"

namespace timeshift {

namespace {

class COskaTimeShiftFilter;

// "Input": any type; runs the ring writer while active, so that disk writes never hold up
// the live stream.
class CTimeShiftInputPin final : public CTransformInputPin {
 public:
  CTimeShiftInputPin(COskaTimeShiftFilter* filter, HRESULT* phr);
  ~CTimeShiftInputPin() override { StopWriter(); }
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  void StopWriter();
  COskaTimeShiftFilter* ts_;
  std::thread writer_;
  // Atomic because the writer thread polls it without a lock while another thread sets it.
  std::atomic<bool> stop_{false};
};

// "Output": runs the ring reader while active; the reading loop itself runs while the filter
// plays with time-shift on.
class CTimeShiftOutputPin final : public CTransformOutputPin {
 public:
  CTimeShiftOutputPin(COskaTimeShiftFilter* filter, HRESULT* phr);
  ~CTimeShiftOutputPin() override { StopReader(); }
  HRESULT Active() override;
  HRESULT Inactive() override;
  void SetReading(bool on);

 private:
  void ReaderThread();
  void StopReader();
  // Sleeps `ms` unless the loop is told to stop; false when it is.
  bool Nap(uint32_t ms);

  COskaTimeShiftFilter* ts_;
  std::thread reader_;
  // Guards exit_ and reading_, which the waits on cv_ test.
  std::mutex m_;
  std::condition_variable cv_;
  // Ends the thread for good, whereas clearing reading_ only sends it back to wait for the next
  // SetReading(true).
  bool exit_ = false;
  bool reading_ = false;
};

class COskaTimeShiftFilter final : public CTransformFilter,
                                   public ITimeShift,
                                   public ITimeShift2,
                                   public ITimeShiftHold,
                                   public ISpecifyPropertyPages {
 public:
  COskaTimeShiftFilter(IUnknown* outer, HRESULT*) : CTransformFilter(kTimeShiftFilterName, outer, CLSID_OskaTimeShift) {}
  ~COskaTimeShiftFilter() override {
    // The pins' threads end before the core they use.
    delete m_pInput;
    m_pInput = nullptr;
    delete m_pOutput;
    m_pOutput = nullptr;
  }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The cast picks this interface's own base subobject; each interface has its own vtable, so
    // the pointer handed out must be the matching one.
    if (riid == IID_ITimeShift) return GetInterface(static_cast<ITimeShift*>(this), ppv);
    if (riid == IID_ITimeShift2) return GetInterface(static_cast<ITimeShift2*>(this), ppv);
    if (riid == IID_ITimeShiftHold) return GetInterface(static_cast<ITimeShiftHold*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  CBasePin* GetPin(int n) override {
    // Both pins are made on the first call for either. If one allocation fails, the other is
    // dropped too, so there are never half a pair and the next call tries again.
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new (std::nothrow) CTimeShiftInputPin(this, &hr);
      m_pOutput = new (std::nothrow) CTimeShiftOutputPin(this, &hr);
      if (!m_pInput || !m_pOutput) {
        delete m_pInput;
        delete m_pOutput;
        m_pInput = nullptr;
        m_pOutput = nullptr;
        return nullptr;
      }
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? static_cast<CBasePin*>(m_pOutput) : nullptr;
  }

  // Any type in, the same out.
  HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
  HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
  // No type of its own: downstream is offered what arrives, as an in-place filter does.
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0 || !m_pInput->IsConnected()) return VFW_S_NO_MORE_ITEMS;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override {
    ALLOCATOR_PROPERTIES in{};
    // Without an input allocator the request stays zero and is raised to one below. Otherwise the
    // output gets the input's buffers: 4 of 18800 bytes upstream ask for 4 of 18800 here, and
    // ReadBlock never reads more than a buffer holds.
    if (IMemAllocator* a = m_pInput->Allocator()) a->GetProperties(&in);
    prop->cBuffers = std::max<LONG>(in.cBuffers, 1);
    prop->cbBuffer = std::max<LONG>(in.cbBuffer, 1);
    prop->cbAlign = std::max<LONG>(prop->cbAlign, 1);
    ALLOCATOR_PROPERTIES got{};
    return alloc->SetProperties(prop, &got);
  }

  HRESULT Receive(IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG len = sample->GetActualDataLength();
    bool discontinuity = false;
    HRESULT hr = S_OK;
    // With time-shift off, TakeLive answers whether the filter runs. With it on, the answer is no
    // while play is paused, behind live or at another rate, and the reader thread supplies
    // downstream instead.
    if (core_.TakeLive(&discontinuity)) {
      if (discontinuity) sample->SetDiscontinuity(TRUE);
      hr = DeliverLocked(sample);
    }
    // Samples that went out live are stored as well, since a later seek back needs them. A failed
    // delivery is still reported upstream but does not keep the bytes out of the ring.
    core_.Keep(data, len > 0 ? static_cast<size_t>(len) : 0);
    return hr;
  }

  HRESULT Pause() override {
    CAutoLock lock(&m_csFilter);
    const bool fromStopped = m_State == State_Stopped;
    // While not running, the core carries out a SetPosition at once instead of leaving it for the
    // reader to pick up after a delay.
    core_.SetRunning(false);
    HRESULT hr = CTransformFilter::Pause();
    // The reader thread is started by the output pin's Active during the base call, and it idles
    // until told to read. Coming back from running, the loop is already on.
    if (SUCCEEDED(hr) && fromStopped && core_.TimeShiftOn()) Output()->SetReading(true);
    return hr;
  }
  HRESULT Run(REFERENCE_TIME start) override {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CTransformFilter::Run(start);
    if (SUCCEEDED(hr)) core_.SetRunning(true);
    return hr;
  }
  HRESULT Stop() override {
    CAutoLock lock(&m_csFilter);
    core_.SetRunning(false);
    if (m_pOutput && m_pOutput->IsConnected()) {
      // The flush releases a delivery that is blocked downstream; without it the reader might not
      // get back to see that reading has ended, and joining it would hang.
      m_pOutput->DeliverBeginFlush();
      Output()->SetReading(false);
      m_pOutput->DeliverEndFlush();
    }
    // The base call makes the pins inactive, which joins both threads, so the ring is emptied
    // below with neither of them at work on it.
    HRESULT hr = CTransformFilter::Stop();
    // A stop empties the ring, unless the ring is held over it: then what it holds and where
    // it plays stay, and the reader starts again there.
    if (hold_) core_.RestartPacing();
    else core_.Reset();
    return hr;
  }

  // ITimeShift
  HRESULT GetTimeShiftOn(int* on) override {
    if (!on) return E_POINTER;
    *on = core_.TimeShiftOn() ? 1 : 0;
    return S_OK;
  }
  HRESULT SetTimeShiftOn(int on) override {
    // Switching off deletes the ring, so this is refused while the pins' threads may be using it.
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    core_.SetTimeShiftOn(on != 0);
    return S_OK;
  }
  HRESULT SetBufferPath(const char* folder) override {
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (!folder) return E_POINTER;
    return core_.SetBufferPath(folder);
  }
  HRESULT SetBufferSeconds(int seconds) override {
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return core_.SetBufferSeconds(seconds);
  }
  HRESULT SetByteRate(int rate) override {
    // Zero or a negative rate leaves the present one in force and still reports success; the core
    // divides by the byte rate to get seconds.
    if (rate > 0) core_.Ring().SetByteRate(static_cast<uint32_t>(rate));
    return S_OK;
  }
  HRESULT SetPcrPid(int pid) override {
    // Only the low 16 bits count: 0x10100 sets 0x100, while 0x10000 comes down to zero and is
    // ignored.
    if (pid & 0xFFFF) core_.Ring().SetPcrPid(static_cast<uint16_t>(pid));
    return S_OK;
  }
  HRESULT SetVideoPid(int pid) override {
    if (pid & 0xFFFF) core_.Ring().SetVideoPid(static_cast<uint16_t>(pid));
    return S_OK;
  }
  HRESULT SetRate(int rate) override {
    core_.SetRate(rate);
    return S_OK;
  }
  HRESULT GetBlocksPerHalfSecond(int* blocks) override {
    if (!blocks) return E_POINTER;
    *blocks = static_cast<int>(core_.Ring().BlocksPerHalfSecond());
    return S_OK;
  }
  HRESULT SetBufferMode(int mode) override {
    core_.Ring().SetBufferMode(mode);
    return S_OK;
  }

  // ITimeShift2
  HRESULT GetBufferedTime(int* ms) override {
    if (!ms) return E_POINTER;
    *ms = core_.BufferedMs();
    return S_OK;
  }
  HRESULT GetPlayPosition(int* ms) override {
    if (!ms) return E_POINTER;
    *ms = core_.PlayPositionMs();
    return S_OK;
  }
  HRESULT SetPosition(int ms) override {
    // Milliseconds relative to live: -5000 is five seconds back, 0 is live. While running and not
    // paused, a newer request replaces a waiting one, so dragging a slider ends in one seek.
    core_.SetPosition(ms);
    return S_OK;
  }
  HRESULT SetPause() override {
    // A toggle: the second call resumes from the byte where the first one stopped.
    core_.TogglePause();
    return S_OK;
  }
  HRESULT GetAbsStreamPosition(int* seconds) override {
    if (!seconds) return E_POINTER;
    *seconds = core_.AbsStreamSeconds();
    return S_OK;
  }
  HRESULT SetAbsStartPosition(int seconds) override {
    // Turned into bytes from the ring's start at its byte rate: second 4 at 10000 bytes a second
    // is byte 40000. Negative seconds count as 0.
    core_.SetAbsStreamSeconds(seconds);
    return S_OK;
  }

  // ITimeShiftHold
  HRESULT HoldRingOverStop(int hold) override {
    hold_ = hold != 0;
    return S_OK;
  }

  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override {
    if (!pages) return E_POINTER;
    // Under COM rules the caller frees this array with CoTaskMemFree, so it must come from the
    // matching allocator.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->cElems = 1;
    pages->pElems[0] = CLSID_TimeShiftPropertyPage;
    return S_OK;
  }

  CTimeShiftCore& Core() { return core_; }
  HRESULT DeliverLocked(IMediaSample* sample) {
    std::lock_guard g(deliverLock_);
    return m_pOutput->Deliver(sample);
  }
  void SendDiskLow() { NotifyEvent(EC_TIMESHIFT_DISK_LOW, 0, 0); }

 private:
  CTimeShiftOutputPin* Output() { return static_cast<CTimeShiftOutputPin*>(m_pOutput); }
  // Flushes around seeks and pauses do not take the delivery lock: they release a delivery
  // blocked downstream.
  struct DownstreamFlush final : Flusher {
    explicit DownstreamFlush(COskaTimeShiftFilter* f) : f_(f) {}
    void BeginFlush() override {
      if (f_->m_pOutput && f_->m_pOutput->IsConnected()) f_->m_pOutput->DeliverBeginFlush();
    }
    void EndFlush() override {
      if (f_->m_pOutput && f_->m_pOutput->IsConnected()) f_->m_pOutput->DeliverEndFlush();
    }
    COskaTimeShiftFilter* f_;
  };

  // Declared before core_, which is given its address, so it is built first and destroyed last.
  DownstreamFlush flush_{this};
  CTimeShiftCore core_{&flush_};
  std::atomic<bool> hold_{false};
  std::mutex deliverLock_;  // live samples and ring blocks never go downstream at once
};

CTimeShiftInputPin::CTimeShiftInputPin(COskaTimeShiftFilter* filter, HRESULT* phr)
    : CTransformInputPin("Time-shift input pin", filter, phr, u"Input"), ts_(filter) {}

HRESULT CTimeShiftInputPin::Active() {
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier writer
  // is joined first. StopWriter leaves stop_ set, hence the reset after it.
  StopWriter();
  stop_ = false;
  writer_ = std::thread([this] {
    CTimeShiftCore& core = ts_->Core();
    while (!stop_) {
      // The wait is bounded, so stop_ is looked at again even when no blocks arrive. WriterStep
      // returns the ring's disk-low state after each block.
      if (core.Queue().WaitForBlock(100) && core.WriterStep()) ts_->SendDiskLow();
    }
  });
  return CTransformInputPin::Active();
}

HRESULT CTimeShiftInputPin::Inactive() {
  HRESULT hr = CTransformInputPin::Inactive();
  StopWriter();
  return hr;
}

void CTimeShiftInputPin::StopWriter() {
  stop_ = true;
  ts_->Core().Queue().Wake();
  // Not joinable when no writer was started or it was already joined, so the destructor can call
  // this after Inactive.
  if (writer_.joinable()) writer_.join();
}

CTimeShiftOutputPin::CTimeShiftOutputPin(COskaTimeShiftFilter* filter, HRESULT* phr)
    : CTransformOutputPin("Time-shift output pin", filter, phr, u"Output"), ts_(filter) {}

HRESULT CTimeShiftOutputPin::Active() {
  HRESULT hr = CTransformOutputPin::Active();
  if (FAILED(hr)) return hr;
  StopReader();
  {
    std::lock_guard g(m_);
    exit_ = false;
  }
  reader_ = std::thread([this] { ReaderThread(); });
  return S_OK;
}

HRESULT CTimeShiftOutputPin::Inactive() {
  {
    std::lock_guard g(m_);
    // Set before the base call, so that a reader woken from its wait for a buffer finds the loop
    // ended instead of asking again. Joining before that call could wait forever on the buffer.
    exit_ = true;
    reading_ = false;
  }
  cv_.notify_all();
  HRESULT hr = CTransformOutputPin::Inactive();  // ends a wait for a buffer
  StopReader();
  return hr;
}

void CTimeShiftOutputPin::StopReader() {
  {
    std::lock_guard g(m_);
    exit_ = true;
  }
  cv_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void CTimeShiftOutputPin::SetReading(bool on) {
  {
    std::lock_guard g(m_);
    reading_ = on;
  }
  cv_.notify_all();
}

bool CTimeShiftOutputPin::Nap(uint32_t ms) {
  std::unique_lock l(m_);
  // The predicate ends the sleep early on a stop. With 0 ms there is no wait, and the call merely
  // tells whether to go on.
  if (ms) win::clock().wait_for_ms(cv_, l, ms, [&] { return exit_ || !reading_; });
  return !exit_ && reading_;
}

void CTimeShiftOutputPin::ReaderThread() {
  CTimeShiftCore& core = ts_->Core();
  for (;;) {
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return exit_ || reading_; });
      if (exit_) return;
    }
    // Entering the reading loop starts a new stretch downstream.
    core.MarkDiscontinuity();
    while (Nap(0)) {
      const auto action = core.NextReaderAction();
      // The nap comes before either action: at other than normal speed a read carries its own
      // delay, which paces the blocks.
      if (!Nap(action.ms)) break;
      // After a sleep the core is asked afresh, since a seek, pause or rate change may have come
      // meanwhile.
      if (action.kind == CTimeShiftCore::ReaderAction::kSleep) continue;
      IMediaSample* sample = nullptr;
      if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) {
        // Keeps the loop from spinning while no buffer can be had; a stop is noticed at the next
        // check.
        Nap(1);
        continue;
      }
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      bool discontinuity = false;
      // May still return 0 bytes, as another thread can move play after the decision to read. The
      // sample is then released undelivered, and a pending discontinuity waits for the next block
      // with data.
      const size_t n = core.ReadBlock(data, static_cast<size_t>(sample->GetSize()), &discontinuity);
      if (n > 0) {
        // The ring keeps bytes without their sample times, so blocks go out untimed.
        sample->SetTime(nullptr, nullptr);
        sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
        sample->SetActualDataLength(static_cast<LONG>(n));
        ts_->DeliverLocked(sample);
      }
      sample->Release();
    }
  }
}

}  // namespace

CUnknown* CreateTimeShiftFilter(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) COskaTimeShiftFilter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace timeshift
