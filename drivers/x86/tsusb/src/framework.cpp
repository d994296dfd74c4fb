/*
 * Gives the driver's objects a selectable lock, a linked list guarded by it and a worker thread
 * fed by messages, plus helpers for pool memory, delays and registry values. The worker moves a
 * fixed set of nodes between a free and a pending list. A poster hangs its message on a free node,
 * appends it to pending and releases a semaphore; the thread takes the node off, runs the message,
 * signals its event and frees the node. Posting works only between a successful Start and Stop,
 * which aborts what is still queued and joins the thread.
 */
#include "tsusb/framework.h"

#include <cstring>
#include <vector>

#include "ks/pnp.h"
#include "registry/registry.h"

namespace tsusb {

namespace {
constexpr ULONG kPoolTag = 0x206D6457;  // "Wdm "
}

CKernelObject::CKernelObject(CKernelObject* owner, ULONG typeId, ULONG lockKind)
    : owner_(owner), typeId_(typeId), lockKind_(lockKind) {
  if (lockKind_ & kSpinLock) KeInitializeSpinLock(&spin_);
  if (lockKind_ & kKernelMutex) KeInitializeMutex(&mutex_, 0);
  ExInitializeFastMutex(&fast_);
}

void CKernelObject::Lock() {
  if (lockKind_ & kSpinLock) {
    KIRQL old;
    KeAcquireSpinLock(&spin_, &old);
    // savedIrql_ is shared, so it is written only once the lock is held. Passing it straight to
    // the acquire call could overwrite the level that the current holder must restore.
    savedIrql_ = old;
  } else if (lockKind_ & kKernelMutex) {
    KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  } else if (lockKind_ & kFastMutex) {
    ExAcquireFastMutex(&fast_);
  }
}

void CKernelObject::Unlock() {
  if (lockKind_ & kSpinLock) KeReleaseSpinLock(&spin_, savedIrql_);
  else if (lockKind_ & kKernelMutex) KeReleaseMutex(&mutex_, FALSE);
  else if (lockKind_ & kFastMutex) ExReleaseFastMutex(&fast_);
}

// ---- CLockedList ----

void CLockedList::AddTail(ListNode* n) {
  if (!n) return;
  ObjectLock l(*this);
  n->next = nullptr;
  if (tail_) tail_->next = n;
  else head_ = n;
  tail_ = n;
  ++count_;
}

void CLockedList::AddHead(ListNode* n) {
  if (!n) return;
  ObjectLock l(*this);
  n->next = head_;
  head_ = n;
  if (!tail_) tail_ = n;
  ++count_;
}

ListNode* CLockedList::RemoveHead() {
  ObjectLock l(*this);
  ListNode* n = head_;
  if (!n) return nullptr;
  head_ = n->next;
  // When the last node leaves, tail_ must be cleared too, or the next AddTail would link behind a
  // node no longer in the list.
  if (!head_) tail_ = nullptr;
  n->next = nullptr;
  --count_;
  return n;
}

// Searches for the node instead of trusting that it is linked, so a node that has already left
// yields null and two callers racing for it cannot both get it.
ListNode* CLockedList::Remove(ListNode* n) {
  ObjectLock l(*this);
  ListNode* prev = nullptr;
  for (ListNode* at = head_; at; prev = at, at = at->next) {
    if (at != n) continue;
    (prev ? prev->next : head_) = at->next;
    if (tail_ == at) tail_ = prev;
    at->next = nullptr;
    --count_;
    return at;
  }
  return nullptr;
}

// The search drops the lock before calling Remove, which takes it again, because a spin lock or
// fast mutex cannot be acquired twice by its holder. If the node leaves in between, Remove returns
// null.
ListNode* CLockedList::RemoveByPayload(const void* payload) {
  ListNode* found = nullptr;
  {
    ObjectLock l(*this);
    for (ListNode* at = head_; at && !found; at = at->next)
      if (at->payload == payload) found = at;
  }
  return found ? Remove(found) : nullptr;
}

bool CLockedList::Contains(const ListNode* n) {
  ObjectLock l(*this);
  for (ListNode* at = head_; at; at = at->next)
    if (at == n) return true;
  return false;
}

// Each node is unlinked under the lock but its payload is handed over outside it, so the drainer
// may use this list. Without a drainer the nodes are merely unlinked.
void CLockedList::Drain(Drainer drain, void* context) {
  while (ListNode* n = RemoveHead())
    if (drain && n->payload) drain(n->payload, context);
}

ULONG CLockedList::Count() {
  ObjectLock l(*this);
  return count_;
}

// ---- CWorkQueueThread ----

CWorkQueueThread::CWorkQueueThread(CKernelObject* owner, KPRIORITY priority, ULONG settleMs, void* thirdObject)
    : CKernelObject(owner, 0, kNoLock), free_(this), pending_(this), priority_(priority), settleMs_(settleMs),
      third_(thirdObject) {
  KeInitializeEvent(&control_, SynchronizationEvent, FALSE);
  KeInitializeSemaphore(&messages_, 0, kSemaphoreLimit);
}

CWorkQueueThread::~CWorkQueueThread() { Stop(); }

BOOLEAN CWorkQueueThread::Start() {
  if (thread_) return TRUE;
  free_.Drain();
  pending_.Drain();
  for (auto& n : nodes_) {
    n.payload = nullptr;
    free_.AddTail(&n);
  }
  // Event and semaphore start afresh, so a stop signal or message counts left from an earlier run
  // cannot wake the new thread.
  KeInitializeEvent(&control_, SynchronizationEvent, FALSE);
  KeInitializeSemaphore(&messages_, 0, kSemaphoreLimit);
  stopRequest_ = 0;
  HANDLE h = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&h, 0x1F03FF, nullptr, nullptr, nullptr, ThreadEntry, this))) return FALSE;
  void* t = nullptr;
  // Stop waits on the thread object, and kernel waits take an object pointer, not a handle; hence
  // the extra reference beside the handle.
  if (!NT_SUCCESS(ObReferenceObjectByHandle(h, 0x1F03FF, ObjectType::Thread, KernelMode, &t, nullptr))) {
    InterlockedExchange(&stopRequest_, 1);
    KeSetEvent(&control_, 0, FALSE);
    ZwClose(h);
    return FALSE;
  }
  handle_ = h;
  thread_ = t;
  return TRUE;
}

// Must not be called from the worker itself, which would then wait for its own end. A second call
// does nothing, as thread_ is null by then.
void CWorkQueueThread::Stop() {
  if (!thread_) return;
  // Every waiting poster is woken with its message aborted.
  while (ListNode* n = pending_.RemoveHead()) {
    auto* m = static_cast<WorkMessage*>(n->payload);
    n->payload = nullptr;
    free_.AddTail(n);
    if (m) {
      // Set before the event, so that the woken poster reads the abort and returns FALSE.
      m->aborted = 1;
      if (m->event) KeSetEvent(m->event, 0, FALSE);
    }
  }
  InterlockedExchange(&stopRequest_, 1);
  KeSetEvent(&control_, 0, FALSE);
  // The thread is joined: nothing of this object may run after Stop.
  KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
  DelayMs(settleMs_);
  ObDereferenceObject(thread_);
  ZwClose(handle_);
  thread_ = nullptr;
  handle_ = nullptr;
  free_.Drain();
}

// With an event, TRUE means the message was handled and not aborted. Without one, TRUE means only
// that it was queued, and the message must stay valid until the thread has processed it. FALSE
// also covers a missing thread and an empty free list.
BOOLEAN CWorkQueueThread::PostMessageAndWait(WorkMessage* m) {
  if (!thread_ || !m) return FALSE;
  ListNode* n = free_.RemoveHead();
  if (!n) return FALSE;
  m->aborted = 0;
  if (m->event) KeClearEvent(m->event);
  n->payload = m;
  // The node is queued before the semaphore is released; otherwise the thread could use up the
  // count on an empty list and leave the message lying there.
  pending_.AddTail(n);
  KeReleaseSemaphore(&messages_, 0, 1, FALSE);
  if (!m->event) return TRUE;
  LARGE_INTEGER t;
  t.QuadPart = -kPostWait;
  if (KeWaitForSingleObject(m->event, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS) return m->aborted ? FALSE : TRUE;
  // Too late: withdraw the message, or wait until the thread is done with it.
  if (ListNode* mine = pending_.RemoveByPayload(m)) {
    mine->payload = nullptr;
    free_.AddTail(mine);
  } else {
    KeWaitForSingleObject(m->event, Executive, KernelMode, FALSE, nullptr);
  }
  // A message finished after the timeout still reports FALSE, although its work may have been
  // done.
  return FALSE;
}

void CWorkQueueThread::ProcessMessage() {
  ListNode* n = pending_.RemoveHead();
  if (!n) return;  // withdrawn by its poster
  auto* m = static_cast<WorkMessage*>(n->payload);
  if (m) {
    if (m->code == 1) {
      if (m->callback) m->callback(m->argument);
      else m->aborted = 1;
    } else {
      HandleMessage(m);
    }
    // Last use of m: once the event is set, the poster may return and discard the message.
    if (m->event) KeSetEvent(m->event, 0, FALSE);
  }
  n->payload = nullptr;
  free_.AddTail(n);
}

void CWorkQueueThread::ThreadEntry(void* context) {
  static_cast<CWorkQueueThread*>(context)->ThreadProc();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void CWorkQueueThread::ThreadProc() {
  KeSetPriorityThread(KeGetCurrentThread(), priority_);
  void* objects[3] = {&control_, &messages_, third_};
  const ULONG count = third_ ? 3 : 2;
  while (true) {
    // The status gives the index of the object that ended the wait. A wait satisfied by the
    // semaphore takes one count, so one release leads to one ProcessMessage call.
    const NTSTATUS st = KeWaitForMultipleObjects(count, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (st == STATUS_SUCCESS) {
      if (stopRequest_) return;
    } else if (st == STATUS_SUCCESS + 1) {
      ProcessMessage();
    } else if (st == STATUS_SUCCESS + 2) {
      OnThirdObject();
    }
  }
}

void* AllocZeroed(size_t size) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag);
  if (p) std::memset(p, 0, size);
  return p;
}

void FreePool(void* p) {
  if (p) ExFreePool(p);
}

void DelayMs(ULONG ms) {
  if (KeGetCurrentIrql() > APC_LEVEL) return;
  LARGE_INTEGER t;
  // Kernel time runs in 100 ns units and a negative value is relative to now: 5 ms becomes -50000.
  // Above APC_LEVEL a thread may not block, so the call returns without any delay.
  t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

void DelayUs(ULONG us) {
  if (KeGetCurrentIrql() > APC_LEVEL) return;
  LARGE_INTEGER t;
  t.QuadPart = -static_cast<LONGLONG>(us) * 10;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

ULONG ReadServiceDword(const char* name, ULONG fallback) {
  ULONG value = fallback;
  RTL_QUERY_REGISTRY_TABLE t[2] = {};
  t[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, name, &value, REG_DWORD, &fallback, sizeof fallback};
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kServiceKeyPath, t, nullptr,
                                         nullptr)))
    return fallback;
  return value;
}

NTSTATUS WriteServiceDword(const char* name, ULONG value) {
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kServiceKeyPath, name, REG_DWORD, &value, sizeof value);
}

bool ReadServiceString(const char* name, char* buffer, size_t size) {
  // size counts characters including the terminator. The limit keeps the byte length within a
  // USHORT: 0x7FFF two-byte characters make 65534 bytes.
  if (!buffer || size == 0 || size > 0x7FFF) return false;
  std::vector<WCHAR> wide(size, 0);
  UNICODE_STRING s{0, static_cast<USHORT>(size * sizeof(WCHAR)), wide.data()};
  RTL_QUERY_REGISTRY_TABLE t[2] = {};
  t[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, name, &s,
          REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, nullptr, 0};
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kServiceKeyPath, t, nullptr,
                                         nullptr)))
    return false;
  const size_t n = s.Length / sizeof(WCHAR);
  if (n == 0 || n >= size) return false;  // missing (nothing stored) or no room for the terminator
  for (size_t i = 0; i < n; ++i) {
    // A bad character ends the copy midway, so after FALSE the buffer may hold an unterminated
    // beginning and must not be used.
    if (wide[i] == 0 || wide[i] > 0x7E) return false;  // names are plain ASCII
    buffer[i] = static_cast<char>(wide[i]);
  }
  buffer[n] = 0;
  return true;
}

}  // namespace tsusb
