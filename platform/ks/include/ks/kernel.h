// Execution services of the kernel for drivers running in user space: the interrupt request
// level of each thread, spin locks that raise it, dispatcher objects (events, mutexes,
// semaphores, timers, threads) with waits on the platform clock, DPCs, kernel timers, work
// items and system threads. Everything a driver must not do (wait at DISPATCH, wait or
// sleep holding a spin lock, release a lock it does not hold, leave a DPC, timer, work item,
// thread or IRP alive when its device goes) is reported as a violation with the stack.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks/ks.h"
#include "win/types.h"

// ---- status values used by the kernel layer and its drivers ---------------------------------
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = hr_from_u32(0xC0000016);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = hr_from_u32(0xC0000010);
constexpr NTSTATUS STATUS_CANCELLED = hr_from_u32(0xC0000120);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = hr_from_u32(0xC000009D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = hr_from_u32(0xC0000184);
constexpr NTSTATUS STATUS_DELETE_PENDING = hr_from_u32(0xC0000056);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = hr_from_u32(0xC00002B6);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = hr_from_u32(0xC0000034);
constexpr NTSTATUS STATUS_ACCESS_DENIED = hr_from_u32(0xC0000022);
constexpr NTSTATUS STATUS_INVALID_HANDLE = hr_from_u32(0xC0000008);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = 0x8000001A;
constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;  // success: the size is in Information
constexpr NTSTATUS STATUS_NO_MATCH = hr_from_u32(0xC0000272);
constexpr NTSTATUS STATUS_PROPSET_NOT_FOUND = hr_from_u32(0xC0000230);  // set unknown to the object
constexpr NTSTATUS STATUS_DEVICE_BUSY = 0x80000011;
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = hr_from_u32(0xC0000206);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = hr_from_u32(0xC0000024);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = hr_from_u32(0xC000000E);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = hr_from_u32(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = hr_from_u32(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = hr_from_u32(0xC000003A);
constexpr NTSTATUS STATUS_END_OF_FILE = hr_from_u32(0xC0000011);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = hr_from_u32(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = hr_from_u32(0xC0000103);

using KIRQL = uint8_t;
using PKIRQL = KIRQL*;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DEVICE_LEVEL_BASE = 3;  // device IRQLs run from here up
constexpr KIRQL HIGH_LEVEL = 15;

enum KPROCESSOR_MODE : int8_t { KernelMode = 0, UserMode = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6, Suspended = 5 };
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

struct DRIVER_OBJECT;

namespace ks {

// ---- violations ---------------------------------------------------------------------------

// A rule broken by driver code. The default handler prints the text and the stack to stderr
// and aborts, so the test running the driver fails there; tests of this layer record them.
struct Violation {
  std::string what;
  std::string stack;
};
using ViolationHandler = std::function<void(const Violation&)>;
ViolationHandler set_violation_handler(ViolationHandler handler);
void report_violation(const std::string& what);

// Collects violations instead of aborting, for the lifetime of the object.
class ViolationRecorder {
 public:
  ViolationRecorder();
  ~ViolationRecorder();
  std::vector<Violation> take();
  bool any(const std::string& text_part);

 private:
  std::mutex m_;
  std::vector<Violation> list_;
  ViolationHandler previous_;
};

// What is alive now (objects of the execution services): used by the removal and unload
// checks and by tests.
struct LiveCounts {
  size_t dpcs_queued = 0;
  size_t timers_set = 0;
  size_t work_items = 0;
  size_t threads = 0;
  size_t irps = 0;
};
LiveCounts live_counts();
// Reports every DPC, timer, work item, system thread and IRP still alive (with `when` in the
// text); returns true when nothing was.
// With a driver, the IRPs counted are those its dispatch took; `all` false leaves out what
// cannot be told apart by driver (DPCs, timers, work items, threads), for a check made
// while other drivers run.
bool check_quiescent(const char* when, struct ::DRIVER_OBJECT* driver = nullptr, bool all = true);

// Runs `fn` with the thread at `irql` (for board models and tests that play the hardware).
void run_at_irql(KIRQL irql, const std::function<void()>& fn);

}  // namespace ks

// ---- IRQL ----------------------------------------------------------------------------------
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- spin locks ----------------------------------------------------------------------------
// Pointer-sized in the original; here a small object with its owner, so that a release by a
// thread that does not hold it, and a wait while holding it, are caught.
struct KSPIN_LOCK {
  std::mutex m;
  std::atomic<std::thread::id> owner{};
};
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---- dispatcher objects and waits ----------------------------------------------------------
struct DISPATCHER_HEADER {
  enum Kind : uint8_t { Event, Mutex, Semaphore, Timer, Thread } kind;
  EVENT_TYPE eventType = NotificationEvent;  // events and timers: notification or synchronisation
  LONG signalState = 0;
};
struct KEVENT {
  DISPATCHER_HEADER Header{DISPATCHER_HEADER::Event};
};
struct KMUTEX {
  DISPATCHER_HEADER Header{DISPATCHER_HEADER::Mutex};
  std::thread::id owner{};
};
struct KSEMAPHORE {
  DISPATCHER_HEADER Header{DISPATCHER_HEADER::Semaphore};
  LONG limit = 0;
};
using PKEVENT = KEVENT*;
using PKMUTEX = KMUTEX*;
using PKSEMAPHORE = KSEMAPHORE*;
using PRKEVENT = KEVENT*;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
LONG KeResetEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);
void KeInitializeMutex(PKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
void KeInitializeSemaphore(PKSEMAPHORE sem, LONG count, LONG limit);
LONG KeReleaseSemaphore(PKSEMAPHORE sem, LONG increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PKSEMAPHORE sem);

// Timeouts in 100-ns units: negative relative, positive absolute on the calendar
// (KeQuerySystemTime), null for none. STATUS_SUCCESS (or STATUS_WAIT_0 + index) or
// STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               const LARGE_INTEGER* timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, const LARGE_INTEGER* timeout,
                                  void* waitBlocks);
inline NTSTATUS KeWaitForMutexObject(PKMUTEX m, KWAIT_REASON r, KPROCESSOR_MODE mode, BOOLEAN a,
                                     const LARGE_INTEGER* t) {
  return KeWaitForSingleObject(m, r, mode, a, t);
}
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, const LARGE_INTEGER* interval);
void KeStallExecutionProcessor(ULONG microseconds);
void KeQuerySystemTime(LARGE_INTEGER* time);
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);
ULONGLONG KeQueryInterruptTime();

// Fast mutex: not recursive, raises to APC level while held.
struct FAST_MUTEX {
  KEVENT event;
  std::atomic<std::thread::id> owner{};
  KIRQL oldIrql = 0;
};
using PFAST_MUTEX = FAST_MUTEX*;
void ExInitializeFastMutex(PFAST_MUTEX m);
void ExAcquireFastMutex(PFAST_MUTEX m);
void ExReleaseFastMutex(PFAST_MUTEX m);

// ---- interlocked ---------------------------------------------------------------------------
LONG InterlockedIncrement(volatile LONG* v);
LONG InterlockedDecrement(volatile LONG* v);
LONG InterlockedExchange(volatile LONG* v, LONG value);
LONG InterlockedCompareExchange(volatile LONG* v, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* v, LONG value);
void* InterlockedExchangePointer(void* volatile* target, void* value);

// ---- DPCs and timers -----------------------------------------------------------------------
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, void* context, void* arg1, void* arg2);
struct KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine = nullptr;
  void* DeferredContext = nullptr;
  void* SystemArgument1 = nullptr;
  void* SystemArgument2 = nullptr;
  bool queued = false;  // guarded by the DPC queue
};
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, void* context);
// TRUE when queued now, FALSE when it already was.
BOOLEAN KeInsertQueueDpc(PKDPC dpc, void* arg1, void* arg2);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
// Waits until every queued DPC has run (passive level).
void KeFlushQueuedDpcs();

struct KTIMER {
  DISPATCHER_HEADER Header{DISPATCHER_HEADER::Timer};
  int64_t due = 0;     // platform-clock time
  LONG period = 0;     // milliseconds, 0 = once
  PKDPC dpc = nullptr;
  bool set = false;
};
using PKTIMER = KTIMER*;
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// TRUE when the timer was already set.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// TRUE when the timer was set.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- system threads ------------------------------------------------------------------------
using PKSTART_ROUTINE = void (*)(void* context);
struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using KPRIORITY = LONG;
struct OBJECT_ATTRIBUTES;
struct CLIENT_ID;
NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG access, OBJECT_ATTRIBUTES* attributes, HANDLE process,
                              CLIENT_ID* clientId, PKSTART_ROUTINE routine, void* context);
// Ends the calling system thread (unwinds to the thread's start).
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS status);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
PKTHREAD KeGetCurrentThread();
// Handles of threads (and events handed in by user mode) to objects. `type` names what the
// handle must be (null: any).
enum class ObjectType { Any, Thread, Event, Key, File };
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG access, ObjectType type, KPROCESSOR_MODE mode, void** object,
                                   void* handleInfo);
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);
NTSTATUS ZwClose(HANDLE handle);

namespace ks {
// A handle user mode may hand a driver for its event (a notification it waits on). Closed
// with ZwClose. Handles of system threads are the kernel's: a reference made with UserMode
// as the caller's mode is refused (STATUS_ACCESS_DENIED).
HANDLE user_event_handle(PKEVENT event);
}  // namespace ks
constexpr ULONG THREAD_ALL_ACCESS = 0x1FFFFF;
constexpr ULONG SYNCHRONIZE = 0x100000;
constexpr ULONG EVENT_MODIFY_STATE = 0x0002;

// Pool of the kernel over ks::pool_alloc (tags counted for the unload check).
void* ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
void ExFreePoolWithTag(void* p, ULONG tag);
void ExFreePool(void* p);
