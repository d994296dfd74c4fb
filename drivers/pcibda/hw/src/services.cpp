/*
 * Wraps the kernel calls the driver leans on: zeroed pool memory, delays that sleep or stall by
 * interrupt level, a checked multiply, and access to the device's registry data. Both DriverData
 * functions get their key from OpenDriverSubkey and close it themselves, so no handle outlives a
 * call. The registry functions need passive level, whereas pool and delay calls check the level
 * first.
 */
#include "pcibda/services.h"

#include <cstring>

#include "pcibda/hw_device.h"
#include "registry/registry.h"

namespace pcibda {

void* PoolAllocate(SIZE_T length, ULONG paged) {
  const KIRQL irql = KeGetCurrentIrql();
  // Touching paged memory may fault, which is not allowed at dispatch level, so there only
  // nonpaged requests pass.
  if (!length || irql > DISPATCH_LEVEL || paged > 1 || (paged == 1 && irql == DISPATCH_LEVEL)) return nullptr;
  void* p = ExAllocatePoolWithTag(paged ? PagedPool : NonPagedPool, length, kTag);
  if (p) std::memset(p, 0, length);
  return p;
}

void PoolFree(void* block) {
  if (block && KeGetCurrentIrql() <= DISPATCH_LEVEL) ExFreePoolWithTag(block, kTag);
}

namespace {
void delay_us(uint64_t us) {
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    LARGE_INTEGER t;
    // A negative time is relative and counts 100 ns units: 5 ms arrives as 5000 us and becomes
    // -50000.
    t.QuadPart = -LONGLONG(us * 10);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    return;
  }
  // Above passive level the processor is stalled, in the steps a stall may take.
  while (us) {
    const ULONG step = us > 50 ? 50 : ULONG(us);
    KeStallExecutionProcessor(step);
    us -= step;
  }
}
}  // namespace

void DelayMilliseconds(ULONG ms) {
  // A value out of range is not clipped: 0 or 5000 returns at once without any delay.
  if (ms >= 1 && ms <= 4000) delay_us(uint64_t(ms) * 1000);
}

void DelayMicroseconds(ULONG us) {
  if (us >= 1 && us <= 4000) delay_us(us);
}

bool CheckedMultiply(ULONG a, ULONG b, ULONG* product) {
  const uint64_t p = uint64_t(a) * b;
  // The low 32 bits are stored even on overflow: 0x10000 times 0x10000 stores 0 and returns false.
  if (product) *product = ULONG(p);
  return p <= 0xFFFFFFFFu;
}

}  // namespace pcibda

#include "ks/pnp.h"

namespace pcibda {

HANDLE OpenDriverSubkey(PDEVICE_OBJECT pdo, const char* name, ULONG access, bool create) {
  HANDLE driverKey = nullptr, sub = nullptr;
  if (!pdo || !NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &driverKey)))
    return nullptr;
  // With no name the caller gets the driver key itself, opened for reading whatever access asks.
  // Either way the caller must close the returned handle.
  if (!name || !*name) return driverKey;
  const NTSTATUS st = create ? ZwCreateKey(&sub, access, driverKey, name) : ZwOpenKey(&sub, access, driverKey, name);
  ZwClose(driverKey);
  return NT_SUCCESS(st) ? sub : nullptr;
}

NTSTATUS ReadDriverDataDword(PDEVICE_OBJECT pdo, const char* name, ULONG* value) {
  if (!name || !value) return STATUS_INVALID_PARAMETER;
  HANDLE key = OpenDriverSubkey(pdo, "DriverData", KEY_READ);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Only a REG_DWORD of four bytes is a number: text or other data leaves the default.
  struct {
    KEY_VALUE_PARTIAL_INFORMATION info;
    uint8_t room[8];
  } block{};
  ULONG got = 0;
  NTSTATUS st = ZwQueryValueKey(key, name, KeyValuePartialInformation, &block, sizeof block, &got);
  ZwClose(key);
  if (NT_SUCCESS(st) && (block.info.Type != REG_DWORD || block.info.DataLength != 4)) st = STATUS_OBJECT_TYPE_MISMATCH;
  if (NT_SUCCESS(st)) std::memcpy(value, block.info.Data, 4);
  return st;
}

NTSTATUS WriteDriverDataDword(PDEVICE_OBJECT pdo, const char* name, ULONG value) {
  HANDLE key = OpenDriverSubkey(pdo, "DriverData", KEY_ALL_ACCESS, true);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  const NTSTATUS st = ZwSetValueKey(key, name, 0, REG_DWORD, &value, sizeof value);
  ZwClose(key);
  return st;
}

ULONG DeviceLocation(PDEVICE_OBJECT pdo) {
  ULONG bus = 0, ui = 0, got = 0;
  IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof bus, &bus, &got);
  if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyUINumber, sizeof ui, &ui, &got))) {
    ULONG address = 0;
    IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof address, &address, &got);
    // A PCI address holds the device number in its high word and the function in its low word.
    // Address 0x00030001 on bus 2 thus gives a location of 0x00020003.
    ui = address >> 16;
  }
  return (bus & 0xFFFF) << 16 | (ui & 0xFFFF);
}

}  // namespace pcibda
