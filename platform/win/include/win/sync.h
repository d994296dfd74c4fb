// Threads and synchronisation: re-entrant critical sections, events (manual and auto reset),
// semaphores, waits for one or several objects with a time-out (through win::clock()),
// interlocked helpers, and threads that are always joined.
//
// Waitable objects are reached through HANDLEs (numbers from a process table, so a stale or
// closed handle fails cleanly instead of touching freed memory); CloseHandle releases them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "win/error.h"
#include "win/types.h"

namespace win {

// Re-entrant lock; usable with std::lock_guard / std::unique_lock.
class CriticalSection {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Holds a critical section for a scope.
class CritSecLock {
 public:
  explicit CritSecLock(CriticalSection& cs) : cs_(cs) { cs_.lock(); }
  ~CritSecLock() { cs_.unlock(); }
  CritSecLock(const CritSecLock&) = delete;
  CritSecLock& operator=(const CritSecLock&) = delete;

 private:
  CriticalSection& cs_;
};

// A thread that is always joined: the destructor waits for the function to return. The
// function's result is the thread's exit code.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<DWORD()> fn);
  ~Thread();
  Thread(Thread&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool running() const;
  void join();
  HANDLE handle() const { return handle_; }  // for waits; owned by this object

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace win

using CRITICAL_SECTION = win::CriticalSection;
inline void InitializeCriticalSection(CRITICAL_SECTION*) {}
inline void DeleteCriticalSection(CRITICAL_SECTION*) {}
inline void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->lock(); }
inline void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->unlock(); }
inline BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return cs->try_lock() ? TRUE : FALSE; }

// Events. Named events are not offered: `name` must be null.
HANDLE CreateEvent(LPVOID security, BOOL manual_reset, BOOL initial_state, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Semaphores (unnamed). Releasing past the maximum fails with ERROR_TOO_MANY_POSTS.
HANDLE CreateSemaphore(LPVOID security, LONG initial_count, LONG maximum_count, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);

// Waits. Wait-any answers WAIT_OBJECT_0 + the lowest index that is signalled and takes only
// that object (an auto-reset event is reset, a semaphore count taken); wait-all takes every
// object at once when all are signalled. At most MAXIMUM_WAIT_OBJECTS handles.
DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);

// Threads. Every thread is joined: closing the last handle of a running thread waits for it
// to end. The priority is a hint (a lower priority is applied as a higher nice value).
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
HANDLE CreateThread(LPVOID security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, DWORD* thread_id);
HANDLE CreateThread(std::function<DWORD()> fn, DWORD* thread_id = nullptr);
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);  // STILL_ACTIVE while running
HANDLE GetCurrentThread();  // pseudo handle of the calling thread (for the priority calls)
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// Interlocked operations on 32-bit words and pointers; each returns what the original does.
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // the value found
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(volatile LONGLONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchangeAdd64(volatile LONGLONG* p, LONGLONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline void* InterlockedExchangePointer(void* volatile* p, void* v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
