// Threading and timing helpers of the filter base classes: re-entrant locks, events, the
// request/reply worker thread, the time seam every wait goes through, and UTF-16 names.
#pragma once

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "win/types.h"

namespace dshow {

constexpr DWORD kInfinite = 0xFFFFFFFF;  // wait without a limit
constexpr REFERENCE_TIME kForever = std::numeric_limits<REFERENCE_TIME>::max();

// Every sleep and timed wait of this layer goes through one time source, so tests can run
// time-outs without spending them and the platform clock can be plugged in later.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Monotonic time in 100-ns units.
  virtual REFERENCE_TIME Now() = 0;
  // Waits on `cv` (with `lk` held) until `pred()` holds or Now() reaches `deadline`
  // (kForever: no limit). Returns pred().
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, REFERENCE_TIME deadline,
                         const std::function<bool()>& pred) = 0;
};

// The process's time source (the platform clock, win::clock(), unless replaced).
TimeSource& Time();
// Replaces the time source (nullptr restores the steady clock). Not thread-safe against
// running graphs: set it before building one.
void SetTimeSource(TimeSource* source);

// A time source for tests: time stands still until a wait would time out, then jumps to the
// wait's deadline at once, so a 5-second time-out costs nothing.
class SkipAheadTimeSource final : public TimeSource {
 public:
  REFERENCE_TIME Now() override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, REFERENCE_TIME deadline,
                 const std::function<bool()>& pred) override;
  void Advance(REFERENCE_TIME dt);

 private:
  std::mutex m_;
  REFERENCE_TIME now_ = 0;
};

// Deadline for a wait of `ms` milliseconds from now (INFINITE -> kForever).
REFERENCE_TIME DeadlineAfterMs(DWORD ms);

// Signals an event (or releases a semaphore) handle passed through an interface.
void SignalHandle(HANDLE h);

// UTF-8 <-> UTF-16 for filter and pin names.
std::u16string ToUtf16(std::string_view s);
std::string ToUtf8(std::u16string_view s);
size_t WideLen(const WCHAR* s);
// Copies into a fixed field, cut at a character boundary and always terminated.
void CopyName(WCHAR* dst, size_t capacity, std::u16string_view src);
// A TaskMemAlloc'd, terminated copy (for QueryId, GetCurFile and the like).
WCHAR* TaskStrDup(std::u16string_view s);

}  // namespace dshow

// Re-entrant critical section.
class CCritSec {
 public:
  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }
  std::recursive_mutex& native() { return m_; }

 private:
  std::recursive_mutex m_;
};

class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* cs) : cs_(cs) { cs_->Lock(); }
  ~CAutoLock() { cs_->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* cs_;
};

// Event object over a platform event handle: manual-reset (stays set until Reset) or
// auto-reset (one waiter passes).
class CAMEvent {
 public:
  explicit CAMEvent(bool manualReset = false);
  ~CAMEvent();
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;
  void Set();
  void Reset();
  // Waits up to `ms` milliseconds (INFINITE: no limit); true when signalled.
  bool Wait(DWORD ms = dshow::kInfinite);
  bool Check() { return Wait(0); }
  // The handle other interfaces carry (AdviseTime, event handles of control interfaces).
  HANDLE Handle() const { return h_; }

 private:
  HANDLE h_;
};

// A worker thread driven by request codes: the caller's CallWorker blocks until the worker
// answers with Reply. ThreadProc loops on GetRequest/CheckRequest.
class CAMThread {
 public:
  CAMThread() = default;
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  bool Create();
  bool ThreadExists() const { return thread_.joinable(); }
  // Sends `param` to the worker and waits for its reply (E_FAIL when no thread).
  DWORD CallWorker(DWORD param);
  // Joins the worker; the caller must have told it to end.
  void Close();

  DWORD GetRequest();
  bool CheckRequest(DWORD* param);
  void Reply(DWORD result);

  // Scheduling priority is advisory on this port (worker threads run at normal priority).
  bool SetThreadPriority(int) { return true; }

  CCritSec m_AccessLock;  // serialises callers
  CCritSec m_WorkerLock;  // held by the worker while it handles a request

 protected:
  virtual DWORD ThreadProc() = 0;

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool has_request_ = false;
  bool has_reply_ = false;
  DWORD request_ = 0;
  DWORD reply_ = 0;
};

