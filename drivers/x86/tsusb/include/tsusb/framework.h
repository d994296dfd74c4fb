// The small kernel-mode framework every object of the USB transport-stream driver is built
// on: a base object with a lock of a kind chosen per class, and helpers for pool memory,
// delays and the driver's service key, where its settings live.
#pragma once

#include <cstdint>

#include "ks/io.h"
#include "ks/kernel.h"

namespace tsusb {

constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = hr_from_u32(0xC000009C);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = hr_from_u32(0xC0000185);

// The service key of the driver (absolute registry path).
inline constexpr const char* kServiceKeyPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velmo\\Pellwick";

// Type ids of the classes, for diagnostics.
enum TypeId : ULONG { kTypeCore = 1, kTypeInterface = 2, kTypeFirmware = 3, kTypeBridge = 4, kTypeChannelManager = 5 };

class CKernelObject {
 public:
  enum LockKind : ULONG { kNoLock = 0, kSpinLock = 1, kKernelMutex = 2, kFastMutex = 4 };
  CKernelObject(CKernelObject* owner, ULONG typeId, ULONG lockKind);
  virtual ~CKernelObject() = default;
  CKernelObject(const CKernelObject&) = delete;
  CKernelObject& operator=(const CKernelObject&) = delete;

  virtual BOOLEAN Activate() {
    active_ = 1;
    return TRUE;
  }
  virtual void Deactivate() { active_ = 0; }
  bool IsActive() const { return active_ != 0; }
  ULONG TypeId() const { return typeId_; }
  CKernelObject* Owner() const { return owner_; }

  void Lock();
  void Unlock();

 private:
  CKernelObject* owner_;
  ULONG active_ = 0;
  ULONG typeId_;
  ULONG lockKind_;
  KSPIN_LOCK spin_{};
  KMUTEX mutex_{};
  FAST_MUTEX fast_{};
  KIRQL savedIrql_ = PASSIVE_LEVEL;
};

// Holds an object's lock for a scope.
class ObjectLock {
 public:
  explicit ObjectLock(CKernelObject& o) : o_(o) { o_.Lock(); }
  ~ObjectLock() { o_.Unlock(); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  CKernelObject& o_;
};

// A node of a locked list: its payload is what the list's user keeps on it.
struct ListNode {
  ListNode* next = nullptr;
  void* payload = nullptr;
};

// A singly linked list under its own spin lock (usable at dispatch level). A node is on at
// most one list; whoever removes it owns it.
class CLockedList : public CKernelObject {
 public:
  using Drainer = void (*)(void* payload, void* context);
  explicit CLockedList(CKernelObject* owner = nullptr) : CKernelObject(owner, 0, kSpinLock) {}
  void AddTail(ListNode* n);
  void AddHead(ListNode* n);
  ListNode* RemoveHead();
  ListNode* Remove(ListNode* n);
  ListNode* RemoveByPayload(const void* payload);
  bool Contains(const ListNode* n);
  // Unlinks every node, giving each payload to `drain` when one is set.
  void Drain(Drainer drain = nullptr, void* context = nullptr);
  ULONG Count();

 private:
  ListNode* head_ = nullptr;
  ListNode* tail_ = nullptr;
  ULONG count_ = 0;
};

// A message for a work-queue thread. Code 1 runs `callback(argument)`; other codes go to
// the thread's HandleMessage.
struct WorkMessage {
  ULONG code = 0;
  PKEVENT event = nullptr;  // set when the message was handled (or aborted)
  volatile LONG aborted = 0;
  void (*callback)(void* argument) = nullptr;
  void* argument = nullptr;
};

// A system thread serving a queue of messages, plus an owner-specific third object it also
// waits for (a kick semaphore). Start and Stop pair; Stop joins the thread.
class CWorkQueueThread : public CKernelObject {
 public:
  static constexpr ULONG kMessages = 24;
  static constexpr LONG kSemaphoreLimit = 0x0FFFFFFF;
  static constexpr LONGLONG kPostWait = 15000000;  // 1.5 s in 100-ns units

  CWorkQueueThread(CKernelObject* owner, KPRIORITY priority, ULONG settleMs, void* thirdObject = nullptr);
  ~CWorkQueueThread() override;
  BOOLEAN Start();
  void Stop();
  bool Running() const { return thread_ != nullptr; }
  // FALSE when no thread runs or every message node is in use. With an event it waits up
  // to 1.5 s; a message not handled by then is withdrawn (or, once taken, waited for) and
  // the post reports FALSE.
  BOOLEAN PostMessageAndWait(WorkMessage* message);

 protected:
  virtual void HandleMessage(WorkMessage* message) { message->aborted = 1; }
  // The third object was signalled.
  virtual void OnThirdObject() {}

 private:
  static void ThreadEntry(void* context);
  void ThreadProc();
  void ProcessMessage();
  CLockedList free_, pending_;
  ListNode nodes_[kMessages];
  KEVENT control_;
  KSEMAPHORE messages_;
  volatile LONG stopRequest_ = 0;
  HANDLE handle_ = nullptr;
  void* thread_ = nullptr;
  KPRIORITY priority_;
  ULONG settleMs_;
  void* third_;
};

// Zero-filled non-paged pool block (tag "Wdm "); null when the pool is exhausted.
void* AllocZeroed(size_t size);
void FreePool(void* p);
// Waits; above APC_LEVEL they return at once.
void DelayMs(ULONG ms);
void DelayUs(ULONG us);

// Settings under the service key: a missing value, or one that is no REG_DWORD, gives the
// default.
ULONG ReadServiceDword(const char* name, ULONG fallback);
NTSTATUS WriteServiceDword(const char* name, ULONG value);
// A string value into `buffer` (at most `size` bytes, terminated); false, the buffer as it
// was, when the value is missing, no string or too long.
bool ReadServiceString(const char* name, char* buffer, size_t size);

}  // namespace tsusb
