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
