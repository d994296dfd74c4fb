// The system reference clock: time from the layer's time source, advise requests served by
// one thread that the clock starts on the first request and joins when it dies.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dshow/base.h"
#include "dshow/graph.h"
#include "classes.h"

namespace dshow {
namespace {

// Requests live in a map by cookie, and m_ guards the map, the thread's start and the last time
// given out. Loop signals what is due, then sleeps until the earliest request that remains.
class CSystemClock final : public CUnknown, public IReferenceClock {
 public:
  explicit CSystemClock(IUnknown* outer) : CUnknown("System clock", outer) {}
  ~CSystemClock() override {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    // The flag is set under the lock, so Loop cannot miss it between its test and its sleep. The
    // join happens outside the lock, because Loop needs m_ to wake up and leave.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT GetTime(REFERENCE_TIME* pTime) override {
    if (!pTime) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    // Never backwards, even if the time source is replaced.
    REFERENCE_TIME now = Time().Now();
    // If the source falls from 500 to 300, callers keep getting 500 until it has caught up.
    if (now < last_) now = last_;
    last_ = now;
    *pTime = now;
    return S_OK;
  }
  HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                     DWORD_PTR* pdwAdviseCookie) override {
    if (!pdwAdviseCookie) return E_POINTER;
    if (!hEvent) return E_INVALIDARG;
    if (baseTime + streamTime <= 0) return E_INVALIDARG;
    // The sum is the absolute due time, and a period of 0 marks a request that fires once.
    return Add(baseTime + streamTime, 0, hEvent, pdwAdviseCookie);
  }
  HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                         DWORD_PTR* pdwAdviseCookie) override {
    if (!pdwAdviseCookie) return E_POINTER;
    if (!hSemaphore || startTime <= 0 || periodTime <= 0) return E_INVALIDARG;
    return Add(startTime, periodTime, hSemaphore, pdwAdviseCookie);
  }
  HRESULT Unadvise(DWORD_PTR cookie) override {
    std::lock_guard<std::mutex> g(m_);
    // S_FALSE also answers for a single request that has already fired, since Loop erases it then.
    return advises_.erase(cookie) ? S_OK : S_FALSE;
  }

 private:
  struct Advise {
    REFERENCE_TIME due;
    REFERENCE_TIME period;
    DWORD_PTR handle;
  };

  HRESULT Add(REFERENCE_TIME due, REFERENCE_TIME period, DWORD_PTR handle, DWORD_PTR* cookie) {
    {
      std::lock_guard<std::mutex> g(m_);
      *cookie = next_++;
      advises_[*cookie] = {due, period, handle};
      // Started under the lock, so two first requests cannot both start a thread; the new one
      // waits for m_ before it looks at the map.
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_all();
    return S_OK;
  }

  void Loop() {
    std::unique_lock<std::mutex> lk(m_);
    while (!quit_) {
      REFERENCE_TIME now = Time().Now();
      REFERENCE_TIME next = kForever;
      for (auto it = advises_.begin(); it != advises_.end();) {
        Advise& a = it->second;
        if (a.due <= now) {
          SignalHandle(reinterpret_cast<HANDLE>(a.handle));
          if (a.period > 0) {
            // Moves to the first due time after now, so missed periods give one signal together.
            // Due 100, period 30 and now 175 give 100 + 30 * 3 = 190.
            a.due += a.period * ((now - a.due) / a.period + 1);
          } else {
            // The erased entry must not count towards next, and erase has already moved the
            // iterator on.
            it = advises_.erase(it);
            continue;
          }
        }
        next = std::min(next, a.due);
        ++it;
      }
      size_t count = advises_.size();
      Time().WaitUntil(cv_, lk, next, [&] { return quit_ || advises_.size() != count; });
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  std::map<DWORD_PTR, Advise> advises_;
  // Starts at 1, so the first cookie differs from 0.
  DWORD_PTR next_ = 1;
  REFERENCE_TIME last_ = 0;
  bool quit_ = false;
};

}  // namespace

CUnknown* NewSystemClock(LPUNKNOWN outer, HRESULT*) { return new CSystemClock(outer); }
HRESULT CreateSystemClock(IUnknown* outer, REFIID riid, void** ppv) { return CreateVia(NewSystemClock, outer, riid, ppv); }

}  // namespace dshow
