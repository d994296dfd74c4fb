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
    if (wide[i] == 0 || wide[i] > 0x7E) return false;  // names are plain ASCII
    buffer[i] = static_cast<char>(wide[i]);
  }
  buffer[n] = 0;
  return true;
}

}  // namespace tsusb
